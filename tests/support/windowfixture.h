// The window's tests: one QApplication for the test program, a scratch working directory and
// $HOME for each test, and a script in place of everything that asks the operator.
#pragma once

#include "operatorprompts.h"
#include "support/eventticks.h"
#include "support/scratchdirectory.h"
#include "support/timebounds.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '{';
    for (const QString& text : texts)
        *out << "\n  \"" << text.toStdString() << '"';
    *out << " }";
}

// Answers the operator's questions from queues and records what was asked.
class ScriptedPrompts : public OperatorPrompts {
  public:
    struct Asked {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    std::vector<Asked> boxes;
    std::deque<QMessageBox::StandardButton> buttonAnswers; // empty: the default button, or Ok
    std::deque<QString> textAnswers;                       // empty: cancelled
    std::deque<int> intAnswers;                            // empty: cancelled
    std::deque<QString> fileAnswers;                       // empty: cancelled
    std::deque<QString> filterAnswers;                     // save dialogs' filters; empty: kept
    std::deque<int> dialogResults;                         // empty: rejected
    // Runs while a box is "open", before it is answered: to show what the window does then.
    std::function<void(const Asked&)> whileBoxOpen;
    // Runs while a modal dialog of the program is "open", before its result is given.
    std::function<void(QDialog*)> whileDialogOpen;
    // Runs each time the window handles its waiting events through the seam, before it does:
    // to bring in a timer's slot at that very moment.
    std::function<void()> whileProcessingEvents;
    bool realPauses = true;

    QMessageBox::StandardButton Box(QMessageBox::Icon icon, QWidget*, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons,
                                    QMessageBox::StandardButton defaultButton) override {
        boxes.push_back({icon, title, text});
        if (whileBoxOpen) {
            ++asking;
            whileBoxOpen(boxes.back());
            --asking;
        }
        if (!buttonAnswers.empty()) {
            const auto answer = buttonAnswers.front();
            buttonAnswers.pop_front();
            return answer;
        }
        return defaultButton == QMessageBox::NoButton ? QMessageBox::Ok : defaultButton;
    }
    QString GetText(QWidget*, const QString&, const QString&, QLineEdit::EchoMode, const QString&,
                    bool* ok) override {
        return Take(textAnswers, ok, QString());
    }
    int GetInt(QWidget*, const QString&, const QString&, int value, int, int, int,
               bool* ok) override {
        return Take(intAnswers, ok, value);
    }
    QString GetOpenFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return Take(fileAnswers, nullptr, QString());
    }
    QString GetSaveFileName(QWidget*, const QString&, const QString&, const QString&,
                            QString* selectedFilter) override {
        if (selectedFilter && !filterAnswers.empty()) {
            *selectedFilter = filterAnswers.front();
            filterAnswers.pop_front();
        }
        return Take(fileAnswers, nullptr, QString());
    }
    QString GetExistingDirectory(QWidget*, const QString&, const QString&) override {
        return Take(fileAnswers, nullptr, QString());
    }
    int Exec(QDialog* dialog) override {
        if (whileDialogOpen) {
            ++asking;
            whileDialogOpen(dialog);
            --asking;
        }
        int result = QDialog::Rejected;
        if (!dialogResults.empty()) {
            result = dialogResults.front();
            dialogResults.pop_front();
        }
        dialog->done(result);
        return result;
    }
    void ProcessEvents() override {
        if (whileProcessingEvents)
            whileProcessingEvents();
        OperatorPrompts::ProcessEvents();
    }
    void Pause(int milliseconds) override {
        if (realPauses)
            OperatorPrompts::Pause(milliseconds);
        else
            QCoreApplication::processEvents();
    }
    // A box or dialog is "open" while its hook runs.
    bool Asking() const override { return asking > 0; }
    int asking = 0;

    // The texts of the boxes shown, in order.
    QStringList Texts() const {
        QStringList texts;
        for (const Asked& asked : boxes)
            texts << asked.text;
        return texts;
    }
    // The texts of the error boxes shown, in order.
    QStringList Critical() const {
        QStringList texts;
        for (const Asked& asked : boxes)
            if (asked.icon == QMessageBox::Critical)
                texts << asked.text;
        return texts;
    }

  private:
    template <typename T> static T Take(std::deque<T>& answers, bool* ok, T fallback) {
        if (answers.empty()) {
            if (ok)
                *ok = false;
            return fallback;
        }
        T answer = answers.front();
        answers.pop_front();
        if (ok)
            *ok = true;
        return answer;
    }
};

// Base fixture of the window tests.
class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            static int argc = 1;
            static char name[] = "quor-window-test";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
    }

    WindowTest() {
        home = QString::fromStdString((scratch.path() / "home").string());
        QDir().mkpath(home);
        previousHome = qEnvironmentVariable("HOME");
        qputenv("HOME", home.toLocal8Bit());
        OperatorPrompts::Install(&prompts);
    }
    ~WindowTest() override {
        OperatorPrompts::Install(nullptr);
        // Thread objects delete themselves through posted events: let them go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        qputenv("HOME", previousHome.toLocal8Bit());
    }

    // Handles events until `done` holds or the time runs out; returns whether it held. The
    // default bound is for waits that are not the point of a test: generous, and longer where
    // the sanitizers slow every step down.
    static bool ProcessUntil(const std::function<bool()>& done,
                             int milliseconds = ScaledMs(10000)) {
        QDeadlineTimer deadline(milliseconds);
        EventTicks ticks;
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            ticks.Next();
        }
        return true;
    }

    // The program log of the scratch working directory.
    QStringList LogLines() const {
        QFile file(QString::fromStdString((scratch.path() / "ShReg_Log.txt").string()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // The log's entries without their time; a message's own line feeds continue its entry on
    // further lines, which are kept as they are.
    QStringList LogEntries() const {
        QStringList entries;
        for (const QString& line : LogLines())
            entries << (line.startsWith("( ") ? line.mid(line.indexOf(')') + 1) : line);
        return entries;
    }

    ScratchDirectory scratch;
    QString home;
    QString previousHome;
    ScriptedPrompts prompts;
};
