// The run-end table handed from the reading thread to the analysing one: looked up while it
// grows, every entry is whole and in order.
#include "pipeline/event.h"
#include "pipeline/ptr32files.h"
#include "support/scratchdirectory.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Looks up every entry as it appears until `done`, checking each against `expected`.
uint32_t FollowTable(const RunEndTable& table, const std::atomic<bool>& done,
                     uint64_t (*expected)(uint32_t)) {
    // Counts the entries already checked. It only grows, so each entry is checked once.
    uint32_t seen = 0;
    for (;;) {
        // done is read before Size(): if done was already true, all appends had finished, so the
        // size read after it is final and the last pass sees every entry.
        const bool finished = done.load();
        const uint32_t size = table.Size();
        // The table never shrinks while it is being appended to.
        EXPECT_GE(size, seen);
        for (; seen < size; ++seen) {
            const std::optional<uint64_t> end = table.EndTime(seen);
            EXPECT_TRUE(end.has_value());
            EXPECT_EQ(end.value_or(0), expected(seen)) << "run " << seen;
        }
        if (finished)
            return seen;
        // Yields so the appending thread can progress between passes.
        std::this_thread::yield();
    }
}

TEST(Ptr32RunEndTable, LookupsWhileAnotherThreadAppendsSeeWholeEntries) {
    constexpr uint32_t kRuns = 200'000;
    RunEndTable table;
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (uint32_t run = 0; run < kRuns; ++run)
            EXPECT_EQ(table.Append(uint64_t{run} * 1'000'003 + 7), run);
        done = true;
    });
    const uint32_t seen =
        FollowTable(table, done, [](uint32_t run) { return uint64_t{run} * 1'000'003 + 7; });
    appender.join();
    EXPECT_EQ(seen, kRuns);
    // A lookup past the last entry gives no value.
    EXPECT_FALSE(table.EndTime(kRuns).has_value());
}

TEST(Ptr32RunEndTable, ReaderAppendsRunEndsWhileAnotherThreadLooksThemUp) {
    ScratchDirectory scratch;
    constexpr uint32_t kRuns = 300;
    // 300 run files, each made of a header and one record.
    for (uint32_t run = 0; run < kRuns; ++run) {
        QFile bin(run == 0 ? QString("PTR_00.bin") : Ptr32NextName("PTR_00.bin", run));
        ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
        bin.write(Ptr32Header(Ptr32HeaderInfo{}, QDateTime::currentDateTime()));
        const char record[4] = {10, 0, 0, 0}; // each run: one pulse 10 ticks on
        bin.write(record, 4);
    }
    RunEndTable table;
    std::atomic<bool> done{false};
    std::thread reading([&] {
        Ptr32Reader reader("PTR_00.bin", kRuns, true, table);
        std::vector<Event> events;
        while (reader.NextRun()) {
            while (reader.ReadPulses(events, 30000)) {
            }
            reader.EndRun(events);
            events.clear();
        }
        EXPECT_TRUE(reader.TakeErrors().isEmpty());
        done = true;
    });
    // Each file goes on from the end of the one before, so run n ends at (n + 1) × 10.
    const uint32_t seen =
        FollowTable(table, done, [](uint32_t run) { return uint64_t{run + 1} * 10; });
    reading.join();
    EXPECT_EQ(seen, kRuns);
}

} // namespace
