#include "analysis_thread.h"

#include "acqsettings.h"
#include "datazanalysis.h"
#include "devicesession.h"
#include "filenames.h"
#include "ringbuffer.h"
#include "runresults.h"

#include <QDir>

// Turns what the loop reports into the thread's signals, delivered queued to the main window.
class Analysis_thread::SignalSink : public AnalysisSink {
  public:
    explicit SignalSink(Analysis_thread& thread) : thread_(thread) {}
    void ErrorDecode(int errorcode) override { emit thread_.ErrorDecode(errorcode); }
    void InfoMessage(int sender, int type, const QString& message) override {
        emit thread_.InfoMessage(sender, type, message);
    }
    void ShowResultsOfRun(int run) override { emit thread_.ShowResultsOfRun(run); }
    void UpdateTotalNRuns() override { emit thread_.UpdateTotalNRuns(); }

  private:
    Analysis_thread& thread_;
};

Analysis_thread::Analysis_thread(AnalysisMode analysisMode, DeviceSession* session,
                                 AcqSettings* acqSettings, RunResults* runResults, RingBuffer* ring)
    : deviceSession(session), eventsRing(ring), settings(acqSettings), results(runResults),
      resultsFiles(session, acqSettings, runResults, DefaultDataDirectory()),
      inputFile(std::make_unique<QFile>(DefaultDataDirectory() + "/RawData.z44")),
      inputFileName(DefaultDataDirectory() + "/RawData.z44"), mode(analysisMode),
      plateauPoint(analysisMode == AnalysisMode::ANALYSE_ONLINE_DATA &&
                   acqSettings->hvPlateauMode != 0) {}

Analysis_thread::~Analysis_thread() {
    AwaitRunEnd();
}

void Analysis_thread::SetOutputFilename(const QString& name, int kind) {
    resultsFiles.SetOutputFilename(name, kind);
}

void Analysis_thread::SetInputFile(const QString& name) {
    if (inputFile && inputFile->isOpen())
        inputFile->close();
    inputFile = std::make_unique<QFile>(name);
    inputFileName = name;
}

void Analysis_thread::Quit() {
    const uint64_t count = results->analysedEvents.load();
    emit InfoMessage(kAnalysisSender, kInfoMessage,
                     QString("Analysed %1 total events.\nQuit Analysis thread").arg(count));
    results->analysedEvents = count;
    if (settings->operatingMode == static_cast<uint8_t>(OperatingMode::UNATTENDED))
        results->unattendedQuitDone = 1;
    quitRequested = true;
    // An analysis waiting for data sees the quit at once, not at the end of its wait.
    if (eventsRing != nullptr)
        eventsRing->NotifyReader();
}

void Analysis_thread::ResetResults() {
    std::fill_n(results->deltaTHistogram.begin(), kDeltaTBinsPerGroup, 0.0);
    results->inputFileName = inputFileName;
    analysedCount = 0;
    results->analysedEvents = 0;
    results->deltaTPeak = 0;
    results->deltaTPeakBin = 0;
    results->raTriggers = 0;
    results->triggers = 0;
    results->runsDone = 0;
    results->ResetCounters();
    results->Clear(*settings);
    results->ResetRunResults();
    deviceSession->pendingEvents.clear();
}

void Analysis_thread::RunLoop(AnalysisLoop::Variant variant) {
    SignalSink sink(*this);
    AnalysisLoop loop(variant, *settings, *results, *deviceSession,
                      plateauPoint ? nullptr : &resultsFiles, sink, quitRequested);
    loop.Run(*eventsRing);
    analysedCount = loop.AnalysedCount();
    // A reader still running must not wait for room that nobody frees any more.
    eventsRing->EndConsumer();
}

void Analysis_thread::AnalyseDatazFile() {
    ::AnalyseDatazFile(inputFileName, *settings, *results, *deviceSession, resultsFiles);
}

void Analysis_thread::run() {
    // quitRequested is not reset here: a Quit that came before the thread started still counts.
    ResetResults();
    SignalSink sink(*this);
    // Files that could not be created before the start.
    ReportFileFailures(resultsFiles, sink);
    const QString started = QString("Analysis thread started with mode ") + AnalysisModeName(mode);
    switch (mode) {
    case AnalysisMode::ANALYSE_FILE:
        emit InfoMessage(kAnalysisSender, kInfoMessage, started);
        RunLoop(AnalysisLoop::Variant::File);
        break;
    case AnalysisMode::ANALYSE_ONLINE_DATA:
        emit InfoMessage(kAnalysisSender, kInfoMessage, started);
        RunLoop(AnalysisLoop::Variant::Online);
        break;
    case AnalysisMode::ANALYSE_FILE_COMPLEX:
        emit InfoMessage(kAnalysisSender, kInfoMessage, started);
        RunLoop(AnalysisLoop::Variant::FileAggregated);
        break;
    case AnalysisMode::ANALYSE_FILE_DATAZ:
        emit InfoMessage(kAnalysisSender, kInfoMessage, started);
        AnalyseDatazFile();
        break;
    default:
        break;
    }
    resultsFiles.WriteHeadersOfEmptyFiles();
    ReportFileFailures(resultsFiles, sink);
    // One text, not a list: the queued copy of a list's nodes would be read in the window's
    // thread where the race checker cannot see Qt's hand-over.
    emit ResultsFilesWritten(resultsFiles.CompleteFiles().join(QLatin1Char('\n')));
    // The last of this thread's acts on the shared records: the window takes over from here.
    results->WorkerDone();
    RunReturned();
}
