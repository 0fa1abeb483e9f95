// Two threads exchanging on one device's command connection.
#include "QUORSRZ4410.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Table.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

namespace {

// Builds a reply body of four zero bytes followed by the value in little-endian order; for
// example, 600 (0x258) gives 0, 0, 0, 0, 0x58, 0x02, 0, 0.
std::vector<uint8_t> U32Body(uint32_t value) {
    return {0,
            0,
            0,
            0,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Each thread asks for its own value with random delays on both sides; every reply must be
// the one to its own request, signed or not.
TEST(EthernetThreads, EachThreadReceivesItsOwnReply) {
    // The same exchange runs once without signing and once with it. SCOPED_TRACE tags any failure
    // with the mode.
    for (bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signed" : "plain");
        SimulatedDevice device(FreeLoopbackAddress(), signing);
        ASSERT_TRUE(device.Started());
        devsim::Simulator& simulator = *device.simulator;
        // The two codes get different bodies, 600 and 450, so a reply handed to the wrong thread
        // shows up as a wrong value.
        simulator.SetRawBody(14, U32Body(600));
        simulator.SetRawBody(57, U32Body(450));
        ASSERT_EQ(device.Open(), QUORSR_OK);
        const int handle = device.handle;

        auto ask = [&](uint16_t code, uint32_t expected, unsigned seed, int* wrong) {
            std::mt19937 random(seed);
            std::uniform_int_distribution<int> delay(0, 3);
            for (int i = 0; i < 150; ++i) {
                // Every third request (i = 0, 3, …, 147, so 50 of the 150) first queues a Delay
                // fault for this thread's code, with a random parameter from 0 to 3.
                if (i % 3 == 0)
                    simulator.InjectFault(
                        devsim::Fault{devsim::FaultKind::Delay, code, delay(random)});
                // A fresh SlotUse is taken for each request. A failed claim, a non-OK status or a
                // mismatched value each add exactly one to this thread's count.
                SlotUse slot(handle);
                uint32_t value = 0;
                if (!slot || QUORSR_EthSendCommand(*slot, code, &value, nullptr) != QUORSR_OK ||
                    value != expected)
                    ++*wrong;
                // A random pause of 0 to 300 microseconds makes the two threads interleave
                // differently on each pass. The fixed seeds, 1 and 2, make the sequence repeat
                // from run to run.
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random) * 100));
            }
        };
        int wrongA = 0, wrongB = 0;
        std::thread a(ask, 14, 600, 1u, &wrongA), b(ask, 57, 450, 2u, &wrongB);
        a.join();
        b.join();
        EXPECT_EQ(wrongA, 0);
        EXPECT_EQ(wrongB, 0);
    }
}

} // namespace
