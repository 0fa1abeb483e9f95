// The raw data file and run-time options of the main window: online analysis and what it switches
// off, the format and naming slots and the save dialog's filter, the output made at the start
// (manual and automatic names, the overwrite question, outputs that cannot be made), and the
// run-time modes against the simulator.
#include "QUORSRZ4410.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/ringbuffer.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardItemModel>

#include <memory>
#include <optional>
#include <vector>

namespace {

// The save dialog's filter strings, queued as its answers; the chosen filter decides the format
// the window records for the new name.
const QString kZ44Filter = QStringLiteral("Z44XX raw data file (*.z44)");
const QString kPtrFilter = QStringLiteral("PTR raw data file (*.bin)");
const QString kOverwriteQuestion = QStringLiteral(
    "File already exists, ok to overwrite it? Press No to select a different filename.");
// Expected size of a newly made raw data file: only its header, since no reader has run.
constexpr int kRawHeaderSize = 22;
// Expected size of a newly made PTR-32 file, likewise nothing but its header.
constexpr int kPtr32HeaderSize = 4096;

// Returns an empty array when the file cannot be opened, so a missing file never equals a
// non-empty expected content.
QByteArray Contents(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Write(const QString& name, const QByteArray& bytes) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QStringList FilesIn(const QString& folder) {
    // Entries are sorted by name and include folders, so tests can compare against ordered lists
    // such as {"run_00.bin", "run_00.chn"} and also see stray dated folders.
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

bool ItemEnabled(QComboBox* combo, int index) {
    // Reads the enabled flag of the combo's model item, the flag that greys an entry out. It
    // relies on the model being a QStandardItemModel.
    return qobject_cast<QStandardItemModel*>(combo->model())->item(index)->isEnabled();
}

class RawFileOptionsTest : public WindowTest {
  protected:
    // The window owns the settings, session and rings that each reader is built on, so it must be
    // made first.
    RawFileOptionsTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        // Eight channels are recorded as the device's count so slots that depend on the channel
        // count have one to work with.
        w->liveSession.devInfo.channels = 8;
        // As with a device connected: the acquisition page takes the operator's clicks.
        ui->tab_ACQUI->setEnabled(true);
    }
    ~RawFileOptionsTest() override {
        // The reader is reset before the window because it holds pointers into the window's
        // session, settings, results and events ring.
        reader.reset();
        w.reset();
    }

    // The reader Start_Acq makes before it names the output; never started.
    DataReaderThread& NewReader() {
        // Any earlier reader is destroyed first, so only one reader is connected to the window at
        // a time.
        reader.reset();
        reader = std::make_unique<DataReaderThread>(ReaderMode::DECODE_RAW_TO_FILE, &w->liveSession,
                                                    &w->settings, &w->results, w->eventsRing.get());
        ConnectWorker(*w, *reader);
        // The window is pointed at this reader; CheckRawDataFileName sets saveToFile on it, which
        // the start tests read back.
        w->readerThread = reader.get();
        return *reader;
    }

    // Raw data saving on, with the operator's own name.
    void ManualName(const QString& name, bool ptr32) {
        // Settings and widgets are set together, so each test starts from a state where the two
        // agree.
        w->settings.saveRawData = 1;
        ui->groupBox_RawFile->setChecked(true);
        w->settings.manualRawFileName = 1;
        ui->checkBox_automatic_fname->setChecked(false);
        w->settings.ptr32Format = ptr32 ? 1 : 0;
        ui->checkBox_ptr32->setChecked(ptr32);
        ui->lineEdit_RawFile->setText(name);
    }

    QString Folder(const QString& name) const { return home + "/" + name; }
    QString DataDir() const { return home + "/ShRegData"; }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<DataReaderThread> reader;
};

// ---- Online analysis ----

TEST_F(RawFileOptionsTest, OnlineAnalysisSwitchesRawSavingAndPtr32OffAndBack) {
    // One run through the online analysis switch, for a manual or an automatic PTR-32 name.
    struct Case {
        const char* name;
        bool manual;
        QString nameBefore; // "": the window's automatic name
        QString nameAfter;  // expected; "": an automatic raw data name
    };
    const std::vector<Case> cases = {
        {"manual PTR-32 name", true, "/data/run_a.bin", "/data/run_a.z44"},
        {"automatic PTR-32 name", false, "", ""},
    };
    // Matches an automatic name such as <data dir>/20240101_120000/RawData.z44: a dated folder of
    // eight digits, an underscore and six digits.
    const QRegularExpression automaticRaw("^" + QRegularExpression::escape(DataDir()) +
                                          "/\\d{8}_\\d{6}/RawData\\.z44$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualName(c.nameBefore, true);
        // Overrides the manual flag that ManualName set, so the automatic case starts with
        // automatic naming.
        w->settings.manualRawFileName = c.manual ? 1 : 0;
        if (!c.manual)
            w->Automatic_raw_data_filename_toggled(true);
        // Rossi-alpha is selected so the forced switch to multiplicity can be seen.
        ui->comboBox_plotType->setCurrentIndex(PLOT_ROSSI_ALPHA);

        // The menu action reaches the slot by its name.
        ui->actionOnline_Analysis->setChecked(true);
        EXPECT_EQ(w->settings.onlineAnalysis.load(), 1);
        EXPECT_EQ(w->settings.saveRawData, 0);
        EXPECT_FALSE(ui->groupBox_RawFile->isChecked());
        // The reader of an online analysis writes only raw data files: the format goes too.
        EXPECT_EQ(w->settings.ptr32Format, 0);
        EXPECT_FALSE(ui->checkBox_ptr32->isChecked());
        // The format box is not only cleared but greyed out, so the operator cannot pick PTR-32
        // again during online analysis.
        EXPECT_FALSE(ui->checkBox_ptr32->isEnabled());
        if (c.manual)
            EXPECT_EQ(ui->lineEdit_RawFile->text(), c.nameAfter);
        else
            EXPECT_TRUE(automaticRaw.match(ui->lineEdit_RawFile->text()).hasMatch())
                << ui->lineEdit_RawFile->text().toStdString();
        EXPECT_EQ(ui->lineEdit_warning->text(), "Online analysis enabled");
        EXPECT_EQ(ui->comboBox_plotType->currentIndex(), PLOT_MULTIPLICITY);
        // The guard flag the slots raise while writing widgets must be cleared again, or later
        // operator changes would be ignored.
        EXPECT_EQ(w->updatingWidgets, 0);
        for (int item : {0, 1, 3})
            EXPECT_TRUE(ItemEnabled(ui->comboBox_plotType, item)) << item;
        EXPECT_FALSE(ItemEnabled(ui->comboBox_plotType, PLOT_ROSSI_ALPHA));

        // Saving may come back during online analysis, and stays when online analysis goes.
        w->Enable_RawPulse_Save(true);
        ui->actionOnline_Analysis->setChecked(false);
        EXPECT_EQ(w->settings.onlineAnalysis.load(), 0);
        EXPECT_EQ(w->settings.saveRawData, 1);
        EXPECT_TRUE(ui->checkBox_ptr32->isEnabled());
        // PTR-32 stays off after online analysis ends; only its box becomes enabled again.
        EXPECT_FALSE(ui->checkBox_ptr32->isChecked());
        EXPECT_TRUE(ui->lineEdit_warning->text().isEmpty());
        for (int item : {0, 1, 2, 3})
            EXPECT_TRUE(ItemEnabled(ui->comboBox_plotType, item)) << item;
    }
    // Automatic names are only names: no dated folder is made before a start.
    EXPECT_TRUE(FilesIn(DataDir()).isEmpty()) << FilesIn(DataDir()).join(",").toStdString();
    EXPECT_TRUE(prompts.boxes.empty());
}

// ---- Format, automatic names and the save dialog ----

TEST_F(RawFileOptionsTest, FormatAndNameSlotsFollowTheOperatorsChoice) {
    // Which control the operator uses in a case: the PTR-32 box, the automatic-name box, or the
    // button that opens the save dialog.
    enum Act { PTR32_CLICKED, AUTOMATIC_CLICKED, SET_FILENAME_CLICKED };
    // Name patterns: an exact name, or an automatic one with this file name.
    const auto exact = [](const QString& name) {
        // Escaped and anchored, so the name must match in full, dots included.
        return "^" + QRegularExpression::escape(name) + "$";
    };
    const auto automatic = [this](const QString& file) {
        // An automatic name is the data folder, a dated subfolder and the given file name.
        return "^" + QRegularExpression::escape(DataDir()) + "/\\d{8}_\\d{6}/" +
               QRegularExpression::escape(file) + "$";
    };
    struct State {
        // The settings checked before and after each act: PTR-32 format, manual naming and raw
        // saving, each as 0 or 1.
        int ptr32, manual, save;
    };
    struct Case {
        const char* name;
        State before;
        QString nameBefore;
        Act act;
        // Queued answers for the save dialog: the chosen file names and the filters picked with
        // them.
        std::vector<QString> files, filters; // the dialog's answers
        // Expected afterwards.
        QString namePattern;
        State after;
        bool buttonEnabled;
        QString logged; // "": no new log entry
    };
    const std::vector<Case> cases = {
        {"PTR-32 on, manual name",
         {0, 1, 1},
         "/data/run.z44",
         PTR32_CLICKED,
         {},
         {},
         exact("/data/run.bin"),
         {1, 1, 1},
         false,
         ""},
        // Only an extension is cut: a name without one keeps every character.
        {"PTR-32 on, manual name without extension",
         {0, 1, 1},
         "/data/mydata",
         PTR32_CLICKED,
         {},
         {},
         exact("/data/mydata.bin"),
         {1, 1, 1},
         false,
         ""},
        {"PTR-32 on, dotted folder, name without extension",
         {0, 1, 1},
         "/data.v2/ab",
         PTR32_CLICKED,
         {},
         {},
         exact("/data.v2/ab.bin"),
         {1, 1, 1},
         false,
         ""},
        {"PTR-32 off, manual name",
         {1, 1, 1},
         "/data/run.bin",
         PTR32_CLICKED,
         {},
         {},
         exact("/data/run.z44"),
         {0, 1, 1},
         false,
         ""},
        {"PTR-32 on, automatic name",
         {0, 0, 1},
         "/data/run.z44",
         PTR32_CLICKED,
         {},
         {},
         automatic("PTR.bin"),
         {1, 0, 1},
         false,
         ""},
        {"automatic names on, PTR-32",
         {1, 1, 1},
         "/data/run.bin",
         AUTOMATIC_CLICKED,
         {},
         {},
         automatic("PTR.bin"),
         {1, 0, 1},
         false,
         ""},
        {"automatic names off, own format chosen, name kept as typed",
         {1, 0, 1},
         "",
         AUTOMATIC_CLICKED,
         {"/data/mine.bin"},
         {kZ44Filter},
         exact("/data/mine.bin"),
         {0, 1, 1},
         true,
         "New raw data filename: /data/mine.bin"},
        {"new name with the PTR filter",
         {0, 1, 1},
         "/data/run.z44",
         SET_FILENAME_CLICKED,
         {"/data/p.bin"},
         {kPtrFilter},
         exact("/data/p.bin"),
         {1, 1, 1},
         false,
         "New raw data filename: /data/p.bin"},
        {"dialog cancelled: saving off, nothing else",
         {1, 1, 1},
         "/data/run.bin",
         SET_FILENAME_CLICKED,
         {},
         {},
         exact("/data/run.bin"),
         {1, 1, 0},
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ManualName sets the format and turns saving on. The lines after it then apply the case's
        // manual and save values, and check the automatic box when the name is not manual.
        ManualName(c.nameBefore, c.before.ptr32 == 1);
        w->settings.manualRawFileName = static_cast<uint8_t>(c.before.manual);
        ui->checkBox_automatic_fname->setChecked(c.before.manual == 0);
        w->settings.saveRawData = static_cast<uint8_t>(c.before.save);
        // Disabled first, so buttonEnabled shows whether the act itself enabled the set-filename
        // button.
        ui->pushButton_set_filename->setEnabled(false);
        prompts.fileAnswers.assign(c.files.begin(), c.files.end());
        prompts.filterAnswers.assign(c.filters.begin(), c.filters.end());
        // The log's size is taken before the act, so only entries the act adds are compared.
        const int entries = LogEntries().size();

        switch (c.act) {
        case PTR32_CLICKED:
            ui->checkBox_ptr32->click();
            break;
        case AUTOMATIC_CLICKED:
            ui->checkBox_automatic_fname->click();
            break;
        case SET_FILENAME_CLICKED:
            w->Select_NewRawFilename();
            break;
        }

        const QString name = ui->lineEdit_RawFile->text();
        // The name is checked by pattern, since automatic names carry a date and time.
        EXPECT_TRUE(QRegularExpression(c.namePattern).match(name).hasMatch()) << name.toStdString();
        EXPECT_EQ(w->settings.ptr32Format, c.after.ptr32);
        EXPECT_EQ(ui->checkBox_ptr32->isChecked(), c.after.ptr32 == 1);
        EXPECT_EQ(w->settings.manualRawFileName, c.after.manual);
        EXPECT_EQ(w->settings.saveRawData, c.after.save);
        EXPECT_EQ(ui->groupBox_RawFile->isChecked(), c.after.save == 1);
        EXPECT_EQ(ui->pushButton_set_filename->isEnabled(), c.buttonEnabled);
        // The flag must be back to 0 after each slot.
        EXPECT_EQ(w->updatingWidgets, 0);
        // The new entries are the ones past the count taken before the act.
        const QStringList added = LogEntries().mid(entries);
        if (c.logged.isEmpty())
            EXPECT_TRUE(added.isEmpty()) << added.join("|").toStdString();
        else
            EXPECT_EQ(added, QStringList{"[INFO]: [acquisition.cpp] " + c.logged});
        // Every queued file name must have been consumed, so a case cannot pass by leaving the
        // dialog unused.
        EXPECT_TRUE(prompts.fileAnswers.empty());
    }
    // No case may make a dated folder; the slots only produce names.
    EXPECT_TRUE(FilesIn(DataDir()).isEmpty());
    EXPECT_TRUE(prompts.boxes.empty());

    // The reader's new PTR-32 run file names reach the name fields.
    DataReaderThread& r = NewReader();
    // The signals are emitted from the test thread. The checks right after assume the connected
    // slots have already updated the fields.
    emit r.UpdateOutFilename("/data/PTR_000001.bin");
    emit r.UpdateInFilename("/data/in_000002.bin");
    EXPECT_EQ(ui->lineEdit_RawFile->text(), "/data/PTR_000001.bin");
    EXPECT_EQ(ui->lineEdit_InFile->text(), "/data/in_000002.bin");
}

// ---- The output made at the start ----

TEST_F(RawFileOptionsTest, ManualNamesAtTheStart) {
    // Every case works in the folder "runs" under home.
    const QString dir = Folder("runs");
    // Content written into pre-existing files, used to prove they were left untouched.
    const QByteArray earlier("earlier run, not to be lost");
    struct Case {
        const char* name;
        bool ptr32;
        uint32_t cycles;
        QString fileName;
        // Files written with the earlier-run content before the start.
        QStringList before; // files there before the start, holding an earlier run
        std::vector<QMessageBox::StandardButton> answers;
        std::vector<QString> files, filters;
        // Expected.
        QString nameAfter;
        QStringList filesAfter; // every file of the folder
        // Expected size of the file made, only checked when non-zero.
        int bytes;              // of the file made; 0: none made
        // Expected value of both the saveRawData setting and the reader's saveToFile flag.
        int saving;             // saveRawData and the reader's flag
        // Number of overwrite questions expected.
        int questions;
    };
    const std::vector<Case> cases = {
        {"PTR-32 with 3 runs gets _00",
         true,
         3,
         "run.bin",
         {},
         {},
         {},
         {},
         "run_00.bin",
         {"run_00.bin", "run_00.chn"},
         kPtr32HeaderSize,
         1,
         0},
        // The name shown is the one of the first start: a second start inserts _00 again.
        {"second PTR-32 start with 3 runs",
         true,
         3,
         "run_00.bin",
         {"run_00.bin"},
         {QMessageBox::Yes},
         {},
         {},
         "run_00_00.bin",
         {"run_00.bin", "run_00_00.bin", "run_00_00.chn"},
         kPtr32HeaderSize,
         1,
         1},
        // A short name without extension stays in its folder: nothing of it is cut.
        {"PTR-32 with 3 runs, short name without extension",
         true,
         3,
         "ab",
         {},
         {},
         {},
         {},
         "ab_00.bin",
         {"ab_00.bin", "ab_00.chn"},
         kPtr32HeaderSize,
         1,
         0},
        {"PTR-32 with 1 run keeps the name",
         true,
         1,
         "one.bin",
         {},
         {},
         {},
         {},
         "one.bin",
         {"one.bin", "one.chn"},
         kPtr32HeaderSize,
         1,
         0},
        {"existing file, Yes: overwritten",
         false,
         3,
         "raw.z44",
         {"raw.z44"},
         {QMessageBox::Yes},
         {},
         {},
         "raw.z44",
         {"raw.z44"},
         kRawHeaderSize,
         1,
         1},
        {"existing file, No, cancelled: nothing touched",
         false,
         3,
         "raw.z44",
         {"raw.z44"},
         {QMessageBox::No},
         {},
         {},
         "raw.z44",
         {"raw.z44"},
         0,
         0,
         1},
        {"existing file, No, new name: made without a second question",
         false,
         3,
         "raw.z44",
         {"raw.z44"},
         {QMessageBox::No},
         {"new.z44"},
         {kZ44Filter},
         "new.z44",
         {"new.z44", "raw.z44"},
         kRawHeaderSize,
         1,
         1},
        {"existing file, No, an existing new name: overwritten, no second question",
         false,
         3,
         "raw.z44",
         {"other.z44", "raw.z44"},
         {QMessageBox::No},
         {"other.z44"},
         {kZ44Filter},
         "other.z44",
         {"other.z44", "raw.z44"},
         kRawHeaderSize,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared and made again, so files from an earlier case cannot trigger an
        // overwrite question.
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
        for (const QString& file : c.before)
            Write(dir + "/" + file, earlier);
        ManualName(dir + "/" + c.fileName, c.ptr32);
        // The number of runs decides the _00 suffix for PTR-32. With 3 runs, run.bin becomes
        // run_00.bin next to run_00.chn; with 1 run, one.bin keeps its name.
        w->liveSession.cycles = c.cycles;
        prompts.boxes.clear();
        // Answers to the overwrite question, in the order asked.
        prompts.buttonAnswers.assign(c.answers.begin(), c.answers.end());
        for (const QString& file : c.files)
            prompts.fileAnswers.push_back(dir + "/" + file);
        prompts.filterAnswers.assign(c.filters.begin(), c.filters.end());
        DataReaderThread& r = NewReader();

        // Returns true even when the operator cancels at the overwrite question. In that case the
        // start goes on with saving off, as the saving value 0 of that case shows.
        EXPECT_TRUE(w->CheckRawDataFileName());

        EXPECT_EQ(ui->lineEdit_RawFile->text(), dir + "/" + c.nameAfter);
        // The whole folder is compared, so any extra file made, or any file lost, fails the case.
        EXPECT_EQ(FilesIn(dir), c.filesAfter);
        if (c.bytes != 0) {
            EXPECT_EQ(QFileInfo(dir + "/" + c.nameAfter).size(), c.bytes);
        }
        // Every earlier run but the one made anew is kept as it was.
        for (const QString& file : c.before) {
            // When nothing was made, every earlier file must be intact. Otherwise only the file
            // made anew may have changed.
            if (c.bytes == 0 || file != c.nameAfter) {
                EXPECT_EQ(Contents(dir + "/" + file), earlier) << file.toStdString();
            }
        }
        EXPECT_EQ(w->settings.saveRawData, c.saving);
        EXPECT_EQ(ui->groupBox_RawFile->isChecked(), c.saving == 1);
        EXPECT_EQ(r.saveToFile.load(), c.saving);
        // An assert, so boxes[0] below is only read when a question was asked.
        ASSERT_EQ(static_cast<int>(prompts.boxes.size()), c.questions)
            << prompts.Texts().join("|").toStdString();
        if (c.questions == 1) {
            // The overwrite question uses an information icon under the title "Warning".
            EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Information);
            EXPECT_EQ(prompts.boxes[0].title, "Warning");
            EXPECT_EQ(prompts.boxes[0].text, kOverwriteQuestion);
        }
        // Every queued answer must have been used, so no case passes with an unasked question left
        // over.
        EXPECT_TRUE(prompts.buttonAnswers.empty());
        EXPECT_TRUE(prompts.fileAnswers.empty());
    }
}

TEST_F(RawFileOptionsTest, AutomaticNamesGoIntoANewDatedFolderAtEachStart) {
    struct Case {
        const char* name;
        bool ptr32;
        uint32_t cycles;
        QString file;
        int bytes;
    };
    const std::vector<Case> cases = {
        {"PTR-32, endless", true, 0, "PTR_00.bin", kPtr32HeaderSize},
        {"PTR-32, one run", true, 1, "PTR.bin", kPtr32HeaderSize},
        {"PTR-32, three runs", true, 3, "PTR_00.bin", kPtr32HeaderSize},
        {"raw data, three runs", false, 3, "RawData.z44", kRawHeaderSize},
    };
    // A dated folder name directly under the data folder.
    const QRegularExpression dated("^" + QRegularExpression::escape(DataDir()) + "/\\d{8}_\\d{6}$");
    QStringList folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty manual name, then automatic naming, so each start must make its own dated
        // folder.
        ManualName("", c.ptr32);
        w->Automatic_raw_data_filename_toggled(true);
        w->liveSession.cycles = c.cycles;
        DataReaderThread& r = NewReader();

        // Asserted, since the checks below read the folder the start made.
        ASSERT_TRUE(w->CheckRawDataFileName());

        // dataDirectory holds the dated folder the start made.
        const QString folder = w->settings.dataDirectory;
        EXPECT_TRUE(dated.match(folder).hasMatch()) << folder.toStdString();
        EXPECT_EQ(ui->lineEdit_RawFile->text(), folder + "/" + c.file);
        // The file itself exists with just its header, so the start made it and did not only name
        // it.
        EXPECT_EQ(QFileInfo(folder + "/" + c.file).size(), c.bytes);
        EXPECT_EQ(r.saveToFile.load(), 1);
        // Starts within one second must not share a folder: the later would overwrite.
        EXPECT_FALSE(folders.contains(folder));
        folders << folder;
        QStringList expected;
        for (const QString& made : folders)
            expected << QFileInfo(made).fileName();
        // FilesIn sorts by name, so the folders must sort in the order they were made and no
        // others may exist.
        EXPECT_EQ(FilesIn(DataDir()), expected);
    }
    EXPECT_TRUE(prompts.boxes.empty());
}

// An output that cannot be made stops the start with one message, and leaves no empty folder.
TEST_F(RawFileOptionsTest, OutputThatCannotBeMadeIsReportedOnceAndRefusesTheStart) {
    // A regular file named plain, so any path below it cannot be created.
    Write(Folder("plain"), "a regular file");
    struct Case {
        const char* name;
        bool manual;
        bool ptr32;
        uint8_t aggregation;
        QString fileName; // manual names
    };
    const std::vector<Case> cases = {
        {"raw data file below a regular file", true, false, 0, Folder("plain/run.z44")},
        {"PTR-32 file below a regular file", true, true, 0, Folder("plain/PTR.bin")},
        {"four channel files below a regular file", true, false,
         static_cast<uint8_t>(AggregationMode::INDIVIDUAL), Folder("plain/run.z44")},
        {"automatic name with the data folder a regular file", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.manual) {
            // In the automatic case the data folder is replaced by a regular file of the same
            // name.
            QDir(DataDir()).removeRecursively();
            Write(DataDir(), "not a folder");
        }
        ManualName(c.fileName, c.ptr32);
        w->settings.manualRawFileName = c.manual ? 1 : 0;
        w->settings.aggregationMode = c.aggregation;
        // Four channels enabled. With individual aggregation, this makes the start try to create
        // one file per channel below plain.
        w->settings.channelEnableMask = 0x0F;
        // A marker, to check that a failed start leaves the recorded data folder unchanged.
        w->settings.dataDirectory = "previous";
        prompts.boxes.clear();
        NewReader();

        EXPECT_FALSE(w->CheckRawDataFileName());

        // Exactly one box, even when several channel files fail.
        ASSERT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(prompts.boxes[0].text.startsWith("Cannot create"))
            << prompts.boxes[0].text.toStdString();
        EXPECT_EQ(w->settings.dataDirectory, "previous");
        // Logged as it was shown, with no line that calls the output made.
        const QStringList entries = LogEntries();
        // The message's first line must appear in exactly one log entry; filter matches
        // substrings.
        EXPECT_TRUE(entries.filter(prompts.boxes[0].text.section('\n', 0, 0)).size() == 1)
            << entries.join("|").toStdString();
        // No entry may contain "inited", the word the tests treat as reporting the output as made.
        EXPECT_TRUE(entries.filter("inited").isEmpty()) << entries.join("|").toStdString();
    }
}

// A dated folder made for a start whose file cannot be made is taken away again. The file's
// path is made too long for the system while its folder's is not.
TEST_F(RawFileOptionsTest, DatedFolderOfAFailedStartIsRemoved) {
    // The dated folder's part of the path, sized by its format pattern of 15 characters plus a
    // slash.
    const QString dated = "/" + QStringLiteral("MMddyyyy_hhmmss");
    const int folderLength = home.size() + QStringLiteral("/ShRegData").size() + dated.size();
    // PATH_MAX 4096 with the terminating zero: the folder fits, "/RawData.z44" after it not.
    const int target = 4095 - folderLength - 6;
    QString longHome = home;
    // Segments of at most 200 characters keep each folder name under the usual per-name limit.
    while (longHome.size() - home.size() < target) {
        // The slash is counted, so each round adds 1 + min(200, left) and the loop stops at
        // exactly target added characters.
        const int left = target - (longHome.size() - home.size()) - 1;
        longHome += "/" + QString(qMin(200, left), QChar('h'));
    }
    ASSERT_TRUE(QDir().mkpath(longHome + "/ShRegData"));
    // The window takes its data folder from HOME, so the dated folder is made below the long path.
    qputenv("HOME", longHome.toLocal8Bit());
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 0;
    w->settings.ptr32Format = 0;
    // A marker: the failed start must not record its removed folder as the data directory.
    w->settings.dataDirectory = "previous";
    NewReader();

    EXPECT_FALSE(w->CheckRawDataFileName());

    EXPECT_EQ(prompts.boxes.size(), 1u);
    // The dated folder made for the start must be gone again.
    EXPECT_TRUE(FilesIn(longHome + "/ShRegData").isEmpty())
        << FilesIn(longHome + "/ShRegData").join(",").toStdString();
    EXPECT_EQ(w->settings.dataDirectory, "previous");
}

// ---- Run time and number of runs, sent to the simulated device ----

class RunTimeTest : public RawFileOptionsTest {
  protected:
    ~RunTimeTest() override {
        // The device is closed through the connected handle before the window goes, and the window
        // before the simulated device it talks to.
        if (w && w->deviceConnected)
            QUORSR_CloseDevice(w->liveSession.handle);
        w.reset();
        device.reset();
    }
    void Connect(const std::string& address) {
        device = std::make_unique<SimulatedDevice>(address);
        // The simulator must be running and open before the window is connected to it.
        ASSERT_TRUE(device->Started());
        ASSERT_EQ(device->Open(), QUORSR_OK);
        ConnectWindow(*w, *device);
    }
    // The 32-bit value of the last request of this code (after its `skip` leading bytes).
    std::optional<uint32_t> LastValue(uint16_t code, size_t skip) const {
        std::optional<uint32_t> value;
        // Every matching request is read in order, so the value returned is the last one sent with
        // this code.
        for (const devsim::Request& request : device->simulator->Requests()) {
            // Requests too short to hold four bytes after the skip are ignored.
            if (request.code != code || request.parameter.size() < skip + 4)
                continue;
            uint32_t v = 0;
            for (size_t i = skip; i < skip + 4; ++i)
                v = (v << 8) | request.parameter[i];
            value = v;
        }
        return value;
    }
    std::unique_ptr<SimulatedDevice> device;
};

// The request codes LastValue looks for: 15 for the measurement time, 22 for the number of cycles.
constexpr uint16_t kMeasurementTimeCode = 15;
constexpr uint16_t kCyclesCode = 22;

TEST_F(RunTimeTest, RunTimeModesSetTheRecordAndSendTheWidgetsValues) {
    // A free loopback address, so the simulator can listen on it.
    Connect(FreeLoopbackAddress());
    // Widgets that only make sense with a set run time; they are enabled or disabled together.
    QWidget* const runWidgets[] = {ui->spinBox_NRuns, ui->doubleSpinBox_MTime, ui->label_10,
                                   ui->label_9};

    // "Multiple cycles" shares 10 s out over the runs.
    ui->spinBox_NRuns->setValue(4);
    // An assert, since the expected split below depends on the number of runs being 4.
    ASSERT_EQ(w->liveSession.cycles, 4u);
    // Only the requests caused by the mode change are kept.
    device->simulator->ClearRequests();
    ui->comboBox_RunTime->setCurrentIndex(1);
    for (QWidget* widget : runWidgets)
        EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    // The total of 10 s over 4 runs gives 2.5 s per run. The record counts 2.5 s as 250,000,000
    // and the 10 s total as 1,000,000,000; the device gets 25 tenths.
    EXPECT_EQ(w->liveSession.cycleTime, 250'000'000u);
    EXPECT_EQ(w->liveSession.totalTime, 1'000'000'000u);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_MTime->value(), 2.5);
    EXPECT_EQ(LastValue(kMeasurementTimeCode, 0), 25u);
    // Switching to this mode sends the run time but no number of cycles.
    EXPECT_EQ(LastValue(kCyclesCode, 1), std::nullopt);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();

    // "Infinite single run": run time 0 and 1 run, sent by the widgets' own slots.
    device->simulator->ClearRequests();
    ui->comboBox_RunTime->setCurrentIndex(0);
    for (QWidget* widget : runWidgets)
        EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
    // Run time 0 and one cycle are both sent when switching to the infinite single run.
    EXPECT_EQ(LastValue(kMeasurementTimeCode, 0), 0u);
    EXPECT_EQ(LastValue(kCyclesCode, 1), 1u);
    EXPECT_EQ(w->liveSession.cycles, 1u);
    EXPECT_EQ(w->liveSession.cycleTime, 0u);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_MTime->value(), 0.0);
    EXPECT_EQ(ui->spinBox_NRuns->value(), 1);

    // While the window writes the widgets itself nothing is sent or changed.
    prompts.boxes.clear();
    device->simulator->ClearRequests();
    // Raised as the window does while writing widgets, so the changes below must be ignored by
    // every slot.
    w->updatingWidgets = 1;
    ui->comboBox_RunTime->setCurrentIndex(1);
    ui->doubleSpinBox_MTime->setValue(7.0);
    ui->spinBox_NRuns->setValue(9);
    w->updatingWidgets = 0;
    EXPECT_EQ(w->liveSession.cycles, 1u);
    EXPECT_EQ(w->liveSession.cycleTime, 0u);
    // Not even the mode change may reach the device while the flag is up.
    EXPECT_TRUE(device->simulator->Requests().empty());

    // The run time is sent in tenths of a second, rounded.
    ui->doubleSpinBox_MTime->setValue(12.3);
    // 12.3 s becomes 123 tenths on the device and 1,230,000,000 in the record, at the same scale
    // as 2.5 s and 250,000,000.
    EXPECT_EQ(LastValue(kMeasurementTimeCode, 0), 123u);
    EXPECT_EQ(w->liveSession.cycleTime, 1'230'000'000u);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

} // namespace
