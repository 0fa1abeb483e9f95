// The connection dialog: access level, reply mode, device address and password, or a one-click
// reconnect to the last device. The window opens the device while the dialog is still open.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>

class Ui_Connection;

enum AccessLevel : int32_t {
    ACCESS_GUEST = 0,
    ACCESS_USER = 1,
    ACCESS_ADMIN = 2,
};

class Connection : public QDialog {
    Q_OBJECT

  public:
    // The library's default password, which it sends for the Guest level whatever it is given.
    static const QString kGuestPassword;

    explicit Connection(QWidget* parent = nullptr);
    ~Connection() override;

    QString ipAddress;
    QString connectionString; // "eth:" + ipAddress, the path handed to the library
    QString password;
    int32_t accessLevel = ACCESS_ADMIN;
    int32_t untrusted = 1; // 1 plain replies, 0 signed replies
    QString savedIp;       // the remembered connection, when there is one
    QString savedPassword;
    std::unique_ptr<Ui_Connection> ui;
    int32_t link = 0; // 0 Ethernet, the only link in use

  signals:
    void NewConnection();

  public slots:
    void Connect_clicked();
    void ConnModeChanged(int mode);
    void AdminSelected();
    void UserSelected();
    void GuestSelected();
    void Reconnect();
};
