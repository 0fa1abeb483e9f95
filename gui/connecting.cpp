// Connecting to a device and disconnecting from it.
#include "shiftregister.h"

#include "device/commandshape.h"
#include "device/connectionstore.h"
#include "dialogs/connection.h"
#include "operatorprompts.h"
#include "pipeline/datareaderthread.h"
#include "ui_shiftregister.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {
const QString kConnectingTag = QStringLiteral("shiftregister");
const char* const kPublicKeyFile = "Z4410Public_key.pem";
// The FPGA firmware this program cannot work with: bit 15 of the firmware revision.
constexpr uint32_t kUnsupportedFirmwareBit = 0x8000;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The connection to remember after a successful open. A Guest's password is the library's
// default, sent whatever was typed: it never takes the place of another level's password, and
// it never pairs another level's password with a device that password was not given for.
std::optional<RememberedConnection> ConnectionToRemember(const Connection& dialog) {
    if (dialog.accessLevel != ACCESS_GUEST)
        return RememberedConnection{dialog.ipAddress, dialog.password};
    if (!dialog.savedPassword.isEmpty())
        return std::nullopt;
    return RememberedConnection{dialog.ipAddress, QString()};
}

bool ReadsFromDevice(ReaderMode mode) {
    return mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF || mode == ReaderMode::DECODE_RAW_TO_FILE ||
           mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE;
}
} // namespace

void ShiftRegister::on_actionNew_Connection_triggered() {
    // A connection takes the device's settings into the ones a running analysis works with.
    if (WorkersRunning())
        return;
    connectionDialog = new Connection(this);
    connect(connectionDialog, &Connection::NewConnection, this, &ShiftRegister::Connect_To_Device,
            Qt::DirectConnection);
    OperatorPrompts::Current().Exec(connectionDialog);
    delete connectionDialog;
    connectionDialog = nullptr;
}

void ShiftRegister::Connect_To_Device() {
    if (!connectionDialog)
        return;
    const Connection& dialog = *connectionDialog;
    liveSession.accessLevel = static_cast<uint32_t>(dialog.accessLevel);
    liveSession.plainReplies = static_cast<uint32_t>(dialog.untrusted);

    const QByteArray address = dialog.ipAddress.toUtf8();
    const size_t addressBytes =
        std::min(static_cast<size_t>(address.size()), sizeof(liveSession.devInfo.address) - 1);
    std::memcpy(liveSession.devInfo.address, address.constData(), addressBytes);
    liveSession.devInfo.address[addressBytes] = '\0';

    QByteArray password = dialog.password.toLocal8Bit();
    QByteArray path = dialog.connectionString.toUtf8();
    int result;
    if (dialog.untrusted) {
        result = QUORSR_OpenDevice(path.data(), dialog.accessLevel, password.data(),
                                   &liveSession.handle);
    } else {
        QByteArray key = LoadPublicKeyPem();
        if (key.isNull()) {
            password.fill('\0');
            ShowErrorMessage(SENDER_COMMUNICATION,
                             QStringLiteral("Error loading public key from .pem file."));
            return;
        }
        result = QUORSR_OpenDeviceSecure(path.data(), dialog.accessLevel, password.data(), 0,
                                         key.data(), &liveSession.handle);
    }
    password.fill('\0');
    if (result != 0) {
        ShowErrorMessage(SENDER_COMMUNICATION,
                         QStringLiteral("Connection to device with IP address ") +
                             dialog.ipAddress + QStringLiteral(" failed...\n"));
        return;
    }

    // Not remembered is no reason to give the connection up, nor to wait for a store that asks
    // the operator first (a locked or new keyring).
    if (const auto remembered = ConnectionToRemember(dialog))
        ConnectionStore::Current().SaveInBackground(
            *remembered, this, [this](const QString& error) {
                log.Write(QStringLiteral("The connection could not be remembered: ") + error,
                          LogFile::WARNING, kConnectingTag);
            });
    DeviceConnectedEth();
    // A refused device has been let go already, and the file analysis is free again.
    if (deviceConnected)
        ui->pushButton_Start_Analysis->setEnabled(false);
}

QByteArray ShiftRegister::LoadPublicKeyPem() {
    FILE* file = std::fopen(kPublicKeyFile, "r");
    if (!file) {
        std::perror("Errore nell'apertura del file");
        return QByteArray();
    }
    BioPtr fileBio(BIO_new_fp(file, BIO_CLOSE));
    if (!fileBio) {
        std::fputs("Errore nella creazione della BIO\n", stderr);
        std::fclose(file);
        return QByteArray();
    }
    KeyPtr key(PEM_read_bio_PUBKEY(fileBio.get(), nullptr, nullptr, nullptr));
    fileBio.reset();
    BioPtr memoryBio(key ? BIO_new(BIO_s_mem()) : nullptr);
    QByteArray pem;
    if (memoryBio && PEM_write_bio_PUBKEY(memoryBio.get(), key.get()) == 1) {
        char* bytes = nullptr;
        const long length = BIO_get_mem_data(memoryBio.get(), &bytes);
        if (length > 0 && bytes)
            pem = QByteArray(bytes, static_cast<int>(length));
    }
    // A key that failed to read leaves its reasons queued; they belong to no later call.
    ERR_clear_error();
    return pem;
}

void ShiftRegister::DeviceConnectedEth() {
    deviceConnected = 1;
    dataConnectionStale = 0; // a new data connection
    ui->lineEdit_dev_mode->setText(QStringLiteral("DEVICE CONNECTED"));
    ui->radioButton_att->setEnabled(true);
    ui->radioButton_unatt->setEnabled(true);
    ui->radioButton_list->setEnabled(true);
    ui->pushButton_CCenable->setEnabled(true);
    ui->actionNew_Connection->setEnabled(false);
    ui->actionDisconnect_device->setEnabled(true);
    ClearEndDisplays(); // the figures of earlier work are not this device's
    log.Write(QStringLiteral("Connected to device with IP address: ") +
                  QString::fromUtf8(liveSession.devInfo.address),
              LogFile::INFO, kConnectingTag);

    GetDeviceInfo();
    if (LinkOpen())
        GetDeviceConfiguration(true);
    // A link found gone on the way has been closed, with its one box: nothing more is read.
    if (!LinkOpen())
        return;
    HandleDeviceModel();
    // Refused before the operating mode is applied: a measurement the device runs must not be
    // taken over by a window that is about to let the device go.
    if (liveSession.devInfo.firmwareRevision & kUnsupportedFirmwareBit) {
        OperatorPrompts::Current().Critical(
            this, tr("ShiftRegister error"),
            QStringLiteral("FPGA firmware is not supported, please update the device."));
        DisconnectDevice();
        return;
    }
    HandleDeviceOperatingMode(true);
    // Its acquisition status read may have found the link gone: nothing is enabled or polled.
    if (!LinkOpen())
        return;
    HandleAccessType();
    if (!statusTimer->isActive())
        statusTimer->start(kStatusPollMs);
}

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

void ShiftRegister::DisconnectDevice(bool linkAnswers) {
    if (!deviceConnected || closingConnection)
        return;
    RaisedFlag closing(closingConnection);
    liveSession.linkClosing = 1; // the reader's own request keeps to the gate too
    // The closing path's own stop: the one command that goes out while the connection closes.
    const auto stopDevice = [this] {
        RaisedFlag sends(closingPathSends);
        return StopDeviceAcquisition(false);
    };
    const bool deviceReader = readerThread && ReadsFromDevice(readerThread->mode);
    const bool measuring = MeasurementUnderWay();

    // A plateau ends with the connection, as ABORT ends it (the device's own plateau is
    // stopped), and its tool closes without asking. Nothing on the way out reports a failure:
    // the link may be what failed.
    if (plateauToolActive || settings.hvPlateauMode) {
        const bool devicePlateauLeft = settings.hvPlateauMode &&
                                       !settings.InOperatingMode(OperatingMode::ATTENDED) &&
                                       PlateauMeasurementToStop();
        ++plateauRun;
        settings.hvPlateauMode = 0;
        if (linkAnswers && devicePlateauLeft)
            stopDevice();
        emit HVPlateauStopped();
    }

    // An ATTENDED measurement needs the program: the device is stopped before it is let go, or
    // it would measure on and send its data to the next connection. Its last block is taken:
    // a bounded wait the window shows, repainting and taking its workers' signals, while the
    // operator's input waits and no poll asks the device meanwhile.
    if (deviceReader && linkAnswers && liveSession.acquisitionActive && stopDevice() == 0) {
        liveSession.acquisitionActive = 0;
        liveSession.acquisitionStatus = 0;
        statusTimer->stop();
        endCheckTimer->stop();
        ShowAcquisitionState();
        QDeadlineTimer lastBlock(kLastBlockWaitMs);
        while (liveSession.deviceAcquiring && readerThread && readerThread->isRunning() &&
               !lastBlock.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            QThread::msleep(10);
        }
    }
    deviceConnected = 0;
    ui->lineEdit_dev_mode->setText(QStringLiteral("NO DEVICE CONNECTED"));
    ui->radioButton_att->setEnabled(false);
    ui->radioButton_unatt->setEnabled(false);
    ui->radioButton_list->setEnabled(false);

    endCheckTimer->stop();
    ReturnToIdlePoll(); // stopped, and the next connection starts with it

    ui->tab_ACQUI->setEnabled(false);
    ui->tab_DEVICE->setEnabled(false);
    ui->tab_HV->setEnabled(false);
    ui->tab_LV->setEnabled(false);
    ui->tab_ANALYSIS->setEnabled(true);
    ui->pushButton_Start_Analysis->setEnabled(true);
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
        if (readerThread->quit.load() == 0) // a lost device's end has told it already
            readerThread->Quit();
        readerThread->wait();
    }
    // Whatever the device still does is no longer followed, a start it was to make included.
    liveSession.acquisitionActive = 0;
    liveSession.deviceAcquiring = 0;
    liveSession.acquisitionStatus = 0;
    unattendedStartPending = 0;
    if (plateauToolActive) {
        emit CloseHVPlateauTool();
        if (plateauToolActive)
            Disable_HVPlateau_Mode();
    }
    // An online analysis still finishes what it has; the screen follows its end. Nothing runs
    // on a device that is not connected, whatever the last poll showed of it.
    if (measuring)
        ShowMeasurementEnd();
    else
        ShowAcquisitionState();
    // Connecting waits for the end of the analysis still running.
    ui->actionNew_Connection->setEnabled(!WorkersRunning());

    const int result = QUORSR_CloseDevice(liveSession.handle);
    // A command of a flow this close overtook finds no handle, and nothing goes out.
    liveSession.handle = -1;
    liveSession.linkClosing = 0; // its reader has ended; the next connection's starts afresh
    if (result == 0)
        log.Write(QStringLiteral("Device disconnected."), LogFile::INFO, kConnectingTag);
    else
        ReportCommandFailure(QStringLiteral("Error disconnecting device."), result, SENDER_GUI,
                             kConnectingTag);
}
