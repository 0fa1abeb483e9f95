// Low-voltage commands and indicators: switching and resetting the device's 5 V and 12 V
// supplies, reading their state word and monitored voltages, and showing each supply's state by
// the colour of its status text and by which of its buttons can be pressed.
#include "device/commandshape.h"
#include "ui_shiftregister.h"

#include <QLineEdit>
#include <QPalette>

namespace {

const QString kSourceTag = QStringLiteral("lv_cmds");

// Parameter ids of QUORSR_GetParameter.
enum LVParameter {
    LV_5V_MONITOR = 17,
    LV_12V_MONITOR = 18,
    LV_STATUS = 19,
};

// Command types of QUORSR_SendCommand.
constexpr int k5VResetCommand = 11;
constexpr int k12VResetCommand = 12;

// The monitored voltages come in millivolts.
constexpr double kMillivoltsPerVolt = 1000.0;

// The three buttons of one supply.
struct SupplyButtons {
    QPushButton* on;
    QPushButton* off;
    QPushButton* reset;
};

enum class SupplyState { Failed, On, Off };

// Colours the status text and sets the buttons for the state the text names. A failed supply
// says "ON FAIL" or "OFF FAIL", so the failure is looked for first.
SupplyState ShowSupplyState(QLineEdit* statusEdit, const SupplyButtons& buttons,
                            const QString& status) {
    const SupplyState state =
        status.contains(QLatin1String("FAIL"), Qt::CaseSensitive) ? SupplyState::Failed
        : status.contains(QLatin1String("ON"), Qt::CaseSensitive) ? SupplyState::On
                                                                  : SupplyState::Off;
    QPalette palette;
    palette.setColor(QPalette::Text, state == SupplyState::Failed ? Qt::red
                                     : state == SupplyState::On   ? Qt::green
                                                                  : Qt::gray);
    statusEdit->setPalette(palette);
    buttons.on->setEnabled(state == SupplyState::Off);
    buttons.off->setEnabled(state == SupplyState::On);
    buttons.reset->setEnabled(state == SupplyState::Failed);
    return state;
}

// A monitored voltage as the window shows it: 500 mV gives "0.5".
bool ReadMonitor(ShiftRegister& window, int id, const QString& failureSentence, QString& volts) {
    uint32_t millivolts = 0;
    if (!CommandAccepted(window, window.SendToDevice(QUORSR_GetParameter, id, &millivolts),
                         failureSentence, kSourceTag))
        return false;
    volts = QStringLiteral("%1").arg(millivolts / kMillivoltsPerVolt);
    return true;
}

} // namespace

void ShiftRegister::ADC5V_ON() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_LV5VOnOff, 1); },
        QStringLiteral("LV 5V switched On."), ui->pushButton_5V_ON,
        QStringLiteral("Error switching LV 5V on."), kSourceTag);
}

void ShiftRegister::ADC5V_OFF() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_LV5VOnOff, 0); },
        QStringLiteral("ADC 5V LV switched Off."), ui->pushButton_5V_OFF,
        QStringLiteral("Error switching 5V Power Supply off."), kSourceTag);
}

void ShiftRegister::ADC5V_RESET() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_SendCommand, k5VResetCommand, nullptr); },
        QStringLiteral("ADC 5V LV Reset Ok."), ui->pushButton_5V_RESET,
        QStringLiteral("Error resetting 5V Power Supply on."), kSourceTag);
}

void ShiftRegister::ADC12V_ON() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_LV12VOnOff, 1); },
        QStringLiteral("LV 12V switched On."), ui->pushButton_12V_ON,
        QStringLiteral("Error switching LV 12V on."), kSourceTag);
}

void ShiftRegister::ADC12V_OFF() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_LV12VOnOff, 0); },
        QStringLiteral("ADC 12V LV switched Off."), ui->pushButton_12V_OFF,
        QStringLiteral("Error switching 12V Power Supply off."), kSourceTag);
}

void ShiftRegister::ADC12V_RESET() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_SendCommand, k12VResetCommand, nullptr); },
        QStringLiteral("ADC 12V LV Reset Ok."), ui->pushButton_12V_RESET,
        QStringLiteral("Error resetting 12V Power Supply on."), kSourceTag);
}

void ShiftRegister::GetLVStatus() {
    uint32_t status = 0;
    if (!CommandAccepted(*this, SendToDevice(QUORSR_GetParameter, LV_STATUS, &status),
                         QStringLiteral("Error getting LV status."), kSourceTag))
        return;
    QString text5V;
    QString text12V;
    liveSession.LVStatusText(status, text5V, text12V);
    ui->lineEdit_5V_status->setText(text5V);
    ui->lineEdit_12V_status->setText(text12V);
}

void ShiftRegister::GetADC5VMon() {
    QString volts;
    if (ReadMonitor(*this, LV_5V_MONITOR, QStringLiteral("Error getting ADC 5V MON value."), volts))
        ui->lineEdit_5V_Mon->setText(volts);
}

void ShiftRegister::GetADC12VMon() {
    QString volts;
    if (ReadMonitor(*this, LV_12V_MONITOR, QStringLiteral("Error getting ADC 12V MON value."),
                    volts))
        ui->lineEdit_12V_Mon->setText(volts);
}

void ShiftRegister::LV5StatusChanged(QString status) {
    const SupplyState state = ShowSupplyState(
        ui->lineEdit_5V_status,
        {ui->pushButton_5V_ON, ui->pushButton_5V_OFF, ui->pushButton_5V_RESET}, status);
    if (state != SupplyState::Failed)
        ui->lineEdit_acq_error->clear();
    else if (settings.operatingMode.load() == static_cast<uint8_t>(OperatingMode::ATTENDED))
        ui->lineEdit_acq_error->setText(QStringLiteral("Low Voltage Fail!"));
}

void ShiftRegister::LV12StatusChanged(QString status) {
    ShowSupplyState(ui->lineEdit_12V_status,
                    {ui->pushButton_12V_ON, ui->pushButton_12V_OFF, ui->pushButton_12V_RESET},
                    status);
}
