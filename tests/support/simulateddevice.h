// A simulated Z4410 on the test's own loopback address, opened through the library as Admin.
#pragma once

#include "QUORSRZ4410.h"
#include "devsim.h"

#include <memory>
#include <optional>
#include <string>

class SimulatedDevice {
  public:
    // Starts the simulator; a signing one signs with a key made now. `timeScale`: how many times
    // as fast as real time the device's own clock runs (its ramps, delays and measurements).
    explicit SimulatedDevice(const std::string& address, bool signing = false,
                             double timeScale = 1.0)
        : address_(address) {
        devsim::Options options;
        options.address = address;
        options.signing = signing;
        options.timeScale = timeScale;
        if (signing) {
            keys = devsim::GenerateKeyPair();
            options.privateKeyPem = keys.privatePem;
        }
        simulator = std::make_unique<devsim::Simulator>(options);
        started_ = simulator->Start();
    }
    ~SimulatedDevice() {
        if (handle >= 0)
            QUORSR_CloseDevice(handle);
        simulator->Stop();
    }
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    bool Started() const { return started_; }

    // The operating mode the device comes up in (nothing starts by it).
    void ComeUpIn(uint8_t mode) {
        devsim::Identity identity = simulator->GetIdentity();
        identity.operatingMode = mode;
        simulator->SetIdentity(identity);
    }

    // The parameter of the last request of this code, if one was received.
    std::optional<std::vector<uint8_t>> LastParameter(uint16_t code) const {
        std::optional<std::vector<uint8_t>> parameter;
        for (const devsim::Request& request : simulator->Requests())
            if (request.code == code)
                parameter = request.parameter;
        return parameter;
    }

    // Requests of this command code received since the simulator's requests were last cleared.
    int RequestsOf(uint16_t code) const {
        int count = 0;
        for (const devsim::Request& request : simulator->Requests())
            count += request.code == code ? 1 : 0;
        return count;
    }

    // Opens the device, with signed replies when the simulator signs; the library's code.
    int Open() {
        std::string path = "eth:" + address_;
        char password[] = "admin-pass";
        const bool signing = !keys.publicPem.empty();
        return QUORSR_OpenDeviceSecure(path.data(), 2, password, signing ? 0 : 1,
                                       signing ? keys.publicPem.data() : nullptr, &handle);
    }

    devsim::KeyPair keys;
    std::unique_ptr<devsim::Simulator> simulator;
    int handle = -1;

  private:
    std::string address_;
    bool started_ = false;
};
