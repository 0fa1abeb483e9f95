// Routing of error and information messages to message boxes and the log, and the one failure
// report of every device command.
#include "shiftregister.h"

#include "operatorprompts.h"
#include "ui_shiftregister.h"

namespace {
const QString kCommunicationTag = QStringLiteral("tcpcommthread");

// One open box per sender, type and kind of box.
int BoxKey(QMessageBox::Icon icon, int sender, int type) {
    return (sender * 8 + type) * 8 + static_cast<int>(icon);
}
} // namespace

QString SenderSourceTag(int sender) {
    switch (sender) {
    case SENDER_COMMUNICATION:
        return kCommunicationTag;
    case SENDER_READER:
        return QStringLiteral("datareaderthread");
    case SENDER_ANALYSIS:
        return QStringLiteral("analysis_thread");
    default:
        return QString();
    }
}

void ShiftRegister::ShowRoutedBox(QMessageBox::Icon icon, int sender, int type,
                                  const QString& message, bool alreadyLogged) {
    // A box keeps timers and queued signals running: the same message arriving again meanwhile
    // (a poll that fails every second, a dead link's read errors) is logged, not piled up.
    const int key = BoxKey(icon, sender, type);
    if (openBoxes.contains(key)) {
        if (!alreadyLogged) {
            const QString tag = SenderSourceTag(sender);
            log.Write(message, type, tag.isEmpty() ? QStringLiteral("shiftregister") : tag);
        }
        return;
    }
    openBoxes.insert(key);
    const QString title =
        icon == QMessageBox::Critical ? tr("ShiftRegister error") : tr("ShiftRegister info");
    OperatorPrompts::Current().Box(icon, this, title, message);
    openBoxes.remove(key);
}

void ShiftRegister::ShowErrorMessage(int sender, QString message) {
    const bool communication = sender == SENDER_COMMUNICATION;
    if (communication) {
        log.Write(message + QStringLiteral("Closing connection."), LogFile::ERROR,
                  kCommunicationTag);
        ui->tab_ANALYSIS->setEnabled(true);
        DisconnectDevice();
    }
    ShowRoutedBox(QMessageBox::Critical, sender, LogFile::ERROR, message, communication);
}

void ShiftRegister::ShowInfoMessage(int sender, int type, QString message) {
    const QString tag = SenderSourceTag(sender);
    const bool logged = !tag.isEmpty();
    if (sender == SENDER_GUI)
        ShowRoutedBox(QMessageBox::Information, sender, type, message, false);
    else if (logged)
        log.Write(message, type, tag);
    if (type == LogFile::ERROR)
        ShowRoutedBox(QMessageBox::Critical, sender, type, message, logged);
    // What of the chosen file the analysis leaves out, the operator hears of, though it completes.
    else if (type == LogFile::WARNING && sender == SENDER_READER && fileReaderActive)
        ShowRoutedBox(QMessageBox::Warning, sender, type, message, logged);
}

bool ShiftRegister::LinkGone(int code) {
    return code == QUORSR_ERR_SEND || code == QUORSR_ERR_NO_REPLY;
}

QString ShiftRegister::FailureCodeText(int code) {
    if (LinkGone(code))
        return QStringLiteral("The device stopped answering (Error Code: %1).").arg(code);
    return QStringLiteral("Device returned Error Code %1").arg(code);
}

bool ShiftRegister::LinkOpen() const {
    return deviceConnected != 0 && closingConnection == 0;
}

void ShiftRegister::CloseLostLink(const QString& text) {
    if (!LinkOpen())
        return; // closed already: the flow that found it gone has reported it
    log.Write(text, LogFile::ERROR, kCommunicationTag);
    DisconnectDevice(false);
    ShowRoutedBox(QMessageBox::Critical, SENDER_COMMUNICATION, LogFile::ERROR, text, true);
}

bool ShiftRegister::ConnectionLossShown() const {
    return openBoxes.contains(BoxKey(QMessageBox::Critical, SENDER_COMMUNICATION, LogFile::ERROR));
}

void ShiftRegister::ReportCommandFailure(const QString& sentence, int code, int sender,
                                         const QString& sourceTag) {
    // Nothing was sent: the link had closed already, with its one box from the command that found
    // it gone, or by the operator's disconnection.
    if (code == kLinkClosed) {
        log.Write(sentence + QStringLiteral(" Not sent: the connection is closed."), LogFile::INFO,
                  sourceTag);
        return;
    }
    // A command that finds the link gone closes the connection, once, with one box: every later
    // exchange would fail at once and report again. A plateau says that it ended with it.
    if (LinkGone(code)) {
        const QString ending = settings.hvPlateauMode
                                   ? QStringLiteral("The HV plateau measurement was stopped and "
                                                    "the connection closed.")
                                   : QStringLiteral("The connection was closed.");
        const QString text =
            sentence + QStringLiteral("\n ") + FailureCodeText(code) + QLatin1Char(' ') + ending;
        if (LinkOpen())
            CloseLostLink(text);
        else // a command of a flow the close has overtaken: nothing more to tell the operator
            log.Write(text, LogFile::ERROR, sourceTag);
        return;
    }
    QString text = sentence + QStringLiteral("\n Device returned Error Code: %1 (") +
                   DeviceSession::ErrorText(code) + QStringLiteral(")");
    text.replace(QStringLiteral("%1"), QString::number(code));
    ShowErrorMessage(sender, text);
    log.Write(FailureCodeText(code), LogFile::ERROR, sourceTag);
}
