/*
 * Shows a modal form with a hexadecimal spin box preloaded with one 32-bit mask, plus Ok/Cancel.
 * The caller reads Mask() once the dialog is accepted.
 */
#include "dialogs/enablemaskdialog.h"

#include "dialogs/hex32bitspinbox.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <climits>

EnableMaskDialog::EnableMaskDialog(QWidget* parent, const QString& title, uint32_t mask)
    : QDialog(parent) {
    setWindowTitle(title);
    auto* form = new QFormLayout(this);

    maskBox = new Hex32bitSpinBox(this);
    maskBox->setPrefix(QStringLiteral("0x"));
    maskBox->setDisplayIntegerBase(16);
    // The whole int range: every 32-bit mask has its int (0xFFFFFFFF is -1).
    maskBox->setRange(INT_MIN, INT_MAX);
    // The bits pass through unchanged: 0x80000000 becomes INT_MIN, and Mask() casts it back to the
    // same bits.
    maskBox->setValue(static_cast<int>(mask));
    form->addRow(QStringLiteral("Enable mask: "), maskBox);

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

EnableMaskDialog::~EnableMaskDialog() = default;

// This reverses the constructor's cast, so -1 returns 0xFFFFFFFF.
uint32_t EnableMaskDialog::Mask() const {
    return static_cast<uint32_t>(maskBox->value());
}
