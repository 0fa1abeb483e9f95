// The operator of a walk: answers every question of the window from its own random choices
// among what the question offers, as a person at the screen would, and keeps the remembered
// connection in memory.
#pragma once

#include "device/connectionstore.h"
#include "dialogs/analysis_ch_aggregation_dialog.h"
#include "dialogs/connection.h"
#include "support/windowfixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

// The device's clock in a walk runs this many times as fast as real time (its ramps, its start
// of its own, its analysis and, with the pace scaled to match, its measurements); the program's
// pauses, which wait for the device, pass as much faster.
constexpr int kWalkDeviceTimeScale = 10;

// The connection remembered, in memory.
class MemoryConnectionStore : public ConnectionStore {
  public:
    std::optional<RememberedConnection> held;
    std::optional<RememberedConnection> Load() override { return held; }
    bool Save(const RememberedConnection& connection, QString*) override {
        held = connection;
        return true;
    }
};

class WalkerPrompts : public ScriptedPrompts {
  public:
    std::mt19937 rng{1};
    std::function<void(QDialog*)> onConnectionDialog;
    // Writes a line into the walk's steps, and counts an answer for a soak to show.
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> count;
    QString password; // the answer to the next password question, when set
    bool passwordSet = false;
    // The run files of the PTR-32 set chosen for analysis (0: the input is no such set), and how
    // many runs the last question of their number took.
    int ptrRunFiles = 0;
    int ptrRunsTaken = 0;
    std::vector<QMessageBox::StandardButton> answers;
    // How many requests the device has had, for telling what a box came after.
    std::function<size_t()> requestCount;
    // The operator reads some boxes for a moment before answering: the window's timers and its
    // workers' signals go on meanwhile, as under a real modal box.
    bool readsBoxes = true;
    // Each box as it opened: the boxes open under it, and the device's requests by then.
    struct Opened {
        size_t index;              // in `boxes`
        size_t requests;           // the device's requests when it opened
        std::vector<size_t> under; // the boxes open under it (outermost first)
    };
    std::vector<Opened> opened;
    // Whether a box is open now: the operator can click nothing else.
    bool BoxOpen() const { return !openNow.empty(); }

    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

    QMessageBox::StandardButton Box(QMessageBox::Icon icon, QWidget*, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton) override {
        boxes.push_back({icon, title, text});
        opened.push_back({boxes.size() - 1, requestCount ? requestCount() : 0, openNow});
        std::vector<QMessageBox::StandardButton> offered;
        for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
            if (buttons & bit)
                offered.push_back(static_cast<QMessageBox::StandardButton>(bit));
        QMessageBox::StandardButton answer;
        if (offered.empty())
            answer = defaultButton == QMessageBox::NoButton ? QMessageBox::Ok : defaultButton;
        else
            answer = offered[rng() % offered.size()];
        answers.push_back(answer);
        if (readsBoxes && Chance(25)) {
            openNow.push_back(boxes.size() - 1);
            OperatorPrompts::Pause(300 + static_cast<int>(rng() % 1200));
            openNow.pop_back();
        }
        return answer;
    }
    QString GetText(QWidget*, const QString&, const QString&, QLineEdit::EchoMode, const QString&,
                    bool* ok) override {
        if (passwordSet) {
            passwordSet = false;
            *ok = !password.isNull();
            return password;
        }
        const int pick = static_cast<int>(rng() % 3);
        *ok = pick != 0;
        return pick == 1 ? QStringLiteral("walker") : QStringLiteral("");
    }
    int GetInt(QWidget*, const QString& title, const QString&, int value, int min, int max, int,
               bool* ok) override {
        if (ptrRunFiles > 0 && title.startsWith(QLatin1String("Analysis"))) {
            // Mostly every file of the set, sometimes the first alone, one more than there are,
            // or no answer (which takes the value offered).
            const int pick = static_cast<int>(rng() % 6);
            *ok = pick != 5;
            const int answer = pick <= 2   ? ptrRunFiles
                               : pick == 3 ? 1
                               : pick == 4 ? ptrRunFiles + 1
                                           : value;
            ptrRunsTaken = answer;
            Say("  runs to analyse: " + (*ok ? std::to_string(answer) : std::string("cancelled")));
            return answer;
        }
        *ok = Chance(70);
        if (Chance(50))
            return value;
        return min + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, max - min + 1)));
    }
    QString GetOpenFileName(QWidget*, const QString&, const QString&, const QString&) override {
        if (fileAnswers.empty())
            return QString();
        QString answer = fileAnswers.front();
        fileAnswers.clear();
        return answer;
    }
    QString GetSaveFileName(QWidget*, const QString&, const QString&, const QString&,
                            QString*) override {
        return QString();
    }
    QString GetExistingDirectory(QWidget*, const QString&, const QString&) override {
        return QString();
    }
    int Exec(QDialog* dialog) override {
        if (qobject_cast<Connection*>(dialog)) {
            if (onConnectionDialog)
                onConnectionDialog(dialog);
            dialog->done(QDialog::Rejected);
            return QDialog::Rejected;
        }
        if (auto* aggregation = qobject_cast<analysis_ch_aggregation_dialog*>(dialog))
            return AnswerAggregation(*aggregation);
        const int result = Chance(75) ? QDialog::Accepted : QDialog::Rejected;
        dialog->done(result);
        return result;
    }
    // The program's pauses wait for the device: as much shorter as its clock is faster.
    void Pause(int milliseconds) override {
        OperatorPrompts::Pause(milliseconds / kWalkDeviceTimeScale);
    }

  private:
    std::vector<size_t> openNow; // the boxes open now, outermost first

    void Say(const std::string& line) {
        if (note)
            note(line);
    }

    // Every way: all channels together, channel by channel, or in groups of 2 or 4; Ok or
    // Cancel.
    int AnswerAggregation(QDialog& dialog) {
        static const char* const radios[] = {"radioButton_all", "radioButton_individual",
                                             "radioButton_grouped"};
        const int mode = static_cast<int>(rng() % 3);
        if (auto* radio = dialog.findChild<QRadioButton*>(radios[mode]))
            radio->click();
        std::string choice = radios[mode] + std::string("radioButton_").size();
        if (mode == 2) {
            const int size = 1 + static_cast<int>(rng() % 2);
            if (auto* combo = dialog.findChild<QComboBox*>("comboBox_gsize"))
                combo->setCurrentIndex(size);
            choice += size == 1 ? " 2x2" : " 4x4";
        }
        const bool ok = Chance(85);
        if (auto* button =
                dialog.findChild<QPushButton*>(ok ? "pushButton_ok" : "pushButton_cancel"))
            button->click();
        Say("  aggregation: " + choice + (ok ? ", Ok" : ", Cancel"));
        if (count)
            count("(answer) aggregation: " + choice + (ok ? ", Ok" : ", Cancel"));
        return dialog.result();
    }
};
