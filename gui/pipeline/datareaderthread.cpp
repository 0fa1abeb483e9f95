#include "datareaderthread.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "ringbuffer.h"
#include "runresults.h"

#include <QDir>
#include <QMetaObject>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kSender = 2;
constexpr const char* kDefaultFileName = "RawData.z44";
// A failed read returns at once; waiting as long as a read without data keeps a lost device
// from flooding the main window with error messages.
constexpr int kFailedReadPauseMs = 100;

// Connects a signal to the main window's slot of that name, when the receiver has it.
void ConnectIfPresent(QObject* sender, const char* signal, QObject* receiver, const char* slot) {
    if (receiver == nullptr)
        return;
    const QByteArray normalized = QMetaObject::normalizedSignature(slot + 1);
    if (receiver->metaObject()->indexOfSlot(normalized.constData()) >= 0)
        QObject::connect(sender, signal, receiver, slot);
}

} // namespace

DataReaderThread::DataReaderThread(QObject* parent, ReaderMode readerMode,
                                   DeviceSession* deviceSession, AcqSettings* acqSettings,
                                   RunResults* runResults, RingBuffer* ring)
    : QThread(nullptr), settings(acqSettings), results(runResults), device(deviceSession),
      mode(readerMode), eventsRing(ring), outputName(QDir::homePath() + "/" + kDefaultFileName),
      outputFile(std::make_unique<QFile>(outputName)), inputName(outputName),
      inputFile(std::make_unique<QFile>(inputName)) {
    wordEvents.reserve(DeviceSession::kEventsPerWord + 1);
    ConnectIfPresent(this, SIGNAL(SWAcqSTOP()), parent, SLOT(SWStopAcquisition()));
    ConnectIfPresent(this, SIGNAL(CheckAnalysisStatus()), parent, SLOT(Read_Analysis_Sync()));
    ConnectIfPresent(this, SIGNAL(PrintError()), parent, SLOT(PrintAcqError()));
    ConnectIfPresent(this, SIGNAL(InfoMessage(int, int, QString)), parent,
                     SLOT(ShowInfoMessage(int, int, QString)));
    ConnectIfPresent(this, SIGNAL(UpdateInFilename(QString)), parent,
                     SLOT(ShowNewInFilename(QString)));
    ConnectIfPresent(this, SIGNAL(UpdateOutFilename(QString)), parent,
                     SLOT(ShowNewOutFilename(QString)));
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

DataReaderThread::~DataReaderThread() {
    // Destroyed only after run has returned (finished), so nothing runs any more.
    wait();
}

void DataReaderThread::SetInputFile(const QString& name) {
    inputFile = std::make_unique<QFile>(name);
    inputName = name;
    if (results->inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES)) {
        inputChannelName = name;
        inputChannelName.chop(3);
        inputChannelName += "chn";
        inputChannelFile = std::make_unique<QFile>(inputChannelName);
    }
}

void DataReaderThread::Quit() {
    emit InfoMessage(kSender, 0, QStringLiteral("Quit Reader thread."));
    quit = 1;
}

void DataReaderThread::run() {
    runLimitReached = 0;
    stopWriting = 0;
    quit = 0;
    runsDone = 0;
    runningTime = 0;
    results->endOfData = 0;
    switch (mode) {
    case ReaderMode::DECODE_RAW_TO_EVTS_BUFF:
    case ReaderMode::BIN_FILE_TO_EVTS_BUFF:
    case ReaderMode::DECODE_RAW_TO_FILE:
    case ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF:
    case ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE:
        emit InfoMessage(kSender, 0,
                         QString("Reader thread started with mode ") + ReaderModeName(mode));
        // The file modes and the device-to-file modes come with the file writers.
        if (mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF)
            DeviceToRing();
        break;
    default:
        break;
    }
    results->readerFinished = 1;
    exit(0);
}

void DataReaderThread::PushEvents(std::vector<Event>& events) {
    Push(events, false);
}

bool DataReaderThread::Push(std::vector<Event>& events, bool evenAfterQuit) {
    emit CheckAnalysisStatus();
    // The answer comes through the GUI thread's event loop: keep the analysis draining and ask
    // again until the main window lifts the pause, or a quit ends the wait.
    while (pause.load() != 0 && quit.load() == 0) {
        eventsRing->NotifyReader();
        QThread::msleep(kPauseStepMs);
        emit CheckAnalysisStatus();
    }
    if (quit.load() != 0 && !evenAfterQuit)
        return false;
    const uint32_t n = static_cast<uint32_t>(events.size());
    RingRegion region1, region2;
    if (eventsRing->ReserveWrite(n * kPackedEventSize, region1, region2) == 0) {
        emit InfoMessage(kSender, 1, QStringLiteral("Error getting ringbuffer write pointers"));
        return false;
    }
    eventsRing->PutEventsFromVector(region1.ptr, events, n, region1, region2);
    eventsRing->CommitWrite(region1, region2);
    events.clear();
    return true;
}

int DataReaderThread::DecodeWord(uint32_t word, std::vector<Event>& events) {
    uint32_t n = 0;
    const int result = QUORSR_DecodeWord(word, &device->eventsBuffer, &n, &runningTime);
    if (result != QUORSR_OK)
        return result;
    const EventsBuffer& decoded = device->eventsBuffer;
    for (uint32_t i = 0; i < n; ++i) {
        Event event{decoded.times[i], decoded.channels[i], decoded.flags[i]};
        if (event.flags & kEventDeviceError) {
            // The library leaves the channel of a plain error word unset: it carries the value.
            if (!(event.flags & kEventEndOfData))
                event.channel = decoded.values[i];
            results->deviceError = 1;
            uint32_t word1 = device->errorWord1.load(), word2 = device->errorWord2.load();
            QUORSR_GetDeviceError(device->handle, &word1, &word2);
            device->errorWord1 = word1;
            device->errorWord2 = word2;
            emit PrintError();
            if (StopAllowed()) {
                emit SWAcqSTOP();
                device->acquisitionStatus = 0;
                QThread::msleep(kErrorStopPauseMs);
            }
        }
        if (event.flags & kEventEndOfData)
            results->endOfData = 1;
        events.push_back(event);
        if (event.flags == 0) {
            ++results->readEvents;
            // Without an analysis thread nobody else counts the pulses per group.
            if (mode == ReaderMode::DECODE_RAW_TO_FILE) {
                const uint32_t groupSize = settings->groupSize == 0 ? 1 : settings->groupSize;
                const uint32_t group = static_cast<uint16_t>(event.channel - 1) / groupSize;
                if (group < results->groupCounts.size())
                    ++results->groupCounts[group];
            }
        }
    }

    const uint64_t cycleTime = device->cycleTime;
    if (cycleTime != 0 && runningTime >= (uint64_t{runsDone} + 1) * cycleTime) {
        events.push_back(Event{runningTime, 0, kEventEndOfRun});
        ++runsDone;
        if (settings->onlineAnalysis == 0) {
            results->runsDone = runsDone;
            results->runDuration = runningTime / runsDone;
            if (results->endOfData == 0) {
                const size_t channels = std::min<size_t>(
                    {device->devInfo.channels, results->groupCounts.size(), kGroups});
                for (size_t k = 0; k < channels; ++k) {
                    if (results->rateTableCounts != nullptr)
                        results->rateTableCounts[k] = results->groupCounts[k];
                    results->groupCounts[k] = 0;
                }
            }
        }
        if ((device->acquisitionStatus.load() & 1) != 0 && device->cycles != 0 &&
            runsDone == device->cycles) {
            runLimitReached = 1;
            if (StopAllowed())
                emit SWAcqSTOP();
        }
    }
    ++wordsDecoded;
    return QUORSR_OK;
}

bool DataReaderThread::StopAllowed() const {
    return settings->operatingMode == static_cast<uint8_t>(OperatingMode::ATTENDED) &&
           device->acquisitionActive.load() != 0;
}

void DataReaderThread::TimeIntervalStep(uint64_t time, uint16_t channel, PulseTimes& times) {
    const uint32_t groupSize = settings->groupSize == 0 ? 1 : settings->groupSize;
    const uint32_t index = static_cast<uint16_t>(channel - 1) / groupSize;
    if (index >= times.latestOfIndex.size() || index >= results->liveCounts.size())
        return; // not a pulse of an input channel
    results->liveCounts[index] += 1.0;
    const uint64_t binWidth = settings->deltaTBin == 0 ? 1 : settings->deltaTBin;
    const bool all = settings->aggregationMode == static_cast<uint8_t>(AggregationMode::ALL);
    const uint64_t previous = all ? times.latestOfAny : times.latestOfIndex[index];
    const uint64_t d = (time - previous) / binWidth;
    const uint64_t offset = all ? 0 : uint64_t{index} * kDeltaTBinsPerGroup;
    const uint64_t bin = offset + d;
    if (d < kDeltaTBinsPerGroup && bin < results->deltaTHistogram.size()) {
        const double value = results->deltaTHistogram[bin] += 1.0;
        if (value > results->deltaTPeak.load()) {
            results->deltaTPeak = value;
            const uint64_t peakOffset =
                results->aggregationMode != 0 ? uint64_t{index} * kDeltaTBinsPerGroup : 0;
            results->deltaTPeakBin = static_cast<double>(bin - peakOffset);
        }
    }
    times.latestOfIndex[index] = time;
    times.latestOfAny = time;
}

// The device loops: list-mode data blocks fetched from the device, decoded word by word and
// handed on.

void DataReaderThread::ResetBlockHeader() {
    DataBlock& block = device->dataBlock;
    block.lastBlock = 0;
    block.value1 = 0;
    block.value2 = 0;
    block.word1 = 0;
    block.errorWord = 0;
}

uint32_t DataReaderThread::FetchBlock() {
    uint32_t bytes = 0;
    if (QUORSR_ReadData(device->handle, &device->dataBlock, &bytes) != QUORSR_OK) {
        emit InfoMessage(kSender, 1, QStringLiteral("Error reading raw data from device"));
        QThread::msleep(kFailedReadPauseMs);
    }
    results->deviceError = device->dataBlock.errorWord != 0 ? 1 : 0;
    return bytes;
}

uint32_t DataReaderThread::WordOfBlock(uint32_t index) const {
    const uint8_t* p = device->rawBuffer.get() + 4 * size_t{index};
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void DataReaderThread::ReportDecodeError(uint32_t word, int result) {
    emit InfoMessage(kSender, 1,
                     QString("Error decoding word %1, ret = %2.").arg(word).arg(result));
}

void DataReaderThread::DecodeBlockToRing(uint32_t bytes, std::vector<Event>& pending, bool whole) {
    const uint32_t words = bytes / 4; // a trailing partial word is ignored
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word = WordOfBlock(i);
        wordEvents.clear();
        const int result = DecodeWord(word, wordEvents);
        if (result != QUORSR_OK) {
            ReportDecodeError(word, result);
            return;
        }
        pending.insert(pending.end(), wordEvents.begin(), wordEvents.end());
        if (results->deviceError.load() != 0) {
            if (StopAllowed())
                emit SWAcqSTOP();
            return;
        }
        if (pending.size() > kDevicePushThreshold)
            Push(pending, whole);
        if (quit.load() != 0 && !whole)
            return;
    }
}

void DataReaderThread::CheckPrecisionStop() {
    if (settings->hvPlateauMode == 0 || settings->precisionTarget == 0 ||
        device->acquisitionActive.load() == 0 || precisionReached.load() != 0)
        return;
    const uint64_t count = results->eventsCount.load();
    if (count == 0)
        return; // no precision yet
    if (100.0 / std::sqrt(static_cast<double>(count)) < settings->precisionTarget) {
        precisionReached = 1;
        emit SWAcqSTOP();
    }
}

// The device counts as done (deviceAcquiring 0, which lets the main window quit the reader)
// only once its last block is in the ring, and a quit that comes anyway after the last block
// still lets that block through whole.
void DataReaderThread::DeviceToRing() {
    ResetBlockHeader();
    results->readerFinished = 0;
    std::vector<Event> pending;
    results->deltaTPeak = 0;
    bool lastBlockSeen = false;
    bool deviceDone = false;
    while (quit.load() == 0) {
        const uint32_t bytes = FetchBlock();
        const bool last = !lastBlockSeen && device->dataBlock.lastBlock != 0;
        if (bytes != 0) {
            DecodeBlockToRing(bytes, pending, last);
            if (!pending.empty())
                Push(pending, last);
            CheckPrecisionStop();
        } else if (lastBlockSeen && !pending.empty()) {
            Push(pending, false); // a push the ring refused, again
        }
        lastBlockSeen = lastBlockSeen || last;
        if (lastBlockSeen && pending.empty() && !deviceDone) {
            device->deviceAcquiring = 0;
            deviceDone = true;
        }
    }
    if (lastBlockSeen && !pending.empty())
        Push(pending, true);
    results->readerFinished = 1;
    emit InfoMessage(kSender, 0, QString("Read %1 total events.").arg(results->readEvents.load()));
}
