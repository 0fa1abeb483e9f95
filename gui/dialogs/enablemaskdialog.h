// The small modal dialog that edits one of the device's enable masks in hexadecimal.
#pragma once

#include <QDialog>
#include <cstdint>

class Hex32bitSpinBox;

class EnableMaskDialog : public QDialog {
    Q_OBJECT

  public:
    EnableMaskDialog(QWidget* parent, const QString& title, uint32_t mask);
    ~EnableMaskDialog() override;

    // The mask as the operator left it.
    uint32_t Mask() const;

  private:
    Hex32bitSpinBox* maskBox = nullptr;
};
