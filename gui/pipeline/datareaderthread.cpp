#include "datareaderthread.h"

#include "acqsettings.h"
#include "channelgroups.h"
#include "devicesession.h"
#include "ptr32files.h"
#include "rawdatafile.h"
#include "ringbuffer.h"
#include "runresults.h"

#include <QDir>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kSender = kReaderSender;
constexpr const char* kDefaultFileName = "RawData.z44";
// A failed read returns at once; waiting as long as a read without data keeps a lost device
// from flooding the main window with error messages.
constexpr int kFailedReadPauseMs = 100;

} // namespace

DataReaderThread::DataReaderThread(ReaderMode readerMode, DeviceSession* deviceSession,
                                   AcqSettings* acqSettings, RunResults* runResults,
                                   RingBuffer* ring)
    : settings(acqSettings), results(runResults), device(deviceSession), mode(readerMode),
      eventsRing(ring), outputName(QDir::homePath() + "/" + kDefaultFileName),
      outputFile(std::make_unique<QFile>(outputName)), inputName(outputName),
      inputFile(std::make_unique<QFile>(inputName)) {
    wordEvents.reserve(DeviceSession::kEventsPerWord + 1);
}

DataReaderThread::~DataReaderThread() {
    AwaitRunEnd();
}

void DataReaderThread::SetInputFile(const QString& name) {
    inputFile = std::make_unique<QFile>(name);
    inputName = name;
    if (results->inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES)) {
        inputChannelName = name;
        inputChannelName.chop(3);
        inputChannelName += "chn";
        inputChannelFile = std::make_unique<QFile>(inputChannelName);
        // Run ends of an earlier analysis must be gone before either thread starts.
        results->runEnds.Clear();
    }
}

void DataReaderThread::Quit() {
    emit InfoMessage(kSender, 0, QStringLiteral("Quit Reader thread."));
    quit = 1;
    if (eventsRing != nullptr)
        eventsRing->ReleaseWriter();
}

void DataReaderThread::run() {
    runLimitReached = 0;
    stopWriting = 0;
    // quit is not reset here: a Quit that came before the thread started still counts.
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
        RunModeLoop();
        break;
    default:
        break;
    }
    if (!notReadWhole.isEmpty())
        results->inputNotReadWhole = notReadWhole.join(QLatin1Char(' '));
    // The last of this thread's acts on the shared records: the window takes over from here.
    results->WorkerDone();
    results->readerFinished = 1;
    RunReturned();
    exit(0);
}

void DataReaderThread::RunModeLoop() {
    switch (mode) {
    case ReaderMode::DECODE_RAW_TO_EVTS_BUFF:
        DeviceToRing();
        break;
    case ReaderMode::BIN_FILE_TO_EVTS_BUFF:
        if (results->inputFileKind == static_cast<uint8_t>(InputFileKind::RAW_DATA_FILE)) {
            ReadRawDataFile();
        } else {
            runningTime = 0;
            ReadPTR32Files();
        }
        break;
    case ReaderMode::DECODE_RAW_TO_FILE:
        if (settings->ptr32Format == 0) {
            DeviceToFile();
            PatchRunCount();
        } else {
            DeviceToPTR32Files();
        }
        break;
    case ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF:
        ReadDeviceWordFile();
        break;
    case ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE:
        DeviceToRingAndFile();
        PatchRunCount();
        break;
    }
}

void DataReaderThread::PushEvents(std::vector<Event>& events) {
    Push(events, false);
}

bool DataReaderThread::AnalysisEnded() const {
    return eventsRing != nullptr && eventsRing->ConsumerEnded();
}

void DataReaderThread::ReportUnanalysed(bool inputLeft) {
    if (!AnalysisEnded())
        return;
    const uint64_t read = results->readEvents.load();
    const uint64_t analysed = results->analysedEvents.load();
    const uint64_t unanalysed = read > analysed ? read - analysed : 0;
    if (unanalysed == 0 && !inputLeft)
        return;
    QString text = QString("Analysis ended before the reader: %1 of %2 pulses read were not "
                           "analysed.")
                       .arg(unanalysed)
                       .arg(read);
    if (inputLeft)
        text += QStringLiteral(" Reading stopped before the end of the input.");
    emit InfoMessage(kSender, 0, text);
}

bool DataReaderThread::Push(std::vector<Event>& events, bool evenAfterQuit) {
    // Events that no analysis will take are dropped, so that a device loop can go on draining
    // the device; what they held is reported at the end (ReportUnanalysed).
    if (AnalysisEnded()) {
        events.clear();
        return false;
    }
    emit CheckAnalysisStatus();
    // The answer comes through the GUI thread's event loop: keep the analysis draining and ask
    // again until the main window lifts the pause, or a quit or the analysis' end ends the wait.
    // An analysis that has taken everything and waits for more is never kept waiting for the
    // window's answer: it may need the very events held back to decide a single trigger.
    while (pause.load() != 0 && quit.load() == 0 && !AnalysisEnded() &&
           results->analysisAwaitsData.load() == 0) {
        eventsRing->NotifyReader();
        QThread::msleep(kPauseStepMs);
        emit CheckAnalysisStatus();
    }
    if (AnalysisEnded()) {
        events.clear();
        return false;
    }
    if (quit.load() != 0 && !evenAfterQuit)
        return false;
    const uint32_t n = static_cast<uint32_t>(events.size());
    RingRegion region1, region2;
    if (eventsRing->ReserveWrite(n * kPackedEventSize, region1, region2) == 0) {
        // A quit or the analysis' end woke the wait for room: no fault of the ring.
        if (AnalysisEnded())
            events.clear();
        else if (quit.load() == 0)
            emit InfoMessage(kSender, 1, QStringLiteral("Error getting ringbuffer write pointers"));
        return false;
    }
    eventsRing->PutEventsFromVector(region1.ptr, events, n, region1, region2);
    eventsRing->CommitWrite(region1, region2);
    events.clear();
    return true;
}

void DataReaderThread::PublishIfDue() {
    constexpr auto kPublishPeriod = std::chrono::milliseconds(250);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPublish < kPublishPeriod)
        return;
    lastPublish = now;
    results->Publish();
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
            // The one request the reader sends on the command connection, past the window's
            // gate: so it keeps to the gate's rule and sends nothing on a link being closed. A
            // failed request leaves the words last read.
            if (device->linkClosing.load() == 0) {
                uint32_t word1 = device->errorWord1.load(), word2 = device->errorWord2.load();
                QUORSR_GetDeviceError(device->handle, &word1, &word2);
                device->errorWord1 = word1;
                device->errorWord2 = word2;
            }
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
            if (CountsRuns()) {
                const uint32_t group = ChannelGroups(settings->groupSize).Of(event.channel);
                if (group < results->groupCounts.size())
                    ++results->groupCounts[group];
            }
        }
    }

    const uint64_t cycleTime = device->cycleTime;
    if (cycleTime != 0 && runningTime >= (uint64_t{runsDone} + 1) * cycleTime) {
        events.push_back(Event{runningTime, 0, kEventEndOfRun});
        ++runsDone;
        if (CountsRuns()) {
            results->runsDone = runsDone;
            results->runDuration = runningTime / runsDone;
            // Every completed run reaches the table, the last one too; after the end of data
            // the counts also stay for the final display.
            const size_t channels =
                std::min<size_t>({device->devInfo.channels, results->groupCounts.size(), kGroups});
            for (size_t k = 0; k < channels; ++k) {
                if (results->rateTableCounts != nullptr)
                    results->rateTableCounts[k] = results->groupCounts[k];
                if (results->endOfData == 0)
                    results->groupCounts[k] = 0;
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

// Without an analysis thread nobody else counts the pulses per group and the runs. Whenever an
// analysis takes the events (online, or a file of device words) it alone writes these fields:
// two writers would lose runs between them.
bool DataReaderThread::CountsRuns() const {
    return mode == ReaderMode::DECODE_RAW_TO_FILE;
}

bool DataReaderThread::StopAllowed() const {
    return settings->operatingMode == static_cast<uint8_t>(OperatingMode::ATTENDED) &&
           device->acquisitionActive.load() != 0;
}

void DataReaderThread::TimeIntervalStep(uint64_t time, uint16_t channel, PulseTimes& times) {
    const uint32_t index = ChannelGroups(settings->groupSize).Of(channel);
    if (index >= times.latestOfIndex.size() || index >= results->liveCounts.size())
        return; // not a pulse of an input channel
    results->liveCounts[index] += 1.0;
    results->liveCountsTime = time;
    const uint64_t binWidth = std::max<uint64_t>(settings->deltaTBin, 1);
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
    silenceClock.start();
    dataCame = false;
    silenceReported = false;
}

int DataReaderThread::ReadDataBlock(uint32_t& bytes) {
    return QUORSR_ReadData(device->handle, &device->dataBlock, &bytes);
}

uint32_t DataReaderThread::FetchBlock() {
    uint32_t bytes = 0;
    if (ReadDataBlock(bytes) != QUORSR_OK) {
        // A device gone fails every read: logged once; the operator hears of it from the
        // silence below, in one box.
        if (!readFailing)
            emit InfoMessage(kSender, 2, QStringLiteral("Error reading raw data from device"));
        readFailing = true;
        QThread::msleep(kFailedReadPauseMs);
    } else {
        readFailing = false;
    }
    results->deviceError = device->dataBlock.errorWord != 0 ? 1 : 0;
    // The window asked the device and it measures on: the same bound is asked again.
    if (silenceAnswered.exchange(0) != 0) {
        silenceClock.start();
        silenceReported = false;
    }
    if (bytes != 0) {
        ++blocksWithWords;
        silenceClock.start();
        dataCame = true;
        silenceReported = false;
    } else if (device->dataBlock.lastBlock == 0 && !silenceReported &&
               silenceClock.elapsed() >= kDeviceSilenceMs) {
        silenceReported = true;
        emit DeviceSilent(dataCame, readFailing);
    }
    return bytes;
}

void DataReaderThread::CloseDataWithoutLastBlock(std::vector<Event>& pending) {
    pending.push_back(Event{runningTime, 0, kEventEndOfData});
    results->endOfData = 1;
    Push(pending, true);
}

uint32_t DataReaderThread::WordOfBlock(uint32_t index) const {
    const uint8_t* p = device->rawBuffer.get() + 4 * size_t{index};
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void DataReaderThread::ReportDecodeError(uint32_t word, int result) {
    emit InfoMessage(kSender, 1,
                     QString("Error decoding word %1, ret = %2.").arg(word).arg(result));
}

template <typename Take> void DataReaderThread::ForEachDecodedWord(uint32_t bytes, Take&& take) {
    const uint32_t words = bytes / 4; // a trailing partial word is ignored
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word = WordOfBlock(i);
        wordEvents.clear();
        if (const int result = DecodeWord(word, wordEvents); result != QUORSR_OK) {
            ReportDecodeError(word, result);
            return;
        }
        if (!take(wordEvents))
            return;
    }
}

void DataReaderThread::DecodeBlockToRing(uint32_t bytes, std::vector<Event>& pending, bool whole) {
    ForEachDecodedWord(bytes, [&](const std::vector<Event>& events) {
        pending.insert(pending.end(), events.begin(), events.end());
        if (results->deviceError.load() != 0) {
            if (StopAllowed())
                emit SWAcqSTOP();
            return false;
        }
        if (pending.size() > kDevicePushThreshold)
            Push(pending, whole);
        return quit.load() == 0 || whole;
    });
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
    else if (!lastBlockSeen)
        CloseDataWithoutLastBlock(pending);
    ReportUnanalysed(false);
    results->readerFinished = 1;
    emit InfoMessage(kSender, 0, QString("Read %1 total events.").arg(results->readEvents.load()));
}

// Writes one event while writing is on and takes the after-write steps of the writing loops.
DataReaderThread::Taken DataReaderThread::TakeForFile(const Event& event) {
    if (saveToFile.load() != 0 && !WriteEvent(event))
        return Taken::Done; // a pulse of a channel without a file
    if (runLimitReached.load() != 0)
        stopWriting = 1;
    if (event.flags & kEventDeviceError) {
        stopWriting = 1;
        return Taken::ErrorQuit;
    }
    return event.flags == 0 ? Taken::Pulse : Taken::Done;
}

// Leaves by itself after the device's last block, which is written whole even when a quit
// comes during it; only then does the device count as done. After a device error word nothing
// more is written, but the blocks up to the last one are still taken off the data connection:
// left there, the next acquisition would read them as its own start.
void DataReaderThread::DeviceToFile() {
    ResetBlockHeader();
    PulseTimes times;
    results->readerFinished = 0;
    results->deltaTPeak = 0;
    if (saveToFile.load() != 0)
        OpenOutputs();
    bool lastBlockSeen = false;
    bool errorQuit = false;
    while (quit.load() == 0) {
        if (lastBlockSeen) {
            device->deviceAcquiring = 0;
            break;
        }
        const uint32_t bytes = FetchBlock();
        lastBlockSeen = device->dataBlock.lastBlock != 0;
        if (errorQuit)
            continue; // drained, not decoded
        ForEachDecodedWord(bytes, [&](const std::vector<Event>& events) {
            if (stopWriting.load() == 0) {
                for (const Event& event : events) {
                    const Taken taken = TakeForFile(event);
                    if (taken == Taken::ErrorQuit) {
                        errorQuit = true;
                        return false;
                    }
                    if (taken == Taken::Pulse)
                        TimeIntervalStep(event.timestamp, event.channel, times);
                }
            }
            return quit.load() == 0 || lastBlockSeen;
        });
        if (bytes != 0)
            ReportWriterErrors();
        PublishIfDue();
    }
    if (saveToFile.load() != 0)
        CloseOutputs();
    results->readerFinished = 1;
    emit InfoMessage(kSender, 0, QString("Read %1 total events.").arg(results->readEvents.load()));
}

// As DeviceToRing for the ring; every decoded event is also written until the run limit. After
// a device error word, written and handed to the analysis, the loop only drains the device's
// blocks up to its last one, as DeviceToFile does.
void DataReaderThread::DeviceToRingAndFile() {
    ResetBlockHeader();
    results->readerFinished = 0;
    results->deltaTPeak = 0;
    if (saveToFile.load() != 0)
        OpenOutputs();
    std::vector<Event> pending;
    bool lastBlockSeen = false;
    bool deviceDone = false;
    bool errorQuit = false;
    while (quit.load() == 0) {
        const uint32_t bytes = FetchBlock();
        const bool last = !lastBlockSeen && device->dataBlock.lastBlock != 0;
        if (errorQuit) {
            lastBlockSeen = lastBlockSeen || last;
            if (lastBlockSeen && !deviceDone) {
                device->deviceAcquiring = 0;
                deviceDone = true;
            }
            continue;
        }
        if (bytes != 0) {
            ForEachDecodedWord(bytes, [&](const std::vector<Event>& events) {
                pending.insert(pending.end(), events.begin(), events.end());
                if (pending.size() > kDevicePushThreshold)
                    Push(pending, last);
                if (stopWriting.load() == 0) {
                    for (const Event& event : events) {
                        if (TakeForFile(event) == Taken::ErrorQuit) {
                            errorQuit = true;
                            return false;
                        }
                    }
                }
                return quit.load() == 0 || last;
            });
            ReportWriterErrors();
            if (errorQuit) {
                // The error word ends the acquisition, but what was read up to it, the error
                // word included, still goes to the analysis, as it goes to the file.
                if (!pending.empty())
                    Push(pending, true);
                pending.clear();
                lastBlockSeen = lastBlockSeen || last;
                if (lastBlockSeen && !deviceDone) {
                    device->deviceAcquiring = 0;
                    deviceDone = true;
                }
                continue;
            }
            if (!pending.empty() && (quit.load() == 0 || last))
                Push(pending, last);
        } else if (lastBlockSeen && !pending.empty()) {
            Push(pending, false); // a push the ring refused, again
        }
        lastBlockSeen = lastBlockSeen || last;
        if (lastBlockSeen && pending.empty() && !deviceDone) {
            device->deviceAcquiring = 0;
            deviceDone = true;
        }
    }
    if (lastBlockSeen && !pending.empty() && !errorQuit)
        Push(pending, true);
    else if (!lastBlockSeen)
        CloseDataWithoutLastBlock(pending); // after an error word: what was read went on
    ReportUnanalysed(false);
    if (saveToFile.load() != 0)
        CloseOutputs();
    results->readerFinished = 1;
    emit InfoMessage(
        kSender, 0,
        QString("Read %1 total events from raw data file.").arg(results->readEvents.load()));
}

// One PTR-32 pair per run, the next one started at each end-of-run marker. A device error word
// does not end this loop.
void DataReaderThread::DeviceToPTR32Files() {
    ResetBlockHeader();
    PulseTimes times;
    results->deltaTPeak = 0;
    results->readEvents = 0;
    const bool save = saveToFile.load() != 0;
    Ptr32Writer writer(Ptr32Info());
    if (save) {
        if (!QFile::exists(outputName))
            InitPTR32OutputFile(outputName);
        writer.Open(outputName);
        ReportErrors(writer.TakeErrors());
    }
    previousTime = 0;
    bool lastBlockSeen = false;
    while (quit.load() == 0) {
        const uint32_t bytes = FetchBlock();
        const bool last = !lastBlockSeen && device->dataBlock.lastBlock != 0;
        ForEachDecodedWord(bytes, [&](const std::vector<Event>& events) {
            if (stopWriting.load() == 0) {
                if (save) {
                    for (const Event& event : events) {
                        if (writer.Take(event, runsDone, device->cycles)) {
                            outputName = writer.binName();
                            outputChannelName = writer.channelName();
                            emit InfoMessage(kSender, 0,
                                             "Output file inited, filename " + outputName);
                            emit UpdateOutFilename(outputName);
                        }
                        previousTime = event.timestamp;
                    }
                }
                if (runLimitReached.load() != 0)
                    stopWriting = 1;
                for (const Event& event : events) {
                    if (event.flags == 0)
                        TimeIntervalStep(event.timestamp, event.channel, times);
                }
            }
            return quit.load() == 0 || last;
        });
        if (writer.hasErrors())
            ReportErrors(writer.TakeErrors());
        if (last) {
            lastBlockSeen = true;
            device->deviceAcquiring = 0; // written whole above
        }
        PublishIfDue();
    }
    writer.Close();
    ReportErrors(writer.TakeErrors());
    emit InfoMessage(kSender, 0, QString("Read %1 total events.").arg(results->readEvents.load()));
}
