// An ATTENDED acquisition read on one thread while another polls the device's status.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/scratchdirectory.h"
#include "support/simulateddevice.h"
#include "support/timebounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// For plain and for signed replies, one thread drains ATTENDED reads and asks for the error words
// after each non-empty block, while this thread polls the global status and parameter 0 on the
// same handle every 5 ms. The events decoded on the reader side must equal, in order, every event
// the simulator sent.
TEST(AcquisitionThreads, EveryStreamedEventArrivesWhileStatusIsPolled) {
    ScratchDirectory scratch;
    // Both modes share one ScratchDirectory, but each iteration builds its own SimulatedDevice on
    // a fresh loopback address.
    for (bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signed" : "plain");
        SimulatedDevice device(FreeLoopbackAddress(), signing);
        ASSERT_TRUE(device.Started());
        devsim::Simulator& simulator = *device.simulator;
        devsim::PulseTrain train;
        train.singlesRate = 50000;
        train.burstRate = 5000;
        simulator.SetPulseTrain(train);
        ASSERT_EQ(device.Open(), QUORSR_OK);
        const int handle = device.handle;
        uint8_t attended = 0;
        uint32_t tenths = 10, cycles = 2;
        // Parameter 1 at 0 keeps ATTENDED operation, the only mode in which ReadData waits for a
        // block instead of refusing with QUORSR_ERR_WRONG_MODE.
        ASSERT_EQ(QUORSR_SetParameter(handle, 1, &attended), QUORSR_OK);
        ASSERT_EQ(QUORSR_SetParameter(handle, 4, &tenths), QUORSR_OK);
        ASSERT_EQ(QUORSR_SetParameter(handle, 5, &cycles), QUORSR_OK);
        // The command is sent before the reader thread exists, so no read can run ahead of it.
        ASSERT_EQ(QUORSR_SendCommand(handle, 0, nullptr), QUORSR_OK);

        // These are written only by the reader and read here only after join(), which orders the
        // accesses; `done` alone is atomic because it is read while the reader runs.
        std::vector<devsim::SentEvent> received;
        int readFailures = 0, errorWordFailures = 0;
        bool lastBlockCame = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            EventsBuffer buffer{};
            // Capacity 3 is needed because a single word can decode to three events, and
            // DecodeWord refuses a buffer of two.
            QUORSR_MallocEventsBuffer(&buffer, 3);
            std::vector<uint8_t> raw(QUORSR_MAX_RAW_BYTES);
            // `time` carries across words and blocks because DecodeWord advances it word by word;
            // resetting it per block would shift every later event.
            uint64_t time = 0;
            // The device's last block ends the read. A busy machine slows the stream down but
            // never stops it: only a device that sends nothing for this long ends it sooner.
            const auto silenceLimit = std::chrono::milliseconds(ScaledMs(20000));
            auto lastData = std::chrono::steady_clock::now();
            // Empty reads, which are waits that ran out, do not restart the silence clock; only a
            // block with bytes does.
            while (std::chrono::steady_clock::now() - lastData < silenceLimit) {
                DataBlock block{};
                block.raw = raw.data();
                uint32_t length = 0;
                if (QUORSR_ReadData(handle, &block, &length) != QUORSR_OK) {
                    ++readFailures;
                    break;
                }
                if (length > 0)
                    lastData = std::chrono::steady_clock::now();
                // The reader also asks for the error words on the command connection.
                uint32_t word1 = 0, word2 = 0;
                // Asked only after a non-empty block, so these command-connection calls overlap
                // the polling thread while data is flowing.
                if (length > 0 && QUORSR_GetDeviceError(handle, &word1, &word2) != QUORSR_OK)
                    ++errorWordFailures;
                // Words are four bytes, least significant first; a trailing partial word is
                // skipped.
                for (uint32_t offset = 0; offset + 4 <= length; offset += 4) {
                    // Byte 3 is cast before its 24-bit shift so that a value of 0x80 or more is
                    // not shifted into the sign bit of int.
                    const uint32_t word = raw[offset] | raw[offset + 1] << 8 |
                                          raw[offset + 2] << 16 |
                                          static_cast<uint32_t>(raw[offset + 3]) << 24;
                    uint32_t n = 0;
                    QUORSR_DecodeWord(word, &buffer, &n, &time);
                    for (uint32_t i = 0; i < n; ++i)
                        received.push_back(
                            {buffer.times[i], buffer.channels[i], buffer.flags[i], 0});
                }
                // Checked after the block's words are decoded, so the events in the final block
                // are still counted.
                if (block.lastBlock != 0) {
                    lastBlockCame = true;
                    break;
                }
            }
            QUORSR_FreeEventsBuffer(&buffer);
            // Set only after the buffer is freed, so the polling loop below cannot end before the
            // reader's cleanup.
            done = true;
        });
        int pollFailures = 0;
        while (!done.load()) {
            GlobalStatus status{};
            uint8_t acquiring = 0;
            if (QUORSR_GetDeviceGlobalStatus(handle, &status) != QUORSR_OK ||
                QUORSR_GetParameter(handle, 0, &acquiring) != QUORSR_OK)
                ++pollFailures;
            std::this_thread::sleep_for(5ms);
        }
        reader.join();
        EXPECT_TRUE(lastBlockCame);
        EXPECT_EQ(readFailures, 0);
        EXPECT_EQ(errorWordFailures, 0);
        EXPECT_EQ(pollFailures, 0);
        // SentEvents is read after join, when the acquisition has ended, so the whole list is
        // compared.
        const std::vector<devsim::SentEvent> sent = simulator.SentEvents();
        // Without this floor, an acquisition that produced almost nothing would match trivially.
        ASSERT_GT(sent.size(), 50000u);
        EXPECT_EQ(received, sent);
    }
}

} // namespace
