// Connecting to a device and disconnecting from it.
#include "shiftregister.h"

#include "operatorprompts.h"
#include "pipeline/datareaderthread.h"
#include "ui_shiftregister.h"

#include <QTimer>

namespace {
const QString kConnectingTag = QStringLiteral("shiftregister");

bool ReadsFromDevice(ReaderMode mode) {
    return mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF || mode == ReaderMode::DECODE_RAW_TO_FILE ||
           mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE;
}
} // namespace

// Not built yet: the connection dialog comes with the connecting commands.
void ShiftRegister::on_actionNew_Connection_triggered() {}

void ShiftRegister::on_actionDisconnect_device_triggered() {
    if (!deviceConnected)
        return;
    if (settings.operatingMode == static_cast<uint8_t>(OperatingMode::ATTENDED)) {
        OperatorPrompts& prompts = OperatorPrompts::Current();
        const auto yesNo = QMessageBox::Yes | QMessageBox::No;
        if (liveSession.hvStatusText == QLatin1String("ON") &&
            prompts.Information(this, tr("Warning"),
                                QStringLiteral("High Voltage is ON, disconnect device anyway?"),
                                yesNo) == QMessageBox::No)
            return;
        if ((liveSession.lvStatus & 0x5) &&
            prompts.Information(this, tr("Warning"),
                                QStringLiteral("Low Voltage is ON, disconnect device anyway?"),
                                yesNo) == QMessageBox::No)
            return;
    }
    DisconnectDevice();
}

void ShiftRegister::DisconnectDevice() {
    if (!deviceConnected)
        return;
    deviceConnected = 0;
    ui->lineEdit_dev_mode->setText(QStringLiteral("NO DEVICE CONNECTED"));
    ui->radioButton_att->setEnabled(false);
    ui->radioButton_unatt->setEnabled(false);
    ui->radioButton_list->setEnabled(false);

    statusTimer->stop();
    endCheckTimer->stop();

    ui->tab_ACQUI->setEnabled(false);
    ui->tab_DEVICE->setEnabled(false);
    ui->tab_HV->setEnabled(false);
    ui->tab_LV->setEnabled(false);
    ui->tab_ANALYSIS->setEnabled(true);
    ui->pushButton_Start_Analysis->setEnabled(true);
    ui->actionNew_Connection->setEnabled(true);
    ui->actionDisconnect_device->setEnabled(false);
    ui->lineEdit_counts->clear();
    ui->lineEdit_A->clear();
    ui->lineEdit_ReA->clear();
    ui->pushButton_CCenable->setEnabled(false);

    ClearPlot();
    OperatorPrompts::Current().ProcessEvents();

    // A reader of this device ends before its handle is released: a later device may get the
    // same handle. The online analysis then ends by itself on the reader's end.
    if (readerThread && ReadsFromDevice(readerThread->mode)) {
        readerThread->Quit();
        readerThread->wait();
    }

    const int result = QUORSR_CloseDevice(liveSession.handle);
    if (result == 0)
        log.Write(QStringLiteral("Device disconnected."), LogFile::INFO, kConnectingTag);
    else
        ReportCommandFailure(QStringLiteral("Error disconnecting device."), result, SENDER_GUI,
                             kConnectingTag);
}
