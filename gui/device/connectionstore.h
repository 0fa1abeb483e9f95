// The remembered connection: the address and password of the last successful connection, kept in
// the desktop's Secret Service. The store sits behind a small interface so that tests can put a
// fake in its place.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

struct RememberedConnection {
    QString address;
    QString password;

    friend bool operator==(const RememberedConnection&, const RememberedConnection&) = default;
};

class ConnectionStore {
  public:
    virtual ~ConnectionStore() = default;

    // The connection held, or nothing when the store holds none or cannot be reached.
    virtual std::optional<RememberedConnection> Load() = 0;
    // Replaces the connection held. False, with the reason in `error`, when the store cannot be
    // reached or refuses; nothing is then written anywhere else.
    virtual bool Save(const RememberedConnection& connection, QString* error = nullptr) = 0;
    // Replaces the connection held without waiting for the store: `failed` is called, with the
    // reason, once the store could not be reached or refused, unless `context` has gone by then.
    // Here the save is Save(), for stores that answer at once.
    virtual void SaveInBackground(const RememberedConnection& connection, QObject* context,
                                  std::function<void(const QString& error)> failed);

    // The store in use: the Secret Service unless a test installed another.
    static ConnectionStore& Current();
    // Installs `store` (not owned) in place of the Secret Service; null restores it.
    static void Install(ConnectionStore* store);
};

// The Secret Service of the desktop session (through QtKeychain), and nothing else: where it
// cannot be reached the connection is not remembered.
class KeychainConnectionStore : public ConnectionStore {
  public:
    std::optional<RememberedConnection> Load() override;
    bool Save(const RememberedConnection& connection, QString* error = nullptr) override;
    // A Secret Service that prompts (a locked or new keyring) may take long to answer, or never.
    void SaveInBackground(const RememberedConnection& connection, QObject* context,
                          std::function<void(const QString& error)> failed) override;
};

// The connection of the two-line file an earlier version kept in the home directory (address,
// then password, each line ended by CR LF); nothing when the file is missing or has no address.
// The file is only read.
std::optional<RememberedConnection> ReadLegacyConnectionFile(const QString& path);

// The remembered connection: the store's, else that of the file ".Z4410cInfo" in the home
// directory.
std::optional<RememberedConnection> LoadRememberedConnection();
