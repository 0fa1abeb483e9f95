// The small modal dialog in which the operator picks the time the device clock is set to.
#pragma once

#include <QDateTime>
#include <QDialog>

class QDateTimeEdit;

class DeviceClockDialog : public QDialog {
    Q_OBJECT

  public:
    explicit DeviceClockDialog(QWidget* parent);
    ~DeviceClockDialog() override;

    // The date and time as the operator left them.
    QDateTime DateTime() const;

  private:
    QDateTimeEdit* timeEdit = nullptr;
};
