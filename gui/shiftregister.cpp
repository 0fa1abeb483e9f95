// The main window's frame: construction, default settings, data directory, widget wiring,
// closing and destruction.
#include "shiftregister.h"

#include "countratetable.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/filenames.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/ringbuffer.h"
#include "results_dialog.h"
#include "sdtplot.h"
#include "ui_shiftregister.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace {
// Month, day, four-digit year, then hours, minutes and seconds, with no separators;
// MakeTimestampedDataDir and the default raw file name in InitGUI both use it, so the folder names
// they build have the same form.
const QString kDatedDirFormat = QStringLiteral("MMddyyyy_hhmmss");
// The Greek small mu, used to build the microsecond and microampere unit labels.
const QChar kMicro(0x03BC);
// A worker asked to quit gets this long before the wait is logged and goes on.
constexpr int kWorkerQuitWaitMs = 5000;
} // namespace

// The order matters. setupUi must come before anything that touches ui. SetDefaultSettings writes
// both the settings and their boxes, and it runs before InitGUI wires the widgets, so those writes
// fire no slots and send nothing to a device. results.Clear runs after the defaults so that it
// sees them. The timers are children of the window, so Qt deletes them with it.
ShiftRegister::ShiftRegister(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_ShiftRegister>()) {
    // The resources live in a static library: register them before the first use.
    Q_INIT_RESOURCE(resources);
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":QUORIcon.png")));

    // primaryScreen can be null, and then the window keeps its designed geometry. Otherwise it
    // takes 90% of the screen's width and 80% of its height, centred: a 1920×1080 screen gives
    // 1728×864.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect geometry = screen->geometry();
        const QSize size(static_cast<int>(0.9 * geometry.width()),
                         static_cast<int>(0.8 * geometry.height()));
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, geometry));
    }

    liveSession.acquisitionActive = 0;
    // No device call may ever name a device through the file's record.
    fileSession.handle = -1;
    // The plot starts at full scale, which matches radioButton_full_scale.
    zoomMode = ZOOM_FULL_SCALE;

    CreateDataBuffers();
    SetDefaultSettings();
    InitPlot();
    CreateDataDir();

    // The histograms are allocated first; the counters, the per-settings data and the run results
    // are then reset in turn, and any device error is cleared.
    results.AllocHistograms();
    results.ResetCounters();
    results.Clear(settings);
    results.ResetRunResults();
    results.deviceError = 0;

    countRateTable = std::make_unique<CountRateTable>();
    countRateTable->Init();
    // results keeps a raw pointer into the table's counts, so countRateTable must not be replaced
    // or reset while results can still read through that pointer.
    results.rateTableCounts = countRateTable->counts.data();

    // statusTimer polls GetDeviceStatus and endCheckTimer drives TestGetReply; neither is started
    // here. analysisStatusTimer gets no connection in this file.
    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &ShiftRegister::GetDeviceStatus);
    endCheckTimer = new QTimer(this);
    connect(endCheckTimer, &QTimer::timeout, this, &ShiftRegister::TestGetReply);
    analysisStatusTimer = new QTimer(this);

    InitGUI();
    log.Open(QStringLiteral("ShReg_Log.txt"));
}

ShiftRegister::~ShiftRegister() {
    // The workers borrow the records below: they end before any of them goes.
    StopWorkerThreads();
    // The result windows have no parent: they go with the window that made them.
    delete sdtPlot;
    delete resultsDialog;
}

// The events ring is sized by kEventsRingBytes, and Init runs before InitSignals.
void ShiftRegister::CreateDataBuffers() {
    eventsRing = std::make_unique<RingBuffer>();
    eventsRing->Init(kEventsRingBytes);
    eventsRing->InitSignals();
}

// Times are kept in ticks of 10 ns, and the boxes show them in µs or ms. For example, gate 6400
// ticks is 64 µs, long delay 400000 is 4000 µs, predelay 450 is 4.5 µs, the Rossi-alpha window
// 30000 is 0.3 ms and its step 100 is 1 µs. This is called only from the constructor, before the
// widgets are connected.
void ShiftRegister::SetDefaultSettings() {
    settings.multiplicityBins = 512;
    ui->spinBox_MultBins->setValue(512);
    settings.rossiAlphaWindow = 30000;
    ui->doubleSpinBox_RAwindow->setValue(
        AcqSettings::TicksToUnit(AcqSettings::kMilliseconds, 30000));
    settings.rossiAlphaStep = 100;
    ui->doubleSpinBox_RAstep->setValue(AcqSettings::TicksToUnit(AcqSettings::kMicroseconds, 100));
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    // The bin count is derived from the window and the step, so it is updated only after both are
    // set.
    settings.UpdateRossiAlphaBins();
    ui->groupBox_Coinc->setChecked(true);
    ui->groupBox_MultDistr->setChecked(true);
    ui->groupBox_RA->setChecked(false);
    settings.gate = 6400;
    ui->doubleSpinBox_Gate->setValue(AcqSettings::TicksToUnit(AcqSettings::kMicroseconds, 6400));
    settings.longDelay = 400000;
    ui->doubleSpinBox_Longdelay->setValue(
        AcqSettings::TicksToUnit(AcqSettings::kMicroseconds, 400000));
    settings.preDelay = 450;
    ui->doubleSpinBox_Predelay->setValue(AcqSettings::TicksToUnit(AcqSettings::kMicroseconds, 450));
    settings.saveRawData = 1;
    settings.saveAnalysisResults = 1;
    ui->checkBox_SaveAdata->setChecked(true);
    settings.saveDeltaTResults = 0;
    ui->checkBox_SaveExtraData->setChecked(false);
    settings.aggregationMode = static_cast<uint8_t>(AggregationMode::ALL);
    ui->lineEdit_Ch_Aggr->setText(QStringLiteral("ALL"));
    settings.channelEnableMask = 0xFFFFFFFF;
    // Sixteen group bits are enabled, in groups of one channel each.
    settings.groupMask = 65535;
    settings.groupSize = 1;

    // The gate windows are derived from the gate, the long delay and the predelay, so they are
    // updated only after all three are set.
    settings.UpdateGateWindows();
    liveSession.ResetAcquisitionDefaults();
    plotType = PLOT_TIME_INTERVAL;
    plotRun = 0;
    plotGroupOrChannel = -1;
    timeUnitText = QStringLiteral("[10 ns]");
}

// QDir().mkdir makes only the last level of the path. The data directory takes the path whether or
// not the folder already existed.
void ShiftRegister::CreateDataDir() {
    const QString path = DefaultDataDirectory();
    if (!QDir(path).exists())
        QDir().mkdir(path);
    settings.dataDirectory = path;
}

// The name has one-second resolution, so two calls within the same second share one folder, and
// the exists check lets the second call reuse it.
void ShiftRegister::MakeTimestampedDataDir() {
    const QString path =
        DefaultDataDirectory() + "/" + QDateTime::currentDateTime().toString(kDatedDirFormat);
    if (!QDir(path).exists())
        QDir().mkdir(path);
    settings.dataDirectory = path;
}

// The unit suffixes are appended to the labels' designed text, so this must run only once. The
// device tabs, the operating-mode buttons and online analysis start disabled, with no device
// connected.
void ShiftRegister::InitGUI() {
    ConnectWidgets();

    ui->pushButton_random_evts->hide();
    ui->groupBox_test->hide();
    ui->pushButton_CLEAR->hide();

    const QString microseconds = QStringLiteral(" [") + kMicro + QStringLiteral("s]");
    for (QLabel* label : {ui->label, ui->label_2, ui->label_3, ui->label_6})
        label->setText(label->text() + microseconds);
    ui->label_25->setText(ui->label_25->text() + QStringLiteral(" [") + kMicro +
                          QStringLiteral("A]"));

    ui->tab_ACQUI->setEnabled(false);
    ui->actionOnline_Analysis->setEnabled(false);
    ui->tab_DEVICE->setEnabled(false);
    ui->tab_HV->setEnabled(false);
    ui->tab_LV->setEnabled(false);

    const QString dataDir = DefaultDataDirectory();
    // The timestamp comes from its own clock read, so it can differ from a folder that
    // MakeTimestampedDataDir makes later.
    ui->lineEdit_RawFile->setText(dataDir + "/" +
                                  QDateTime::currentDateTime().toString(kDatedDirFormat) +
                                  QStringLiteral("/RawData.z44"));
    ui->lineEdit_InFile->setText(dataDir + QStringLiteral("/RawData.z44"));
    ui->lineEdit_OutFile->setText(dataDir + QStringLiteral("/Analysis.txt"));
    ui->lineEdit_OutFile_2->setText(dataDir + QStringLiteral("/RossiAlpha.txt"));
    ui->lineEdit_OutFile_3->setText(QString());

    // One red-text palette is shared by the analysis warning line, the acquisition error line and
    // the device mode line.
    QPalette red;
    red.setColor(QPalette::All, QPalette::Text, Qt::red);
    ui->lineEdit_an_warning->setPalette(red);
    ui->lineEdit_acq_error->setPalette(red);
    // A message longer than its line is read from its start, not from its last words.
    for (QLineEdit* line : {ui->lineEdit_an_warning, ui->lineEdit_acq_error})
        connect(line, &QLineEdit::textChanged, line, [line] { line->setCursorPosition(0); });

    // The items go up by a factor of ten each time. PlotDTUnitChanged receives their index, so the
    // order of these items must not change.
    ui->comboBox_T_unit->addItem(QStringLiteral("10 ns"));
    ui->comboBox_T_unit->addItem(QStringLiteral("100 ns"));
    ui->comboBox_T_unit->addItem(QStringLiteral("1 ") + kMicro + QStringLiteral("s"));
    ui->comboBox_T_unit->addItem(QStringLiteral("10 ") + kMicro + QStringLiteral("s"));
    ui->comboBox_T_unit->addItem(QStringLiteral("100 ") + kMicro + QStringLiteral("s"));
    ui->comboBox_T_unit->addItem(QStringLiteral("1 ms"));

    ui->lineEdit_dev_mode->setPalette(red);
    ui->lineEdit_dev_mode->setText(QStringLiteral("NO DEVICE CONNECTED"));

    ui->radioButton_att->setEnabled(false);
    ui->radioButton_unatt->setEnabled(false);
    ui->radioButton_list->setEnabled(false);
}

// QOverload picks one overload of signals that Qt declares more than once. Spin boxes, combo boxes
// and line edits also emit on programmatic changes, which is why the value slots check
// updatingWidgets. The operating-mode radios use clicked, so they react only to the operator; the
// zoom radios use toggled, so they are called both when a button turns on and when it turns off.
void ShiftRegister::ConnectWidgets() {
    using SR = ShiftRegister;
    const auto comboIndex = QOverload<int>::of(&QComboBox::currentIndexChanged);
    const auto spinValue = QOverload<int>::of(&QSpinBox::valueChanged);
    const auto doubleValue = QOverload<double>::of(&QDoubleSpinBox::valueChanged);

    // Plot area.
    connect(ui->comboBox_plotType, comboIndex, this, &SR::PlotTypeChanged);
    connect(ui->radioButton_full_scale, &QRadioButton::toggled, this, &SR::ZoomNoneToggled);
    connect(ui->radioButton_autozoom, &QRadioButton::toggled, this, &SR::ZoomAutoToggled);
    connect(ui->radioButton_zoom_manual, &QRadioButton::toggled, this, &SR::ZoomManualToggled);
    connect(ui->comboBox_Run_plot, comboIndex, this, &SR::PlotRunChanged);
    connect(ui->spinBox_Ch_plot, spinValue, this, &SR::PlotChChanged);
    connect(ui->spinBox_Gr_plot, spinValue, this, &SR::PlotGroupChanged);

    // Operating mode.
    connect(ui->radioButton_att, &QRadioButton::clicked, this, &SR::AttendedToggled);
    connect(ui->radioButton_unatt, &QRadioButton::clicked, this, &SR::UnattendedToggled);
    connect(ui->radioButton_list, &QRadioButton::clicked, this, &SR::ListModeToggled);

    // Analysis tab.
    connect(ui->comboBox_T_unit, comboIndex, this, &SR::PlotDTUnitChanged);
    connect(ui->groupBox_MultDistr, &QGroupBox::clicked, this, &SR::Enable_Multiplicity_Mode);
    connect(ui->spinBox_MultBins, spinValue, this, &SR::MultBinsChanged);
    connect(ui->groupBox_RA, &QGroupBox::clicked, this, &SR::Enable_RossiAlpha_Mode);
    connect(ui->doubleSpinBox_RAwindow, doubleValue, this, &SR::RAWindowChanged);
    connect(ui->doubleSpinBox_RAstep, doubleValue, this, &SR::RAStepChanged);
    connect(ui->groupBox_Coinc, &QGroupBox::clicked, this, &SR::Enable_Coincidence_Mode);
    connect(ui->doubleSpinBox_Predelay, doubleValue, this, &SR::PredelayChanged);
    connect(ui->doubleSpinBox_Gate, doubleValue, this, &SR::GateChanged);
    connect(ui->doubleSpinBox_Longdelay, doubleValue, this, &SR::LongdelayChanged);
    connect(ui->pushButton_CCenable, &QPushButton::clicked, this, &SR::ChangeChCCEnablemask);
    connect(ui->pushButton_SelAInFile, &QPushButton::clicked, this, &SR::Select_NewFileToAnalyse);
    connect(ui->pushButton_dataz, &QPushButton::clicked, this, &SR::Start_Dataz_Analysis);
    connect(ui->checkBox_SaveAdata, &QCheckBox::clicked, this, &SR::EnableResultsSave);
    connect(ui->checkBox_SaveExtraData, &QCheckBox::clicked, this, &SR::EnableDTResultsSave);
    connect(ui->checkBox_automatic_resDir, &QCheckBox::clicked, this,
            &SR::Automatic_results_dir_toggled);
    connect(ui->pushButton_set_results_dir, &QPushButton::clicked, this, &SR::Select_NewResultsDir);
    connect(ui->pushButton_Start_Analysis, &QPushButton::clicked, this, &SR::Start_Analysis_File);
    connect(ui->pushButton_Stop_Analysis, &QPushButton::clicked, this, &SR::Stop_Analysis_File);

    // Acquisition tab.
    connect(ui->comboBox_RunTime, comboIndex, this, &SR::AcqTimeModeChanged);
    connect(ui->doubleSpinBox_MTime, doubleValue, this, &SR::AcqTimeChanged);
    connect(ui->spinBox_NRuns, spinValue, this, &SR::AcqNRunsChanged);
    connect(ui->doubleSpinBox_TTL_03, doubleValue, this, &SR::ChangeCh03TTLLevel);
    connect(ui->doubleSpinBox_TTL_47, doubleValue, this, &SR::ChangeCh47TTLLevel);
    connect(ui->groupBox_RawFile, &QGroupBox::clicked, this, &SR::Enable_RawPulse_Save);
    connect(ui->checkBox_ptr32, &QCheckBox::clicked, this, &SR::EnablePTR32Format);
    connect(ui->checkBox_automatic_fname, &QCheckBox::clicked, this,
            &SR::Automatic_raw_data_filename_toggled);
    connect(ui->pushButton_set_filename, &QPushButton::clicked, this, &SR::Select_NewRawFilename);
    connect(ui->pushButton_set_rem_filename, &QPushButton::clicked, this, &SR::SetNewBaseFilename);
    connect(ui->pushButton_START, &QPushButton::clicked, this, &SR::Start_Acq);
    connect(ui->pushButton_STOP, &QPushButton::clicked, this, &SR::Stop_Acq);

    // Device tab.
    connect(ui->pushButton_save_config, &QPushButton::clicked, this, &SR::SaveConfiguration);
    connect(ui->pushButton_Load_Default, &QPushButton::clicked, this,
            &SR::LoadDefaultConfiguration);
    connect(ui->pushButton_hw_clock_get, &QPushButton::clicked, this, &SR::GetDateTime);
    connect(ui->pushButton_hw_clock_set, &QPushButton::clicked, this, &SR::SetDateTime);
    connect(ui->groupBox_NTP, &QGroupBox::clicked, this, &SR::Enable_NTP);
    connect(ui->pushButton_NTP_IP, &QPushButton::clicked, this, &SR::SetNewNTPIP);
    connect(ui->pushButton_NTP, &QPushButton::clicked, this, &SR::NTPUpdate);
    connect(ui->groupBox_auto_delete, &QGroupBox::clicked, this, &SR::Enable_AutomaticFileDelete);
    connect(ui->spinBox_file_age, spinValue, this, &SR::FileStorageTimeChanged);
    connect(ui->pushButton_eject_sd, &QPushButton::clicked, this, &SR::DisableSDAccess);
    connect(ui->pushButton_use_sd, &QPushButton::clicked, this, &SR::EnableSDAccess);
    connect(ui->spinBox_auto_restart, spinValue, this, &SR::AutoRestartTimeChanged);
    connect(ui->pushButton_files_path, &QPushButton::clicked, this, &SR::SetFilesPath);
    connect(ui->pushButton_CLEAR, &QPushButton::clicked, this, &SR::Clear_Memory);
    connect(ui->pushButton_EnableMask, &QPushButton::clicked, this, &SR::ChangeChEnablemask);

    // Low voltage tab.
    connect(ui->pushButton_5V_ON, &QPushButton::clicked, this, &SR::ADC5V_ON);
    connect(ui->pushButton_5V_OFF, &QPushButton::clicked, this, &SR::ADC5V_OFF);
    connect(ui->pushButton_5V_RESET, &QPushButton::clicked, this, &SR::ADC5V_RESET);
    // The status line edits drive their slots through textChanged, so setting their text in code
    // also runs LV5StatusChanged, LV12StatusChanged and HVStatusChanged.
    connect(ui->lineEdit_5V_status, &QLineEdit::textChanged, this, &SR::LV5StatusChanged);
    connect(ui->pushButton_12V_ON, &QPushButton::clicked, this, &SR::ADC12V_ON);
    connect(ui->pushButton_12V_OFF, &QPushButton::clicked, this, &SR::ADC12V_OFF);
    connect(ui->pushButton_12V_RESET, &QPushButton::clicked, this, &SR::ADC12V_RESET);
    connect(ui->lineEdit_12V_status, &QLineEdit::textChanged, this, &SR::LV12StatusChanged);

    // High voltage tab.
    connect(ui->spinBox_vset, spinValue, this, &SR::VSetChanged);
    connect(ui->spinBox_ramp, spinValue, this, &SR::VRampChanged);
    connect(ui->lineEdit_HV_status, &QLineEdit::textChanged, this, &SR::HVStatusChanged);
    connect(ui->pushButton_HV_ON, &QPushButton::clicked, this, &SR::HV_ON);
    connect(ui->pushButton_HV_OFF, &QPushButton::clicked, this, &SR::HV_OFF);
    connect(ui->pushButton_HV_reset, &QPushButton::clicked, this, &SR::HV_Reset);

    // The plot itself.
    QCustomPlot* plot = ui->widget_Plot;
    // This takes the rangeChanged overload with one range argument.
    connect(plot->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this,
            &SR::onXRangeChanged);
    connect(plot->yAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this,
            &SR::onYRangeChanged);
    connect(plot, &QCustomPlot::mouseMove, this, &SR::onMouseMove);
    connect(plot, &QCustomPlot::mouseRelease, this, &SR::onMouseRelease);
    connect(plot, &QCustomPlot::mousePress, this, &SR::onMousePress);
    connect(plot, &QCustomPlot::mouseDoubleClick, this, &SR::onMouseDoubleClick);
}

// Disconnecting comes first. If the device is still connected afterwards, ignoring the event keeps
// the window open. Only after disconnecting are the workers stopped and the result windows closed.
void ShiftRegister::closeEvent(QCloseEvent* event) {
    on_actionDisconnect_device_triggered();
    if (deviceConnected) {
        event->ignore();
        return;
    }
    // The measurement's reader has ended with the connection: its online analysis takes the
    // rest of the ring and the end of data, as after a Stop, so that its runs reach the results
    // files. A file analysis may still run without a device: it is stopped.
    if (analysisThread && analysisThread->Mode() == AnalysisMode::ANALYSE_ONLINE_DATA &&
        !(readerThread && readerThread->isRunning())) {
        ShowAcquisitionState();
        WaitForWorker(analysisThread);
    }
    StopWorkerThreads();
    // The result windows have no parent: left open, they would keep the program running.
    windowClosed = 1;
    analysisStatusTimer->stop();
    CloseResultWindows();
    event->accept();
}

bool ShiftRegister::WorkersRunning() const {
    return (readerThread && readerThread->isRunning()) ||
           (analysisThread && analysisThread->isRunning());
}

// Both workers are asked to quit before either one is waited for, so they wind down together. The
// results are taken over only once neither can still write to them.
void ShiftRegister::StopWorkerThreads() {
    if (readerThread)
        readerThread->Quit();
    if (analysisThread)
        analysisThread->Quit();
    for (QThread* thread :
         {static_cast<QThread*>(readerThread.data()), static_cast<QThread*>(analysisThread.data())})
        WaitForWorker(thread);
    results.TakeOverFromWorkers();
}

// A null thread is allowed. After five seconds one warning is logged, and then the wait goes on
// with no limit.
void ShiftRegister::WaitForWorker(QThread* thread) {
    if (!thread)
        return;
    // Each wait in the workers has an exit, so this ends; the bound only tells the log.
    if (!thread->wait(QDeadlineTimer(kWorkerQuitWaitMs))) {
        log.Write(QStringLiteral("Waiting for a worker thread to end."), LogFile::WARNING,
                  QStringLiteral("shiftregister"));
        thread->wait();
    }
}

// While a worker runs, this copies only the snapshot the workers published. Once they have ended,
// it takes over their results and copies the live ones. The reference points to the member
// resultsView, so the next call overwrites what it shows.
const ResultsView& ShiftRegister::CurrentResultsView() {
    if (WorkersRunning())
        results.TakePublished(resultsView);
    else {
        results.TakeOverFromWorkers();
        results.CopyLive(resultsView);
    }
    return resultsView;
}
