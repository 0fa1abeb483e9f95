// The reader thread: pushing into the events ring with the pause handshake, the word decoder's
// markers and flags, and whole acquisitions read from the device simulator.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "pipeline/acqsettings.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/devicesession.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/eventticks.h"
#include "support/loopbackaddress.h"
#include "support/readerharness.h"
#include "support/scratchdirectory.h"
#include "support/simulateddevice.h"
#include "support/timebounds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Bundles the four records a DataReaderThread is built over; the reader is given pointers to these
// members, so each test declares its Records before the reader that uses them.
struct Records {
    // The ring holds kPackedEventSize bytes per event. An empty ring reports Size() - 1 free
    // bytes, so one byte is always kept back. With ringEvents 10 and 12-byte events (Size 120),
    // only 9 events fit: 9 * 12 = 108 fits within 119, and a tenth would need 120.
    explicit Records(uint32_t ringEvents = 5000) {
        ReaderTestApplication();
        settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
        settings.onlineAnalysis = 1;
        // A handle of -1 stands for no device.
        session.handle = -1;
        // A cycle time of 0 gives no run markers, and 0 cycles sets no run limit; the decode cases
        // below rely on both defaults.
        session.cycleTime = 0;
        session.cycles = 0;
        ring.Init(kPackedEventSize * ringEvents);
        ring.InitSignals();
    }
    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    RingBuffer ring;
};

// What the reader emits, counted on whichever thread emits it.
struct Signals {
    // Every connection is direct, so the lambdas run on whichever thread emits: the reader's own
    // or a test's pusher thread. That is why the counters are atomics and the message list sits
    // behind a mutex.
    explicit Signals(DataReaderThread& reader) {
        QObject::connect(
            &reader, &DataReaderThread::CheckAnalysisStatus, &receiver, [this] { ++checks; },
            Qt::DirectConnection);
        QObject::connect(
            &reader, &DataReaderThread::SWAcqSTOP, &receiver, [this] { ++stops; },
            Qt::DirectConnection);
        QObject::connect(
            &reader, &DataReaderThread::PrintError, &receiver, [this] { ++printErrors; },
            Qt::DirectConnection);
        QObject::connect(
            &reader, &DataReaderThread::InfoMessage, &receiver,
            [this](int sender, int type, const QString& message) {
                // Every reader message in these tests is expected from sender 2.
                EXPECT_EQ(sender, 2);
                std::lock_guard<std::mutex> lock(mutex);
                // Each message is stored as "<type> <text>", for example "0 Quit Reader thread.",
                // which is the form the expectations compare against.
                messages << QString::number(type) + " " + message;
            },
            Qt::DirectConnection);
    }
    // Returns a copy taken under the lock, so a test can look at the messages while the reader may
    // still be emitting.
    QStringList Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    // Context object for the connections; destroying it disconnects them, and Signals is declared
    // after the reader, so it goes first.
    QObject receiver;
    std::atomic<int> checks{0};
    std::atomic<int> stops{0};
    std::atomic<int> printErrors{0};
    std::mutex mutex;
    QStringList messages;
};

// Builds count pulses ten ticks apart, with channels cycling 1 to 8 and no flags; for example,
// Pulses(3, 1000) gives {1000,1}, {1010,2}, {1020,3}.
std::vector<Event> Pulses(int count, uint64_t first = 1) {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i)
        events.push_back(Event{first + 10 * uint64_t(i), static_cast<uint16_t>(i % 8 + 1), 0});
    return events;
}

TEST(DataReaderPush, PausedPushWaitsAskingAndWakingThenPushesWhenLifted) {
    Records records;
    DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                            &records.settings, &records.results, &records.ring);
    Signals emitted(reader);
    const std::vector<Event> original = Pulses(100);
    std::vector<Event> events = original;
    // The pause is set before the push starts, so the push must hold from its very first step.
    reader.pause = 1;

    std::atomic<bool> consuming{true};
    std::atomic<int> wakes{0};
    // The consumer only counts wakes. It reads the regions but never consumes them, so any event
    // that reached the ring would stay there and show up in the free-byte check.
    std::thread consumer([&] {
        while (consuming) {
            if (!records.ring.WaitForData(10ms))
                continue;
            ++wakes;
            RingRegion r1, r2;
            records.ring.ReadRegions(r1, r2); // the pause keeps the ring empty
        }
    });
    QElapsedTimer timer;
    timer.start();
    // PushEvents blocks while paused, so it runs on its own thread, and the test thread watches
    // it.
    std::thread pusher([&] { reader.PushEvents(events); });
    // Held back, the push goes on asking and waking the analysis: wait until it has done both
    // a few times, however slowly the machine lets it.
    QElapsedTimer bound;
    bound.start();
    // Waits for at least four analysis checks and two ring wakes, with a scaled bound so that a
    // slow machine does not turn a wait into a failure.
    while ((emitted.checks < 4 || wakes < 2) && bound.elapsed() < ScaledMs(20000))
        std::this_thread::sleep_for(1ms);
    consuming = false;
    consumer.join();
    const int checksWhilePaused = emitted.checks;
    const qint64 elapsed = timer.elapsed();
    EXPECT_GE(checksWhilePaused, 4);
    // The push asks for the analysis status at most once per kPauseStepMs. The +2 allows for the
    // first ask and for rounding of the elapsed time.
    EXPECT_LE(checksWhilePaused, elapsed / DataReaderThread::kPauseStepMs + 2);
    EXPECT_GE(wakes, 2);
    // Size() - 1 free bytes means the ring is still empty: nothing was written while the push was
    // paused.
    EXPECT_EQ(records.ring.FreeBytes(), records.ring.Size() - 1);
    EXPECT_EQ(events.size(), original.size());

    // Lifting the pause releases the waiting push. It then moves every event into the ring in
    // order and leaves the vector empty.
    reader.pause = 0;
    pusher.join();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(DrainRing(records.ring), original);
    EXPECT_TRUE(emitted.Messages().isEmpty());
}

TEST(DataReaderPush, QuitPushesNothingAndKeepsTheEvents) {
    // Runs the quit both ways: while the push is already waiting on the pause, and before the push
    // is even called.
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "quit while paused" : "quit before the push");
        Records records;
        DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                &records.settings, &records.results, &records.ring);
        Signals emitted(reader);
        const std::vector<Event> original = Pulses(50);
        std::vector<Event> events = original;
        reader.pause = paused ? 1 : 0;
        if (!paused)
            reader.Quit();
        std::thread pusher([&] { reader.PushEvents(events); });
        if (paused) {
            // Gives the pusher time to enter its paused wait, so that the quit has to wake it
            // rather than stop it before it starts.
            std::this_thread::sleep_for(20ms);
            reader.Quit();
        }
        pusher.join();
        // A quit hands nothing over: the caller keeps every event, the ring stays empty, and the
        // reader logs one quit line.
        EXPECT_EQ(events, original);
        EXPECT_EQ(records.ring.FreeBytes(), records.ring.Size() - 1);
        EXPECT_EQ(emitted.Messages(), QStringList{"0 Quit Reader thread."});
    }
}

TEST(DataReaderPush, RefusedReservationReportsAndKeepsTheEvents) {
    // A ring of 10 events has at most 119 bytes free, so it can hold 9 events of 12 bytes each.
    Records records(10);
    DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                            &records.settings, &records.results, &records.ring);
    Signals emitted(reader);
    // Nine events already wait in the ring; each wake of the consumer frees only one.
    std::vector<Event> waiting = Pulses(9);
    reader.PushEvents(waiting);
    ASSERT_TRUE(waiting.empty());
    std::atomic<bool> consuming{true};
    std::thread consumer([&] {
        while (consuming) {
            if (!records.ring.WaitForData(10ms))
                continue;
            RingRegion r1, r2;
            records.ring.ReadRegions(r1, r2);
            // Frees exactly one event per wake, which leaves at most 23 bytes free after the first
            // wake.
            if (r1.length >= kPackedEventSize)
                records.ring.ConsumePartial(r1, r2, kPackedEventSize, 0);
        }
    });
    const std::vector<Event> original = Pulses(20, 1000);
    std::vector<Event> events = original;
    // Twenty events need 240 bytes, more than the 119 this ring can ever offer. The push is
    // expected to report the refused reservation and return with the events still in the vector.
    reader.PushEvents(events);
    consuming = false;
    consumer.join();
    EXPECT_EQ(events, original);
    EXPECT_EQ(emitted.Messages(), QStringList{"1 Error getting ringbuffer write pointers"});
}

// Nothing drains the ring: a push that finds no room waits until a quit wakes it (the events
// stay with the reader) or the analysis ends (nobody will take them: they are dropped). Later
// pushes do not wait again.
TEST(DataReaderPush, PushWaitingForRoomEndsWithAQuitOrTheEndOfTheAnalysis) {
    // Runs once ending the wait with a quit and once with the consumer's end; the free-byte check
    // and the later push show the difference.
    for (bool analysisEnds : {false, true}) {
        SCOPED_TRACE(analysisEnds ? "analysis ended" : "quit");
        Records records(10);
        DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                &records.settings, &records.results, &records.ring);
        Signals emitted(reader);
        std::vector<Event> filling = Pulses(9);
        // Nine events leave 11 free bytes, less than one 12-byte event, and nothing drains the
        // ring afterwards.
        reader.PushEvents(filling);
        ASSERT_TRUE(filling.empty());
        const std::vector<Event> original = Pulses(5, 1000);
        std::vector<Event> events = original;
        std::atomic<bool> returned{false};
        std::thread pusher([&] {
            reader.PushEvents(events);
            returned = true;
        });
        // After 50 ms the push must still be waiting for room, which shows that it blocks rather
        // than returning.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load());
        if (analysisEnds)
            records.ring.EndConsumer();
        else
            reader.Quit();
        pusher.join();
        EXPECT_EQ(events, analysisEnds ? std::vector<Event>{} : original);
        // Either way the ring still has its 11 free bytes, so nothing was written after the wake.
        EXPECT_EQ(records.ring.FreeBytes(), 11u) << "nothing more was written";

        std::vector<Event> later = Pulses(1, 5000);
        // This push does not wait again: after the analysis has ended it drops the event at once,
        // and after a quit it keeps it.
        reader.PushEvents(later);
        EXPECT_EQ(later.size(), analysisEnds ? 0u : 1u);
        EXPECT_EQ(emitted.Messages(),
                  analysisEnds ? QStringList{} : QStringList{"0 Quit Reader thread."});
    }
}

// ORs the delta into a fixed high pattern. The decoder reads the result as an end of data carrying
// a device error at that delta: EndWithErrorWord(10), decoded from time 0, gives {10, 0,
// kEventDeviceError | kEventEndOfData}.
uint32_t EndWithErrorWord(uint32_t delta) {
    return 0x0F000000u | delta;
}

TEST(DataReaderDecode, WordsMakeEventsMarkersAndStops) {
    struct Case {
        const char* name;
        uint64_t cycleTime;
        uint32_t cycles;
        uint32_t acquisitionStatus;
        uint8_t acquisitionActive;
        uint8_t operatingMode;
        uint64_t startTime;
        std::vector<uint32_t> words;
        std::vector<Event> expected;
        uint32_t runsDone;
        uint8_t runLimitReached;
        int stops;
        int printErrors;
        uint8_t deviceError;
        uint8_t endOfData;
        uint64_t readEvents;
    };
    // First case traced: the running time starts at 999,990, and the time word moves it to
    // 2,000,500, past both 1,000,000 and 2,000,000. Only one marker is made there, and runsDone
    // becomes 1. The pulse at 2,000,505 is still past the second boundary, so it gets the second
    // marker. Only that pulse counts in readEvents.
    const Case cases[] = {
        {"one marker however far the time moves, the next word makes the second",
         1000000,
         0,
         1,
         1,
         0,
         999990,
         {TimeWord(1000510), PulseWord(5, 2)},
         {Marker(2000500), {2000505, 2, 0}, Marker(2000505)},
         2,
         0,
         0,
         0,
         0,
         0,
         1},
        {"no markers without a cycle time",
         0,
         0,
         1,
         1,
         0,
         0,
         {TimeWord(5000000), PulseWord(3, 1)},
         {{5000003, 1, 0}},
         0,
         0,
         0,
         0,
         0,
         0,
         1},
        {"the last planned run stops an active attended acquisition",
         100,
         3,
         1,
         1,
         0,
         0,
         {PulseWord(100, 1), PulseWord(100, 8), PulseWord(99, 3), PulseWord(1, 4)},
         {{100, 1, 0},
          Marker(100),
          {200, 8, 0},
          Marker(200),
          {299, 3, 0},
          {300, 4, 0},
          Marker(300)},
         3,
         1,
         1,
         0,
         0,
         0,
         4},
        {"the run limit without an active acquisition asks no stop",
         100,
         3,
         1,
         0,
         0,
         0,
         {PulseWord(100, 1), PulseWord(100, 1), PulseWord(100, 1)},
         {{100, 1, 0}, Marker(100), {200, 1, 0}, Marker(200), {300, 1, 0}, Marker(300)},
         3,
         1,
         0,
         0,
         0,
         0,
         3},
        {"the run limit in unattended operation asks no stop",
         100,
         1,
         1,
         1,
         1,
         0,
         {PulseWord(100, 1)},
         {{100, 1, 0}, Marker(100)},
         1,
         1,
         0,
         0,
         0,
         0,
         1},
        {"no run limit while the device does not acquire",
         100,
         2,
         0,
         1,
         0,
         0,
         {PulseWord(100, 1), PulseWord(100, 1)},
         {{100, 1, 0}, Marker(100), {200, 1, 0}, Marker(200)},
         2,
         0,
         0,
         0,
         0,
         0,
         2},
        {"a device error word carries its value and stops",
         0,
         0,
         1,
         1,
         0,
         40,
         {kErrorWord},
         {{40, 0xE2A, kEventDeviceError}},
         0,
         0,
         1,
         1,
         1,
         0,
         0},
        {"a device error word without an active acquisition only reports",
         0,
         0,
         1,
         0,
         0,
         40,
         {kErrorWord},
         {{40, 0xE2A, kEventDeviceError}},
         0,
         0,
         0,
         1,
         1,
         0,
         0},
        {"end of data, then the marker of the run it ends",
         50,
         0,
         1,
         1,
         0,
         0,
         {PulseWord(20, 5), EndWord(30)},
         {{20, 5, 0}, {50, 0, kEventEndOfData}, Marker(50)},
         1,
         0,
         0,
         0,
         0,
         1,
         1},
        {"end of data with an error keeps channel 0",
         0,
         0,
         1,
         0,
         0,
         0,
         {EndWithErrorWord(10)},
         {{10, 0, kEventDeviceError | kEventEndOfData}},
         0,
         0,
         0,
         1,
         1,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        // Each case sets the session and settings before the reader is built, and sets the running
        // time before the first word is decoded.
        records.session.cycleTime = c.cycleTime;
        records.session.cycles = c.cycles;
        records.session.acquisitionStatus = c.acquisitionStatus;
        records.session.acquisitionActive = c.acquisitionActive;
        records.settings.operatingMode = c.operatingMode;
        DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                &records.settings, &records.results, &records.ring);
        Signals emitted(reader);
        reader.runningTime = c.startTime;
        std::vector<Event> events;
        for (uint32_t word : c.words)
            ASSERT_EQ(reader.DecodeWord(word, events), 0);
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(reader.runsDone, c.runsDone);
        // wordsDecoded counts the input words, not the events and markers they produce.
        EXPECT_EQ(reader.wordsDecoded, c.words.size());
        EXPECT_EQ(reader.runLimitReached, c.runLimitReached);
        EXPECT_EQ(emitted.stops, c.stops);
        EXPECT_EQ(emitted.printErrors, c.printErrors);
        EXPECT_EQ(records.results.deviceError, c.deviceError);
        EXPECT_EQ(records.results.endOfData, c.endOfData);
        EXPECT_EQ(records.results.readEvents, c.readEvents);
        // A stop for a device error also marks the device acquisition as ended.
        EXPECT_EQ(records.session.acquisitionStatus,
                  c.printErrors > 0 && c.stops > 0 ? 0u : c.acquisitionStatus);
    }
}

// Decodes to a file with online analysis off, so the reader keeps its own per-run statistics in
// the results.
TEST(DataReaderDecode, WithoutOnlineAnalysisEachRunFillsTheRateTable) {
    Records records;
    records.settings.onlineAnalysis = 0;
    records.settings.groupSize = 1;
    records.session.cycleTime = 100;
    records.session.devInfo.channels = 4;
    uint64_t rateTable[kGroups] = {};
    records.results.rateTableCounts = rateTable;
    DataReaderThread reader(ReaderMode::DECODE_RAW_TO_FILE, &records.session, &records.settings,
                            &records.results, &records.ring);
    std::vector<Event> events;
    // Times 10, 20, 30 and 105. The last pulse crosses the 100 boundary, so run 1 ends at 105 and
    // includes that channel-4 pulse. Table index is channel minus one, so channels 1, 2, 2 and 4
    // give {1,2,0,1,0}.
    for (uint32_t word : {PulseWord(10, 1), PulseWord(10, 2), PulseWord(10, 2), PulseWord(75, 4)})
        ASSERT_EQ(reader.DecodeWord(word, events), 0);
    EXPECT_EQ(records.results.runsDone, 1u);
    EXPECT_EQ(records.results.runDuration, 105u);
    EXPECT_EQ((std::vector<uint64_t>(rateTable, rateTable + 5)),
              (std::vector<uint64_t>{1, 2, 0, 1, 0}));
    // While runs are still going, only the rate table is filled; the group counts stay zero.
    EXPECT_EQ(records.results.groupCounts, std::vector<uint64_t>(kGroups, 0));

    // The last run reaches the table as well; after the end of data the counts also stay for
    // the final display.
    ASSERT_EQ(reader.DecodeWord(PulseWord(10, 3), events), 0);
    // The pulse lands at 115 and the end at 315. Run 2 lasts 315 - 105 = 210, so the mean duration
    // is (105 + 210) / 2, which is 157 in integer division. Only channel 3 fell in run 2, and with
    // groupSize 1 it is counted in group index 2.
    ASSERT_EQ(reader.DecodeWord(EndWord(200), events), 0);
    EXPECT_EQ(records.results.runsDone, 2u);
    EXPECT_EQ(records.results.runDuration, 315u / 2);
    EXPECT_EQ((std::vector<uint64_t>(rateTable, rateTable + 5)),
              (std::vector<uint64_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(records.results.groupCounts[2], 1u);
}

TEST(DataReaderDecode, RejectedWordChangesNothing) {
    Records records;
    records.session.cycleTime = 10;
    DataReaderThread reader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                            &records.settings, &records.results, &records.ring);
    reader.runningTime = 20;
    const uint32_t capacity = records.session.eventsBuffer.capacity;
    // The capacity is shrunk only around this single call and put back straight after it.
    records.session.eventsBuffer.capacity = 2; // the library refuses a buffer this small
    std::vector<Event> events;
    EXPECT_EQ(reader.DecodeWord(PulseWord(5, 1), events), QUORSR_ERR_INVALID_ARGUMENT);
    records.session.eventsBuffer.capacity = capacity;
    // A rejected word leaves every piece of state alone: no events, the same running time, and no
    // runs or words counted.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(reader.runningTime, 20u);
    EXPECT_EQ(reader.runsDone, 0u);
    EXPECT_EQ(reader.wordsDecoded, 0u);
}

// Runs the reader to its end, draining the ring and answering as the main window does: a stop
// request ends the acquisition, and once it has ended and the device has sent its last block the
// reader is told to quit. Unlike the shared ReaderRun, the end check runs on a thread of its own
// and quits the very moment both flags fall, the harshest timing for losing the last block.
struct EagerReaderRun {
    // Neither connection names a type, so with the reader on its own thread these lambdas run on
    // the test thread, whenever its events are processed.
    EagerReaderRun(Records& records, DataReaderThread* reader)
        : records_(records), reader_(reader) {
        QObject::connect(reader, &DataReaderThread::SWAcqSTOP, &window_, [this] {
            ++stops;
            // Answers a stop request the way the window does, by ending the acquisition, which the
            // end check then sees.
            records_.session.acquisitionActive = 0;
        });
        QObject::connect(reader, &DataReaderThread::InfoMessage, &window_,
                         [this](int, int type, const QString& message) {
                             messages << QString::number(type) + " " + message;
                         });
    }
    bool ToEnd(int timeoutMs = 30000) {
        // alive becomes null once the reader object has been destroyed, and that is the end the
        // loop waits for.
        QPointer<DataReaderThread> alive(reader_);
        // The end check at its most eager: the reader is told to quit the moment the
        // acquisition has ended and the device has sent its last block.
        std::atomic<bool> checking{true};
        // Reads the two session flags without a lock, spinning with a yield, so that the quit
        // follows the last block with no delay.
        std::thread endCheck([&] {
            while (checking) {
                if (records_.session.acquisitionActive == 0 &&
                    records_.session.deviceAcquiring == 0) {
                    reader_->Quit();
                    break;
                }
                std::this_thread::yield();
            }
        });
        QElapsedTimer timer;
        timer.start();
        EventTicks ticks;
        while (alive && timer.elapsed() < timeoutMs) {
            // Each pass lets the queued reader signals run, then drains whatever the reader has
            // pushed so far.
            ticks.Next();
            const std::vector<Event> drained = DrainRing(records_.ring);
            received.insert(received.end(), drained.begin(), drained.end());
            std::this_thread::sleep_for(1ms);
        }
        checking = false;
        endCheck.join();
        // Runs any signals still queued after the reader has gone.
        QCoreApplication::processEvents();
        // The final drain catches events pushed between the last loop pass and the reader's end.
        const std::vector<Event> drained = DrainRing(records_.ring);
        received.insert(received.end(), drained.begin(), drained.end());
        return !alive;
    }

    Records& records_;
    DataReaderThread* reader_;
    QObject window_;
    int stops = 0;
    QStringList messages;
    std::vector<Event> received;
};

// Turns the simulator's record into the Event the decoder is expected to produce. A device error
// without an end of data carries its value in the channel field; every other record keeps its
// channel.
Event FromSent(const devsim::SentEvent& sent) {
    const bool errorValue = (sent.flags & kEventDeviceError) && !(sent.flags & kEventEndOfData);
    return Event{sent.time, errorValue ? sent.value : sent.channel, sent.flags};
}

TEST(DataReaderDevice, AttendedRunsArriveOnceInOrderWithTheirMarkers) {
    struct Case {
        const char* name;
        uint8_t activeAtStart; // 0: the end check may quit the reader at the last block
    };
    const Case cases[] = {{"stopped at the planned runs", 1},
                          {"quit as soon as the device is done", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        SimulatedDevice device(FreeLoopbackAddress());
        ASSERT_TRUE(device.Started());
        ASSERT_EQ(device.Open(), QUORSR_OK);
        devsim::PulseTrain train;
        train.singlesRate = 50000;
        train.burstRate = 5000;
        device.simulator->SetPulseTrain(train);
        device.simulator->SetPace(0);
        uint8_t attended = 0;
        uint32_t tenths = 3, cycles = 3;
        ASSERT_EQ(QUORSR_SetParameter(device.handle, 1, &attended), QUORSR_OK);
        ASSERT_EQ(QUORSR_SetParameter(device.handle, 4, &tenths), QUORSR_OK);
        ASSERT_EQ(QUORSR_SetParameter(device.handle, 5, &cycles), QUORSR_OK);

        Records records(20000);
        // Three tenths give 3 * 10,000,000 = 30,000,000 ticks per run.
        const uint64_t cycleTime = uint64_t{tenths} * 10000000;
        records.session.handle = device.handle;
        records.session.cycleTime = cycleTime;
        records.session.cycles = cycles;
        records.session.acquisitionStatus = 1;
        // With 0, the end check can quit the reader as soon as the device is done; with 1, the run
        // limit's stop request has to clear this flag first.
        records.session.acquisitionActive = c.activeAtStart;
        records.session.deviceAcquiring = 1;
        auto* reader = new DataReaderThread(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                            &records.settings, &records.results, &records.ring);
        EagerReaderRun run(records, reader);
        reader->start();
        ASSERT_EQ(QUORSR_SendCommand(device.handle, 0, nullptr), QUORSR_OK);
        ASSERT_TRUE(run.ToEnd());

        std::vector<Event> expected;
        for (const devsim::SentEvent& sent : device.simulator->SentEvents())
            expected.push_back(FromSent(sent));
        // Ensures the acquisition produced enough events to span the three runs.
        ASSERT_GT(expected.size(), 30000u);
        std::vector<Event> withoutMarkers;
        std::vector<size_t> markers;
        // Splits what arrived into run markers and everything else, so the device's own events can
        // be compared one to one.
        for (size_t i = 0; i < run.received.size(); ++i) {
            if (run.received[i].flags == kEventEndOfRun)
                markers.push_back(i);
            else
                withoutMarkers.push_back(run.received[i]);
        }
        // Every sent event arrives exactly once and in the order the device sent it.
        EXPECT_TRUE(withoutMarkers == expected);
        EXPECT_EQ(withoutMarkers.size(), expected.size());

        // Each marker follows the word that reached its run's end: nothing after it is earlier,
        // and before it only that word's own events (three at most) reach the boundary.
        ASSERT_EQ(markers.size(), cycles);
        for (size_t k = 0; k < markers.size(); ++k) {
            // The end of run k + 1; for example, the first marker must be at 30,000,000 or later.
            const uint64_t boundary = (k + 1) * cycleTime;
            const uint64_t time = run.received[markers[k]].timestamp;
            EXPECT_GE(time, boundary);
            int reaching = 0;
            for (size_t i = 0; i < run.received.size(); ++i) {
                if (i < markers[k]) {
                    EXPECT_LE(run.received[i].timestamp, time);
                    reaching += run.received[i].timestamp >= boundary ? 1 : 0;
                } else {
                    EXPECT_GE(run.received[i].timestamp, time);
                }
            }
            EXPECT_LE(reaching, 3);
        }
        ASSERT_GE(run.received.size(), 2u);
        // The stream closes with the end of data at the last boundary, followed by that run's
        // marker.
        EXPECT_EQ(run.received.back(), Marker(cycles * cycleTime));
        EXPECT_EQ(run.received[run.received.size() - 2],
                  (Event{cycles * cycleTime, 0, kEventEndOfData}));

        uint64_t pulses = 0;
        for (const Event& event : expected)
            pulses += event.flags == 0 ? 1 : 0;
        EXPECT_EQ(records.results.readEvents, pulses);
        EXPECT_EQ(records.results.readerFinished, 1);
        EXPECT_EQ(records.results.endOfData, 1);
        // The run limit asks for a stop only while the acquisition is active, so there is exactly
        // one stop when it started active and none otherwise.
        EXPECT_EQ(run.stops, c.activeAtStart ? 1 : 0);
        EXPECT_EQ(
            run.messages,
            (QStringList{"0 Reader thread started with mode DECODE_RAW_TO_EVTS_BUFF",
                         "0 Quit Reader thread.", QString("0 Read %1 total events.").arg(pulses)}));
    }
}

TEST(DataReaderDevice, FailedReadsAreReportedOnceAndQuitEndsTheReader) {
    Records records;
    records.session.handle = -1;         // no device: every read fails at once
    records.session.deviceAcquiring = 1; // only the test's own Quit ends the reader
    auto* reader = new DataReaderThread(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                        &records.settings, &records.results, &records.ring);
    EagerReaderRun run(records, reader);
    reader->start();
    QElapsedTimer timer;
    timer.start();
    EventTicks ticks;
    // Lets the reader retry its reads for 300 ms while its queued messages are delivered.
    while (timer.elapsed() < 300)
        ticks.Next();
    reader->Quit();
    // The quit has already been sent, so ToEnd has only to wait, up to 2 s, for the reader to go.
    ASSERT_TRUE(run.ToEnd(2000));
    // A device gone does not flood the window: one log line (the silence makes the box).
    const int failures = run.messages.count("2 Error reading raw data from device");
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(records.results.readerFinished, 1);
    // The reader's last message is its total count, which is zero here.
    EXPECT_EQ(run.messages.back(), "0 Read 0 total events.");
    // Without the device's last block the analysis still gets an end of its data.
    ASSERT_EQ(run.received.size(), 1u);
    EXPECT_EQ(run.received[0].flags, kEventEndOfData);
}

} // namespace
