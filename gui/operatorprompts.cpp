/*
 * The default prompts hand each request straight to the matching Qt static dialog, or run the
 * given dialog modally, and return what Qt returns. Current picks the installed prompts when a
 * pointer is set and otherwise a shared default instance. Install only stores the pointer, so the
 * installed object must outlive every call that may reach it.
 */
#include "operatorprompts.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QInputDialog>
#include <QTimer>

namespace {
// Set by Install; while null, Current falls back to the Qt dialogs.
OperatorPrompts* installed = nullptr;
} // namespace

QMessageBox::StandardButton OperatorPrompts::Box(QMessageBox::Icon icon, QWidget* parent,
                                                 const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) {
    // The box lives on the stack for the single call. Exec blocks in a nested event loop until a
    // button is chosen.
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    // With standard buttons, exec returns the chosen StandardButton's value, so the cast is exact.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString OperatorPrompts::GetText(QWidget* parent, const QString& title, const QString& label,
                                 QLineEdit::EchoMode echo, const QString& text, bool* ok) {
    return QInputDialog::getText(parent, title, label, echo, text, ok);
}

int OperatorPrompts::GetInt(QWidget* parent, const QString& title, const QString& label, int value,
                            int minimum, int maximum, int step, bool* ok) {
    return QInputDialog::getInt(parent, title, label, value, minimum, maximum, step, ok);
}

QString OperatorPrompts::GetOpenFileName(QWidget* parent, const QString& caption,
                                         const QString& directory, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, directory, filter);
}

QString OperatorPrompts::GetSaveFileName(QWidget* parent, const QString& caption,
                                         const QString& directory, const QString& filter,
                                         QString* selectedFilter) {
    return QFileDialog::getSaveFileName(parent, caption, directory, filter, selectedFilter);
}

QString OperatorPrompts::GetExistingDirectory(QWidget* parent, const QString& caption,
                                              const QString& directory) {
    return QFileDialog::getExistingDirectory(parent, caption, directory);
}

int OperatorPrompts::Exec(QDialog* dialog) {
    return dialog->exec();
}

void OperatorPrompts::Pause(int milliseconds) {
    // An event loop, not a sleep: timers, queued signals and repaints go on meanwhile.
    QEventLoop loop;
    // The timer's context is the loop, and its timeout quits the loop, which ends the exec below.
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void OperatorPrompts::ProcessEvents() {
    QCoreApplication::processEvents();
}

bool OperatorPrompts::Asking() const {
    // Any application-modal widget counts, including ones opened without these prompts.
    return QApplication::activeModalWidget() != nullptr;
}

OperatorPrompts& OperatorPrompts::Current() {
    // Built on the first call and kept until exit; used whenever nothing is installed.
    static OperatorPrompts qtDialogs;
    return installed ? *installed : qtDialogs;
}

void OperatorPrompts::Install(OperatorPrompts* prompts) {
    installed = prompts;
}
