// Raw data file and run options: online analysis, raw data saving and its file name, the PTR-32
// format, and the run time and number of runs of an attended acquisition.
#include "shiftregister.h"

#include "operatorprompts.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/filenames.h"
#include "ui_shiftregister.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QThread>
#include <QTime>

namespace {

const QString kSourceTag = QStringLiteral("acquisition.cpp");
const QString kZ44Filter = QStringLiteral("Z44XX raw data file (*.z44)");
const QString kFilters = QStringLiteral("Z44XX raw data file (*.z44);; PTR raw data file (*.bin)");
const QString kPtr32Name = QStringLiteral("PTR.bin");
const QString kPtr32RunsName = QStringLiteral("PTR_00.bin");
const QString kRawName = QStringLiteral("RawData.z44");

constexpr uint64_t kTicksPerSecond = 100'000'000;
// Total time of "Multiple cycles", shared out over the runs.
constexpr uint64_t kMultipleCyclesTotal = 10 * kTicksPerSecond;
// Seconds to wait, at most, for a dated folder name no earlier start has taken.
constexpr int kDatedFolderWaits = 3;

QString DatedFolder(const QDateTime& time) {
    return DefaultDataDirectory() + "/" + time.toString(QStringLiteral("MMddyyyy_hhmmss"));
}

QString AutomaticName(bool ptr32) {
    return DatedFolder(QDateTime::currentDateTime()) + "/" + (ptr32 ? kPtr32Name : kRawName);
}

// The file name for a new format: the operator's name with the format's extension, or a new
// automatic name.
QString NameForFormat(const QString& current, bool manual, bool ptr32) {
    if (!manual)
        return AutomaticName(ptr32);
    return WithoutExtension(current) + (ptr32 ? QStringLiteral(".bin") : QStringLiteral(".z44"));
}

// The folders have one-second names: a start within the second of an earlier one would share
// its folder and overwrite its files. Waits for a second of its own; false when none came.
bool WaitForFreeDatedFolder() {
    for (int i = 0; i < kDatedFolderWaits; ++i) {
        if (!QFileInfo::exists(DatedFolder(QDateTime::currentDateTime())))
            return true;
        QThread::msleep(static_cast<unsigned long>(1001 - QTime::currentTime().msec()));
    }
    return !QFileInfo::exists(DatedFolder(QDateTime::currentDateTime()));
}

} // namespace

void ShiftRegister::on_actionOnline_Analysis_toggled(bool online) {
    // The reader of a measurement still ending reads the setting as it goes, and the end's
    // report is chosen by it: it changes only once every worker has ended.
    if (WorkersRunning() && (settings.onlineAnalysis != 0) != online) {
        const QSignalBlocker blocker(ui->actionOnline_Analysis);
        ui->actionOnline_Analysis->setChecked(settings.onlineAnalysis != 0);
        log.Write(QStringLiteral("Online analysis not changed: the measurement under way is "
                                 "still ending."),
                  LogFile::INFO, kSourceTag);
        return;
    }
    settings.onlineAnalysis = online ? 1 : 0;
    if (auto* model = qobject_cast<QStandardItemModel*>(ui->comboBox_plotType->model())) {
        for (int i = 0; i < model->rowCount(); ++i)
            model->item(i)->setEnabled(i != PLOT_ROSSI_ALPHA || !online);
    }
    if (!online) {
        ui->lineEdit_warning->clear();
        ui->checkBox_ptr32->setEnabled(true);
        return;
    }
    ClearData();
    ui->lineEdit_warning->setText(QStringLiteral("Online analysis enabled"));
    ui->groupBox_RawFile->setChecked(false);
    // The reader of an online analysis writes raw data files only: the format follows the box,
    // or saving switched on again would name and start PTR-32 files it never writes.
    if (settings.ptr32Format) {
        settings.ptr32Format = 0;
        ui->lineEdit_RawFile->setText(
            NameForFormat(ui->lineEdit_RawFile->text(), settings.manualRawFileName != 0, false));
    }
    ui->checkBox_ptr32->setChecked(false);
    ui->checkBox_ptr32->setEnabled(false);
    Enable_RawPulse_Save(false);
    updatingWidgets = 1;
    ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY);
    updatingWidgets = 0;
}

void ShiftRegister::Enable_RawPulse_Save(bool enable) {
    settings.saveRawData = enable ? 1 : 0;
}

void ShiftRegister::EnablePTR32Format(bool enable) {
    if (updatingWidgets)
        return;
    settings.ptr32Format = enable ? 1 : 0;
    ui->lineEdit_RawFile->setText(
        NameForFormat(ui->lineEdit_RawFile->text(), settings.manualRawFileName != 0, enable));
}

void ShiftRegister::Automatic_raw_data_filename_toggled(bool automatic) {
    settings.manualRawFileName = automatic ? 0 : 1;
    if (automatic) {
        ui->lineEdit_RawFile->setText(AutomaticName(settings.ptr32Format != 0));
        ui->pushButton_set_filename->setEnabled(false);
    } else {
        Select_NewRawFilename();
        ui->pushButton_set_filename->setEnabled(true);
    }
}

void ShiftRegister::Select_NewRawFilename() {
    QString filter;
    const QString name = OperatorPrompts::Current().GetSaveFileName(
        this, tr("Enter new Raw data filename"), DefaultDataDirectory(), kFilters, &filter);
    if (name.isEmpty()) {
        ui->groupBox_RawFile->setChecked(false);
        Enable_RawPulse_Save(false);
        return;
    }
    updatingWidgets = 1;
    const bool ptr32 = filter != kZ44Filter;
    settings.ptr32Format = ptr32 ? 1 : 0;
    ui->checkBox_ptr32->setChecked(ptr32);
    updatingWidgets = 0;
    ui->lineEdit_RawFile->setText(name);
    log.Write(QStringLiteral("New raw data filename: ") + name, LogFile::INFO, kSourceTag);
}

bool ShiftRegister::CheckRawDataFileName() {
    DataReaderThread* reader = readerThread.data();
    if (reader == nullptr)
        return false;

    if (settings.manualRawFileName) {
        if (QFileInfo::exists(ui->lineEdit_RawFile->text())) {
            const auto answer = OperatorPrompts::Current().Information(
                this, tr("Warning"),
                QStringLiteral("File already exists, ok to overwrite it? Press No to select a "
                               "different filename."),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                Select_NewRawFilename();
                if (!settings.saveRawData) {
                    // Cancelled: the acquisition runs without raw data, no file is touched.
                    reader->saveToFile = 0;
                    return true;
                }
            }
        }
        if (settings.ptr32Format) {
            if (liveSession.cycles > 1) {
                const QString name = ui->lineEdit_RawFile->text();
                ui->lineEdit_RawFile->setText(WithoutExtension(name) + QStringLiteral("_00.bin"));
            }
            return reader->InitPTR32OutputFile(ui->lineEdit_RawFile->text());
        }
        return reader->InitOutputFiles(ui->lineEdit_RawFile->text());
    }

    const bool folderFree = WaitForFreeDatedFolder();
    const QString previousDirectory = settings.dataDirectory;
    MakeTimestampedDataDir();
    QString name = settings.dataDirectory + "/";
    if (settings.ptr32Format)
        name += liveSession.cycles == 1 ? kPtr32Name : kPtr32RunsName;
    else
        name += kRawName;
    ui->lineEdit_RawFile->setText(name);
    const bool made =
        settings.ptr32Format ? reader->InitPTR32OutputFile(name) : reader->InitOutputFiles(name);
    if (!made) {
        // A folder made for this start holds nothing useful now (rmdir keeps a non-empty one).
        if (folderFree)
            QDir().rmdir(settings.dataDirectory);
        settings.dataDirectory = previousDirectory;
    }
    return made;
}

void ShiftRegister::ShowNewInFilename(QString new_infilename) {
    ui->lineEdit_InFile->setText(new_infilename);
    OperatorPrompts::Current().ProcessEvents();
}

void ShiftRegister::ShowNewOutFilename(QString new_outfilename) {
    ui->lineEdit_RawFile->setText(new_outfilename);
    OperatorPrompts::Current().ProcessEvents();
}

void ShiftRegister::AcqTimeModeChanged(int mode) {
    if (updatingWidgets)
        return;
    const bool multiple = mode != 0;
    for (QWidget* widget : std::initializer_list<QWidget*>{
             ui->spinBox_NRuns, ui->doubleSpinBox_MTime, ui->label_10, ui->label_9})
        widget->setEnabled(multiple);
    // The widgets are set with their slots live: those send the run time and runs to the device.
    if (multiple) {
        liveSession.totalTime = kMultipleCyclesTotal;
        if (liveSession.cycles != 0)
            liveSession.cycleTime = kMultipleCyclesTotal / liveSession.cycles;
        ui->doubleSpinBox_MTime->setValue(static_cast<double>(liveSession.cycleTime) / 1e8);
    } else {
        liveSession.totalTime = 0;
        ui->doubleSpinBox_MTime->setValue(0.0);
        liveSession.cycles = 1;
        ui->spinBox_NRuns->setValue(1);
        liveSession.cycleTime = 0;
    }
}

void ShiftRegister::AcqTimeChanged(double seconds) {
    if (updatingWidgets)
        return;
    SetMeasurementTime(static_cast<uint32_t>(qRound(seconds * 10)));
}

void ShiftRegister::AcqNRunsChanged(int runs) {
    if (updatingWidgets)
        return;
    SetNumberOfCycles(static_cast<uint32_t>(runs));
}
