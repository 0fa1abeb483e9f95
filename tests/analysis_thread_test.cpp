// The analysis thread fed through the events ring by a producer thread, as the reader feeds it.
#include "pipeline/acqsettings.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/devicesession.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/eventticks.h"
#include "support/timebounds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <gtest/gtest.h>

#include <thread>

namespace {

// One application for the whole test program, made on the first call. argc and argv are static
// because Qt requires them to stay valid for the application's lifetime.
QCoreApplication& Application() {
    static int argc = 1;
    static char name[] = "analysis_thread_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Runs the thread to its end, keeping the main thread's event loop going for its queued signals
// and its own deletion.
bool RunToEnd(Analysis_thread* thread, int timeoutMs = 20000) {
    // The QPointer turns null once the thread object is deleted. The result is true only if that
    // happened before the timeout.
    QPointer<Analysis_thread> alive(thread);
    thread->start();
    QElapsedTimer timer;
    timer.start();
    EventTicks ticks;
    while (alive && timer.elapsed() < timeoutMs) {
        ticks.Next();
    }
    return !alive;
}

// With these delays the R+A window is [t+2, t+12) and the A window [t+32, t+42). The ring holds
// 5000 packed events of 12 bytes, ten of the producer's batches.
struct Records {
    Records() {
        Application();
        settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
        settings.preDelay = 2;
        settings.gate = 10;
        settings.longDelay = 20;
        settings.multiplicityBins = 16;
        settings.UpdateGateWindows();
        // With this at 0, no results files are written.
        settings.saveAnalysisResults = 0;
        results.AllocHistograms();
        session.devInfo.channels = 8;
        ring.Init(12 * 5000);
        ring.InitSignals();
    }
    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    RingBuffer ring;
};

// Pulses 37 ticks apart over the runs, each run ended by its marker; time runs on across them.
std::vector<Event> Stream(int runs, uint64_t runLength) {
    std::vector<Event> events;
    uint64_t t = 0;
    for (int run = 1; run <= runs; ++run) {
        // Keeping t + 1 below run * runLength puts every pulse strictly before its run's marker.
        // Channels t % 8 + 1 cycle through 1 to 8.
        for (; t + 1 < run * runLength; t += 37)
            events.push_back(Event{t + 1, static_cast<uint16_t>(t % 8 + 1), 0});
        events.push_back(Event{run * runLength, 0, kEventEndOfRun});
    }
    return events;
}

// The producer: batches of 500 through the ring, then the finished flag and a last wake-up.
void Produce(Records& records, const std::vector<Event>& events) {
    std::vector<Event> batch;
    for (size_t first = 0; first < events.size(); first += 500) {
        batch.assign(events.begin() + static_cast<std::ptrdiff_t>(first),
                     events.begin() +
                         static_cast<std::ptrdiff_t>(std::min(events.size(), first + 500)));
        const uint32_t n = static_cast<uint32_t>(batch.size());
        RingRegion r1, r2;
        // Spins until the analysis has consumed enough of the ring for the whole batch.
        while (records.ring.ReserveWrite(n * kPackedEventSize, r1, r2) == 0) {
        }
        records.ring.PutEventsFromVector(r1.ptr, batch, n, r1, r2);
        records.ring.CommitWrite(r1, r2);
        // Markers are counted here too. That is why the test expects analysedEvents to be
        // readEvents minus the three markers.
        records.results.readEvents += n;
    }
    // The finished flag is set before the wake-up, so the analysis sees it once it is woken.
    records.results.readerFinished = 1;
    records.ring.NotifyReader();
}

TEST(AnalysisThread, EachModeAnalysesEveryRunFromTheRing) {
    struct Case {
        AnalysisMode mode;
        const char* name;
    };
    const Case cases[] = {{AnalysisMode::ANALYSE_FILE, "ANALYSE_FILE"},
                          {AnalysisMode::ANALYSE_ONLINE_DATA, "ANALYSE_ONLINE_DATA"},
                          {AnalysisMode::ANALYSE_FILE_COMPLEX, "ANALYSE_FILE_COMPLEX"}};
    const std::vector<Event> events = Stream(3, 50000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        records.results.runsPlanned = 3;
        records.results.runDuration = 50000;
        records.session.cycleTime = 50000;
        records.session.cycles = 3;
        // Made with new and never deleted here: RunToEnd waits for the thread object's own
        // deletion.
        auto* thread = new Analysis_thread(c.mode, &records.session, &records.settings,
                                           &records.results, &records.ring);
        std::vector<int> runs;
        QStringList messages;
        // The lambdas run in the main thread, called from its event loop as the thread's signals
        // arrive.
        QObject receiver;
        QObject::connect(thread, &Analysis_thread::ShowResultsOfRun, &receiver,
                         [&](int run) { runs.push_back(run); });
        QObject::connect(thread, &Analysis_thread::InfoMessage, &receiver,
                         [&](int, int, const QString& message) { messages << message; });
        std::thread producer(Produce, std::ref(records), std::cref(events));
        EXPECT_TRUE(RunToEnd(thread));
        producer.join();
        // Runs are reported numbered from 0.
        EXPECT_EQ(runs, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(records.results.runsDone, 3u);
        EXPECT_EQ(records.results.singlesHistory.size(), 3u);
        EXPECT_EQ(records.results.analysedEvents, records.results.readEvents.load() - 3);
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.front(), QString("Analysis thread started with mode ") + c.name);
        EXPECT_TRUE(messages.back().startsWith("Analysed "));
    }
}

TEST(AnalysisThread, QuitEndsAnAnalysisThatWaitsForData) {
    Records records;
    // With no cycle time and no planned runs nothing ends the analysis, so it waits on the ring
    // until the quit.
    records.session.cycleTime = 0;
    records.results.runsPlanned = 0;
    auto* thread = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &records.session,
                                       &records.settings, &records.results, &records.ring);
    QStringList messages;
    QObject receiver;
    QObject::connect(thread, &Analysis_thread::InfoMessage, &receiver,
                     [&](int, int, const QString& message) { messages << message; });
    QPointer<Analysis_thread> alive(thread);
    thread->start();
    // Waiting on the ring: it has taken all there is and said so.
    QElapsedTimer timer;
    timer.start();
    // Polls the flag the analysis sets once it has taken all the data and is waiting.
    while (records.results.analysisAwaitsData.load() == 0 && timer.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(records.results.analysisAwaitsData.load(), 1);
    thread->Quit();
    // Noticed at once, through the ring's wake-up: many times the analysis' own wait on the ring
    // (100 ms), so that only a quit that is not noticed fails.
    constexpr int kNoticedWithinMs = ScaledMs(5000);
    timer.restart();
    EventTicks ticks;
    while (alive && timer.elapsed() < 4 * kNoticedWithinMs) {
        ticks.Next();
    }
    EXPECT_FALSE(alive);
    // The loop allows four times the limit, so a late end is reported against the time rather than
    // missed.
    EXPECT_LT(timer.elapsed(), kNoticedWithinMs);
    EXPECT_TRUE(messages.contains("Analysed 0 total events.\nQuit Analysis thread"));
    EXPECT_EQ(records.results.analysedEvents, 0u);
}

// A quit wakes the analysis' wait on the ring rather than leaving it to the wait's end.
TEST(AnalysisThread, QuitWakesTheWaitOnTheRing) {
    // A thread on the stack that is never started: only Quit can have made data seem ready on the
    // ring.
    Records records;
    Analysis_thread thread(AnalysisMode::ANALYSE_ONLINE_DATA, &records.session, &records.settings,
                           &records.results, &records.ring);
    // Nothing was written, so a zero wait returns false.
    EXPECT_FALSE(records.ring.WaitForData(std::chrono::milliseconds(0)));
    thread.Quit();
    EXPECT_TRUE(records.ring.WaitForData(std::chrono::milliseconds(0)));
}

TEST(AnalysisThread, UnknownModesFinishAtOnce) {
    // Modes 0 and 5 are neither of the three above. The thread still ends, and is deleted within 2
    // s, without a message.
    for (int mode : {0, 5}) {
        Records records;
        auto* thread = new Analysis_thread(static_cast<AnalysisMode>(mode), &records.session,
                                           &records.settings, &records.results, &records.ring);
        QStringList messages;
        QObject receiver;
        QObject::connect(thread, &Analysis_thread::InfoMessage, &receiver,
                         [&](int, int, const QString& message) { messages << message; });
        EXPECT_TRUE(RunToEnd(thread, 2000));
        EXPECT_TRUE(messages.isEmpty());
    }
}

} // namespace
