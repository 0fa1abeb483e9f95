// File analysis control: the input file and the results folder, the input file's header, the
// channel aggregation, starting, following and stopping the reader and analysis threads on
// recorded files, and the status polls that end a file or online analysis.
#include "shiftregister.h"

#include "countratetable.h"
#include "device/commandshape.h"
#include "dialogs/analysis_ch_aggregation_dialog.h"
#include "operatorprompts.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/fileanalysisinput.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/regularfile.h"
#include "pipeline/ringbuffer.h"
#include "results_dialog.h"
#include "sdtplot.h"
#include "ui_shiftregister.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

const QString kAnalysisTag = QStringLiteral("analysis");

const QString kDatazRefused = QStringLiteral(
    "Errors reading dataz file. Device was not in Multiplicity mode, or file format is wrong.");

// A device results file has its runs in a "$DATA" section: a file without one is none, and so
// is anything but a regular file, which is never waited on.
bool HasDatazSection(const QString& name) {
    QFile file(name);
    if (OpenRegularFile(file, nullptr, QIODevice::ReadOnly) != RegularFileOpen::Opened)
        return false;
    // Read in bounded pieces: a file that is not text has no lines to speak of.
    constexpr qint64 kPiece = 4096;
    while (!file.atEnd())
        if (file.readLine(kPiece).contains("$DATA"))
            return true;
    return false;
}

// Numbered sets of results files: "Analysis.txt" is set 1, "Analysis_2.txt" set 2, and so on.
constexpr int kResultsFileNumbers = 9999;

// The path up to and with its last "/"; empty without one.
QString FolderOf(const QString& path) {
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The tag ("" or "_N") of the first results set none of whose files, per-channel and per-group
// ones included, exists in `folder`; empty optional when every set is taken. The folder is
// listed once: a folder of many sets costs no call per name on the window's thread.
std::optional<QString> FreeResultsTag(const QString& folder) {
    static const QRegularExpression setName(
        QStringLiteral("^(?:Analysis|RossiAlpha|DeltaT)(?:_(\\d+))?(?:_ch\\d+|_G\\d+)?\\.txt$"));
    const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
    const QStringList names = dir.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::vector<bool> taken(kResultsFileNumbers + 1, false);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = setName.match(name);
        if (!match.hasMatch())
            continue;
        const QString number = match.captured(1);
        const int set = number.isEmpty() ? 1 : number.toInt();
        if (set >= 1 && set <= kResultsFileNumbers)
            taken[static_cast<size_t>(set)] = true;
    }
    for (int set = 1; set <= kResultsFileNumbers; ++set) {
        if (!taken[static_cast<size_t>(set)])
            return set == 1 ? QString() : QStringLiteral("_%1").arg(set);
    }
    return std::nullopt;
}

template <typename Window> void CloseAndDelete(Window*& window) {
    if (window == nullptr)
        return;
    window->close();
    delete window;
    window = nullptr;
}

} // namespace

void ShiftRegister::CloseResultWindows() {
    CloseAndDelete(sdtPlot);
    CloseAndDelete(resultsDialog);
}

const AcqSettings& ShiftRegister::ResultsSettings() const {
    return datazResultsShown ? datazSettings : settings;
}

const DeviceSession& ShiftRegister::ResultsSession() const {
    return fileAnalysisReport ? fileSession : liveSession;
}

void ShiftRegister::SetResultFileNames() {
    QString folder = ui->lineEdit_InFile->text();
    if (settings.manualResultsDir && !ui->lineEdit_OutFile->text().isEmpty())
        folder = ui->lineEdit_OutFile->text();
    folder.truncate(folder.lastIndexOf(QLatin1Char('/')) + 1);
    ui->lineEdit_OutFile->setText(folder + QStringLiteral("Analysis.txt"));
    ui->lineEdit_OutFile_2->setText(folder + QStringLiteral("RossiAlpha.txt"));
    if (settings.saveDeltaTResults)
        ui->lineEdit_OutFile_3->setText(folder + QStringLiteral("DeltaT.txt"));
}

bool ShiftRegister::NameNewResultsFiles(const QString& folder) {
    const std::optional<QString> tag = FreeResultsTag(folder);
    if (!tag) {
        ShowErrorMessage(SENDER_GUI,
                         QStringLiteral("No new results files can be named in %1: the results "
                                        "sets Analysis.txt to Analysis_%2.txt are all taken. Move "
                                        "earlier results elsewhere and start again.")
                             .arg(folder.isEmpty() ? QDir::currentPath() : folder)
                             .arg(kResultsFileNumbers));
        return false;
    }
    ui->lineEdit_OutFile->setText(folder + QStringLiteral("Analysis") + *tag +
                                  QStringLiteral(".txt"));
    ui->lineEdit_OutFile_2->setText(folder + QStringLiteral("RossiAlpha") + *tag +
                                    QStringLiteral(".txt"));
    if (settings.saveDeltaTResults)
        ui->lineEdit_OutFile_3->setText(folder + QStringLiteral("DeltaT") + *tag +
                                        QStringLiteral(".txt"));
    return true;
}

bool ShiftRegister::StartResultsFiles(Analysis_thread& analysis, const QString& folder,
                                      bool analysisKind, bool deltaT, bool rossiAlpha) {
    if (!NameNewResultsFiles(folder))
        return false;
    const std::pair<int, QLineEdit*> kinds[] = {
        {analysisKind ? ResultsFiles::kAnalysis : -1, ui->lineEdit_OutFile},
        {deltaT ? ResultsFiles::kDeltaT : -1, ui->lineEdit_OutFile_3},
        {rossiAlpha ? ResultsFiles::kRossiAlpha : -1, ui->lineEdit_OutFile_2},
    };
    for (const auto& [kind, field] : kinds) {
        if (kind < 0)
            continue;
        analysis.SetOutputFilename(field->text(), kind);
        analysisFiles.names[static_cast<size_t>(kind)] = field->text();
    }
    return true;
}

void ShiftRegister::ResultsFilesWritten(QString names) {
    const QStringList files = names.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    analysisFiles.written = QSet<QString>(files.begin(), files.end());
}

void ShiftRegister::Select_NewFileToAnalyse() {
    const QString name = OperatorPrompts::Current().GetOpenFileName(
        this, tr("Raw data file"), QDir::homePath() + QStringLiteral("/ShRegData"),
        QStringLiteral("Z44XX raw data file (*.z44);; PTR raw data file (*.bin)"));
    if (name.isEmpty())
        return;
    ui->lineEdit_InFile->setText(name);
    log.Write(QStringLiteral("New file selected for analysis: ") + name, LogFile::INFO,
              kAnalysisTag);
    if (!settings.manualResultsDir)
        SetResultFileNames();
}

void ShiftRegister::Select_NewResultsDir() {
    const QString folder = OperatorPrompts::Current().GetExistingDirectory(
        this, tr("Select Results Directory"), QDir::homePath());
    if (folder.isEmpty())
        return;
    const QString name = folder + QStringLiteral("/Analysis.txt");
    ui->lineEdit_OutFile->setText(name);
    OperatorPrompts::Current().ProcessEvents();
    SetResultFileNames();
    log.Write(QStringLiteral("New analysis data filename: ") + name, LogFile::INFO, kAnalysisTag);
}

void ShiftRegister::Automatic_results_dir_toggled(bool automatic) {
    settings.manualResultsDir = automatic ? 0 : 1;
    if (automatic) {
        SetResultFileNames();
        ui->pushButton_set_results_dir->setEnabled(false);
    } else {
        Select_NewResultsDir();
        ui->pushButton_set_results_dir->setEnabled(true);
    }
}

void ShiftRegister::SetNewBaseFilename() {
    bool ok = false;
    const QString prefix = OperatorPrompts::Current().GetText(
        this, tr("Remote file"), tr("Remote base filename:"), QLineEdit::Normal,
        ui->lineEdit_remote_filename->text(), &ok);
    if (ok && !prefix.isEmpty())
        SetRemoteFilenamePrefix(prefix);
}

void ShiftRegister::EnableResultsSave(bool enable) {
    settings.saveAnalysisResults = enable ? 1 : 0;
    if (enable) {
        SetResultFileNames();
        log.Write(QStringLiteral("Analysis data save enabled"), LogFile::INFO, kAnalysisTag);
    } else {
        ui->lineEdit_OutFile->clear();
        ui->lineEdit_OutFile_2->clear();
        log.Write(QStringLiteral("Analysis data save disabled"), LogFile::INFO, kAnalysisTag);
    }
}

void ShiftRegister::EnableDTResultsSave(bool enable) {
    settings.saveDeltaTResults = enable ? 1 : 0;
    if (enable) {
        SetResultFileNames();
        log.Write(QStringLiteral("DeltaT plot data save enabled"), LogFile::INFO, kAnalysisTag);
    } else {
        ui->lineEdit_OutFile_3->clear();
        log.Write(QStringLiteral("DeltaT plot data save disabled"), LogFile::INFO, kAnalysisTag);
    }
}

void ShiftRegister::ClearData() {
    // The workers borrow the ring and the arrays: they are renewed only once none runs.
    if (WorkersRunning())
        return;
    eventsRing->Reset();
    eventsRing->InitSignals();
    results.runCountsTexts.clear();
    results.runRatesTexts.clear();
    results.runRossiAlphaTexts.clear();
    results.reportHtml.clear();
    results.groupCounts.assign(kGroups, 0);
    results.deltaTHistogram.assign(kGroups * kDeltaTBinsPerGroup, 0.0);
    results.rossiAlphaHistogram.assign(kGroups * kRossiAlphaBinsPerGroup, 0.0);
    results.AllocHistograms();
    results.liveCounts.assign(kGroups, 0.0);
    results.previousCounts.assign(kGroups, 0.0);
    results.liveCountsTime = 0;
    results.previousCountsTime = 0;
    results.countRates.assign(kGroups, 0.0);
    results.ResetRunResults();
    results.ResetCounters();
    results.inputCorrupt = 0;
    results.stopReason.clear();
    results.inputNotReadWhole.clear();
    // No run of the work that starts now is completed yet, and no analysis of it has ended.
    results.runsDone = 0;
    // Counted from zero from the start on, not from when the analysis thread first runs: until
    // then the previous analysis's count would pass for this one's.
    results.analysedEvents = 0;
    countRateTable->Init();
    analysisEnd = AnalysisEnd::None;
    windowClosed = 0;
    datazResultsShown = 0;
    // The results files of the work that starts now: none until it names and writes them.
    analysisFiles = AnalysisResultsFiles();
    analysisFiles.countingMode = settings.countingMode;
    analysisFiles.deltaT = settings.saveDeltaTResults != 0;
    analysisFiles.rossiAlpha = settings.rossiAlphaOn != 0;
}

// 0 when the input is taken; -1 when it holds no data, which the caller says; -2 when it is
// refused with its own message.
int ShiftRegister::GetRawDataFileInfo() {
    const QString name = ui->lineEdit_InFile->text();
    // Read and decided as file_analysis reads and decides it.
    InputFileHeader input = ReadInputFileHeader(name, settings.windowSpan);
    results.inputFileKind = static_cast<uint8_t>(input.kind);
    results.inputDataSize = static_cast<uint64_t>(std::max<int64_t>(input.dataBytes, 0));
    if (input.refusal.noData)
        return -1;
    if (input.refusal.Refused()) {
        ShowErrorMessage(SENDER_GUI, name + QStringLiteral(": ") + input.refusal.text);
        return -2;
    }
    if (input.runFiles.size() >= 2) {
        bool ok = false;
        const int asked = OperatorPrompts::Current().GetInt(
            this, tr("Analysis\n"), tr("Number of PTR run files to analyse:\n "), 1, 1, 100000, 1,
            &ok);
        if (!TakePtr32Runs(input, static_cast<uint32_t>(std::max(asked, 1)))) {
            ShowErrorMessage(SENDER_GUI,
                             "Number of files is inconsistent with the number of runs to analyse!");
            return -2;
        }
        if (input.refusal.noData)
            return -1;
    }
    // A file the device recorded: no progress can be told, only that work goes on.
    if (input.operatingMode == RawDataHeader::kDeviceOperatingMode)
        ui->progressBar_A->setMaximum(0);
    fileSession.devInfo.channels = StoreInputFileHeader(input, results);
    plotRun = static_cast<int>(results.runsPlanned) - 1;
    FillRunCombo(static_cast<int>(results.runsPlanned));
    return 0;
}

bool ShiftRegister::SetAnalysisChAggregation() {
    results.aggregatedAnalysis = 0;
    if (results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL)) {
        auto* dialog = new analysis_ch_aggregation_dialog(this, &results);
        const int result = OperatorPrompts::Current().Exec(dialog);
        delete dialog;
        if (result != QDialog::Accepted)
            return false;
    }
    results.groupStats = results.aggregationMode != 0 ? 1 : 0;
    ui->comboBox_Run_plot->setCurrentIndex(0);
    plotGroupOrChannel = results.fileGroupChannel;
    UpdatePlotControls();
    ui->comboBox_Run_plot->setEnabled(plotType != PLOT_TIME_INTERVAL);
    return true;
}

void ShiftRegister::Start_Analysis_File() {
    // A new analysis renews the ring and the arrays that running workers still use.
    if (!StartMayBeTaken())
        return;
    CloseResultWindows();
    const QString inputName = ui->lineEdit_InFile->text();
    if (inputName.endsWith(QLatin1String(".dataz"))) {
        ShowErrorMessage(SENDER_GUI,
                         "Input file is a .dataz file. Select a .z44 or .bin binary file.");
        return;
    }
    ClearData();
    ClearEndDisplays();
    ui->progressBar_A->setMaximum(100);

    // Nothing is left to choose from a refused start: the runs of the previous analysis are
    // no longer in memory, and the refused file has none.
    const auto refused = [this] {
        FillRunCombo(0);
        UpdatePlot();
    };
    const int info = GetRawDataFileInfo();
    if (info == -2) {
        refused(); // refused with its own message
        return;
    }
    if (info != 0) {
        refused();
        ShowErrorMessage(SENDER_GUI, kNoDataRefusal);
        return;
    }
    if (!SetAnalysisChAggregation()) {
        refused();
        return;
    }
    // Decided as file_analysis decides it.
    const QString noChannel = AggregationRefusal(results, fileSession.devInfo.channels);
    if (!noChannel.isEmpty()) {
        refused();
        ShowErrorMessage(SENDER_GUI, inputName + QStringLiteral(": ") + noChannel);
        return;
    }
    // Beside the input file, or in the operator's results folder; never over earlier ones.
    const QString outName = ui->lineEdit_OutFile->text();
    const QString resultsFolder =
        settings.manualResultsDir && !outName.isEmpty() ? FolderOf(outName) : FolderOf(inputName);
    if (settings.saveAnalysisResults && !NameNewResultsFiles(resultsFolder)) {
        refused();
        return;
    }

    HandleGUIOnEvent(ANALYSIS_STARTED);
    OperatorPrompts::Current().ProcessEvents();

    auto* analysis =
        new Analysis_thread(results.aggregatedAnalysis ? AnalysisMode::ANALYSE_FILE_COMPLEX
                                                       : AnalysisMode::ANALYSE_FILE,
                            &fileSession, &settings, &results, eventsRing.get());
    analysisThread = analysis;
    ConnectWorker(*this, *analysis);
    connect(analysis, &QThread::finished, this, &ShiftRegister::AnalyzerThreadFinished);
    disconnect(analysisStatusTimer, &QTimer::timeout, nullptr, nullptr);
    connect(analysisStatusTimer, &QTimer::timeout, this, &ShiftRegister::GetAnalysisStatus);

    analysisRunning = 1;
    analysisStopAsked = 0;
    fileAnalysisReport = 1;
    analysisEnd = AnalysisEnd::Due;
    analysis->SetInputFile(inputName);
    if (settings.saveAnalysisResults)
        StartResultsFiles(*analysis, resultsFolder, true, settings.saveDeltaTResults != 0,
                          settings.rossiAlphaOn != 0);

    auto* reader = new DataReaderThread(results.fileOperatingMode != 0
                                            ? ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF
                                            : ReaderMode::BIN_FILE_TO_EVTS_BUFF,
                                        &fileSession, &settings, &results, eventsRing.get());
    readerThread = reader;
    fileReaderActive = 1;
    ConnectWorker(*this, *reader);
    connect(reader, &QThread::finished, this, &ShiftRegister::ReaderThreadFinished);
    reader->SetInputFile(inputName);

    results.readerFinished = 0;
    log.Write(QStringLiteral("Starting new file analysis..."), LogFile::INFO, kAnalysisTag);
    reader->start(QThread::InheritPriority);
    analysis->start(QThread::InheritPriority);
    analysisStatusTimer->start(kStatusPollMs);
}

void ShiftRegister::Start_Dataz_Analysis() {
    if (!StartMayBeTaken())
        return;
    CloseResultWindows();
    const QString name = OperatorPrompts::Current().GetOpenFileName(
        this, tr("Dataz file"), QDir::homePath() + QStringLiteral("/ShRegData"),
        QStringLiteral("Z4410 dataz file (*.dataz)"));
    if (name.isEmpty())
        return;
    log.Write(QStringLiteral("New dataz file selected for analysis: ") + name, LogFile::INFO,
              kAnalysisTag);
    ui->lineEdit_InFile->setText(name);
    if (!settings.manualResultsDir)
        SetResultFileNames();
    if (!QFileInfo::exists(name)) {
        OperatorPrompts::Current().Critical(this, tr("File error"),
                                            QStringLiteral("File not found."));
        return;
    }
    // From here the file is the one chosen for analysis: what the screen shows of earlier work
    // goes, whether or not the file is taken.
    ClearData();
    ClearEndDisplays();
    if (!HasDatazSection(name)) {
        FillRunCombo(0);
        UpdatePlot();
        OperatorPrompts::Current().Critical(this, QStringLiteral("Error"), kDatazRefused);
        return;
    }
    results.inputFileName = name;
    results.inputFileKind = static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE);
    // A device results file holds all channels together: nothing of an earlier file's
    // aggregation may shape its results files or its report.
    results.aggregationMode = static_cast<uint8_t>(AggregationMode::ALL);
    results.aggregatedAnalysis = 0;
    results.groupStats = 0;
    results.fileGroupChannel = -1;
    results.groupSize = 1;
    results.fileOperatingMode = 0;
    datazSettings = settings;
    datazSettings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    datazResultsShown = 1;
    // The results always go somewhere the operator can find them: beside the file unless a
    // results folder names another place.
    if (ui->lineEdit_OutFile->text().isEmpty()) {
        const QString folder = name.left(name.lastIndexOf(QLatin1Char('/')) + 1);
        ui->lineEdit_OutFile->setText(folder + QStringLiteral("Analysis.txt"));
    }
    const QString resultsFolder = FolderOf(ui->lineEdit_OutFile->text());
    if (!NameNewResultsFiles(resultsFolder)) {
        FillRunCombo(0);
        return;
    }

    HandleGUIOnEvent(ANALYSIS_STARTED);
    OperatorPrompts::Current().ProcessEvents();

    // A device results file holds the columns of all the channels the results arrays hold.
    fileSession.devInfo.channels = kGroups;
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_FILE_DATAZ, &fileSession,
                                         &datazSettings, &results, eventsRing.get());
    analysisThread = analysis;
    ConnectWorker(*this, *analysis);
    connect(analysis, &QThread::finished, this, &ShiftRegister::AnalyzerThreadFinished);
    disconnect(analysisStatusTimer, &QTimer::timeout, nullptr, nullptr);
    connect(analysisStatusTimer, &QTimer::timeout, this, &ShiftRegister::GetAnalysisStatus);
    fileAnalysisReport = 1;
    analysisRunning = 1;
    analysisStopAsked = 0;
    analysisEnd = AnalysisEnd::Due;
    fileReaderActive = 0;
    analysis->SetInputFile(name);
    StartResultsFiles(*analysis, resultsFolder, true, false, false);
    analysis->start(QThread::InheritPriority);
    analysisStatusTimer->start(kStatusPollMs);
}

void ShiftRegister::Stop_Analysis_File() {
    if (!analysisRunning)
        return;
    analysisStopAsked = 1;
    // A file analysis keeps its poll, which shows its progress until its threads have ended.
    if (!fileAnalysisReport)
        analysisStatusTimer->stop();
    if (analysisThread)
        analysisThread->Quit();
    if (readerThread)
        readerThread->Quit();
    ui->lineEdit_Astatus->setText(QStringLiteral("STOPPED"));
    OperatorPrompts::Current().ProcessEvents();
    log.Write(QStringLiteral("Analysis stopped."), LogFile::INFO, kAnalysisTag);
}

QString ChannelCountsText(const std::vector<uint64_t>& counts) {
    QString text;
    for (uint32_t i = 0; i < kGroups; ++i)
        text += QStringLiteral("CH%1 %2 ")
                    .arg(DeviceSession::ChannelNumber(i))
                    .arg(i < counts.size() ? counts[i] : 0);
    return text;
}

void ShiftRegister::ShowLastCompletedRun() {
    const uint32_t completed = results.runsDone.load();
    const int lastRun = std::max(static_cast<int>(completed) - 1, 0);
    plotRun = lastRun;
    if (ui->comboBox_Run_plot->count() > lastRun) {
        RaisedFlag update(updatingWidgets);
        ui->comboBox_Run_plot->setCurrentIndex(lastRun);
    }
    ui->lineEdit_ReA->clear();
    ui->lineEdit_A->clear();
    ui->lineEdit_counts->clear();
    if (completed == 0) {
        // What memory holds is a run no file holds: nothing of it is shown.
        results.ResetCounters();
        results.Clear(settings);
        return;
    }
    // Memory holds whatever a later run left unfinished (a stop, corrupt data, the end of a
    // recording stopped early): the last completed run replaces it.
    results.RestoreCompletedRun();
    ui->lineEdit_ReA->setText(QString::number(results.sumRA.load()));
    ui->lineEdit_A->setText(QString::number(results.sumA.load()));
    // Where the analysis saved its runs, the run is shown as its files hold it, as choosing it
    // does. A file that could not be written was reported by the analysis already.
    const int shownType = plotType;
    plotType = PLOT_MULTIPLICITY; // the run's R+A and A sums
    ReadRunBack(plotRun, plotGroupOrChannel, false);
    plotType = shownType;
    if (plotType != PLOT_MULTIPLICITY)
        ReadRunBack(plotRun, plotGroupOrChannel, false);
    ui->lineEdit_counts->setText(ChannelCountsText(results.groupCounts));
}

void ShiftRegister::ShowEndedAnalysis() {
    // Only once both workers' ends have been handled, and only once: a poll, a box's event loop
    // or the other worker's end that comes meanwhile finds it shown.
    if (analysisEnd != AnalysisEnd::Due || analysisRunning || analysisThread || readerThread)
        return;
    analysisEnd = AnalysisEnd::Shown;
    analysisStatusTimer->stop();
    results.TakeOverFromWorkers();
    const bool fileAnalysed = fileAnalysisReport != 0;
    const bool stopped = fileAnalysed && analysisStopAsked;
    // The reader or the analysis named the record; what came before it is no complete analysis
    // to report.
    const bool corrupt = fileAnalysed && results.inputCorrupt;
    // The analysis could not go on (too many events to hold), or the reader could not read the
    // input whole: it stopped as an operator's stop does, and says why.
    QStringList notCovered;
    for (const QString& why : {results.inputNotReadWhole, results.stopReason})
        if (!why.isEmpty())
            notCovered << why;
    const bool stoppedItself = !stopped && !corrupt && !notCovered.isEmpty();
    // A measurement that completed no run (one that never started) measured nothing: no
    // complete analysis is shown, nor any report.
    const bool nothingMeasured =
        !fileAnalysed && !settings.hvPlateauMode && results.runsDone.load() == 0;
    // A point of a plateau that has ended (ABORT, its tool closed) is part of no report.
    const bool pointLeft = !fileAnalysed && analysisOfPlateauPoint && !settings.hvPlateauMode;
    ui->progressBar_A->setMaximum(100);
    ui->lineEdit_ATotEvts->setText(QString::number(results.analysedEvents.load()));
    if (stoppedItself) {
        SetStatusText(ui->lineEdit_Astatus, Qt::red, QStringLiteral("STOPPED"));
        ui->lineEdit_an_warning->setText(notCovered.join(QLatin1Char(' ')));
    } else if (!stopped && corrupt) {
        SetStatusText(ui->lineEdit_Astatus, Qt::red, QStringLiteral("CORRUPT DATA"));
    } else if (!stopped && !nothingMeasured) {
        SetStatusText(ui->lineEdit_Astatus, Qt::green, QStringLiteral("COMPLETE"));
        ui->progressBar_A->setValue(100);
    }
    ShowLastCompletedRun();
    if (stopped) {
        const uint32_t kept = results.runsDone.load();
        ui->lineEdit_an_warning->setText(
            kept > 0 ? QStringLiteral("Analysis stopped: %1 completed runs kept, run %2 shown; "
                                      "the analysed events include the run stopped.")
                           .arg(kept)
                           .arg(kept - 1)
                     : QStringLiteral("Analysis stopped before a run was completed; the analysed "
                                      "events are those of the run stopped."));
    }
    if (!fileAnalysed)
        ShowFinalMeasTime(); // the measurement's time, now that no worker fills the counts
    if (!stopped && !corrupt &&
        results.inputFileKind == static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE) &&
        results.deviceError) {
        OperatorPrompts::Current().Critical(this, QStringLiteral("Error"), kDatazRefused);
        return;
    }
    UpdatePlot();
    if (stopped || corrupt || stoppedItself || nothingMeasured || pointLeft || windowClosed)
        return;
    ShowResults();
}

void ShiftRegister::GetAnalysisStatus() {
    // Its end shows its own figures (ShowEndedAnalysis).
    if (!analysisRunning)
        return;
    const uint64_t analysed = results.analysedEvents.load();
    ui->lineEdit_ATotEvts->setText(QString::number(analysed));
    ui->lineEdit_ReA->setText(QString::number(results.sumRA.load()));
    ui->lineEdit_A->setText(QString::number(results.sumA.load()));
    ui->lineEdit_counts->setText(ChannelCountsText(CurrentResultsView().groupCounts));
    if (results.fileOperatingMode == 0) {
        // With no count of the file's events the bar only shows that work goes on.
        if (results.eventsInFile == 0) {
            ui->progressBar_A->setMaximum(0);
        } else {
            const double done =
                static_cast<double>(analysed) / static_cast<double>(results.eventsInFile) * 100.0;
            ui->progressBar_A->setValue(static_cast<int>(std::min(done, 100.0)));
        }
        const int run = static_cast<int>(results.runsDone.load());
        if (ui->comboBox_Run_plot->count() > run) {
            updatingWidgets = 1;
            ui->comboBox_Run_plot->setCurrentIndex(run);
            updatingWidgets = 0;
        }
    }
    OperatorPrompts::Current().ProcessEvents();
    // The analysis ends by itself once the reader has finished and nothing is left: no
    // estimate of the file's events may end it early.
    if (analysisRunning)
        UpdatePlot();
}

void ShiftRegister::GetAcqAnalysisStatus() {
    // Its end shows its own figures (ShowEndedAnalysis).
    if (!analysisRunning)
        return;
    ui->lineEdit_ATotEvts->setText(QString::number(results.analysedEvents.load()));
    const uint32_t runsDone = results.runsDone.load();
    updatingWidgets = 1;
    ui->comboBox_Run_plot->setCurrentIndex(runsDone == 0 ? 0 : static_cast<int>(runsDone) - 1);
    updatingWidgets = 0;
    OperatorPrompts::Current().ProcessEvents();
    if (analysisRunning && results.readerFinished &&
        results.analysedEvents.load() > ui->lineEdit_AcqEvts->text().toULongLong() &&
        analysisThread)
        analysisThread->Quit();
}
