// Drives a reader thread in a test: the records it borrows, a device replaced by a script of
// data blocks, device words, and a run to the end that answers as the main window does.
#pragma once

#include "QUORSRZ4410.h"
#include "pipeline/acqsettings.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/devicesession.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/eventticks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

inline QCoreApplication& ReaderTestApplication() {
    static int argc = 1;
    static char name[] = "reader_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

struct ReaderRecords {
    explicit ReaderRecords(uint32_t ringEvents = 50000) {
        ReaderTestApplication();
        settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
        settings.groupSize = 1;
        settings.channelEnableMask = 0xFF;
        settings.groupMask = 0xFF;
        session.handle = -1;
        session.cycleTime = 0;
        session.cycles = 0;
        session.devInfo.channels = 8;
        ring.Init(kPackedEventSize * ringEvents);
        ring.InitSignals();
    }
    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    RingBuffer ring;
};

inline std::vector<Event> DrainRing(RingBuffer& ring) {
    RingRegion r1, r2;
    ring.ReadRegions(r1, r2);
    const uint32_t count = (r1.length + r2.length) / kPackedEventSize;
    std::vector<Event> events(count);
    if (count > 0)
        ring.GetEvents(r1.ptr, events.data(), count, r1, r2);
    ring.ConsumeAll(r1, r2);
    return events;
}

// Device words as the library reads them.
inline uint32_t PulseWord(uint32_t delta, uint16_t channel) {
    return 0x08000000u | uint32_t(channel - 1) << 23 | delta;
}
inline uint32_t TimeWord(uint32_t delta) {
    return 0x0C000000u | delta;
}
inline uint32_t EndWord(uint32_t delta) {
    return 0x0D000000u | delta;
}
inline constexpr uint32_t kErrorWord = 0x0E2A0000u; // device error value 0xE2A

inline Event Marker(uint64_t time) {
    return Event{time, 0, kEventEndOfRun};
}

// One data block of the script: its bytes (any count) and header flags.
struct ScriptBlock {
    std::vector<uint8_t> bytes;
    bool last = false;
    uint32_t errorWord = 0;
};

inline ScriptBlock BlockOf(const std::vector<uint32_t>& words, bool last = false) {
    ScriptBlock block;
    for (uint32_t word : words)
        for (int i = 0; i < 4; ++i)
            block.bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    block.last = last;
    return block;
}

// A reader whose device is a script of blocks; without more blocks a read waits 1 ms and
// brings nothing, as the library does after its timeout.
class ScriptedReader : public DataReaderThread {
  public:
    using DataReaderThread::DataReaderThread;
    void Script(std::vector<ScriptBlock> blocks) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.assign(blocks.begin(), blocks.end());
    }

  protected:
    int ReadDataBlock(uint32_t& bytes) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (blocks_.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bytes = 0;
            return QUORSR_OK;
        }
        const ScriptBlock block = blocks_.front();
        blocks_.pop_front();
        std::memcpy(device->rawBuffer.get(), block.bytes.data(), block.bytes.size());
        device->dataBlock.lastBlock = block.last ? 1 : 0;
        device->dataBlock.errorWord = block.errorWord;
        bytes = static_cast<uint32_t>(block.bytes.size());
        return QUORSR_OK;
    }

  private:
    std::mutex mutex_;
    std::deque<ScriptBlock> blocks_;
};

// Runs a started-to-be reader to its end as the main window would: a stop request ends the
// acquisition, and once it has ended and the device has sent its last block the reader is told
// to quit. With `drain` the test takes the events from the ring; otherwise an analysis does.
struct ReaderRun {
    ReaderRun(ReaderRecords& records, DataReaderThread* reader)
        : records_(records), reader_(reader) {
        QObject::connect(reader, &DataReaderThread::SWAcqSTOP, &window_, [this] {
            ++stops;
            records_.session.acquisitionActive = 0;
        });
        QObject::connect(reader, &DataReaderThread::InfoMessage, &window_,
                         [this](int sender, int type, const QString& message) {
                             senders += sender == 2 ? 0 : 1;
                             messages << QString::number(type) + " " + message;
                         });
        QObject::connect(reader, &DataReaderThread::UpdateOutFilename, &window_,
                         [this](const QString& name) { outNames << name; });
        QObject::connect(reader, &DataReaderThread::UpdateInFilename, &window_,
                         [this](const QString& name) { inNames << name; });
    }
    // Starts the reader and waits for its deletion; `alsoRunning` is polled for further
    // threads (an analysis) that must end too.
    bool ToEnd(
        bool drain = true, int timeoutMs = 60000,
        const std::function<bool()>& othersDone = [] { return true; }) {
        QPointer<DataReaderThread> alive(reader_);
        reader_->start();
        bool quitSent = false;
        QElapsedTimer timer;
        timer.start();
        EventTicks ticks;
        while ((alive || !othersDone()) && timer.elapsed() < timeoutMs) {
            // The end check runs here, where the reader is deleted, so it never outlives it.
            if (alive && !quitSent && (records_.session.acquisitionActive == 0 || ignoreActive) &&
                records_.session.deviceAcquiring == 0) {
                reader_->Quit();
                quitSent = true;
            }
            ticks.Next();
            if (drain) {
                const std::vector<Event> drained = DrainRing(records_.ring);
                received.insert(received.end(), drained.begin(), drained.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QCoreApplication::processEvents();
        if (drain) {
            const std::vector<Event> drained = DrainRing(records_.ring);
            received.insert(received.end(), drained.begin(), drained.end());
        }
        return !alive && othersDone();
    }

    ReaderRecords& records_;
    DataReaderThread* reader_;
    QObject window_;
    bool ignoreActive = false; // quit once the device is done, the acquisition active or not
    int stops = 0;
    int senders = 0; // messages whose sender was not 2
    QStringList messages;
    QStringList outNames;
    QStringList inNames;
    std::vector<Event> received;
};
