// A close that meets a call still using the same handle on another thread.
#include "QUORSRZ4410.h"
#include "QUORSR_Table.h"
#include "support/timebounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

int OpenForTest(const char* address) {
    const int handle = ClaimSlot(kConnectionEthernet, address);
    if (handle >= 0)
        PublishSlot(handle);
    return handle;
}

TEST(SlotLifetime, CloseWaitsForCallsInProgressAndRefusesNewOnes) {
    const int handle = OpenForTest("127.0.0.2");
    ASSERT_GE(handle, 0);

    std::atomic<bool> using_{false}, release{false}, closed{false};
    std::thread caller([&] {
        SlotUse slot(handle);
        ASSERT_TRUE(slot);
        using_ = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
        // Still ours: the close has not freed it under us.
        EXPECT_EQ(slot->inUse, 1);
    });
    while (!using_.load())
        std::this_thread::sleep_for(1ms);

    std::thread closer([&] {
        SlotClose close(handle);
        ASSERT_TRUE(close);
        close.Free();
        closed = true;
    });
    // Once a close has begun, new calls are refused at once: the first refusal shows that the
    // closer has begun, while the call in progress still holds the slot.
    DevInfo info;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(10000));
    while (QUORSR_GetDevInfo(handle, &info) != QUORSR_ERR_INVALID_HANDLE &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
    // It waits for that call: nothing is freed under it.
    EXPECT_FALSE(closed.load());

    release = true;
    caller.join();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
}

TEST(SlotLifetime, ConcurrentCallsAndOneCloseNeverMeetAFreedSlot) {
    for (int round = 0; round < 50; ++round) {
        const int handle = OpenForTest("127.0.0.3");
        ASSERT_GE(handle, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> succeeded{0};
        auto poll = [&] {
            while (!stop.load()) {
                DevInfo info;
                if (QUORSR_GetDevInfo(handle, &info) == QUORSR_OK) {
                    EXPECT_EQ(info.connected, 1);
                    ++succeeded;
                }
            }
        };
        std::thread a(poll), b(poll);
        while (succeeded.load() < 10)
            std::this_thread::yield();
        {
            SlotClose close(handle);
            ASSERT_TRUE(close);
            close.Free();
        }
        stop = true;
        a.join();
        b.join();
        DevInfo info;
        EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
    }
}

} // namespace
