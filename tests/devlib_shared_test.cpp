// A program linking the shared library, as the GUI program does, against the simulator.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SharedLibrary, OpensPlainAndSignedReadsIdentityAndCloses) {
    devsim::Options options;
    options.address = FreeLoopbackAddress();
    options.signing = true;
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    options.privateKeyPem = keys.privatePem;
    devsim::Simulator simulator(options);
    ASSERT_TRUE(simulator.Start());

    // The same signing simulator serves both passes, plain first and then signed; only the signed
    // pass hands the library the simulator's public key, and the plain pass passes null instead.
    for (int plain : {1, 0}) {
        SCOPED_TRACE(plain ? "plain" : "signed");
        std::string path = "eth:" + options.address;
        std::string key = keys.publicPem;
        char password[] = "user-pass";
        int handle = -1;
        ASSERT_EQ(QUORSR_OpenDeviceSecure(path.data(), 1, password, plain,
                                          plain ? nullptr : key.data(), &handle),
                  QUORSR_OK);
        DevInfo info{};
        ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
        // A default-constructed Identity gives the serial number the simulator reports when no
        // identity has been set on it.
        EXPECT_EQ(info.serialNumber, devsim::Identity{}.serialNumber);
        EXPECT_EQ(info.channels, 8u);
        HVChannelInfo hv{};
        ASSERT_EQ(QUORSR_GetHVInfo(handle, &hv), QUORSR_OK);
        EXPECT_EQ(hv.vSetMax, 2000);
        EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
        // The same handle number is refused once closed, so a handle cannot be reused after
        // QUORSR_CloseDevice.
        EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
    }
}

} // namespace
