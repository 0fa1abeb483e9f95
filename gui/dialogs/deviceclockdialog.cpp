/*
 * Shows a modal form with one date-time editor and Ok/Cancel buttons wired to accept and reject.
 * The editor starts at the current time and is bounded to a year either side of today. The caller
 * reads DateTime() after exec().
 */
#include "dialogs/deviceclockdialog.h"

#include <QDate>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>

namespace {
// The device keeps its year in two digits: a year either side of today is choice enough.
constexpr int kDaysEitherSide = 365;
} // namespace

DeviceClockDialog::DeviceClockDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Device datetime."));
    auto* form = new QFormLayout(this);

    // The editor is parented to the dialog, so Qt deletes it with the dialog; that is why the
    // destructor has nothing to do.
    timeEdit = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    const QDate today = QDate::currentDate();
    timeEdit->setMinimumDate(today.addDays(-kDaysEitherSide));
    timeEdit->setMaximumDate(today.addDays(kDaysEitherSide));
    timeEdit->setDisplayFormat(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
    form->addRow(QStringLiteral("Time: "), timeEdit);

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

DeviceClockDialog::~DeviceClockDialog() = default;

// This returns the editor's value whether the dialog was accepted or not, so callers must check
// exec()'s result first.
QDateTime DeviceClockDialog::DateTime() const {
    return timeEdit->dateTime();
}
