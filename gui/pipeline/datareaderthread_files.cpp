// The reader thread's file work: creating the raw data and PTR-32 output files, writing and
// patching the raw data files, and the three readers of the file modes.
#include "datareaderthread.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "ptr32files.h"
#include "rawdatafile.h"
#include "runresults.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr int kSender = kReaderSender;
// A short rest after each PTR-32 run file lets the window show the run.
constexpr int kRunFilePauseMs = 2;

// Dated sub-folders of the data folder may not exist yet, nor their parents.
void MakeFolderOf(const QString& fileName) {
    QDir().mkpath(QFileInfo(fileName).absolutePath());
}

} // namespace

Ptr32HeaderInfo DataReaderThread::Ptr32Info() const {
    Ptr32HeaderInfo info;
    info.cycleTime = device->cycleTime;
    info.channelMask = settings->channelEnableMask;
    info.groupMask = settings->groupMask;
    return info;
}

void DataReaderThread::ReportErrors(const QStringList& errors) {
    for (const QString& error : errors)
        emit InfoMessage(kSender, kErrorMessage, error);
}

void DataReaderThread::ReportNotReadWhole(const QStringList& texts) {
    ReportErrors(texts);
    notReadWhole += texts;
}

// The writer keeps all its failure lines; only the new ones are reported.
void DataReaderThread::ReportWriterErrors() {
    if (!rawWriter)
        return;
    const QString text = rawWriter->errorText();
    if (text.isEmpty())
        return;
    const QStringList lines = text.split('\n');
    for (int i = writerErrorsReported; i < lines.size(); ++i)
        emit InfoMessage(kSender, 1, lines[i]);
    writerErrorsReported = static_cast<int>(lines.size());
}

bool DataReaderThread::InitOutputFiles(const QString& name) {
    outputName = name;
    MakeFolderOf(name);
    rawWriter = std::make_unique<RawDataFileWriter>();
    writerErrorsReported = 0;
    if (!rawWriter->Create(name, *settings, device->devInfo.channels, device->cycles,
                           device->cycleTime)) {
        // One message for all the files of a failed creation, and no "inited" line after it.
        const QString text = rawWriter->errorText();
        writerErrorsReported = static_cast<int>(text.split('\n').size());
        emit InfoMessage(kSender, 1, text);
        return false;
    }
    emit InfoMessage(kSender, 0, rawWriter->InitedMessage());
    return true;
}

bool DataReaderThread::InitPTR32OutputFile(const QString& name) {
    if (outputFile)
        outputFile->close();
    outputName = name;
    outputFile = std::make_unique<QFile>(name);
    outputChannelName = Ptr32ChannelName(name);
    outputChannelFile = std::make_unique<QFile>(outputChannelName);
    MakeFolderOf(name);
    QString error;
    if (!CreatePtr32OutputFiles(name, Ptr32Info(), &error)) {
        emit InfoMessage(kSender, 1, error);
        return false;
    }
    emit InfoMessage(kSender, 0, "Output file inited, filename " + name);
    return true;
}

void DataReaderThread::OpenOutputs() {
    // Without InitOutputFiles the default name gets its header now rather than none.
    if (!rawWriter)
        InitOutputFiles(outputName);
    rawWriter->OpenForAppend();
    ReportWriterErrors();
}

bool DataReaderThread::WriteEvent(const Event& event) {
    return rawWriter->Write(event);
}

void DataReaderThread::CloseOutputs() {
    rawWriter->Close();
    ReportWriterErrors();
}

// Only an endless acquisition has 0 runs in its headers to correct.
void DataReaderThread::PatchRunCount() {
    if (saveToFile.load() == 0 || device->cycles != 0 || !rawWriter)
        return;
    rawWriter->PatchRunCount(runsDone);
    ReportWriterErrors();
}

DataReaderThread::InputEnd DataReaderThread::RawInputEnd(RawReadStatus status,
                                                         const QString& errorText,
                                                         bool endsInsideRecord, qint64 bytesRead,
                                                         InputEnd whole) {
    if (status == RawReadStatus::Error && !endsInsideRecord) {
        ReportNotReadWhole({errorText});
        return InputEnd::NotReadWhole;
    }
    // The size taken when the input's header was read; 0 when none was.
    const uint64_t dataBytes = results->inputDataSize;
    const qint64 sizeAtStart = RawDataHeader::kSize + static_cast<qint64>(dataBytes);
    if (dataBytes != 0 && bytesRead < sizeAtStart) {
        ReportNotReadWhole({QString("Raw data file %1 ends after %2 bytes, before the %3 bytes it "
                                    "had when the analysis began.")
                                .arg(inputName)
                                .arg(bytesRead)
                                .arg(sizeAtStart)});
        return InputEnd::NotReadWhole;
    }
    if (status == RawReadStatus::Error)
        emit InfoMessage(kSender, kWarningMessage, errorText);
    return whole;
}

void DataReaderThread::FinishFileInput(std::vector<Event>& pending, InputEnd end, bool inputLeft) {
    if (!pending.empty() && quit.load() == 0) {
        if (end == InputEnd::WholeWithoutEndOfData)
            pending.push_back(Event{pending.back().timestamp, 0, kEventEndOfData});
        PushEvents(pending);
    }
    // Corrupt data, or data that could not be read whole, end no run: the run they cut short is
    // not one to report. Otherwise the closing end-of-run marker follows, unless the data ended
    // the run themselves.
    if (end == InputEnd::Corrupt) {
        results->inputCorrupt = 1;
    } else if (end != InputEnd::NotReadWhole && results->endOfData.load() == 0) {
        pending.push_back(Event{runningTime, 0, kEventEndOfRun});
        PushEvents(pending);
        results->endOfData = 1;
    }
    ReportUnanalysed(inputLeft);
    emit InfoMessage(
        kSender, 0,
        QString("Read %1 total events from raw data file.").arg(results->readEvents.load()));
    quit = 1;
}

void DataReaderThread::ReadRawDataFile() {
    RawDataFileReader reader(inputName);
    results->readEvents = 0;
    std::vector<Event> pending;
    pending.reserve(kFilePushThreshold);
    bool inputLeft = false;
    InputEnd end = InputEnd::Whole;
    if (reader.Open()) {
        RawReadStatus status = RawReadStatus::More;
        while (status == RawReadStatus::More && quit.load() == 0 && !inputLeft) {
            const size_t room =
                pending.size() < kFilePushThreshold ? kFilePushThreshold - pending.size() : 0;
            status = reader.Read(pending, room);
            results->readEvents = reader.pulsesRead();
            if (!pending.empty())
                runningTime = pending.back().timestamp;
            if (pending.size() >= kFilePushThreshold)
                PushEvents(pending);
            if (status == RawReadStatus::More && AnalysisEnded())
                inputLeft = true;
        }
        reader.Close();
        if (reader.corrupt()) {
            emit InfoMessage(kSender, kErrorMessage, reader.errorText());
            end = InputEnd::Corrupt;
        } else if (quit.load() == 0 && !inputLeft) {
            end = RawInputEnd(status, reader.errorText(), reader.endsInsideRecord(),
                              reader.bytesRead(), InputEnd::Whole);
        }
    } else {
        ReportNotReadWhole({reader.errorText()});
        end = InputEnd::NotReadWhole;
    }
    FinishFileInput(pending, end, inputLeft);
}

// The device's words are decoded as if they came from the device, split into the runs the
// header records. A word that does not decode ends the reading there; the data before it end
// as a whole input's do.
void DataReaderThread::ReadDeviceWordFile() {
    DeviceWordFileReader reader(inputName);
    const uint64_t keptCycleTime = device->cycleTime;
    const uint32_t keptCycles = device->cycles;
    results->readEvents = 0;
    std::vector<uint32_t> words;
    std::vector<Event> pending;
    bool inputLeft = false;
    InputEnd end = InputEnd::WholeWithoutEndOfData;
    if (reader.Open()) {
        device->cycleTime = static_cast<uint64_t>(reader.header().runDuration);
        device->cycles = static_cast<uint32_t>(reader.header().runs);
        RawReadStatus status = RawReadStatus::More;
        bool stop = false;
        bool decodeFailed = false;
        while (!stop) {
            words.clear();
            status = reader.Read(words, kFilePushThreshold);
            for (size_t w = 0; w < words.size(); ++w) {
                wordEvents.clear();
                const int result = DecodeWord(words[w], wordEvents);
                if (result != QUORSR_OK) {
                    ReportDecodeError(words[w], result);
                    stop = decodeFailed = true;
                    break;
                }
                pending.insert(pending.end(), wordEvents.begin(), wordEvents.end());
                if (pending.size() >= kFilePushThreshold)
                    PushEvents(pending);
                if (quit.load() != 0) {
                    stop = true;
                    break;
                }
                if (AnalysisEnded()) {
                    inputLeft = w + 1 < words.size() || status == RawReadStatus::More;
                    stop = true;
                    break;
                }
            }
            if (status != RawReadStatus::More)
                stop = true;
        }
        reader.Close();
        if (!decodeFailed && quit.load() == 0 && !inputLeft)
            end = RawInputEnd(status, reader.errorText(), reader.endsInsideRecord(),
                              reader.bytesRead(), InputEnd::WholeWithoutEndOfData);
    } else {
        ReportNotReadWhole({reader.errorText()});
        end = InputEnd::NotReadWhole;
    }
    // The decoding is over: nothing reads the run layout of the file any more.
    device->cycleTime = keptCycleTime;
    device->cycles = keptCycles;
    FinishFileInput(pending, end, inputLeft);
}

// Each run file ends with its end-of-run marker, an empty one or one that cannot be read
// included, so that the runs are the files. The run's end time goes to the analysis through the
// table as soon as the run file is opened; the analysis also derives the run's duration from it,
// so this thread never writes runDuration while the analysis reads it. Content no recording can
// hold, or a run file that cannot be read to its end, ends the reading with no end for the run
// it cuts short.
void DataReaderThread::ReadPTR32Files() {
    results->readEvents = 0;
    Ptr32Reader reader(inputName, results->runsPlanned, results->ptrDirectoryScan != 0,
                       results->runEnds);
    std::vector<Event> pending;
    bool inputLeft = false;
    const auto report = [&] {
        ReportErrors(reader.TakeErrors());
        ReportNotReadWhole(reader.TakeUnread());
        for (const QString& warning : reader.TakeWarnings())
            emit InfoMessage(kSender, kWarningMessage, warning);
    };
    while (quit.load() == 0) {
        if (AnalysisEnded()) {
            inputLeft = reader.RunsLeft();
            break;
        }
        if (!reader.NextRun())
            break;
        results->endOfData = 0;
        inputName = reader.binName();
        inputChannelName = reader.channelName();
        inputFile = std::make_unique<QFile>(inputName);
        inputChannelFile = std::make_unique<QFile>(inputChannelName);
        if (reader.announceFileName())
            emit UpdateInFilename(inputName);
        bool more = true;
        while (more) {
            more = reader.ReadPulses(pending, kFilePushThreshold);
            results->readEvents = reader.pulsesRead();
            runningTime = reader.runningTime();
            if (pending.size() >= kFilePushThreshold)
                PushEvents(pending);
            if (more && AnalysisEnded())
                inputLeft = true;
            if (quit.load() != 0 || inputLeft)
                break;
        }
        reader.EndRun(pending);
        results->endOfData = 1;
        if (!pending.empty() && quit.load() == 0)
            PushEvents(pending);
        report();
        emit InfoMessage(kSender, 0,
                         QString("Read %1 total events from PTR raw data file.")
                             .arg(results->readEvents.load()));
        QThread::msleep(kRunFilePauseMs);
        if (inputLeft)
            break;
    }
    report();
    if (reader.corrupt())
        results->inputCorrupt = 1;
    ReportUnanalysed(inputLeft);
    quit = 1;
}
