// Connecting the main window to a device: the connection dialog and the remembered connection,
// plain and signed opens and their refusals, the identity and configuration read back, the
// operating-mode branches, the access levels and disconnecting.
#include "device/connectionstore.h"
#include "dialogs/connection.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "ui_connection.h"
#include "ui_shiftregister.h"

#include <QAction>
#include <QDirIterator>
#include <QFile>
#include <QTimer>

#include <optional>

namespace {

// The remembered connection, held in memory.
class FakeConnectionStore : public ConnectionStore {
  public:
    // The connection Load hands out while the store is reachable. Tests set it directly to stand
    // for what an earlier run remembered, and a successful Save overwrites it.
    std::optional<RememberedConnection> held;
    // False imitates a store that cannot be reached: Load then finds nothing even when held has a
    // value, and Save fails without touching held.
    bool reachable = true;
    // Counts every Save call, failed ones included, so a test can tell "never tried" (0) from
    // "tried and refused" (1 with reachable false).
    int saves = 0;

    std::optional<RememberedConnection> Load() override { return reachable ? held : std::nullopt; }
    // Reports a failure through the optional error pointer. The window is expected to log that
    // text, as AConnectionThatCannotBeRememberedStaysInPlace checks.
    bool Save(const RememberedConnection& connection, QString* error) override {
        ++saves;
        if (!reachable) {
            if (error)
                *error = QStringLiteral("no secret service");
            return false;
        }
        held = connection;
        return true;
    }
};

} // namespace

// Lets googletest show a RememberedConnection as {address, password} when an EXPECT_EQ on two of
// them fails.
void PrintTo(const RememberedConnection& c, std::ostream* out) {
    *out << '{' << c.address.toStdString() << ", " << c.password.toStdString() << '}';
}

namespace {

// A loopback address of the test's own, as the dialog takes it.
QString FreeAddress() {
    // Each call gives another loopback address, so one case's simulated device does not meet
    // another's or the one standing for the remembered device.
    return QString::fromStdString(FreeLoopbackAddress());
}

// The last line of the connect message for a device in UNATTENDED mode. The simulator reports that
// mode unless a test changes its identity, as the first connect test and the "Device operating
// mode: 1" log line show.
const QString kUnattendedText = QStringLiteral(
    "Device is working in UNATTENDED mode: data files will be stored on the device.");

// A widget's own enabled state (not its parent's), or an action's.
bool OwnEnabled(QObject* target) {
    // setEnabled(false) on a widget sets WA_ForceDisabled on that widget only, while isEnabled
    // would also turn false for a disabled parent. Testing the attribute therefore shows what was
    // set on the widget itself.
    if (auto* widget = qobject_cast<QWidget*>(target))
        return !widget->testAttribute(Qt::WA_ForceDisabled);
    // Anything that is neither a widget nor an action gives a null pointer here; callers pass only
    // widgets and actions.
    return qobject_cast<QAction*>(target)->isEnabled();
}

// The setter counterpart, used to put each target in a known state before HandleAccessType runs.
void SetOwnEnabled(QObject* target, bool enabled) {
    if (auto* widget = qobject_cast<QWidget*>(target))
        widget->setEnabled(enabled);
    else
        qobject_cast<QAction*>(target)->setEnabled(enabled);
}

// What the operator does in the connection dialog.
struct Attempt {
    // Typed into the IP field. With reconnect set, the remembered address is used in its place.
    QString address;
    // Used as an index into the guest, user, admin radio buttons, so the level constants are taken
    // to run 0, 1, 2 in that order.
    int level = ACCESS_ADMIN;
    // True selects index 1 (TRUSTED) in the mode combo, false index 0 (UNTRUSTED).
    bool trusted = false;
    // The answer queued for the password question before the click. Leaving it empty queues
    // nothing, which the prompt takes as a cancel; a Guest is never asked.
    std::optional<QString> password =
        std::nullopt;       // the answer to the password question; none: cancelled
    bool reconnect = false; // the reconnect button in place of Connect
};

class WindowConnectTest : public WindowTest {
  protected:
    // Installed before any dialog is built, because a Connection reads the store when it is
    // constructed (see TheRememberedConnectionComesFromTheStoreElseFromTheOldFile).
    WindowConnectTest() {
        ConnectionStore::Install(&store);
        prompts.realPauses = false;
    }
    // Uninstalled so no later test reaches a store that is destroyed with this fixture.
    ~WindowConnectTest() override { ConnectionStore::Install(nullptr); }

    // A fresh window per case, so state from one connection cannot carry into the next.
    std::unique_ptr<ShiftRegister> MakeWindow() { return std::make_unique<ShiftRegister>(); }

    // Opens the dialog from the menu and does the attempt in it; whether the dialog was accepted.
    bool ConnectThroughDialog(ShiftRegister& w, const Attempt& attempt) {
        // Set only when the dialog emits accepted. A refused connection still leaves it true, as
        // the refusal test shows.
        bool accepted = false;
        // The hook runs while the dialog opened by the trigger below is up, so the clicks happen
        // inside its modal run, as an operator's would.
        prompts.whileDialogOpen = [&](QDialog* dialog) {
            auto* connection = qobject_cast<Connection*>(dialog);
            // A failure here returns from the lambda only, not from ConnectThroughDialog.
            ASSERT_NE(connection, nullptr);
            QObject::connect(connection, &QDialog::accepted, [&] { accepted = true; });
            Ui_Connection* ui = connection->ui.get();
            QRadioButton* radios[] = {ui->radioButton_guest, ui->radioButton_user,
                                      ui->radioButton_admin};
            // Clicked rather than set checked, so the dialog's own level slot runs.
            radios[attempt.level]->click();
            // setCurrentIndex fires the combo's index signal, which sets the dialog's untrusted
            // flag (see LevelAndModeSlotsSetTheAttempt).
            ui->comboBox_CMode->setCurrentIndex(attempt.trusted ? 1 : 0);
            ui->lineEdit_IP->setText(attempt.address);
            // The answer must be queued before the click, because the click is what asks for the
            // password.
            if (attempt.password)
                prompts.textAnswers.push_back(*attempt.password);
            (attempt.reconnect ? ui->pushButton_reconnect : ui->pushButton_connect)->click();
        };
        // The hook above does the whole attempt while the dialog this opens is up.
        w.ui->actionNew_Connection->trigger();
        // Cleared because the hook captures accepted and attempt by reference, and both die when
        // this method returns. A later dialog would otherwise run it on dangling references.
        prompts.whileDialogOpen = nullptr;
        // The window must drop its pointer to the dialog once the dialog is done.
        EXPECT_EQ(w.connectionDialog, nullptr);
        return accepted;
    }

    // The files of the scratch directory (logs, home) that hold `text`.
    QStringList FilesHolding(const QString& text) const {
        QStringList holding;
        // QDir::Hidden is needed for dot files such as the old .Z4410cInfo in home. Subdirectories
        // take in the logs.
        QDirIterator files(QString::fromStdString(scratch.path().string()),
                           QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            // A file that cannot be opened counts as not holding the text. The text is searched
            // for as UTF-8 bytes.
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8()))
                holding << file.fileName();
        }
        return holding;
    }

    // Truncates any earlier file of that name. An open failure fails the test through ASSERT,
    // which returns from this void helper only.
    static void WriteFile(const QString& name, const QByteArray& bytes) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The device measures by itself, started by another client before the window connects. It
    // measures until stopped, so that it still measures however long the window takes.
    static void StartDeviceMeasuring(SimulatedDevice& device) {
        // Opens a client connection of its own straight to the device, not through the window.
        ASSERT_EQ(device.Open(), 0);
        // Written as parameter 4, the cycle time that
        // TheConfigurationIsReadBackIntoTheWidgetsAndTheLog sets to 25 for 2.5 s. Per the comment
        // above, 0 keeps the device measuring until stopped.
        uint32_t untilStopped = 0;
        ASSERT_EQ(QUORSR_SetParameter(device.handle, 4, &untilStopped), 0);
        // Command 0 starts the measurement. Closing this client afterwards leaves the device
        // measuring, for the window to find.
        ASSERT_EQ(QUORSR_SendCommand(device.handle, 0, nullptr), 0);
        ASSERT_EQ(QUORSR_CloseDevice(device.handle), 0);
        // Marks the handle as closed in the SimulatedDevice.
        device.handle = -1;
    }

    static void ExpectConnectedState(ShiftRegister& w) {
        Ui_ShiftRegister* ui = w.ui.get();
        EXPECT_EQ(w.deviceConnected, 1);
        EXPECT_EQ(ui->lineEdit_dev_mode->text(), "DEVICE CONNECTED");
        for (QObject* target : std::initializer_list<QObject*>{
                 ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list,
                 ui->pushButton_CCenable, ui->actionDisconnect_device})
            EXPECT_TRUE(OwnEnabled(target)) << target->objectName().toStdString();
        // While connected, New Connection is off and Start Analysis is off. The refused-firmware
        // test expects Start Analysis back on after the disconnect.
        EXPECT_FALSE(ui->actionNew_Connection->isEnabled());
        EXPECT_FALSE(OwnEnabled(ui->pushButton_Start_Analysis));
        // A one-second status poll runs while connected. ExpectDisconnectedState expects it
        // stopped.
        EXPECT_TRUE(w.statusTimer->isActive());
        EXPECT_EQ(w.statusTimer->interval(), 1000);
    }

    // `afterDisconnect`: the state the disconnect leaves, beyond that of a window never connected.
    static void ExpectDisconnectedState(ShiftRegister& w, bool afterDisconnect = true) {
        EXPECT_EQ(w.deviceConnected, 0);
        EXPECT_EQ(w.ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
        EXPECT_TRUE(w.ui->actionNew_Connection->isEnabled());
        EXPECT_FALSE(w.statusTimer->isActive());
        // A refused attempt never enabled these controls, so callers checking one pass false and
        // only the common part is compared.
        if (afterDisconnect) {
            EXPECT_FALSE(w.ui->actionDisconnect_device->isEnabled());
            EXPECT_FALSE(OwnEnabled(w.ui->radioButton_att));
        }
    }

    FakeConnectionStore store;
};

// ---- The dialog on its own

TEST_F(WindowConnectTest, DialogStartsAsTheFormSays) {
    // Built with no window. The fixture has installed the empty fake store, so the reconnect
    // button starts disabled.
    Connection dialog;
    Ui_Connection* ui = dialog.ui.get();
    EXPECT_EQ(dialog.objectName(), "Connection");
    EXPECT_EQ(dialog.windowTitle(), "Device connection");
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog.size(), QSize(458, 492));
    EXPECT_EQ(dialog.accessLevel, ACCESS_ADMIN);
    // untrusted 1 matches the mode combo starting at index 0, UNTRUSTED.
    EXPECT_EQ(dialog.untrusted, 1);
    EXPECT_EQ(dialog.link, 0);
    EXPECT_TRUE(dialog.ipAddress.isEmpty() && dialog.connectionString.isEmpty() &&
                dialog.password.isEmpty() && dialog.savedIp.isEmpty());

    // The link combo is disabled, and every attempt in these tests goes over Ethernet, as the
    // "eth:" connection strings show.
    EXPECT_FALSE(ui->comboBox_connection->isEnabled());
    ASSERT_EQ(ui->comboBox_connection->count(), 2);
    EXPECT_EQ(ui->comboBox_connection->itemText(0), "ETHERNET");
    EXPECT_EQ(ui->comboBox_connection->itemText(1), "USB");
    ASSERT_EQ(ui->comboBox_CMode->count(), 2);
    EXPECT_EQ(ui->comboBox_CMode->itemText(0), "UNTRUSTED");
    EXPECT_EQ(ui->comboBox_CMode->itemText(1), "TRUSTED");
    EXPECT_EQ(ui->comboBox_CMode->currentIndex(), 0);
    EXPECT_TRUE(ui->radioButton_admin->isChecked());
    EXPECT_EQ(ui->radioButton_admin->text(), "Admin");
    EXPECT_EQ(ui->radioButton_user->text(), "User");
    EXPECT_EQ(ui->radioButton_guest->text(), "Guest");
    EXPECT_EQ(ui->lineEdit_IP->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(ui->lineEdit_sn->isEnabled());
    EXPECT_FALSE(ui->label_sn->isEnabled());
    EXPECT_FALSE(ui->pushButton_reconnect->isEnabled());
    EXPECT_EQ(ui->pushButton_reconnect->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(ui->pushButton_reconnect->autoDefault());
    EXPECT_EQ(ui->pushButton_reconnect->text(), "Reconnect to last device");
    EXPECT_EQ(ui->pushButton_connect->text(), "Connect");
    EXPECT_EQ(ui->pushButton->text(), "Cancel");

    // Cancel leaves the dialog without connecting.
    int connections = 0, rejected = 0;
    QObject::connect(&dialog, &Connection::NewConnection, [&] { ++connections; });
    QObject::connect(&dialog, &QDialog::rejected, [&] { ++rejected; });
    // pushButton is the Cancel button, as its text check above shows.
    ui->pushButton->click();
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(connections, 0);
}

TEST_F(WindowConnectTest, LevelAndModeSlotsSetTheAttempt) {
    Connection dialog;
    Ui_Connection* ui = dialog.ui.get();
    // Each radio click is expected to set accessLevel through the dialog's own slot.
    const struct {
        QAbstractButton* radio;
        int level;
    } levels[] = {{ui->radioButton_guest, ACCESS_GUEST},
                  {ui->radioButton_user, ACCESS_USER},
                  {ui->radioButton_admin, ACCESS_ADMIN}};
    for (const auto& row : levels) {
        row.radio->click();
        EXPECT_EQ(dialog.accessLevel, row.level);
    }
    const struct {
        int mode, untrustedAfter;
    } modes[] = {{1, 0}, {0, 1}, {1, 0}, {2, 0}, {-1, 0}, {0, 1}, {7, 1}};
    for (const auto& row : modes) {
        dialog.ConnModeChanged(row.mode);
        EXPECT_EQ(dialog.untrusted, row.untrustedAfter) << "mode " << row.mode;
    }
    // The combo's own index change reaches the same slot.
    ui->comboBox_CMode->setCurrentIndex(1);
    EXPECT_EQ(dialog.untrusted, 0);
}

TEST_F(WindowConnectTest, ConnectAsksForThePasswordExceptForGuest) {
    Connection dialog;
    Ui_Connection* ui = dialog.ui.get();
    int connections = 0, accepted = 0;
    QObject::connect(&dialog, &Connection::NewConnection, [&] { ++connections; });
    QObject::connect(&dialog, &QDialog::accepted, [&] { ++accepted; });
    ui->lineEdit_IP->setText("127.0.13.200");

    // Cancelled, or an empty answer: the dialog stays open and nothing is attempted.
    for (const auto& answers : {std::deque<QString>{}, std::deque<QString>{QString()}}) {
        // An empty deque stands for the question being cancelled, one empty string for an answer
        // left blank. Both must leave the dialog open.
        prompts.textAnswers = answers;
        ui->pushButton_connect->click();
        EXPECT_EQ(connections, 0);
        EXPECT_EQ(accepted, 0);
        // Nothing from a refused question is kept as the password.
        EXPECT_TRUE(dialog.password.isEmpty());
    }

    prompts.textAnswers = {"typed"};
    ui->pushButton_connect->click();
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(dialog.password, "typed");
    EXPECT_EQ(dialog.ipAddress, "127.0.13.200");
    // The connection string is the address with an "eth:" prefix.
    EXPECT_EQ(dialog.connectionString, "eth:127.0.13.200");

    // Guest: no question, the library's default password; an emptied address keeps the last one.
    ui->radioButton_guest->click();
    // Clearing the field shows that an empty address does not replace the one stored by the first
    // connect.
    ui->lineEdit_IP->clear();
    ui->pushButton_connect->click();
    EXPECT_EQ(connections, 2);
    // "plonk" is sent for a Guest without asking. textAnswers is empty here, so a question would
    // have been cancelled and no connection made.
    EXPECT_EQ(dialog.password, "plonk");
    EXPECT_EQ(dialog.connectionString, "eth:127.0.13.200");
}

TEST_F(WindowConnectTest, TheRememberedConnectionComesFromTheStoreElseFromTheOldFile) {
    // The two-line file left in home by an earlier version of the program: the address on the
    // first line, the password on the second.
    const QString legacyPath = home + "/.Z4410cInfo";
    const struct {
        const char* name;
        std::optional<RememberedConnection> stored;
        std::optional<QByteArray> legacyFile;
        std::optional<RememberedConnection> expected;
    } cases[] = {
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt},
        {"the store", RememberedConnection{"127.0.13.201", "pw-store"}, std::nullopt,
         RememberedConnection{"127.0.13.201", "pw-store"}},
        {"the old file, CR LF lines", std::nullopt, QByteArray("127.0.13.202\r\npw-file\r\n"),
         RememberedConnection{"127.0.13.202", "pw-file"}},
        {"the store before the old file", RememberedConnection{"127.0.13.203", "pw-store"},
         QByteArray("127.0.13.204\r\npw-file\r\n"),
         RememberedConnection{"127.0.13.203", "pw-store"}},
        {"an old file with the address only", std::nullopt, QByteArray("127.0.13.205\r\n"),
         RememberedConnection{"127.0.13.205", ""}},
        {"an empty old file", std::nullopt, QByteArray(), std::nullopt},
    };
    // The store is asked first, and the old file counts only when the store has nothing. Its CR LF
    // endings are stripped, a missing second line gives an empty password, and an empty file
    // counts as nothing remembered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.held = c.stored;
        // Removed at the start of each case, so one case's file never reaches the next.
        QFile::remove(legacyPath);
        if (c.legacyFile)
            WriteFile(legacyPath, *c.legacyFile);

        Connection dialog;
        // The reconnect button is enabled exactly when a connection was found.
        EXPECT_EQ(dialog.ui->pushButton_reconnect->isEnabled(), c.expected.has_value());
        const RememberedConnection shown{dialog.savedIp, dialog.savedPassword};
        // When nothing is found, the address and password shown must both be empty.
        EXPECT_EQ(shown, c.expected.value_or(RememberedConnection{}));
        // The old file is only read.
        if (c.legacyFile) {
            QFile file(legacyPath);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), *c.legacyFile);
        }
        // Reading the old file does not copy it into the store; saving happens on a successful
        // connect, as the reconnect test shows.
        EXPECT_EQ(store.saves, 0);
    }
}

// ---- Connecting to the simulator

TEST_F(WindowConnectTest, ConnectsAndDisconnectsPlainAndSignedAtEachLevel) {
    // passwordOnTheWire is what the simulator records at login. For a Guest nothing is typed and
    // "plonk" is sent, yet the remembered password is empty because the store held nothing before.
    const struct {
        int level;
        bool trusted;
        std::optional<QString> password;
        QString passwordOnTheWire;
        QString rememberedPassword; // remembered with the device's address
    } cases[] = {
        {ACCESS_ADMIN, false, "admin-pass", "admin-pass", "admin-pass"},
        {ACCESS_USER, false, "user-pass", "user-pass", "user-pass"},
        {ACCESS_ADMIN, true, "admin-pass", "admin-pass", "admin-pass"},
        // A Guest is asked nothing; with nothing remembered yet only its address is.
        {ACCESS_GUEST, true, std::nullopt, "plonk", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.trusted ? " trusted" : " plain"));
        // Cleared per case, so the Guest case starts with nothing remembered; that is what makes
        // its remembered password empty.
        store.held.reset();
        prompts.boxes.clear();
        const QString address = FreeAddress();
        SimulatedDevice device(address.toStdString(), c.trusted);
        ASSERT_TRUE(device.Started());
        // A signed session needs the device's public key in the working directory under this fixed
        // name. The file is removed again at the end of the case.
        if (c.trusted)
            WriteFile("Z4410Public_key.pem", QByteArray::fromStdString(device.keys.publicPem));
        auto w = MakeWindow();

        EXPECT_TRUE(ConnectThroughDialog(*w, {address, c.level, c.trusted, c.password}));
        ExpectConnectedState(*w);
        // Every queued answer must have been used up.
        EXPECT_TRUE(prompts.textAnswers.empty());
        EXPECT_EQ(w->liveSession.accessLevel, static_cast<uint32_t>(c.level));
        // plainReplies is 1 for a plain session and 0 for a signed one. On the simulator side,
        // replyMode is 0 for signed and -1 for plain.
        EXPECT_EQ(w->liveSession.plainReplies, c.trusted ? 0u : 1u);
        EXPECT_EQ(QString(w->liveSession.devInfo.address), address);
        EXPECT_EQ(w->ui->lineEdit_hv_pol->text(), "POSITIVE");
        const auto logins = device.simulator->Logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].level, c.level);
        EXPECT_EQ(QString::fromStdString(logins[0].password), c.passwordOnTheWire);
        EXPECT_EQ(logins[0].replyMode, c.trusted ? 0 : -1);
        EXPECT_TRUE(logins[0].accepted);
        // A successful connect saves the device's address together with the password to remember.
        EXPECT_EQ(store.held, (RememberedConnection{address, c.rememberedPassword}));
        EXPECT_TRUE(
            LogEntries().contains(QStringLiteral("[INFO]: [shiftregister] Connected to device "
                                                 "with IP address: ") +
                                  address));
        ASSERT_FALSE(prompts.boxes.empty());
        EXPECT_TRUE(prompts.boxes[0].text.endsWith(kUnattendedText))
            << prompts.Texts().join("\n").toStdString();

        // UNATTENDED operation: the disconnect asks nothing, even with the high voltage on.
        w->liveSession.hvStatusText = "ON";
        prompts.boxes.clear();
        w->ui->actionDisconnect_device->trigger();
        EXPECT_TRUE(prompts.boxes.empty());
        ExpectDisconnectedState(*w);
        EXPECT_TRUE(LogEntries().contains("[INFO]: [shiftregister] Device disconnected."));
        // The simulator must see its connection closed within the scaled wait, not merely the
        // window's flag reset.
        EXPECT_TRUE(
            device.simulator->WaitForOpenConnections(0, std::chrono::milliseconds(ScaledMs(5000))));
        // No log or home file may hold the password that went over the wire.
        EXPECT_EQ(FilesHolding(c.passwordOnTheWire), QStringList());
        w.reset();
        QFile::remove("Z4410Public_key.pem");
    }
}

TEST_F(WindowConnectTest, RefusedAttemptsLeaveNoConnectionAndRememberNothing) {
    // %1 is filled with the address typed, which is empty in the last case. The trailing newline
    // decides how the expected log line is built below.
    const QString failed = QStringLiteral("Connection to device with IP address %1 failed...\n");
    const QString keyError = QStringLiteral("Error loading public key from .pem file.");
    // The content of Z4410Public_key.pem before the attempt: none, the device's public key, a
    // header with no key after it, the device's private key, or the public key of a fresh pair the
    // device does not hold.
    enum KeyFile { NONE, DEVICE_KEY, GARBAGE, PRIVATE_KEY, OTHER_DEVICE_KEY };
    const struct {
        const char* name;
        bool addressTyped;
        bool trusted;
        QString password;
        KeyFile keyFile;
        QString box; // %1: the address typed
        // How many logins reach the simulator: 0 when the key fails to load or no address was
        // given.
        size_t logins;
    } cases[] = {
        {"a wrong password", true, false, "not-the-pass", NONE, failed, 1},
        {"no key file", true, true, "admin-pass", NONE, keyError, 0},
        {"a key file without a key", true, true, "admin-pass", GARBAGE, keyError, 0},
        {"a private key in place of the public one", true, true, "admin-pass", PRIVATE_KEY,
         keyError, 0},
        {"another device's key", true, true, "admin-pass", OTHER_DEVICE_KEY, failed, 1},
        {"no address in a fresh dialog", false, false, "admin-pass", NONE, failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        const QString deviceAddress = FreeAddress();
        // addressTyped false leaves the IP field empty in a new dialog, with no remembered address
        // to fall back on.
        const QString address = c.addressTyped ? deviceAddress : QString();
        const QString box = c.box.contains("%1") ? c.box.arg(address) : c.box;
        SimulatedDevice device(deviceAddress.toStdString(), c.trusted);
        ASSERT_TRUE(device.Started());
        // Cleared each case, so a key written for one case is not read in the next.
        QFile::remove("Z4410Public_key.pem");
        if (c.keyFile == GARBAGE)
            WriteFile("Z4410Public_key.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n");
        if (c.keyFile == PRIVATE_KEY)
            WriteFile("Z4410Public_key.pem", QByteArray::fromStdString(device.keys.privatePem));
        if (c.keyFile == OTHER_DEVICE_KEY)
            WriteFile("Z4410Public_key.pem",
                      QByteArray::fromStdString(devsim::GenerateKeyPair().publicPem));
        auto w = MakeWindow();

        // The dialog is accepted after a failed attempt too.
        EXPECT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, c.trusted, c.password}));
        // Exactly one box, the error, with the address filled in where the text has %1.
        EXPECT_EQ(prompts.Texts(), QStringList{box});
        EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister error");
        // false: the window never got as far as connected, so only the common disconnected state
        // is checked.
        ExpectDisconnectedState(*w, false);
        EXPECT_EQ(device.simulator->Logins().size(), c.logins);
        EXPECT_TRUE(
            device.simulator->WaitForOpenConnections(0, std::chrono::milliseconds(ScaledMs(5000))));
        EXPECT_EQ(store.saves, 0);
        const QStringList lines = LogEntries();
        // Traced: the failed text has a newline, so the log holds its first line alone,
        // "Connection to device with IP address <address> failed...". The key error has none, so
        // the log holds it with "Closing connection." appended directly.
        EXPECT_TRUE(lines.contains("[ERROR]: [tcpcommthread] " + box.section('\n', 0, 0) +
                                   (box.contains('\n') ? "" : "Closing connection.")))
            << lines.join("\n").toStdString();
        // Even a rejected password must not be written to any file.
        EXPECT_EQ(FilesHolding(c.password), QStringList());
    }
}

TEST_F(WindowConnectTest, AGuestConnectionNeverReplacesTheRememberedPassword) {
    const QString address = FreeAddress();
    // A second address stands for the device remembered from an earlier Admin session.
    const QString rememberedAddress = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    const RememberedConnection admin{rememberedAddress, "admin-pass"};
    store.held = admin;
    auto w = MakeWindow();

    // A Guest is not asked, so no answer is queued; "plonk" goes over the wire instead.
    EXPECT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_GUEST}));
    ExpectConnectedState(*w);
    ASSERT_EQ(device.simulator->Logins().size(), 1u);
    EXPECT_EQ(device.simulator->Logins()[0].password, "plonk");
    // The Guest connect saves nothing over the Admin connection, neither its address nor its
    // password.
    EXPECT_EQ(store.held, admin);

    // A Guest reconnect to the remembered device sends what is remembered, and keeps it.
    w->DisconnectDevice();
    SimulatedDevice remembered(rememberedAddress.toStdString());
    ASSERT_TRUE(remembered.Started());
    // Empty address and the reconnect flag: the dialog must use the remembered address. No
    // password is queued, since a Guest is not asked.
    EXPECT_TRUE(ConnectThroughDialog(*w, {"", ACCESS_GUEST, false, std::nullopt, true}));
    ExpectConnectedState(*w);
    ASSERT_EQ(remembered.simulator->Logins().size(), 1u);
    EXPECT_EQ(remembered.simulator->Logins()[0].level, ACCESS_GUEST);
    EXPECT_EQ(store.held, admin);
}

TEST_F(WindowConnectTest, ReconnectUsesTheRememberedConnectionWithTheSelectedLevelAndMode) {
    const QString address = FreeAddress();
    // true makes the device signed, so its public key file is written next.
    SimulatedDevice device(address.toStdString(), true);
    ASSERT_TRUE(device.Started());
    WriteFile("Z4410Public_key.pem", QByteArray::fromStdString(device.keys.publicPem));
    // Remembered by an earlier version of the program, in its two-line file.
    const QByteArray legacy = address.toUtf8() + "\r\nuser-pass\r\n";
    // The store is empty, so the dialog falls back on this file.
    WriteFile(home + "/.Z4410cInfo", legacy);
    auto w = MakeWindow();

    // The address typed is not the one used.
    EXPECT_TRUE(ConnectThroughDialog(*w, {FreeAddress(), ACCESS_USER, true, std::nullopt, true}));
    ExpectConnectedState(*w);
    const auto logins = device.simulator->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].level, ACCESS_USER);
    EXPECT_EQ(logins[0].password, "user-pass");
    // replyMode 0 means signed, the mode chosen in the dialog.
    EXPECT_EQ(logins[0].replyMode, 0);
    // The successful reconnect saves the old file's connection into the store.
    EXPECT_EQ(store.held, (RememberedConnection{address, "user-pass"}));
    // The old file stays as it was, and its password reaches no log.
    QFile file(home + "/.Z4410cInfo");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), legacy);
    // The only file holding the password is the old file itself.
    EXPECT_EQ(FilesHolding("user-pass"), QStringList{file.fileName()});
}

TEST_F(WindowConnectTest, AConnectionThatCannotBeRememberedStaysInPlace) {
    const QString address = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    // The store refuses the save, with "no secret service" as its error.
    store.reachable = false;
    auto w = MakeWindow();

    EXPECT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
    ExpectConnectedState(*w);
    // Exactly one save is attempted.
    EXPECT_EQ(store.saves, 1);
    EXPECT_TRUE(LogEntries().contains("[WARNING]: [shiftregister] The connection could not be "
                                      "remembered: no secret service"));
    // The window does not fall back on writing the old file.
    EXPECT_FALSE(QFile::exists(home + "/.Z4410cInfo"));
    EXPECT_EQ(FilesHolding("admin-pass"), QStringList());
}

TEST_F(WindowConnectTest, UnsupportedFirmwareIsRefusedAfterTheConfigurationIsRead) {
    const QString address = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    // GetIdentity then SetIdentity changes only the firmware revision and keeps the rest of the
    // simulator's identity.
    devsim::Identity identity = device.simulator->GetIdentity();
    // The test expects the revision with this bit set to be refused.
    identity.firmwareRevision |= 0x8000;
    device.simulator->SetIdentity(identity);
    // Even a device that measures by itself is let go, not taken over.
    StartDeviceMeasuring(device);
    auto w = MakeWindow();

    EXPECT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
    EXPECT_EQ(prompts.Texts(),
              QStringList{"FPGA firmware is not supported, please update the device."});
    EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister error");
    ExpectDisconnectedState(*w);
    // The measurement the other client started is not taken over, unlike in
    // TheWindowFollowsTheOperatingModeTheDeviceIsIn.
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_NE(w->ui->lineEdit_AcqStatus->text(), "RUNNING");
    // As without a device: a file can be analysed.
    EXPECT_TRUE(w->ui->pushButton_Start_Analysis->isEnabled());
    const QStringList lines = LogEntries();
    // The NTP line belongs to the configuration read-back. Finding it exactly once shows the
    // configuration was read, once, before the refusal.
    EXPECT_TRUE(lines.filter("[shiftregister.cpp] NTP server IP is: ").size() == 1)
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("[INFO]: [shiftregister] Device disconnected."));
    EXPECT_TRUE(
        device.simulator->WaitForOpenConnections(0, std::chrono::milliseconds(ScaledMs(5000))));
    // The remembered connection is that of a device that answered the login.
    EXPECT_EQ(store.held, (RememberedConnection{address, "admin-pass"}));
}

TEST_F(WindowConnectTest, TheIdentityAndFirmwareTextsAreShown) {
    const QString address = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    devsim::Identity identity = device.simulator->GetIdentity();
    // Major 1, minor 2, year digit 3, then 0xa and 0x0f.
    identity.firmwareRevision = 0x3A0F0102;
    identity.model = 4410;
    identity.serialNumber = 123456;
    // 'N' shows as NEGATIVE; the default identity shows POSITIVE, as the first connect test
    // checks.
    identity.hvPolarity = 'N';
    // One voltage range on HV channel 0. Its two numbers become the maxima of the set-voltage and
    // ramp spin boxes, 1800 and 40.
    identity.hvChannels[0].ranges = {{1800, 40}};
    device.simulator->SetIdentity(identity);
    auto w = MakeWindow();

    EXPECT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
    ExpectConnectedState(*w);
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Connected to Device Model 4410, Serial Number 123456.\n FPGA firmware "
                          "revision 1.2 build 2019-a-f.\n" +
                          kUnattendedText});
    // A successful connect shows an info box titled "ShiftRegister info"; refusals use
    // "ShiftRegister error".
    EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister info");
    EXPECT_EQ(w->liveSession.fwText, "1.2 build 2019-a-f");
    EXPECT_EQ(w->ui->lineEdit_hv_pol->text(), "NEGATIVE");
    EXPECT_EQ(w->ui->spinBox_vset->maximum(), 1800);
    EXPECT_EQ(w->ui->spinBox_ramp->maximum(), 40);
    // updatingWidgets must be back at 0 once the read-back has filled the widgets.
    EXPECT_EQ(w->updatingWidgets, 0);

    // A channel that reports no voltage range leaves the limits as they were, not at 0.
    w->DisconnectDevice();
    identity.hvChannels[0].ranges.clear();
    device.simulator->SetIdentity(identity);
    ASSERT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
    // rangeCount 0 confirms that the simulator reported no range this time.
    ASSERT_EQ(w->liveSession.devInfo.hvInfo[0].rangeCount, 0u);
    EXPECT_EQ(w->ui->spinBox_vset->maximum(), 1800);
    EXPECT_EQ(w->ui->spinBox_ramp->maximum(), 40);
}

TEST_F(WindowConnectTest, DisconnectAsksInAttendedOperationWhileASupplyIsOn) {
    // The HV status text and LV status bits are set after connecting. answers are the Yes/No
    // replies in order, and asked lists the warnings expected. Traced: "ON" with 0x4 asks about HV
    // first, Yes goes on to the LV question, and No keeps the device. "RampUp" with 0x1 asks only
    // about LV, and "ON" with 0x2 only about HV.
    const struct {
        const char* hvStatus;
        uint32_t lvStatus;
        std::deque<QMessageBox::StandardButton> answers;
        QStringList asked;
        bool disconnected;
    } cases[] = {
        {"OFF", 0x0, {}, {}, true},
        {"ON", 0x0, {QMessageBox::No}, {"High Voltage is ON"}, false},
        {"ON",
         0x4,
         {QMessageBox::Yes, QMessageBox::No},
         {"High Voltage is ON", "Low Voltage is ON"},
         false},
        {"RampUp", 0x1, {QMessageBox::Yes}, {"Low Voltage is ON"}, true},
        {"ON", 0x2, {QMessageBox::Yes}, {"High Voltage is ON"}, true},
    };
    const QString address = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    devsim::Identity identity = device.simulator->GetIdentity();
    // Mode 0 is ATTENDED (see TheWindowFollowsTheOperatingModeTheDeviceIsIn), the mode in which
    // the disconnect asks.
    identity.operatingMode = 0;
    device.simulator->SetIdentity(identity);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hvStatus) + " " + std::to_string(c.lvStatus));
        // A new window per case against the same device. Each case ends with a direct
        // DisconnectDevice call, so the next starts from a disconnected device.
        auto w = MakeWindow();
        ASSERT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
        ASSERT_EQ(w->deviceConnected, 1);
        w->liveSession.hvStatusText = c.hvStatus;
        w->liveSession.lvStatus = c.lvStatus;
        prompts.boxes.clear();
        prompts.buttonAnswers = c.answers;

        w->ui->actionDisconnect_device->trigger();
        QStringList asked;
        for (const auto& box : prompts.boxes) {
            EXPECT_EQ(box.title, "Warning");
            // Only the varying part of each warning is compared: "High Voltage is ON" or "Low
            // Voltage is ON".
            asked << QString(box.text).remove(", disconnect device anyway?");
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(w->deviceConnected, c.disconnected ? 0 : 1);
        w->DisconnectDevice();
    }
}

TEST_F(WindowConnectTest, TheConfigurationIsReadBackIntoTheWidgetsAndTheLog) {
    const QString address = FreeAddress();
    SimulatedDevice device(address.toStdString());
    ASSERT_TRUE(device.Started());
    // The parameters are written through a client of the test's own before the window connects, so
    // every value the window shows must come from reading the device.
    ASSERT_EQ(device.Open(), 0);
    const int handle = device.handle;
    // Generic lambdas pass a pointer to a value of exactly the width given.
    const auto set = [handle](int id, auto value) {
        EXPECT_EQ(QUORSR_SetParameter(handle, id, &value), 0) << "id " << id;
    };
    const auto setHV = [handle](int id, auto value) {
        EXPECT_EQ(QUORSR_SetHVParameter(handle, id, 0, &value), 0) << "HV id " << id;
    };
    set(14, uint8_t{1});     // COINCIDENCE
    set(8, uint32_t{0x0F});  // channel mask
    set(20, uint32_t{0x03}); // coincidence mask
    set(5, uint32_t{3});     // cycles
    set(4, uint32_t{25});    // 2.5 s per cycle
    set(7, uint16_t{256});   // multiplicity bins
    set(12, uint32_t{5000}); // gate, ticks
    set(6, uint16_t{2000});  // long delay, microseconds
    set(13, uint32_t{300});  // pre-delay, ticks
    set(15, uint32_t{1500}); // thresholds, mV
    set(16, uint32_t{2500});
    set(21, uint32_t{15});    // restart time, minutes
    set(22, uint8_t{1});      // NTP on
    // HV parameters on channel 0: ramp and set voltage, then ids 5 to 10, which the log reports as
    // plateau Vmax, Vmin, Vstep, delay, cycle time and channel mask.
    setHV(2, int16_t{25});    // ramp
    setHV(0, int16_t{1200});  // set voltage
    setHV(5, uint32_t{1800}); // plateau
    setHV(6, uint32_t{1000});
    setHV(7, uint32_t{100});
    setHV(8, uint32_t{0});
    setHV(9, uint32_t{60});
    setHV(10, uint32_t{0xFF});
    char prefix[] = "runA", path[] = "/data/", ntp[] = "127.0.13.250";
    EXPECT_EQ(QUORSR_SetFilenamePrefix(handle, prefix), 0);
    EXPECT_EQ(QUORSR_SetFilesPath(handle, path), 0);
    EXPECT_EQ(QUORSR_SetNTPIP(handle, ntp), 0);
    // 30 days of file storage, expected in spinBox_file_age and the log.
    EXPECT_EQ(SetAutomaticFileDeleteD(handle, 30), 0);
    // Closed before the window connects, and marked closed as in StartDeviceMeasuring.
    ASSERT_EQ(QUORSR_CloseDevice(handle), 0);
    device.handle = -1;
    auto w = MakeWindow();

    ASSERT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
    ExpectConnectedState(*w);
    // Exactly one box, the connect message.
    EXPECT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("\n").toStdString();
    EXPECT_EQ(w->updatingWidgets, 0);

    Ui_ShiftRegister* ui = w->ui.get();
    EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
    EXPECT_FALSE(ui->groupBox_MultDistr->isChecked());
    // Masks show in hex: 15 as "f", 3 as "3".
    EXPECT_EQ(ui->lineEdit_EnableMask->text(), "f");
    EXPECT_EQ(ui->lineEdit_CCenable->text(), "3");
    EXPECT_EQ(ui->spinBox_NRuns->value(), 3);
    // The cycle time 25 shows as 2.5 s.
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_MTime->value(), 2.5);
    EXPECT_EQ(ui->spinBox_MultBins->value(), 256);
    // Traced: gate 5000 ticks of 10 ns shows as 50, pre-delay 300 ticks as 3, and the long delay
    // stays 2000 while the log gives it as 200000 x10ns. Thresholds 1500 and 2500 mV show as 1.5
    // and 2.5.
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Gate->value(), 50);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Longdelay->value(), 2000);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Predelay->value(), 3);
    EXPECT_EQ(ui->lineEdit_remote_filename->text(), "runA");
    EXPECT_EQ(ui->lineEdit_files_path->text(), "/data/");
    EXPECT_EQ(ui->spinBox_ramp->value(), 25);
    EXPECT_EQ(ui->spinBox_vset->value(), 1200);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_TTL_03->value(), 1.5);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_TTL_47->value(), 2.5);
    EXPECT_TRUE(ui->groupBox_auto_delete->isChecked());
    EXPECT_EQ(ui->spinBox_file_age->value(), 30);
    EXPECT_EQ(ui->spinBox_auto_restart->value(), 15);
    EXPECT_TRUE(ui->groupBox_NTP->isChecked());
    EXPECT_EQ(ui->lineEdit_NTP_IP->text(), "127.0.13.250");
    // The plateau values land in the window's settings, not in widgets.
    const HVPlateauSettings& plateau = w->settings.hvPlateau;
    EXPECT_EQ(plateau.Vmax, 1800u);
    EXPECT_EQ(plateau.Vmin, 1000u);
    EXPECT_EQ(plateau.Vstep, 100u);
    EXPECT_EQ(plateau.MTime, 60u);
    EXPECT_EQ(plateau.channelMask, 0xFFu);
    // A device without a plateau delay is given one millisecond.
    EXPECT_EQ(device.simulator->StoredValue(104), 1u);

    QStringList readBack;
    // For "[INFO]: [shiftregister.cpp] Gate: ...", indexOf("] ") skips "[INFO]:" because a colon
    // follows its bracket. mid therefore cuts after "[shiftregister.cpp] ", leaving "Gate: ...".
    for (const QString& line : LogEntries()) {
        if (line.startsWith("[INFO]: [shiftregister.cpp] ") ||
            line.startsWith("[INFO]: [shiftregister] HV Plateau"))
            readBack << line.mid(line.indexOf("] ") + 2);
    }
    // Times in 10 ns units: one 2.5 s cycle is 250000000, three cycles 750000000. The SD access
    // value is taken from the window, since the test does not set it.
    const QStringList expected = {
        "Device operating mode: 1",
        "Counting mode: 1",
        "Channels enablemask: 15",
        "Coincidence mode enablemask: 3",
        "Acquisition cycles: 3",
        "Measurement Time: 750000000 x10ns",
        "Single Run Time: 250000000 x10ns",
        "Number of multiplicity bins: 256",
        "Gate: 5000 x10ns, Long Delay 200000 x10ns, PreDelay 300 x10ns",
        "Remote base filename is: runA",
        "Files path is: /data/",
        "HV Ramp 25 V/s ",
        "VSet 1200 V",
        "Channels 0-3 input level: 1500",
        "Channels 4-7 input level: 2500",
        "Files storage time: 30 days",
        "Auto restart time: 15 minutes",
        QStringLiteral("SD access status: %1").arg(w->settings.sdAccess),
        "NTP status: 1",
        "NTP server IP is: 127.0.13.250",
        "HV Plateau Vmax: 1800 V",
        "HV Plateau Vmin: 1000 V",
        "HV Plateau Vstep: 100 V",
        "HV Plateau Delay: 0 s",
        "HV Plateau Cycle Time: 60 s",
        "HV Plateau Ch Enable mask: 255",
    };
    EXPECT_EQ(readBack, expected);
}

// ---- The operating mode the device is found in

TEST_F(WindowConnectTest, TheWindowFollowsTheOperatingModeTheDeviceIsIn) {
    // Every case's box starts with the default identity's model and serial number and ends with
    // the mode text.
    const QString connected = QStringLiteral("Connected to Device Model 4410, Serial Number "
                                             "4410001.\n FPGA firmware revision ");
    // The states the window is expected to set for each mode, with and without a measurement
    // already running on the device.
    const struct {
        uint8_t mode;
        bool measuring;
        QString modeText;
        QString warning;
        bool rawFile, online, plateauTool;
        int plotType;
        bool plotTypeEnabled;
        QString eventsLabel;
        bool label31;
    } cases[] = {
        {0, false, "Device is working in ATTENDED mode.", "", true, true, true, PLOT_TIME_INTERVAL,
         true, "Collected events", false},
        {1, false, kUnattendedText, "UNATTENDED mode active. Counting mode: MULTIPLICITY", false,
         false, true, PLOT_MULTIPLICITY, true, "Collected events in active run", true},
        {1, true, kUnattendedText, "UNATTENDED mode active. Counting mode: MULTIPLICITY", false,
         false, true, PLOT_MULTIPLICITY, true, "Collected events in active run", true},
        // Admin access enables the HV plateau action again while the device is idle.
        {2, false, "Device is working in LIST MODE: data files will be stored on the device.",
         "LIST MODE active.", false, false, true, PLOT_COUNT_RATES, false, "Collected events",
         true},
        {2, true, "Device is working in LIST MODE: data files will be stored on the device.",
         "LIST MODE active.", false, false, false, PLOT_COUNT_RATES, false, "Collected events",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.measuring ? " measuring" : " idle"));
        prompts.boxes.clear();
        const QString address = FreeAddress();
        SimulatedDevice device(address.toStdString());
        ASSERT_TRUE(device.Started());
        devsim::Identity identity = device.simulator->GetIdentity();
        // Per the table: 0 is ATTENDED, 1 UNATTENDED, 2 LIST MODE.
        identity.operatingMode = c.mode;
        device.simulator->SetIdentity(identity);
        if (c.measuring)
            StartDeviceMeasuring(device);
        auto w = MakeWindow();
        // A stale warning shows that the connect rewrites the field, even to empty in ATTENDED
        // mode.
        w->ui->lineEdit_warning->setText("stale");

        ASSERT_TRUE(ConnectThroughDialog(*w, {address, ACCESS_ADMIN, false, "admin-pass"}));
        ExpectConnectedState(*w);
        Ui_ShiftRegister* ui = w->ui.get();
        ASSERT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("\n").toStdString();
        EXPECT_TRUE(prompts.boxes[0].text.startsWith(connected));
        // ".\n" before the mode text: it follows the firmware line.
        EXPECT_TRUE(prompts.boxes[0].text.endsWith(".\n" + c.modeText));
        EXPECT_EQ(ui->lineEdit_warning->text(), c.warning);
        EXPECT_EQ(OwnEnabled(ui->groupBox_RawFile), c.rawFile);
        EXPECT_EQ(ui->actionOnline_Analysis->isEnabled(), c.online);
        EXPECT_EQ(ui->actionHV_Plateau_Tool->isEnabled(), c.plateauTool);
        EXPECT_EQ(ui->comboBox_plotType->currentIndex(), c.plotType);
        EXPECT_EQ(OwnEnabled(ui->comboBox_plotType), c.plotTypeEnabled);
        EXPECT_EQ(ui->label_13->text(), c.eventsLabel);
        EXPECT_EQ(OwnEnabled(ui->label_31), c.label31);
        if (c.mode == 0) {
            EXPECT_FALSE(OwnEnabled(ui->lineEdit_remote_filename));
        }
        if (c.mode == 2) {
            EXPECT_FALSE(OwnEnabled(ui->comboBox_Run_plot));
            EXPECT_FALSE(OwnEnabled(ui->pushButton_Ch_Aggr));
        }
        // A measurement the device runs by itself becomes the window's, started "unknown".
        EXPECT_EQ(w->liveSession.acquisitionActive, c.measuring ? 1 : 0);
        EXPECT_EQ(w->liveSession.acquisitionStatus & 1, c.measuring ? 1u : 0u);
        EXPECT_EQ(ui->lineEdit_AcqTime_Start->text(), c.measuring ? "unknown" : "");
        if (c.measuring) {
            EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "RUNNING");
            EXPECT_EQ(w->results.endOfData, 0);
        }
        // Only an UNATTENDED measurement taken over resets the result counters to eight zeros each
        // and sets the one-time skip of the max rate.
        if (c.measuring && c.mode == 1) {
            EXPECT_EQ(w->results.skipMaxRateOnce, 1);
            EXPECT_EQ(w->results.groupCounts, std::vector<uint64_t>(8, 0));
            EXPECT_EQ(w->results.countRates, std::vector<double>(8, 0.0));
            EXPECT_EQ(w->results.maxCountRate, 0.0);
        }
        w->liveSession.acquisitionActive = 0;
        w->DisconnectDevice();
    }
}

// ---- The pages by access level, and the device model

TEST_F(WindowConnectTest, HandleAccessTypeEnablesThePagesByLevel) {
    auto w = MakeWindow();
    Ui_ShiftRegister* ui = w->ui.get();
    // Eight targets, matched by position to the eight characters of each expected string.
    QObject* const targets[] = {ui->tab_ANALYSIS,
                                ui->tab_ACQUI,
                                ui->tab_HV,
                                ui->tab_LV,
                                ui->tab_DEVICE,
                                ui->groupBox_OPMODE,
                                ui->actionHV_Plateau_Tool,
                                ui->pushButton_Start_Analysis};
    // Per target, in that order: 1 enabled, 0 disabled, - as it was.
    const struct {
        uint32_t level;
        uint32_t acquisitionStatus;
        const char* expected;
    } cases[] = {
        {0, 0, "0000000-"}, {0, 1, "0000000-"}, {1, 0, "0000000-"}, {1, 3, "0000000-"},
        {2, 0, "11111110"}, {2, 2, "11111110"}, {2, 1, "-1111--0"}, {3, 0, "--------"},
    };
    // Traced: levels 0 and 1 disable the first seven targets and leave Start Analysis. Level 2
    // with status 0 or 2 enables those seven and disables Start Analysis. With bit 0 set (status
    // 1), tab_ANALYSIS, groupBox_OPMODE and the plateau action are left alone. Level 3 changes
    // nothing.
    for (const auto& c : cases) {
        // Each case runs once from all targets disabled and once from all enabled, so "-" can be
        // told apart from a real 1 or 0.
        for (const bool before : {false, true}) {
            SCOPED_TRACE("level " + std::to_string(c.level) + " status " +
                         std::to_string(c.acquisitionStatus) + " before " + std::to_string(before));
            for (QObject* target : targets)
                SetOwnEnabled(target, before);
            // Set by hand, with no device connected.
            w->liveSession.accessLevel = c.level;
            w->liveSession.acquisitionStatus = c.acquisitionStatus;
            w->HandleAccessType();
            for (size_t i = 0; i < std::size(targets); ++i) {
                const char e = c.expected[i];
                EXPECT_EQ(OwnEnabled(targets[i]), e == '-' ? before : e == '1')
                    << targets[i]->objectName().toStdString();
            }
        }
    }
}

TEST_F(WindowConnectTest, HandleDeviceModelIsTheSameForEveryModel) {
    // 0 and an unlisted model give the same result as 4410.
    for (const uint32_t model : {4410u, 123u, 0u}) {
        SCOPED_TRACE(model);
        auto w = MakeWindow();
        w->liveSession.devInfo.model = model;
        // Disabled first, so the call is seen to enable it.
        w->ui->groupBox_OPMODE->setEnabled(false);
        // Both start visible, so the call is seen to hide them.
        ASSERT_FALSE(w->ui->pushButton_Ch_Aggr->isHidden());
        ASSERT_FALSE(w->ui->groupBox_CH->isHidden());
        w->HandleDeviceModel();
        EXPECT_TRUE(OwnEnabled(w->ui->groupBox_OPMODE));
        EXPECT_TRUE(w->ui->pushButton_Ch_Aggr->isHidden());
        EXPECT_TRUE(w->ui->groupBox_CH->isHidden());
    }
}

} // namespace
