/*
 * Overrides QSpinBox's text handling so the int value is read and written as an unsigned 32-bit
 * hexadecimal number.
 */
#include "dialogs/hex32bitspinbox.h"

#include <QtGlobal>

Hex32bitSpinBox::Hex32bitSpinBox(QWidget* parent) : QSpinBox(parent) {}

Hex32bitSpinBox::~Hex32bitSpinBox() = default;

// This strips a leading "0x", trims blanks and accepts only text that parses as a 32-bit
// hexadecimal number. It also rewrites the input as "0x" plus upper-case digits. An empty field is
// Intermediate, so the operator can clear it and retype.
QValidator::State Hex32bitSpinBox::validate(QString& input, int& pos) const {
    QString digits = input;
    if (digits.startsWith(QLatin1String("0x")))
        digits.remove(0, 2);
    const QString trimmed = digits.trimmed();
    // Keeps the cursor on the line even when only blanks were typed.
    pos = qMax(0, pos - static_cast<int>(digits.size() - trimmed.size()));
    if (trimmed.isEmpty())
        return QValidator::Intermediate;
    input = QLatin1String("0x") + trimmed.toUpper();
    bool ok = false;
    trimmed.toUInt(&ok, 16);
    return ok ? QValidator::Acceptable : QValidator::Invalid;
}

// Text that does not parse gives 0. Values above INT_MAX wrap bit for bit, so "FFFFFFFF" gives -1.
int Hex32bitSpinBox::valueFromText(const QString& text) const {
    bool ok = false;
    const uint mask = text.toUInt(&ok, 16);
    return ok ? static_cast<int>(mask) : 0;
}

// The value is shown unsigned, so -1 displays as FFFFFFFF.
QString Hex32bitSpinBox::textFromValue(int value) const {
    return QString::number(static_cast<uint>(value), 16).toUpper();
}
