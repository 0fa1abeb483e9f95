// The main window: the wiring hub of the program. Its operations are split over topic files:
// shiftregister.cpp (frame, start-up, closing), screenstates.cpp, displays.cpp, plots.cpp,
// device/messagerouting.cpp, device/comm_cmds.cpp, device/hv_cmds.cpp, device/lv_cmds.cpp,
// connecting.cpp, acquisition.cpp, rawfileoptions.cpp, analysis.cpp, reports.cpp, runreadback.cpp,
// modes.cpp, settingsslots.cpp, hvplateau.cpp.
#pragma once

#include "device/logfile.h"
#include "pipeline/acqsettings.h"
#include "pipeline/devicesession.h"
#include "pipeline/runresults.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <qcustomplot.h>
#include <utility>
#include <vector>

class Analysis_thread;
class Connection;
class CountRateTable;
class DataReaderThread;
class HVPlateau_Tool;
class QCloseEvent;
class QColor;
class QLineEdit;
class QRubberBand;
class QTimer;
class Results_dialog;
class RingBuffer;
class SDTPlot;
class Ui_ShiftRegister;

// The moments at which the screen changes state; other values change nothing.
enum Action_triggered : int {
    ANALYSIS_STARTED = 0,
    ANALYSIS_FINISHED = 1,
    ACQUISITION_STARTED = 2,
    ACQUISITION_STOPPED = 3,
    ACQUISITION_STOPPING = 4,
};

// What the main plot shows: the index of the plot type combo box.
enum PlotType {
    PLOT_TIME_INTERVAL = 0,
    PLOT_MULTIPLICITY = 1,
    PLOT_ROSSI_ALPHA = 2,
    PLOT_COUNT_RATES = 3,
};

enum ZoomMode {
    ZOOM_FULL_SCALE = 0,
    ZOOM_AUTO = 1,
    ZOOM_MANUAL = 2,
};

// Message senders of the routing slots.
enum MessageSender {
    SENDER_COMMUNICATION = 1,
    SENDER_READER = 2,
    SENDER_ANALYSIS = 3,
    SENDER_GUI = 4,
};

class ShiftRegister : public QMainWindow {
    Q_OBJECT

  public:
    explicit ShiftRegister(QWidget* parent = nullptr);
    ~ShiftRegister() override;

    // The program's state, public so that main and the tests can reach it.
    AcqSettings settings;
    std::unique_ptr<Ui_ShiftRegister> ui;
    uint8_t deviceConnected = 0;
    uint8_t analysisRunning = 0;
    uint8_t analysisStopAsked = 0;
    uint8_t updatingWidgets = 0;
    uint8_t acqStopAsked = 0;
    uint8_t fileAnalysisReport = 0;
    uint8_t plateauWaitCancelled = 0;
    uint8_t supplyCommandBusy = 0;
    uint8_t unattendedStartPending = 0;
    uint8_t plateauToolActive = 0;
    // The reader of the running work reads a file, not the device.
    uint8_t fileReaderActive = 0;
    // A measurement has ended while a worker's end is still to be handled: the screen shows it
    // stopped once a START would be taken, so that nothing the workers use can change meanwhile.
    uint8_t acquisitionEndPending = 0;
    // A measurement ended without its last block (or the device was found measuring one of
    // before): its data may still come on the data connection, which the next start drains.
    uint8_t dataConnectionStale = 0;
    // A start waits for that last block before it sends anything.
    uint8_t lastBlockAwaitedAtStart = 0;
    // The final data of a measurement the device ran by itself are being fetched.
    uint8_t finalisingDeviceMeasurement = 0;
    // Raised while DisconnectDevice runs: a failure inside it closes nothing twice.
    uint8_t closingConnection = 0;
    // Raised around the closing path's own stop of the device, the one command that goes out
    // while the connection closes.
    uint8_t closingPathSends = 0;
    // Where the end of the work's analysis stands: none belongs to the work (a reader alone),
    // it is still to be shown, or it has been shown (ShowEndedAnalysis, once).
    enum class AnalysisEnd : uint8_t { None, Due, Shown };
    AnalysisEnd analysisEnd = AnalysisEnd::None;
    // The measurement's analysis is an HV plateau point's: its report is the plateau's, and a
    // point whose plateau ended before it has none.
    uint8_t analysisOfPlateauPoint = 0;
    // The window was closed: the end of an analysis still shows its figures, but opens no
    // report window, which would keep the program running.
    uint8_t windowClosed = 0;
    // How long an ATTENDED stop waits for the device's last block before the program ends the
    // acquisition on its side.
    static constexpr int kLastBlockWaitMs = 5000;
    // Error answers in a row to the question whether the device still acquires, asked at each
    // silence of its data, before the measurement is ended.
    static constexpr int kStatusErrorsToEnd = 3;
    QElapsedTimer sinceStop;
    // The questions that the state members above, the device record's and the plateau's answer
    // together; every caller asks them here (screenstates.cpp).
    // A measurement of the device is under way: the program's own, the device's data still
    // coming after it, or an UNATTENDED start that waits for the device.
    bool MeasurementUnderWay() const;
    // Something that reads the settings is under way: a measurement, an analysis, a worker that
    // has not ended yet, or a plateau with points left.
    bool AnythingUnderWay() const;
    // A new measurement or analysis may take the ring and the result arrays: no analysis and no
    // worker of the previous work uses them any more, and the window has handled their ends.
    bool StartMayBeTaken() const;
    // A stop ended the program's measurement and the device's last data block is awaited.
    bool StopAwaited() const;
    // A measurement of the program has ended and its workers are still ending: its end is not
    // shown yet, and START waits for it.
    bool MeasurementEnding() const;
    // A plateau has a measurement to stop: an ATTENDED point's acquisition or its last data, and
    // the device's own plateau also between its points, until its last point was collected.
    bool PlateauMeasurementToStop() const;
    // The acquisition status line and START, both decided from the state; every place that
    // shows them calls it, besides the screen events of a start and of an end (HandleGUIOnEvent).
    // "FINALYSING" while a device measurement's final data are fetched, "INITIALIZING ... HV
    // RampUp active" while an UNATTENDED start is awaited, "RUNNING" while the device acquires,
    // "OFF. FINALYSING ..." while a measurement of the window is ending, else "OFF". START is
    // offered only while nothing of the window's is under way or ending, no plateau tool is in
    // charge and a START would be taken.
    void ShowAcquisitionState();
    // A device results file analysis works on its own settings (those of the file), which its
    // report and plot read; the window's own settings stay as the widgets show them.
    AcqSettings datazSettings;
    uint8_t datazResultsShown = 0;
    Connection* connectionDialog = nullptr;
    // The running worker threads; they delete themselves when they end, which clears these.
    QPointer<DataReaderThread> readerThread;
    QPointer<Analysis_thread> analysisThread;
    std::unique_ptr<RingBuffer> eventsRing;
    DeviceSession liveSession;
    // What a file analysis knows of its input as a device would describe it (channels, run
    // layout, the buffers that decode device words): the connected device's record is never
    // written by a file.
    DeviceSession fileSession;
    // The device status poll, and the analysis status poll, once a second.
    static constexpr int kStatusPollMs = 1000;
    // The device status poll while the device runs its own HV plateau: it must see every
    // point's end, even of points of a second.
    static constexpr int kPlateauPollMs = 250;
    int StatusPollMs() const;
    // Back to the idle status poll, running while a device is connected.
    void ReturnToIdlePoll();
    QTimer* statusTimer = nullptr;
    QTimer* endCheckTimer = nullptr;
    QElapsedTimer rateClock;
    QElapsedTimer acquisitionClock;
    QTimer* analysisStatusTimer = nullptr;
    RunResults results;
    QCPErrorBars* errorBarsRA = nullptr;
    QCPErrorBars* errorBarsA = nullptr;
    QCPGraph* timeIntervalGraph = nullptr;
    QCPGraph* raGraph = nullptr;
    QCPGraph* rossiAlphaGraph = nullptr;
    QCPGraph* aGraph = nullptr;
    std::array<QCPGraph*, 8> rateGraphs{};
    SDTPlot* sdtPlot = nullptr;
    Results_dialog* resultsDialog = nullptr;
    double stripTime = 0;
    QVector<double> deltaTKeys;
    QVector<double> rossiAlphaKeys;
    int plotType = PLOT_TIME_INTERVAL;
    int plotRun = 0;
    int plotGroupOrChannel = -1;
    QString timeUnitText;
    QRubberBand* rubberBand = nullptr;
    QPoint rubberOrigin;
    int zoomMode = ZOOM_FULL_SCALE;
    double plotYMax = 0;
    double plotXMax = 10000;
    std::unique_ptr<CountRateTable> countRateTable;
    LogFile log;
    // The arrays the plot and the displays read (see ResultsView).
    ResultsView resultsView;
    // The results files of the analysis on screen, the only ones its runs are read back from:
    // the name each kind was given (empty: not written), the files it wrote whole, and the
    // settings that shaped them.
    struct AnalysisResultsFiles {
        std::array<QString, 3> names;
        QSet<QString> written;
        uint32_t countingMode = 0;
        bool deltaT = false;
        bool rossiAlpha = false;
    } analysisFiles;

    // The command failure report of every device command operation: box, then log line. A link
    // found gone (LinkGone) closes the connection instead, through CloseLostLink.
    void ReportCommandFailure(const QString& sentence, int code, int sender,
                              const QString& sourceTag);
    // The request not sent whole, or no reply: the library has given the link up, and every
    // later exchange fails at once.
    static bool LinkGone(int code);
    // A failed command's code as the log and the boxes word it: a link found gone is no answer
    // of the device.
    static QString FailureCodeText(int code);
    // The connection is open and is not being closed: a flow that finds it no longer open has
    // met the end of its link and ends, quietly.
    bool LinkOpen() const;
    // What the gate answers in place of a command it did not send. No library code has this
    // value, and no failure report shows a box for it.
    static constexpr int kLinkClosed = -1000;
    // The one gate of every device command of the window: the library is called on the open
    // device only while the link is open (or by the closing path's own stop); otherwise nothing
    // is sent and the caller gets kLinkClosed. So no flow can send on a closed or closing link,
    // whether or not it asked first.
    template <typename... Params, typename... Args>
    int SendToDevice(int (*command)(int, Params...), Args&&... args) {
        const bool open = LinkOpen() || (closingPathSends != 0 && deviceConnected != 0);
        if (!open)
            return kLinkClosed;
        return command(liveSession.handle, std::forward<Args>(args)...);
    }
    // The one closing path of a link found gone: logged, closed without talking to the device
    // (the measurement and the workers end as on a disconnect), then one box of `text`. Does
    // nothing once the connection is closed, so a flow's later failures add no box.
    void CloseLostLink(const QString& text);
    // The box that tells of a closed connection is open: the operator is being told already.
    bool ConnectionLossShown() const;
    // Tells running worker threads to end, wakes them and waits until they have.
    void StopWorkerThreads();
    // Waits for a worker to end by itself; a worker asked to quit ends too.
    void WaitForWorker(QThread* thread);
    bool WorkersRunning() const;

    // Refreshes resultsView: the workers' latest publication while they run, else the arrays.
    const ResultsView& CurrentResultsView();

    // Displays.
    void ShowMeasTime();
    void ShowCountingData();
    void CalcCountRates(double* max);
    // An ended attended measurement's time: the data time its last counts cover.
    void ShowFinalMeasTime();
    // Empties the figures of ended work: events, time, counts, window totals and progress.
    void ClearEndDisplays();

    // Plot area.
    void InitPlot();
    void UpdatePlot();
    void UpdatePlotControls();
    void ResetPlotControlsOnline();
    void FillRunCombo(int runs);
    void FillRossiAlphaKeys();
    // Reads one run back from the results files for the plot; 0 read or nothing to read, -1
    // failed and reported.
    int LoadRunData(int run, int groupOrChannel);
    // The same, telling a failure to the operator only when `report`.
    int ReadRunBack(int run, int groupOrChannel, bool report);

    // Connecting.
    // The one way a connection closes, whoever closes it: an ATTENDED measurement under way is
    // stopped first while the link still answers (`linkAnswers`), its reader ends, a plateau
    // ends and its tool closes, and the window is left idle without a device.
    void DisconnectDevice(bool linkAnswers = true);

    // Acquisition control (acquisition.cpp).
    // The device's final results of an UNATTENDED measurement.
    void GetAllFinalAnalysisData();
    // One refresh of the device's running results and of the plot.
    void UpdateAcqData();
    void GetMultDistributions();

    // File analysis control (analysis.cpp).
    // The result windows of the previous measurement go when a new one starts.
    void CloseResultWindows();
    // The settings the results on screen were analysed with.
    const AcqSettings& ResultsSettings() const;
    // The record the results on screen describe: the file's after a file analysis, until the
    // device's next measurement starts.
    const DeviceSession& ResultsSession() const;
    // Names the three results files after the results folder (or the input file's folder).
    void SetResultFileNames();
    // The one end of every analysis, a file's or a measurement's, however it ended (complete,
    // corrupt data, stopped, refused part-way, the device lost, the window closed): once both
    // workers' ends have been handled, the status, the displays on the last completed run, the
    // plot and, where the analysis completed, the report. Shown once; a later call does nothing.
    void ShowEndedAnalysis();
    // The run selector, R+A, A, the counts and the plot on the last run the analysis completed,
    // as its results files hold it (or, where it saved none, as memory kept it); all cleared
    // when it completed none.
    void ShowLastCompletedRun();
    // Shows in the results fields the names of new results files in `folder` (ending with "/",
    // or empty): "Analysis.txt" and its kin, or numbered ones when any file of that set exists
    // there, so that no earlier results are replaced. False, said to the operator, when every
    // numbered set is taken.
    bool NameNewResultsFiles(const QString& folder);
    // Names new results files in `folder` and hands the kinds asked for to the analysis, which
    // creates them; the names become the analysis's own for the read-back. False, with nothing
    // handed over, when no new name is free.
    bool StartResultsFiles(Analysis_thread& analysis, const QString& folder, bool analysisKind,
                           bool deltaT, bool rossiAlpha);

    // Raw data file and run options (rawfileoptions.cpp).
    // Names and creates the raw data or PTR-32 output of the new reader; false when the output
    // could not be created (reported), and the acquisition must not start.
    bool CheckRawDataFileName();

    // Result reports (reports.cpp).
    // Shows `html` as the one report window, in place of the previous report and rates window.
    void ShowReport(const QString& html);
    // The run-averages block of a multi-run report, into results.reportHtml.
    void BuildRunAveragesReport();

    // Acquisition setting commands; identity, input, clock, file, network and result commands
    // (device/comm_cmds.cpp).
    void GetAcquisitionStatus();
    // The device's acquisition status without a failure report: the library's code, 0 when
    // `acquiring` was read. For telling a device that answers from one that does not.
    int ProbeAcquisitionStatus(bool& acquiring);
    // The status poll's read; a broken link closes the connection with one box.
    void GetDeviceGlobalStatus();
    int StartDeviceAcquisition();
    // `report` off: a failure is only logged (a stop on the way out of a connection).
    int StopDeviceAcquisition(bool report = true);
    // The getters that answer bool, and SetCountingMode, tell whether the device took the
    // command: false after a reported failure or a link found closed, with nothing stored. The
    // text getters answer a null text then.
    bool GetOperatingMode();
    int SetOperatingMode(uint8_t mode);
    bool GetCountingMode();
    bool SetCountingMode(uint8_t mode);
    bool GetChannelEnableMask();
    void SetChannelEnableMask(uint32_t mask);
    bool GetMeasurementTime();
    void SetMeasurementTime(uint32_t tenths);
    bool GetNumberOfCycles();
    void SetNumberOfCycles(uint32_t cycles);
    bool GetMultiplicityBins();
    void SetMultiplicityBins(uint16_t bins);
    bool GetGate();
    void SetGate(uint32_t ticks);
    bool GetPreDelay();
    void SetPreDelay(uint32_t ticks);
    bool GetLongDelay();
    void SetLongDelay(uint32_t microseconds);
    bool SetHVPlateauCounting(bool on);
    static QString CountingModeName(uint32_t mode);
    bool GetDevInfo();
    // The threshold setters tell whether the device took the value, as the getters do.
    bool SetInputLevel03(uint32_t millivolts);
    bool GetInputLevel03();
    bool SetInputLevel47(uint32_t millivolts);
    bool GetInputLevel47();
    void SetCoincidenceEnableMask(uint32_t mask);
    bool GetCoincidenceEnableMask();
    QString GetDeviceClockTime();
    void SetDeviceClockTime(const QString& text);
    bool GetNTPEnable();
    void SetNTPEnable(uint8_t on);
    void SetNTPServerIP(const QString& address);
    QString GetNTPServerIP();
    void SaveDeviceConfiguration();
    QString GetRemoteFilenamePrefix();
    void SetRemoteFilenamePrefix(const QString& prefix);
    QString GetRemoteFilesPath();
    void SetRemoteFilesPath(const QString& path);
    void SetAutoDeleteDays(int days);
    bool GetAutoDeleteDays();
    void GetMeasurementData();
    void GetDistributions();
    int GetFinalCounts();
    void GetCounts();

  public slots:
    bool GetSDAccessStatus();
    void SetAutoRestartTime(int minutes);
    bool GetAutoRestartTime();

  public:
    // High-voltage commands and indicators (device/hv_cmds.cpp).
    // The supply operations name HV channel 0, the device's only one.
    bool GetVSet(uint8_t channel);
    void SetVSet(uint8_t channel, uint16_t volts);
    void GetVMon(uint8_t channel);
    void GetIMon(uint8_t channel);
    bool GetVRamp(uint8_t channel);
    void SetVRamp(uint8_t channel, uint32_t value);
    bool GetHVStatus(uint8_t channel);
    // The HV plateau parameters the device keeps, to and from settings.hvPlateau.
    bool GetHVPVmax();
    bool GetHVPVmin();
    bool GetHVPVstep();
    bool GetHVPDelay();
    bool GetHVPMTime();
    bool GetHVPChEnable();
    void SetHVPVmax(int volts);
    void SetHVPVmin(int volts);
    void SetHVPVstep(int volts);
    void SetHVPDelay(int milliseconds);
    void SetHVPMTime(int seconds);
    void SetHVPChEnable(int mask);

    // Low-voltage commands and indicators (device/lv_cmds.cpp).
    void GetLVStatus();
    void GetADC5VMon();
    void GetADC12VMon();

    // Connecting: the connection dialog, the identity and configuration read-back
    // (connecting.cpp, modes.cpp, settingsslots.cpp, hvplateau.cpp).
    // Opens the device the open connection dialog names; runs while that dialog is open.
    void Connect_To_Device();
    // The device's public key, as PEM text, from "Z4410Public_key.pem" in the working
    // directory; a null array when it cannot be read.
    QByteArray LoadPublicKeyPem();
    void DeviceConnectedEth();
    void GetDeviceInfo();
    void GetDeviceConfiguration(bool get_mode);
    void HandleDeviceModel();
    void HandleAccessType();
    void HandleDeviceOperatingMode(bool show_message);
    // The warning line's counting mode, with the UNATTENDED note in that operation.
    void ShowCountingModeLine();
    void GetHVPlateauSettings();
    // Runs `reads` in turn with a pause of `pauseMs` between them; a link found gone or closed
    // ends them, so that only the read that found it gone reports.
    void ReadInTurn(const std::vector<std::function<void()>>& reads, int pauseMs);

  signals:
    void ShowHVPlateauTool(bool enable);
    void NewHVPlateauData(int npoints, double* new_data);
    void NewVMonValue(double value);

  public slots:
    // Message routing.
    void ShowErrorMessage(int sender, QString message);
    void ShowInfoMessage(int sender, int type, QString message);

    // Screen states.
    void HandleGUIOnEvent(Action_triggered event);

    // Displays fed by the worker threads.
    void PrintAcqError();
    void DecodeAnalysisError(int errorcode);

    // Plot area.
    void PlotTypeChanged(int type);
    void PlotRunChanged(int NRun);
    void PlotGroupChanged(int group);
    void PlotChChanged(int ch);
    void PlotDTUnitChanged(int unit);
    void ZoomNoneToggled(bool active);
    void ZoomAutoToggled(bool active);
    void ZoomManualToggled(bool active);
    void onXRangeChanged(QCPRange range);
    void onYRangeChanged(QCPRange range);
    void onMousePress(QMouseEvent* event);
    void onMouseMove(QMouseEvent* event);
    void onMouseRelease(QMouseEvent* event);
    void onMouseDoubleClick(QMouseEvent* event);
    void UpdateTotalNRuns();
    void ClearPlot();
    // The results files the analysis wrote whole, one name a line, told by its thread as it ends.
    void ResultsFilesWritten(QString names);

    // Connecting and disconnecting.
    void on_actionNew_Connection_triggered();
    void on_actionDisconnect_device_triggered();

    // Acquisition control and status polling.
    void Start_Acq();
    void Stop_Acq();
    void SWStopAcquisition();
    void GetDeviceStatus();
    void GetDeviceStatusFast();
    void TestGetReply();
    void Read_Analysis_Sync();
    void ReaderThreadFinished();
    void AnalyzerThreadFinished();
    // The reader heard nothing from the device for its silence bound (DataReaderThread): the
    // device is asked whether it still acquires, and its answer decides.
    void DeviceStoppedAnswering(bool dataCame, bool readsFail);
    void ShowResultsOfRun(int run);
    void AcqTimeModeChanged(int mode);
    void AcqTimeChanged(double seconds);
    void AcqNRunsChanged(int runs);
    void Enable_RawPulse_Save(bool enable);
    void EnablePTR32Format(bool enable);
    void ShowNewInFilename(QString new_infilename);
    void ShowNewOutFilename(QString new_outfilename);

    // Operating and counting modes.
    void AttendedToggled();
    void UnattendedToggled();
    void ListModeToggled();
    void Enable_Multiplicity_Mode(bool enable);
    void Enable_RossiAlpha_Mode(bool enable);
    void Enable_Coincidence_Mode(bool enable);

    // Device settings slots and input dialogs.
    void MultBinsChanged(int bins);
    void RAWindowChanged(double window);
    void RAStepChanged(double step);
    void PredelayChanged(double predelay);
    void GateChanged(double gate);
    void LongdelayChanged(double longDelay);
    void ChangeChCCEnablemask();
    void ChangeChEnablemask();
    void ChangeCh03TTLLevel(double level);
    void ChangeCh47TTLLevel(double level);
    void Automatic_raw_data_filename_toggled(bool automatic);
    void Select_NewRawFilename();
    void SaveConfiguration();
    void LoadDefaultConfiguration();
    void GetDateTime();
    void SetDateTime();
    void Enable_NTP(bool enable);
    void SetNewNTPIP();
    void Enable_AutomaticFileDelete(bool enable);
    void FileStorageTimeChanged(int days);
    void AutoRestartTimeChanged(int minutes);
    void SetFilesPath();
    void on_actionOnline_Analysis_toggled(bool online);
    void on_actionAbout_triggered();

    // Result reports.
    void ShowResults();
    void ShowUnattendedResults();
    void ShowHVPlateauResults();

    // File analysis.
    void ClearData();
    void GetAnalysisStatus();
    void GetAcqAnalysisStatus();
    int GetRawDataFileInfo();
    bool SetAnalysisChAggregation();
    void Select_NewFileToAnalyse();
    void Start_Dataz_Analysis();
    void EnableResultsSave(bool enable);
    void EnableDTResultsSave(bool enable);
    void Automatic_results_dir_toggled(bool automatic);
    void Select_NewResultsDir();
    void Start_Analysis_File();
    void Stop_Analysis_File();
    void SetNewBaseFilename();

    // Device commands without a settings widget of their own.
    void NTPUpdate();
    void DisableSDAccess();
    void EnableSDAccess();
    void Clear_Memory();

    // High voltage.
    void VSetChanged(int vset);
    void VRampChanged(int ramp);
    void HVStatusChanged(QString status);
    void HV_ON();
    void HV_OFF();
    void HV_Reset();
    void HVPlateauVSet(int vset);

    // Low voltage.
    void ADC5V_ON();
    void ADC5V_OFF();
    void ADC5V_RESET();
    void ADC12V_ON();
    void ADC12V_OFF();
    void ADC12V_RESET();
    void LV5StatusChanged(QString status);
    void LV12StatusChanged(QString status);

    // HV plateau measurement.
    void on_actionHV_Plateau_Tool_triggered();
    void Start_HVPlateau_Meas();
    void Stop_HVPlateau_Meas();
    void Disable_HVPlateau_Mode();
    void HVPVStartChanged(int vstart);
    void HVPVStopChanged(int vstop);
    void HVPVStepChanged(int vstep);
    void HVPMTimeChanged(int mtime);
    void HVPWaitChanged(int wait);
    void HVPChEnableChanged(unsigned int mask);
    void Next_HVPlateauStep();
    void cancel_wait();

  signals:
    // A plateau ended by the program before its last point (the voltage did not settle).
    void HVPlateauStopped();
    // The connection closed: the plateau tool closes with it.
    void CloseHVPlateauTool();

  public:
    // Measures point k of the plateau: voltage, settling, planned wait, acquisition.
    void RunHVPlateauStep(const HVPlateauSettings& plateau, uint32_t k);
    // Next_HVPlateauStep after the pause between points, unless the plateau has ended or
    // another has started meanwhile.
    void ScheduleNextPlateauStep();
    // A point's voltage setting, settling and waiting is under way (its loops run nested).
    uint8_t plateauStepBusy = 0;
    // Counts plateau starts and stops: a loop or timer of an earlier plateau sees it changed.
    uint32_t plateauRun = 0;
    // The point of the current plateau whose voltage was last set; -1 before the first.
    int64_t plateauStepStarted = -1;
    // A plateau is in charge and has points still to measure.
    bool PlateauPointsLeft() const;
    // The attended point under way was started and is not recorded yet (an analysis left from
    // an aborted plateau records nothing in the next one).
    bool AttendedPointOpen() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Steps of the acquisition control.
    // Makes the reader (and, online, the analysis thread) of an ATTENDED start and starts them;
    // false when the raw data output could not be created: nothing was started.
    bool StartAttendedWorkers();
    // Before an ATTENDED start: a device still acquiring is stopped, and a data connection that
    // may hold an earlier measurement's blocks is drained. False when the link was found gone
    // (closed, reported): nothing may start.
    bool MakeDeviceReadyForStart();
    // Reads and drops what the data connection holds, up to an earlier measurement's last block
    // or a quiet spell, within the last block's bound.
    void DrainDataConnection();
    // The device answered the silence question with an error code (`code`): asked again at the
    // next silence, and after kStatusErrorsToEnd such answers in a row, with no data between
    // them, stopped, the measurement ended with the code named.
    void StatusErrorAtSilence(int code);
    int statusErrorsInARow = 0;
    uint64_t blocksAtStatusError = 0; // the reader's blocks with words at the last error answer
    // Ends an ATTENDED or device measurement on the program's side, without the device: the
    // reader is told to quit (the analysis finishes what it has), the polls return to idle.
    void EndAcquisitionHere(const QString& why, int level = LogFile::WARNING);
    // The one rule for when the screen shows a measurement's end ("OFF" and START back): now
    // when a START would be taken (StartMayBeTaken), else at the last worker's handled end.
    void ShowMeasurementEnd();
    // Where a measurement's results files go: beside its raw data file (a dated folder of their
    // own without one), or into the operator's results folder.
    QString MeasurementResultsFolder(bool rawSaved);
    // The status poll's two branches: the device acquires, or it does not.
    void DeviceAcquiringPoll();
    void DeviceIdlePoll();
    // The rates of a finished HV plateau point, handed to the plateau tool; an attended point
    // also gets its report line.
    void HandOnPlateauPoint(bool reportLine);
    // The HV or LV page, when shown: from the device (`query`) or from the values last read.
    void RefreshSupplyPage(bool query);

    void CreateDataBuffers();
    void SetDefaultSettings();
    void CreateDataDir();
    void InitGUI();
    void ConnectWidgets();
    void MakeTimestampedDataDir();

    // A routed box, unless one of the same sender, type and kind is still open.
    void ShowRoutedBox(QMessageBox::Icon icon, int sender, int type, const QString& message,
                       bool alreadyLogged);
    QSet<int> openBoxes;
};

// The source tag under which a sender's messages are logged; empty for the window itself.
QString SenderSourceTag(int sender);

// The counts line of the eight channels: "CH1 n CH2 n ... CH8 n ", a missing count as 0.
QString ChannelCountsText(const std::vector<uint64_t>& counts);

// A status line's text in the colour of its state (the Text role of every colour group).
void SetStatusText(QLineEdit* field, const QColor& colour, const QString& text);

// Ties a worker thread's signals to the main window's slots (workerconnections.cpp). The end of
// its run is tied where the window hands it its work.
void ConnectWorker(ShiftRegister& window, DataReaderThread& reader);
void ConnectWorker(ShiftRegister& window, Analysis_thread& analysis);

// Wires the HV plateau tool to the main window: the tool drives the measurement and sends its
// parameters, the window feeds it points, monitored voltages and the end of a stopped plateau.
void ConnectHVPlateauTool(ShiftRegister& window, HVPlateau_Tool& tool);
