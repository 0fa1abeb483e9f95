// A spin box that edits a 32-bit mask as hexadecimal text. The mask's bits are held in the int
// value as they are, so 0xFFFFFFFF is -1; set the range to the whole int range for full masks.
#pragma once

#include <QSpinBox>

class Hex32bitSpinBox : public QSpinBox {
  public:
    explicit Hex32bitSpinBox(QWidget* parent = nullptr);
    ~Hex32bitSpinBox() override;

  protected:
    QValidator::State validate(QString& input, int& pos) const override;
    int valueFromText(const QString& text) const override;
    QString textFromValue(int value) const override;
};
