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

void DataReaderThread::ReportReadError(const QString& text, bool endsInsideRecord) {
    emit InfoMessage(kSender, endsInsideRecord ? kWarningMessage : kErrorMessage, text);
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

void DataReaderThread::FinishFileInput(std::vector<Event>& pending, InputEnd end, bool inputLeft) {
    if (!pending.empty() && quit.load() == 0) {
        if (end == InputEnd::WholeWithoutEndOfData)
            pending.push_back(Event{pending.back().timestamp, 0, kEventEndOfData});
        PushEvents(pending);
    }
    // Corrupt data end no run: the run they cut short is not one to report. Otherwise the
    // closing end-of-run marker follows, unless the data ended the run themselves.
    if (end == InputEnd::Corrupt) {
        results->inputCorrupt = 1;
    } else if (results->endOfData.load() == 0) {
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
    if (reader.Open()) {
        for (;;) {
            const size_t room =
                pending.size() < kFilePushThreshold ? kFilePushThreshold - pending.size() : 0;
            const RawReadStatus status = reader.Read(pending, room);
            results->readEvents = reader.pulsesRead();
            if (!pending.empty())
                runningTime = pending.back().timestamp;
            if (pending.size() >= kFilePushThreshold)
                PushEvents(pending);
            if (status == RawReadStatus::Error)
                ReportReadError(reader.errorText(), reader.endsInsideRecord());
            if (status == RawReadStatus::More && AnalysisEnded())
                inputLeft = true;
            if (quit.load() != 0 || inputLeft || status != RawReadStatus::More)
                break;
        }
        reader.Close();
    } else {
        emit InfoMessage(kSender, 1, reader.errorText());
    }
    FinishFileInput(pending, reader.corrupt() ? InputEnd::Corrupt : InputEnd::Whole, inputLeft);
}

// The device's words are decoded as if they came from the device, split into the runs the
// header records.
void DataReaderThread::ReadDeviceWordFile() {
    DeviceWordFileReader reader(inputName);
    const uint64_t keptCycleTime = device->cycleTime;
    const uint32_t keptCycles = device->cycles;
    results->readEvents = 0;
    std::vector<uint32_t> words;
    std::vector<Event> pending;
    bool inputLeft = false;
    if (reader.Open()) {
        device->cycleTime = static_cast<uint64_t>(reader.header().runDuration);
        device->cycles = static_cast<uint32_t>(reader.header().runs);
        bool stop = false;
        while (!stop) {
            words.clear();
            const RawReadStatus status = reader.Read(words, kFilePushThreshold);
            for (size_t w = 0; w < words.size(); ++w) {
                wordEvents.clear();
                const int result = DecodeWord(words[w], wordEvents);
                if (result != QUORSR_OK) {
                    ReportDecodeError(words[w], result);
                    stop = true;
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
            if (status == RawReadStatus::Error)
                ReportReadError(reader.errorText(), reader.endsInsideRecord());
            if (status != RawReadStatus::More)
                stop = true;
        }
        reader.Close();
    } else {
        emit InfoMessage(kSender, 1, reader.errorText());
    }
    // The decoding is over: nothing reads the run layout of the file any more.
    device->cycleTime = keptCycleTime;
    device->cycles = keptCycles;
    FinishFileInput(pending, InputEnd::WholeWithoutEndOfData, inputLeft);
}

// Each run file ends with its end-of-run marker. The run's end time goes to the analysis
// through the table as soon as the run file is opened; the analysis also derives the run's
// duration from it, so this thread never writes runDuration while the analysis reads it.
// Missing run files are reported and skipped.
void DataReaderThread::ReadPTR32Files() {
    results->readEvents = 0;
    Ptr32Reader reader(inputName, results->runsPlanned, results->ptrDirectoryScan != 0,
                       results->runEnds);
    std::vector<Event> pending;
    bool inputLeft = false;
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
        ReportErrors(reader.TakeErrors());
        for (const QString& warning : reader.TakeWarnings())
            emit InfoMessage(kSender, kWarningMessage, warning);
        emit InfoMessage(kSender, 0,
                         QString("Read %1 total events from PTR raw data file.")
                             .arg(results->readEvents.load()));
        QThread::msleep(kRunFilePauseMs);
        if (inputLeft)
            break;
    }
    ReportErrors(reader.TakeErrors());
    ReportUnanalysed(inputLeft);
    quit = 1;
}
