/*
 * Collects the access level, reply mode, device address and password into public fields, emits
 * NewConnection and accepts. The code that connects reads those fields. A remembered connection,
 * when one loads, enables Reconnect, which reuses the saved address and password without asking.
 * The Guest level also skips the prompt and uses kGuestPassword.
 */
#include "dialogs/connection.h"

#include "device/connectionstore.h"
#include "operatorprompts.h"
#include "ui_connection.h"

const QString Connection::kGuestPassword = QStringLiteral("plonk");

Connection::Connection(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui_Connection>()) {
    ui->setupUi(this);
    // When nothing is remembered, the reconnect button keeps the state the form gives it.
    if (const auto remembered = LoadRememberedConnection()) {
        savedIp = remembered->address;
        savedPassword = remembered->password;
        ui->pushButton_reconnect->setEnabled(true);
    }
    connect(ui->pushButton_connect, &QPushButton::clicked, this, &Connection::Connect_clicked);
    connect(ui->comboBox_CMode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Connection::ConnModeChanged);
    connect(ui->radioButton_admin, &QRadioButton::clicked, this, &Connection::AdminSelected);
    connect(ui->radioButton_user, &QRadioButton::clicked, this, &Connection::UserSelected);
    connect(ui->radioButton_guest, &QRadioButton::clicked, this, &Connection::GuestSelected);
    connect(ui->pushButton_reconnect, &QPushButton::clicked, this, &Connection::Reconnect);
    // A Cancel button that does nothing would leave only the title bar to close the dialog.
    connect(ui->pushButton, &QPushButton::clicked, this, &QDialog::reject);
}

Connection::~Connection() = default;

void Connection::Connect_clicked() {
    if (accessLevel != ACCESS_GUEST) {
        bool ok = false;
        const QString answer = OperatorPrompts::Current().GetText(
            this, tr("Connection Password"), tr("Password:"), QLineEdit::Password, QString(), &ok);
        // A cancelled prompt or an empty password returns without a signal, and the dialog stays
        // open for another try.
        if (!ok || answer.isEmpty())
            return;
        password = answer;
    } else {
        password = kGuestPassword;
    }
    // An empty field keeps the previous attempt's address; the library refuses an empty one.
    if (!ui->lineEdit_IP->text().isEmpty()) {
        ipAddress = ui->lineEdit_IP->text();
        connectionString = QStringLiteral("eth:") + ipAddress;
    }
    // The signal goes out before accept(), so its receivers run while the dialog is still shown.
    emit NewConnection();
    accept();
}

// Index 0 sets plain replies and index 1 sets signed replies; any other index leaves `untrusted`
// unchanged.
void Connection::ConnModeChanged(int mode) {
    if (mode == 0)
        untrusted = 1;
    else if (mode == 1)
        untrusted = 0;
}

void Connection::AdminSelected() {
    accessLevel = ACCESS_ADMIN;
}

void Connection::UserSelected() {
    accessLevel = ACCESS_USER;
}

void Connection::GuestSelected() {
    accessLevel = ACCESS_GUEST;
}

// Only the address and password come from the saved values; the access level and reply mode are
// whatever the dialog currently holds.
void Connection::Reconnect() {
    password = savedPassword;
    ipAddress = savedIp;
    connectionString = QStringLiteral("eth:") + ipAddress;
    emit NewConnection();
    accept();
}
