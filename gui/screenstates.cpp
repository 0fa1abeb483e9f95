// What runs (the questions the acquisition state answers), what the operator may change while
// it runs, and the status texts that say what runs.
#include "shiftregister.h"

#include "ui_shiftregister.h"

#include <QStandardItemModel>
#include <QTimer>
#include <functional>

namespace {
// What one event does to one widget's enabled state.
enum class Enable : uint8_t {
    Same,           // unchanged
    On,             // enabled
    Off,            // disabled
    OnIfConnected,  // enabled, only with a device connected
    OffIfConnected, // disabled, only with a device connected
    OffIfAlone,     // disabled, only with no device connected
    OnIfAlone,      // enabled, only with no device connected
    ByAttended,     // enabled in ATTENDED operation, disabled otherwise
    OnUnlessTool,   // enabled unless the HV plateau tool is in charge
    // disabled in ATTENDED operation (only the program starts a measurement there); otherwise
    // as OnUnlessTool (the device may start one by itself)
    OffIfAttended,
};

struct EnableRule {
    std::function<QList<QObject*>(Ui_ShiftRegister*)> targets;
    Enable onEvent[4]; // ANALYSIS_STARTED, ANALYSIS_FINISHED, ACQUISITION_STARTED, _STOPPED
};

using E = Enable;

const std::vector<EnableRule>& EnableRules() {
    static const std::vector<EnableRule> rules = {
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->comboBox_plotType}; },
         {E::On, E::Same, E::Same, E::Same}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->groupBox_Coinc, u->groupBox_MultDistr, u->groupBox_RA,
                                    u->groupBox_Files};
         },
         {E::Off, E::On, E::Same, E::Same}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->tab_ANALYSIS}; },
         {E::Same, E::Same, E::Off, E::On}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->tab_ACQUI}; },
         {E::Off, E::OnIfConnected, E::Same, E::Same}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->tab_DEVICE, u->tab_HV, u->tab_LV};
         },
         {E::OffIfAlone, E::OnIfConnected, E::OffIfAlone, E::Same}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->actionOnline_Analysis}; },
         {E::Off, E::OnIfConnected, E::Off, E::ByAttended}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->pushButton_Stop_Analysis, u->groupBox_plot_type,
                                    u->groupBox_plot_options};
         },
         {E::On, E::On, E::Same, E::Same}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->checkBox_SaveAdata, u->checkBox_SaveExtraData};
         },
         {E::Off, E::On, E::Same, E::On}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->groupBox_Acq_Settings, u->pushButton_save_config,
                                    u->groupBox_TTL, u->groupBox_OPMODE};
         },
         {E::Same, E::Same, E::Off, E::On}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->groupBox_RawFile}; },
         {E::Same, E::Same, E::Off, E::ByAttended}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->pushButton_START}; },
         {E::Same, E::Same, E::Off, E::OnUnlessTool}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->pushButton_STOP}; },
         {E::Same, E::Same, E::OnUnlessTool, E::OffIfAttended}},
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->groupBox_CH}; },
         {E::Same, E::Same, E::OffIfConnected, E::Same}},
        {[](Ui_ShiftRegister* u) {
             return QList<QObject*>{u->pushButton_Load_Default, u->pushButton_set_rem_filename,
                                    u->pushButton_CLEAR, u->pushButton_random_evts};
         },
         {E::Same, E::Same, E::OffIfConnected, E::On}},
        // A connection takes the device's settings into the ones an analysis is working with.
        {[](Ui_ShiftRegister* u) { return QList<QObject*>{u->actionNew_Connection}; },
         {E::Off, E::OnIfAlone, E::Same, E::Same}},
    };
    return rules;
}

void SetEnabled(QObject* target, bool enabled) {
    if (auto* widget = qobject_cast<QWidget*>(target))
        widget->setEnabled(enabled);
    else if (auto* action = qobject_cast<QAction*>(target))
        action->setEnabled(enabled);
}

QPalette TextPalette(const QColor& colour) {
    QPalette palette;
    palette.setColor(QPalette::All, QPalette::Text, colour);
    return palette;
}

} // namespace

bool ShiftRegister::MeasurementUnderWay() const {
    return liveSession.acquisitionActive || liveSession.deviceAcquiring || unattendedStartPending;
}

bool ShiftRegister::AnythingUnderWay() const {
    return liveSession.acquisitionActive || analysisRunning || WorkersRunning() ||
           PlateauPointsLeft();
}

bool ShiftRegister::StartMayBeTaken() const {
    // A worker that has ended stays the window's until its end has been handled here: a start
    // before that would have the old worker's end taken for the new one's.
    return !analysisRunning && readerThread.isNull() && analysisThread.isNull();
}

bool ShiftRegister::StopAwaited() const {
    return !liveSession.acquisitionActive && liveSession.deviceAcquiring;
}

bool ShiftRegister::MeasurementEnding() const {
    return acquisitionEndPending || (!readerThread.isNull() && !fileReaderActive);
}

bool ShiftRegister::PlateauMeasurementToStop() const {
    if (settings.InOperatingMode(OperatingMode::ATTENDED))
        return liveSession.acquisitionActive || liveSession.deviceAcquiring;
    return liveSession.acquisitionActive || (plateauStepStarted >= 0 && PlateauPointsLeft());
}

void SetStatusText(QLineEdit* field, const QColor& colour, const QString& text) {
    field->setPalette(TextPalette(colour));
    field->setText(text);
}

void ShiftRegister::ShowAcquisitionState() {
    QLineEdit* status = ui->lineEdit_AcqStatus;
    // The final data fetched on a link that has closed meanwhile are fetched no more.
    const bool finalising = finalisingDeviceMeasurement && deviceConnected;
    // The window's own measurement has stopped, or its end is still being handled.
    const bool ending = MeasurementEnding() || lastBlockAwaitedAtStart ||
                        liveSession.acquisitionActive || liveSession.deviceAcquiring;
    // An ATTENDED measurement whose last data came is over for the device, whatever the word
    // said when it was set.
    const bool acquiring = deviceConnected && (liveSession.acquisitionStatus & 1) &&
                           !(liveSession.acquisitionActive && results.endOfData);
    if (finalising) {
        SetStatusText(status, Qt::darkRed, QStringLiteral("FINALYSING"));
    } else if (unattendedStartPending) {
        SetStatusText(status, Qt::red, QStringLiteral("INITIALIZING ... HV RampUp active"));
    } else if (lastBlockAwaitedAtStart) {
        // The start waits for an earlier measurement's last block: that one is still ending.
        SetStatusText(status, Qt::gray, QStringLiteral("OFF. FINALYSING ..."));
    } else if (acquiring) {
        SetStatusText(status, Qt::red, QStringLiteral("RUNNING"));
    } else if (ending) {
        SetStatusText(status, Qt::gray, QStringLiteral("OFF. FINALYSING ..."));
    } else {
        SetStatusText(status, Qt::gray, QStringLiteral("OFF"));
    }
    // A device found measuring on without the window (a stop it ignored) shows RUNNING with
    // START offered: a START stops it first.
    ui->pushButton_START->setEnabled(!finalising && !unattendedStartPending && !ending &&
                                     StartMayBeTaken() && !plateauToolActive);
}

static void ApplyEnableRules(Ui_ShiftRegister* ui, int event, bool connected, bool attended,
                             bool toolInCharge) {
    for (const EnableRule& rule : EnableRules()) {
        bool enabled = false;
        switch (rule.onEvent[event]) {
        case E::Same:
            continue;
        case E::On:
            enabled = true;
            break;
        case E::Off:
            enabled = false;
            break;
        case E::OnIfConnected:
            if (!connected)
                continue;
            enabled = true;
            break;
        case E::OffIfConnected:
            if (!connected)
                continue;
            enabled = false;
            break;
        case E::OffIfAlone:
            if (connected)
                continue;
            enabled = false;
            break;
        case E::OnIfAlone:
            if (connected)
                continue;
            enabled = true;
            break;
        case E::ByAttended:
            enabled = attended;
            break;
        case E::OnUnlessTool:
            if (toolInCharge)
                continue;
            enabled = true;
            break;
        case E::OffIfAttended:
            if (!attended && toolInCharge)
                continue;
            enabled = !attended;
            break;
        }
        for (QObject* target : rule.targets(ui))
            SetEnabled(target, enabled);
    }
}

void ShiftRegister::HandleGUIOnEvent(Action_triggered event) {
    const bool acquisitionEvent = event == ACQUISITION_STARTED || event == ACQUISITION_STOPPED ||
                                  event == ACQUISITION_STOPPING;
    // A Guest connection neither starts nor stops measurements. Without a connection the level
    // is only that of the last attempt, which may be a Guest's: the end of a measurement whose
    // connection has closed still restores the screen.
    if (acquisitionEvent && deviceConnected && liveSession.accessLevel == 0)
        return;
    const bool attended = settings.operatingMode == static_cast<uint8_t>(OperatingMode::ATTENDED);
    const auto enableRules = [&](int column) {
        ApplyEnableRules(ui.get(), column, deviceConnected, attended, plateauToolActive);
    };

    switch (event) {
    case ANALYSIS_STARTED: {
        ui->comboBox_plotType->setEnabled(true);
        if (auto* model = qobject_cast<QStandardItemModel*>(ui->comboBox_plotType->model())) {
            const bool rossiAlpha = !settings.onlineAnalysis;
            const bool itemEnabled[] = {true, true, rossiAlpha, false};
            for (int i = 0; i < 4 && i < model->rowCount(); ++i)
                model->item(i)->setEnabled(itemEnabled[i]);
        }
        if (deviceConnected && !settings.onlineAnalysis && statusTimer->isActive())
            statusTimer->stop(); // the status poll pauses during a file analysis
        enableRules(ANALYSIS_STARTED);
        ui->radioButton_full_scale->setChecked(true);
        zoomMode = ZOOM_FULL_SCALE;
        SetStatusText(ui->lineEdit_Astatus, Qt::red, QStringLiteral("RUNNING"));
        ui->progressBar_A->setValue(0);
        ui->lineEdit_an_warning->clear();
        if (results.inputFileKind == static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE)) {
            plotType = PLOT_MULTIPLICITY;
            const QSignalBlocker blocker(ui->comboBox_plotType);
            ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY);
        }
        ClearPlot();
        break;
    }
    case ANALYSIS_FINISHED:
        if (deviceConnected && !settings.onlineAnalysis && !statusTimer->isActive())
            statusTimer->start(kStatusPollMs);
        enableRules(ANALYSIS_FINISHED);
        UpdatePlotControls();
        if (results.inputFileKind == static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE)) {
            const int runs = static_cast<int>(results.runsPlanned);
            FillRunCombo(runs);
            ui->comboBox_Run_plot->setEnabled(true);
            ui->comboBox_Run_plot->setCurrentIndex(runs - 1);
        }
        break;
    case ACQUISITION_STARTED:
        ui->lineEdit_acq_error->clear();
        ui->lineEdit_counts->clear();
        ui->lineEdit_ReA->clear();
        ui->lineEdit_A->clear();
        ClearPlot();
        SetStatusText(ui->lineEdit_AcqStatus, Qt::red, QStringLiteral("RUNNING"));
        enableRules(ACQUISITION_STARTED);
        ui->radioButton_full_scale->setChecked(true);
        zoomMode = ZOOM_FULL_SCALE;
        break;
    case ACQUISITION_STOPPED:
        SetStatusText(ui->lineEdit_AcqStatus, Qt::gray, QStringLiteral("OFF"));
        enableRules(ACQUISITION_STOPPED);
        break;
    case ACQUISITION_STOPPING:
        SetStatusText(ui->lineEdit_AcqStatus, Qt::gray, QStringLiteral("OFF. FINALYSING ..."));
        break;
    }
}
