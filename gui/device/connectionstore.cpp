#include "device/connectionstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <qt5keychain/keychain.h>

#include <memory>

namespace {
ConnectionStore* installed = nullptr;

const QString kService = QStringLiteral("QUOR_TESK");
const QString kEntry = QStringLiteral("lastConnection");
const QString kLegacyFileName = QStringLiteral(".Z4410cInfo");
// A store that answers nothing in this time counts as unreachable: the window must not hang.
constexpr int kStoreTimeoutMs = 15000;
// The old file holds two short lines; anything longer is not one of ours.
constexpr qint64 kLegacyFileMaxBytes = 4096;

// What a keychain job ended with.
struct JobOutcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QByteArray data;
};

// Whether a Secret Service runs now on a session bus that runs now. Asked without starting
// either: with no bus address a D-Bus client launches a bus of its own, and a call to a Secret
// Service that only could be activated starts a keyring daemon (which asks the operator for a
// new keyring's password); both would outlive the program.
bool SecretServiceRunning() {
    QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QString socket = runtime + QStringLiteral("/bus");
        if (runtime.isEmpty() || !QFileInfo::exists(socket))
            return false;
        address = QStringLiteral("unix:path=") + socket;
    }
    if (address.contains(QLatin1String("autolaunch:")))
        return false;
    const QString name = QStringLiteral("quor-secret-service-probe");
    bool running = false;
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (bus.isConnected() && bus.interface())
            running =
                bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
    }
    QDBusConnection::disconnectFromBus(name);
    return running;
}

// Our entry's job, which deletes itself once finished.
void Prepare(QKeychain::Job* job) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false); // the Secret Service or nowhere
    job->setKey(kEntry);
}

// A job that writes `connection` as the one entry.
QKeychain::WritePasswordJob* NewWriteJob(const RememberedConnection& connection) {
    QJsonObject entry;
    entry.insert(QStringLiteral("address"), connection.address);
    entry.insert(QStringLiteral("password"), connection.password);
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setBinaryData(QJsonDocument(entry).toJson(QJsonDocument::Compact));
    return job;
}

// Runs a keychain job (which deletes itself once finished) and returns its outcome; a job that
// runs out of time is left to end and delete itself later. The window's timers and signals go
// on meanwhile, but no operator input: the dialog that started the job stays as it is.
JobOutcome RunJob(QKeychain::Job* job) {
    Prepare(job);
    QEventLoop loop;
    JobOutcome outcome;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        outcome.finished = true;
        outcome.error = done->error();
        outcome.errorString = done->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
            outcome.data = read->binaryData();
        loop.quit();
    });
    QTimer::singleShot(kStoreTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!outcome.finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return outcome;
}
} // namespace

ConnectionStore& ConnectionStore::Current() {
    static KeychainConnectionStore keychain;
    return installed ? *installed : keychain;
}

void ConnectionStore::Install(ConnectionStore* store) {
    installed = store;
}

std::optional<RememberedConnection> KeychainConnectionStore::Load() {
    if (!SecretServiceRunning())
        return std::nullopt;
    const JobOutcome outcome = RunJob(new QKeychain::ReadPasswordJob(kService));
    if (!outcome.finished || outcome.error != QKeychain::NoError)
        return std::nullopt;
    const QJsonObject entry = QJsonDocument::fromJson(outcome.data).object();
    RememberedConnection connection{entry.value(QStringLiteral("address")).toString(),
                                    entry.value(QStringLiteral("password")).toString()};
    if (connection.address.isEmpty())
        return std::nullopt;
    return connection;
}

bool KeychainConnectionStore::Save(const RememberedConnection& connection, QString* error) {
    if (!SecretServiceRunning()) {
        if (error)
            *error = QStringLiteral("no secret store runs in this session");
        return false;
    }
    const JobOutcome outcome = RunJob(NewWriteJob(connection));
    if (outcome.finished && outcome.error == QKeychain::NoError)
        return true;
    if (error)
        *error = outcome.finished ? outcome.errorString
                                  : QStringLiteral("the secret store did not answer");
    return false;
}

void ConnectionStore::SaveInBackground(const RememberedConnection& connection, QObject* context,
                                       std::function<void(const QString& error)> failed) {
    QString error;
    if (!Save(connection, &error) && context)
        failed(error);
}

void KeychainConnectionStore::SaveInBackground(const RememberedConnection& connection,
                                               QObject* context,
                                               std::function<void(const QString& error)> failed) {
    if (!SecretServiceRunning()) {
        failed(QStringLiteral("no secret store runs in this session"));
        return;
    }
    QKeychain::WritePasswordJob* job = NewWriteJob(connection);
    Prepare(job);
    // Told once: of the job's failure, or of its time running out (the job ends later by itself).
    auto told = std::make_shared<bool>(false);
    const QPointer<QObject> receiver(context);
    const auto tell = [told, receiver, failed](const QString& error) {
        if (*told)
            return;
        *told = true;
        if (receiver)
            failed(error);
    };
    QObject::connect(job, &QKeychain::Job::finished, [told, tell](QKeychain::Job* done) {
        if (done->error() != QKeychain::NoError)
            tell(done->errorString());
        *told = true; // a job that has finished did not run out of time
    });
    QTimer::singleShot(kStoreTimeoutMs, job,
                       [tell] { tell(QStringLiteral("the secret store did not answer")); });
    job->start();
}

std::optional<RememberedConnection> ReadLegacyConnectionFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(kLegacyFileMaxBytes).split('\n');
    const auto line = [&](int i) {
        QByteArray text = i < lines.size() ? lines[i] : QByteArray();
        if (text.endsWith('\r'))
            text.chop(1);
        return QString::fromLocal8Bit(text);
    };
    RememberedConnection connection{line(0), line(1)};
    if (connection.address.isEmpty())
        return std::nullopt;
    return connection;
}

std::optional<RememberedConnection> LoadRememberedConnection() {
    if (auto stored = ConnectionStore::Current().Load())
        return stored;
    return ReadLegacyConnectionFile(QDir::homePath() + "/" + kLegacyFileName);
}
