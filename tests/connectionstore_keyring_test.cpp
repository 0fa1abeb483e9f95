// The remembered connection in a real Secret Service: a gnome-keyring in a D-Bus session of the
// test's own (support/with_keyring.sh); and, with no store to reach, written nowhere at all and
// no bus started.
#include "device/connectionstore.h"
#include "support/scratchdirectory.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLibrary>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace {

const char* const kSessionTest = "ConnectionStoreTest.RemembersAndReadsBackInTheSecretService";
const char* const kNoServiceTest = "ConnectionStoreTest.ASecretServiceThatDoesNotRunIsNotStarted";
const char* const kSilentTest = "ConnectionStoreTest.RememberingWaitsForNoStore";
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

class ConnectionStoreTest : public ::testing::Test {
  protected:
    // Runs `test` of this program again inside a D-Bus session of its own (with a keyring
    // running, or none), which this process must not share: the D-Bus connection of a process
    // lives as long as the process.
    static void RunInOwnSession(const char* test, bool keyring) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUOR_KEYRING_NONE"),
                           keyring ? QStringLiteral("0") : QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral("sh"),
                    {QStringLiteral(QUOR_KEYRING_WRAPPER), QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=") + test});
        ASSERT_TRUE(child.waitForFinished(180000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        if (output.contains("[  SKIPPED ]"))
            GTEST_SKIP() << output.toStdString();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }

    // Whether this is the run inside the session (or where its tools are missing); outside it,
    // the test has run there.
    static bool InOwnSession(const char* test, bool keyring) {
        if (qEnvironmentVariableIsSet("QUOR_KEYRING_SESSION") ||
            qEnvironmentVariableIsSet("QUOR_KEYRING_MISSING"))
            return true;
        RunInOwnSession(test, keyring);
        return false;
    }

    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "connectionstore-test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Every file below `directory`, hidden ones too.
    static QStringList FilesUnder(const QString& directory) {
        QStringList files;
        QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }
};

TEST_F(ConnectionStoreTest, RemembersAndReadsBackInTheSecretService) {
    if (!InOwnSession(kSessionTest, true))
        return;
    if (qEnvironmentVariableIsSet("QUOR_KEYRING_MISSING"))
        GTEST_SKIP() << "Not installed:" << qgetenv("QUOR_KEYRING_MISSING").toStdString()
                     << " (Debian packages dbus-daemon and gnome-keyring; scripts/install-deps.sh)";
    QLibrary libsecret(QStringLiteral("secret-1"), 0);
    if (!libsecret.load())
        GTEST_SKIP() << "Not installed: libsecret (Debian package libsecret-1-0; "
                        "scripts/install-deps.sh)";

    // The keyring registers itself on the bus a moment after it started.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr) << "no D-Bus session";
    QDeadlineTimer deadline(20000);
    while (!bus->isServiceRegistered(kSecretService) && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(bus->isServiceRegistered(kSecretService)) << "gnome-keyring did not come up";

    KeychainConnectionStore store;
    EXPECT_FALSE(store.Load().has_value());
    QString error;
    ASSERT_TRUE(store.Save({"127.0.13.40", "first pass"}, &error)) << error.toStdString();
    // A second store reads what the first wrote; a later save replaces it.
    const auto first = KeychainConnectionStore().Load();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->address, "127.0.13.40");
    EXPECT_EQ(first->password, "first pass");
    ASSERT_TRUE(store.Save({"127.0.13.41", QString::fromUtf8("sec\xc3\xa8te\nline")}, &error))
        << error.toStdString();
    const auto second = store.Load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->address, "127.0.13.41");
    EXPECT_EQ(second->password, QString::fromUtf8("sec\xc3\xa8te\nline"));
    // Saved in the background, as connecting does, it is there once the job has ended.
    QObject context;
    QString failed;
    store.SaveInBackground({"127.0.13.45", "third pass"}, &context,
                           [&](const QString& why) { failed = why; });
    std::optional<RememberedConnection> third;
    for (QDeadlineTimer saved(20000); failed.isEmpty() && !saved.hasExpired();
         QThread::msleep(20)) {
        third = store.Load(); // its wait lets the save's job end
        if (third && third->address == "127.0.13.45")
            break;
    }
    EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->password, "third pass");

    // Only the keyring's own files hold it: nothing in plain text beside them.
    EXPECT_EQ(FilesUnder(qEnvironmentVariable("XDG_CONFIG_HOME")), QStringList());
    for (const QString& file : FilesUnder(QDir::homePath())) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_FALSE(f.readAll().contains("first pass")) << file.toStdString();
    }
}

// The process ids of the dbus-daemons started from an environment whose HOME is `home`: a bus
// this process launched inherits it, while those of other tests running beside it do not.
QStringList DbusDaemonsOf(const QString& home) {
    const QByteArray wanted = "HOME=" + home.toLocal8Bit();
    QStringList pids;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/") + pid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "dbus-daemon")
            continue;
        QFile environ(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(wanted))
            pids << pid;
    }
    return pids;
}

// Sets environment variables for a scope and puts back what was there before.
class EnvironmentScope {
  public:
    ~EnvironmentScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
    void Set(const char* name, const QByteArray& value) {
        Save(name);
        qputenv(name, value);
    }
    void Unset(const char* name) {
        Save(name);
        qunsetenv(name);
    }

  private:
    void Save(const char* name) {
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                      ? std::optional<QByteArray>(qgetenv(name))
                                      : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// No store to reach: a bus address where no bus listens, or no bus at all (no address, and no
// bus socket in the runtime folder, where a D-Bus client would launch a bus of its own).
// Remembering and reading back give up at once, write nothing anywhere and start no bus.
TEST_F(ConnectionStoreTest, WithoutAReachableStoreNothingIsWrittenAnywhere) {
    const struct {
        const char* name;
        bool busAddress;
    } cases[] = {{"address of no bus", true}, {"no bus address, no bus socket", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own, and an empty runtime folder.
        ScratchDirectory scratch;
        const QString root = QString::fromStdString(scratch.path().string());
        const QString runtime = root + QStringLiteral("/run");
        ASSERT_TRUE(QDir().mkpath(runtime));
        EnvironmentScope environment;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            environment.Set(name, root.toLocal8Bit());
        environment.Set("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
        if (c.busAddress)
            environment.Set("DBUS_SESSION_BUS_ADDRESS",
                            ("unix:path=" + root + "/no-bus").toLocal8Bit());
        else
            environment.Unset("DBUS_SESSION_BUS_ADDRESS");

        QElapsedTimer took;
        took.start();
        KeychainConnectionStore store;
        QString error;
        EXPECT_FALSE(store.Save({"127.0.13.42", "unstored pass"}, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(store.Load().has_value());
        QObject context;
        QString failed;
        store.SaveInBackground({"127.0.13.42", "unstored pass"}, &context,
                               [&](const QString& why) { failed = why; });
        EXPECT_FALSE(failed.isEmpty()) << "not told at once that nothing was remembered";
        // All three gave up without waiting for a store: together they take less than half the
        // 15 s one that does not answer is given, however busy the machine.
        EXPECT_LT(took.elapsed(), 7500);

        EXPECT_EQ(FilesUnder(root), QStringList());
        EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                          QDir::NoDotAndDotDot),
                  QStringList())
            << "a bus was set up";
        // A launched bus would be a dbus-daemon of its own, left running after the program.
        const QStringList started = DbusDaemonsOf(root);
        EXPECT_TRUE(started.isEmpty()) << started.join(' ').toStdString();
    }
}

// A desktop session whose Secret Service does not run (the bus could start one, a keyring that
// would ask the operator for a new keyring's password): remembering and reading back give up at
// once, and start nothing that would outlive the program.
TEST_F(ConnectionStoreTest, ASecretServiceThatDoesNotRunIsNotStarted) {
    if (!InOwnSession(kNoServiceTest, false))
        return;
    if (qEnvironmentVariableIsSet("QUOR_KEYRING_MISSING"))
        GTEST_SKIP() << "Not installed:" << qgetenv("QUOR_KEYRING_MISSING").toStdString();
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr) << "no D-Bus session";
    ASSERT_FALSE(bus->isServiceRegistered(kSecretService));

    KeychainConnectionStore store;
    QString error;
    EXPECT_FALSE(store.Save({"127.0.13.43", "unstored pass"}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(store.Load().has_value());
    EXPECT_FALSE(bus->isServiceRegistered(kSecretService)) << "a keyring was started";
}

// A Secret Service that takes every call and answers none, as one does while it asks the
// operator for a keyring's password.
class SilentSecretService : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        return true; // taken, never answered
    }
    std::atomic<int> calls{0};
};

// Remembering a connection starts the save and returns: the caller's event loop goes on while
// the store holds the request, and nothing is reported of it meanwhile.
TEST_F(ConnectionStoreTest, RememberingWaitsForNoStore) {
    if (!InOwnSession(kSilentTest, false))
        return;
    if (qEnvironmentVariableIsSet("QUOR_KEYRING_MISSING"))
        GTEST_SKIP() << "Not installed:" << qgetenv("QUOR_KEYRING_MISSING").toStdString();
    QLibrary libsecret(QStringLiteral("secret-1"), 0);
    if (!libsecret.load())
        GTEST_SKIP() << "Not installed: libsecret (Debian package libsecret-1-0)";
    const QString name = QStringLiteral("silent-secret-service");
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    ASSERT_TRUE(service.isConnected());
    SilentSecretService silent;
    ASSERT_TRUE(
        service.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath));
    ASSERT_TRUE(service.registerService(kSecretService));

    QObject context;
    bool told = false;
    KeychainConnectionStore().SaveInBackground({"127.0.13.44", "held pass"}, &context,
                                               [&](const QString&) { told = true; });
    EXPECT_FALSE(told);
    bool loopRuns = false;
    QTimer::singleShot(0, [&] { loopRuns = true; });
    QDeadlineTimer deadline(20000);
    while ((!loopRuns || silent.calls == 0) && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_TRUE(loopRuns);
    EXPECT_GT(silent.calls, 0) << "the store was not asked";
    EXPECT_FALSE(told);
}

} // namespace
