// Everything that asks the operator or waits for the operator goes through here: message
// boxes, questions, input and file dialogs, modal dialogs of our own, and the short waits that
// keep the window alive. The program uses the Qt dialogs; tests install a script in their place.
#pragma once

#include <QLineEdit>
#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

class OperatorPrompts {
  public:
    virtual ~OperatorPrompts() = default;

    // A message box; returns the button the operator chose.
    virtual QMessageBox::StandardButton
    Box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    // Text, integer and number entry; `ok` tells whether the operator accepted.
    virtual QString GetText(QWidget* parent, const QString& title, const QString& label,
                            QLineEdit::EchoMode echo, const QString& text, bool* ok);
    virtual int GetInt(QWidget* parent, const QString& title, const QString& label, int value,
                       int minimum, int maximum, int step, bool* ok);
    virtual QString GetOpenFileName(QWidget* parent, const QString& caption,
                                    const QString& directory, const QString& filter);
    // `selectedFilter`, when given, receives the filter the operator chose.
    virtual QString GetSaveFileName(QWidget* parent, const QString& caption,
                                    const QString& directory, const QString& filter,
                                    QString* selectedFilter = nullptr);
    virtual QString GetExistingDirectory(QWidget* parent, const QString& caption,
                                         const QString& directory);
    // Runs a modal dialog built by the program; returns its result code.
    virtual int Exec(QDialog* dialog);
    // Waits `milliseconds` while the window keeps handling its events.
    virtual void Pause(int milliseconds);
    // Handles the events that are waiting, once.
    virtual void ProcessEvents();
    // The operator is being asked: a box or a modal dialog is open, and what runs meanwhile
    // runs inside it, before its answer can take effect.
    virtual bool Asking() const;

    QMessageBox::StandardButton Critical(QWidget* parent, const QString& title,
                                         const QString& text) {
        return Box(QMessageBox::Critical, parent, title, text);
    }
    QMessageBox::StandardButton
    Information(QWidget* parent, const QString& title, const QString& text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) {
        return Box(QMessageBox::Information, parent, title, text, buttons, defaultButton);
    }

    // The prompts in use: the Qt dialogs unless a test installed others.
    static OperatorPrompts& Current();
    // Installs `prompts` (not owned) in place of the Qt dialogs; null restores them.
    static void Install(OperatorPrompts* prompts);
};
