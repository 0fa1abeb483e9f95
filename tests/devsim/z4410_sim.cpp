// A Z4410 counter on a loopback address, for trying the GUI or the library by hand.
#include "devsim.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// The device's ramp-up before a measurement of its own, and its final analysis, as a Z4410 takes
// them roughly.
constexpr std::chrono::milliseconds kSelfStartDelay{2000};
constexpr std::chrono::milliseconds kFinalAnalysisDelay{400};
// The index into this array is the operating-mode number kept in the identity, so the order sets
// which name means 0, 1 and 2.
const char* const kOperatingModes[] = {"ATTENDED", "UNATTENDED", "LIST"};

void Usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s [--address A] [--signed] [--key FILE] [--public-key-out FILE]\n"
        "          [--password LEVEL=TEXT]... [--rate SINGLES[,BURSTS]] [--pace P]\n"
        "          [--operating-mode ATTENDED|UNATTENDED|LIST] [--hv-never-settles]\n"
        "  --address A            loopback address to listen on (default 127.0.0.2)\n"
        "  --signed               sign replies; a key is made unless --key is given\n"
        "  --key FILE             private key PEM to sign with (implies --signed)\n"
        "  --public-key-out FILE  write the public key PEM there\n"
        "  --password LEVEL=TEXT  password of access level 0, 1 or 2\n"
        "  --rate SINGLES[,BURSTS] pulses and correlated bursts per second measured\n"
        "                         (default 10000,1000)\n"
        "  --pace P               1 real time (default), 2 half as fast, 0 as fast as\n"
        "                         possible\n"
        "  --operating-mode M     operating mode at power-on (default UNATTENDED)\n"
        "  --hv-never-settles     the HV ramps only to 90 %% of its set voltage and never\n"
        "                         settles\n",
        program);
}

bool ReadFile(const std::string& path, std::string& text) {
    // Binary mode keeps the PEM bytes exactly as stored. It returns false only when the file
    // cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

std::string PublicPemOf(const std::string& privatePem) {
    BIO* in = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    // A password callback that returns 0 makes an encrypted key fail to load instead of prompting
    // on the terminal.
    auto noPassword = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, noPassword, nullptr) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    std::string pem;
    // On any failure the result stays empty, and main then refuses --public-key-out with its "no
    // public key" message.
    if (key && out && PEM_write_bio_PUBKEY(out, key) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        pem.assign(data, static_cast<size_t>(size));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
    return pem;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two hex digits and snprintf's terminating NUL.
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// A non-negative number and nothing after it.
bool ParseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod must use up the whole text, so "5x" and "" are rejected. A negative value or NaN
    // fails `value >= 0`, while "1e3" gives 1000.
    return !text.empty() && end == text.c_str() + text.size() && value >= 0;
}

bool ParseRate(const std::string& text, devsim::PulseTrain& train) {
    // Without a comma, substr(0, npos) is the whole text and only `singlesRate` is set, so
    // `burstRate` keeps its default.
    const size_t comma = text.find(',');
    if (!ParseNumber(text.substr(0, comma), train.singlesRate)) {
        return false;
    }
    return comma == std::string::npos || ParseNumber(text.substr(comma + 1), train.burstRate);
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Print runs from the callbacks given to the simulator as well as from main. The lock keeps each
// printed line whole.
std::mutex outputMutex;

void Print(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    devsim::Options options;
    std::string keyFile;
    std::string publicKeyOut;
    devsim::PulseTrain train;
    double pace = 1.0;
    int operatingMode = -1; // the identity's
    bool hvNeverSettles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and falls through to Usage.
        // Bad usage exits with 2; failures at run time exit with 1.
        const bool hasValue = i + 1 < argc;
        if (arg == "--address" && hasValue) {
            options.address = argv[++i];
        } else if (arg == "--signed") {
            options.signing = true;
        } else if (arg == "--key" && hasValue) {
            keyFile = argv[++i];
            options.signing = true;
        } else if (arg == "--public-key-out" && hasValue) {
            publicKeyOut = argv[++i];
        } else if (arg == "--password" && hasValue) {
            const std::string setting = argv[++i];
            const size_t eq = setting.find('=');
            const std::string level = setting.substr(0, eq);
            // The level must be exactly "0", "1" or "2", and the password is everything after the
            // first '=', which may itself contain '=' or be empty.
            if (eq == std::string::npos || (level != "0" && level != "1" && level != "2")) {
                Usage(argv[0]);
                return 2;
            }
            options.passwords[static_cast<uint8_t>(level[0] - '0')] = setting.substr(eq + 1);
        } else if (arg == "--rate" && hasValue) {
            if (!ParseRate(argv[++i], train)) {
                Usage(argv[0]);
                return 2;
            }
        } else if (arg == "--pace" && hasValue) {
            if (!ParseNumber(argv[++i], pace)) {
                Usage(argv[0]);
                return 2;
            }
        } else if (arg == "--hv-never-settles") {
            hvNeverSettles = true;
        } else if (arg == "--operating-mode" && hasValue) {
            const std::string mode = argv[++i];
            // Names match exactly, case included, and any option not in the list leaves the mode
            // at -1 and exits through Usage.
            operatingMode = -1;
            for (int m = 0; m < 3; ++m) {
                if (mode == kOperatingModes[m]) {
                    operatingMode = m;
                }
            }
            if (operatingMode < 0) {
                Usage(argv[0]);
                return 2;
            }
        } else {
            Usage(argv[0]);
            return 2;
        }
    }

    std::string publicPem;
    // A key file wins over generating a key. If the file holds a key that will not parse,
    // `publicPem` stays empty.
    if (!keyFile.empty()) {
        if (!ReadFile(keyFile, options.privateKeyPem)) {
            std::fprintf(stderr, "cannot read %s\n", keyFile.c_str());
            return 1;
        }
        publicPem = PublicPemOf(options.privateKeyPem);
    } else if (options.signing) {
        const devsim::KeyPair pair = devsim::GenerateKeyPair();
        options.privateKeyPem = pair.privatePem;
        publicPem = pair.publicPem;
    }
    if (!publicKeyOut.empty()) {
        if (publicPem.empty()) {
            std::fprintf(stderr, "no public key to write: use --signed or --key\n");
            return 1;
        }
        std::ofstream out(publicKeyOut, std::ios::binary);
        out << publicPem;
        // A stream that failed to open is already in a failed state, so this one check covers both
        // opening and writing.
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", publicKeyOut.c_str());
            return 1;
        }
    }

    // The callbacks go into `options` before the Simulator is built from it, or they would not
    // reach it.
    options.onRequest = [](const devsim::Request& r) {
        Print("request code=" + std::to_string(r.code) + " kind=" + std::to_string(r.kind) +
              " length=" + std::to_string(r.raw.size()) + " parameter=" + Hex(r.parameter));
    };
    options.onLogin = [](const devsim::LoginRecord& l) {
        Print("login level=" + std::to_string(l.level) + " mode=" + std::to_string(l.replyMode) +
              (l.accepted ? " accepted" : " refused"));
    };

    // Block the stop signals before any thread starts so that only sigwait() below sees them. A
    // shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait(), so restore the default first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, which is why this comes before the
    // Simulator is constructed.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devsim::Simulator simulator(options);
    simulator.SetPulseTrain(train);
    simulator.SetPace(pace);
    simulator.SetSelfStartDelay(kSelfStartDelay);
    simulator.SetFinalAnalysisDelay(kFinalAnalysisDelay);
    simulator.SetHVNeverSettles(hvNeverSettles);
    // Without --operating-mode the identity is left alone, and the banner shows whatever mode it
    // already has.
    devsim::Identity identity = simulator.GetIdentity();
    if (operatingMode >= 0) {
        identity.operatingMode = static_cast<uint8_t>(operatingMode);
        simulator.SetIdentity(identity);
    }
    std::string error;
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    Print("listening on " + options.address + " ports " + std::to_string(devsim::kCommandPort) +
          " and " + std::to_string(devsim::kDataPort) +
          (options.signing ? ", signed replies" : ", plain replies") + ", pulses " +
          Number(train.singlesRate) + "/s, bursts " + Number(train.burstRate) + "/s, pace " +
          Number(pace) + ", " +
          (identity.operatingMode < 3 ? kOperatingModes[identity.operatingMode] : "unknown") +
          " operation" + (hvNeverSettles ? ", HV never settles" : ""));
    int received = 0;
    // Blocks until SIGINT or SIGTERM, then stops the simulator before exiting with 0.
    sigwait(&stopSignals, &received);
    simulator.Stop();
    return 0;
}
