/*
 * Shows the shared HVPlateauSettings record in spin boxes and forwards every edit as a signal; the
 * main window, not this class, updates the record. Start checks the settings, clears the plot,
 * works out the last point index and emits Start_HVPlateau. The main window then feeds points
 * through ReplotData and voltage readings through ShowVMonValue. The ABORT button's enabled state
 * serves as the running flag. Start sets it, and COMPLETE, Abort, MeasurementStopped and an
 * accepted close clear it. Each handler checks it so that late signals do not overwrite the final
 * status.
 */
#include "dialogs/hvplateau_tool.h"

#include "dialogs/hex32bitspinbox.h"
#include "operatorprompts.h"
#include "ui_hvplateau_tool.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const QString kRunning = QStringLiteral("RUNNING");

// Pens of channels 1 to 8.
const Qt::GlobalColor kChannelColors[HVPlateau_Tool::kChannels] = {
    Qt::blue, Qt::black, Qt::red, Qt::magenta, Qt::green, Qt::yellow, Qt::gray, Qt::cyan};

// Fills a spin box without announcing it: the value came from the device and needs no sending.
void SetQuietly(QSpinBox* spinBox, uint32_t value) {
    const QSignalBlocker blocker(spinBox);
    // The record holds unsigned values, so anything above INT_MAX is clamped before it reaches the
    // int spin box.
    spinBox->setValue(static_cast<int>(std::min<uint32_t>(value, std::numeric_limits<int>::max())));
}
} // namespace

HVPlateau_Tool::HVPlateau_Tool(QWidget* parent, HVPlateauSettings* settings)
    : QWidget(parent), ui(std::make_unique<Ui_HVPlateau_Tool>()), plateauSettings(settings) {
    ui->setupUi(this);
    // The status row is crowded: keep the longest status word readable whatever the font.
    QLineEdit* status = ui->lineEdit_2;
    const int wordWidth =
        status->fontMetrics().horizontalAdvance(QStringLiteral("WAITING HV Ramp"));
    // The width is the longest status text plus 16 pixels, but never more than the field's maximum
    // width.
    status->setMinimumWidth(std::min(status->maximumWidth(), wordWidth + 16));

    QCustomPlot* plot = ui->widget;

    plot->yAxis->setLabel(QStringLiteral("Count Rate (cps)"));
    plot->xAxis->setLabel(QStringLiteral("High Voltage (V)"));
    plot->xAxis->setRange(0, 2000);
    plot->setInteraction(QCP::iRangeZoom, true);

    // The legend is cleared before the graphs are added, so it lists only the eight channel
    // graphs.
    plot->legend->clearItems();
    for (int i = 0; i < kChannels; ++i) {
        graphs[i] = plot->addGraph();
        graphs[i]->setName(QStringLiteral("CH%1").arg(i + 1));
        graphs[i]->setLineStyle(QCPGraph::lsNone);
        graphs[i]->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 6));
        graphs[i]->setPen(QPen(kChannelColors[i]));
    }

    // The legend sits in a row of its own under the axis rect, its items side by side.
    plot->legend->setBrush(QColor(215, 217, 222));
    // Row 1 of the plot layout receives the legend, which is taken out of the axis rect's inset.
    // The tiny stretch factor keeps this row at its minimum height and gives the rest to the plot.
    auto* legendRow = new QCPLayoutGrid;
    plot->plotLayout()->addElement(1, 0, legendRow);
    legendRow->setMargins(QMargins(5, 0, 5, 5));
    plot->axisRect()->insetLayout()->take(plot->legend);
    legendRow->addElement(0, 0, plot->legend);
    plot->legend->setFillOrder(QCPLayoutGrid::foColumnsFirst);
    plot->plotLayout()->setRowStretchFactor(1, 0.001);
    plot->legend->setVisible(true);

    connect(ui->spinBox_VStart, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &HVPlateau_Tool::VStartChanged);
    connect(ui->spinBox_VEnd, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &HVPlateau_Tool::VStopChanged);
    connect(ui->spinBox_VStep, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &HVPlateau_Tool::VStepChanged);
    connect(ui->spinBox_Mtime, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &HVPlateau_Tool::MTimeChanged);
    connect(ui->spinBox_Wtime, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &HVPlateau_Tool::WaitChanged);
    connect(ui->pushButton_START, &QPushButton::clicked, this, &HVPlateau_Tool::Start);
    connect(ui->pushButton_ABORT, &QPushButton::clicked, this, &HVPlateau_Tool::Abort);
    connect(ui->pushButton_CH_enable, &QPushButton::clicked, this, &HVPlateau_Tool::MaskChanged);
    connect(plot, &QCustomPlot::mouseDoubleClick, this, &HVPlateau_Tool::onMouseDoubleClick);

    // The window stays hidden until ShowUp.
    hide();
}

HVPlateau_Tool::~HVPlateau_Tool() = default;

// Resetting `pointsDone` makes ShowVMonValue expect Vmin again.
void HVPlateau_Tool::ClearPlot() {
    voltages.clear();
    for (int i = 0; i < kChannels; ++i) {
        rateValues[i].clear();
        graphs[i]->setData(QVector<double>(), QVector<double>());
    }
    pointsDone = 0;
    ui->widget->replot(QCustomPlot::rpQueuedReplot);
}

void HVPlateau_Tool::ShowChannelMask() {
    const uint32_t mask = plateauSettings->channelMask;
    ui->lineEdit_CH_enable->setText(QString::number(mask, 16));
    for (int i = 0; i < kChannels; ++i)
        graphs[i]->setVisible((mask >> i) & 1u);
}

void HVPlateau_Tool::SetRunning(bool running) {
    ui->groupBox->setEnabled(!running);
    ui->groupBox_2->setEnabled(!running);
    ui->pushButton_START->setEnabled(!running);
    ui->pushButton_ABORT->setEnabled(running);
}

void HVPlateau_Tool::ShowUp(bool enable_auto) {
    // The argument is accepted and ignored.
    Q_UNUSED(enable_auto);
    ClearPlot();
    SetQuietly(ui->spinBox_VStart, plateauSettings->Vmin);
    SetQuietly(ui->spinBox_VEnd, plateauSettings->Vmax);
    SetQuietly(ui->spinBox_VStep, plateauSettings->Vstep);
    SetQuietly(ui->spinBox_Mtime, plateauSettings->MTime);
    SetQuietly(ui->spinBox_Wtime, plateauSettings->Wait);
    ShowChannelMask();
    // The y-axis ceiling starts again from 100 + 2000 for this session.
    maxRate = 100.0;
    show();
}

void HVPlateau_Tool::ReplotData(int npoints, double* new_data) {
    const HVPlateauSettings& plateau = *plateauSettings;
    // The voltage reading that comes next is checked against the following step. With Vmin 800 and
    // Vstep 50, point index 2 plots at 900 and sets `pointsDone` to 3, so 950 is expected next.
    pointsDone = npoints + 1;
    voltages.append(plateau.Vmin + static_cast<double>(npoints) * plateau.Vstep);
    for (int i = 0; i < kChannels; ++i) {
        rateValues[i].append(new_data[i]);
        // The peak only grows within a session. A peak of 3500 cps gives a y range of 0 to 5500.
        maxRate = std::max(maxRate, new_data[i]);
        graphs[i]->setData(voltages, rateValues[i]);
    }

    QCustomPlot* plot = ui->widget;
    plot->yAxis->setRange(0, maxRate + 2000);
    // One step of room left of the first point, below 0 when the scan starts at 0.
    const qint64 firstEdge = qint64(plateau.Vmin) - qint64(plateau.Vstep);
    plot->xAxis->setRange(static_cast<double>(firstEdge), 2000);
    plot->replot(QCustomPlot::rpQueuedReplot);

    // After ABORT or COMPLETE, points still get plotted, but the status word stays.
    if (!ui->pushButton_ABORT->isEnabled())
        return;
    // `plannedLast` is the last index, so with 800 to 1000 in steps of 50, point index 4 (the
    // fifth point) completes the scan.
    if (npoints >= plannedLast) {
        ui->lineEdit_2->setText(QStringLiteral("COMPLETE"));
        SetRunning(false);
    } else {
        ui->lineEdit_2->setText(kRunning);
    }
}

void HVPlateau_Tool::ShowVMonValue(double value) {
    ui->lineEdit_vmon->setText(QString::number(std::llround(value)));
    // After ABORT or COMPLETE the status word stays: a late reading must not bring back RUNNING.
    if (!ui->pushButton_ABORT->isEnabled())
        return;
    // Before any point arrives, `pointsDone` is 0, so Vmin is expected.
    const qint64 expected =
        qint64(plateauSettings->Vmin) + qint64(plateauSettings->Vstep) * pointsDone;
    // Settled means within 5% of the expected voltage: with 1000 expected, 950 to 1050 counts. An
    // expected 0 settles only on exactly 0.
    const bool settled = std::abs(static_cast<double>(expected) - value) <= 0.05 * expected;
    ui->lineEdit_2->setText(settled ? kRunning : QStringLiteral("WAITING HV Ramp"));
}

void HVPlateau_Tool::onMouseDoubleClick(QMouseEvent* event) {
    const int pixel = qRound(event->localPos().x());
    // The click's pixel becomes an x-axis voltage rounded to whole volts. NewVSet goes out only if
    // the operator answers Ok.
    const long long voltage = std::llround(ui->widget->xAxis->pixelToCoord(pixel));
    const auto answer = OperatorPrompts::Current().Information(
        this, QStringLiteral("HV value selected"),
        QStringLiteral("Set High Voltage to %1?").arg(voltage), QMessageBox::Ok | QMessageBox::No,
        QMessageBox::No);
    if (answer == QMessageBox::Ok)
        emit NewVSet(static_cast<int>(voltage));
}

void HVPlateau_Tool::VStartChanged(int value) {
    emit NewVStart(value);
}
void HVPlateau_Tool::VStopChanged(int value) {
    emit NewVStop(value);
}
void HVPlateau_Tool::VStepChanged(int value) {
    emit NewVStep(value);
}
void HVPlateau_Tool::MTimeChanged(int value) {
    emit NewMTime(value);
}
void HVPlateau_Tool::WaitChanged(int value) {
    emit NewWait(value);
}

void HVPlateau_Tool::MaskChanged() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Enable Mask."));
    auto* form = new QFormLayout(&dialog);
    auto* maskBox = new Hex32bitSpinBox(&dialog);
    maskBox->setPrefix(QStringLiteral("0x"));
    maskBox->setDisplayIntegerBase(16);
    // The range covers the eight channels' bits. A stored mask above 255 is shown as 255.
    maskBox->setRange(0, 255);
    maskBox->setValue(static_cast<int>(std::min<uint32_t>(plateauSettings->channelMask, 255)));
    form->addRow(QStringLiteral("Enable mask: "), maskBox);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (OperatorPrompts::Current().Exec(&dialog) != QDialog::Accepted)
        return;
    // Nothing is written to the record here; ShowChannelMask reads whatever the main window
    // stored.
    emit NewMask(static_cast<uint>(maskBox->value()));
    // The main window stores the mask once the device took it; show what was stored.
    OperatorPrompts::Current().Pause(300);
    ShowChannelMask();
    ui->widget->replot(QCustomPlot::rpQueuedReplot);
}

void HVPlateau_Tool::Start() {
    const HVPlateauSettings& plateau = *plateauSettings;
    // Neither fits a scan: a step of 0 never advances and an end below the start wraps.
    if (plateau.Vstep == 0 || plateau.Vmax < plateau.Vmin) {
        OperatorPrompts::Current().Information(
            this, QStringLiteral("HV plateau"),
            QStringLiteral(
                "The step must be above 0 and the end value not below the start value."));
        return;
    }
    // The wait shown is the one measured: a stored wait below the box's minimum shows as that
    // minimum, and the device must not run the plateau with another.
    if (static_cast<uint32_t>(ui->spinBox_Wtime->value()) != plateau.Wait)
        emit NewWait(ui->spinBox_Wtime->value());
    ClearPlot();
    SetRunning(true);
    ui->lineEdit_2->setText(kRunning);
    // Integer division drops a partial step. For 800 to 1000 in steps of 50 it gives 4, so indices
    // 0 to 4 are five points, and an end of 1020 gives the same.
    const uint32_t lastIndex = (plateau.Vmax - plateau.Vmin) / plateau.Vstep;
    plannedLast = static_cast<int>(std::min<uint32_t>(lastIndex, std::numeric_limits<int>::max()));
    // The signal is emitted last, so the plot is clear and the tool is marked running before the
    // first point can arrive.
    emit Start_HVPlateau();
}

void HVPlateau_Tool::Abort() {
    SetRunning(false);
    ui->lineEdit_2->setText(QStringLiteral("ABORTED"));
    // The status is set before the signal, so a late point or reading finds ABORT disabled and
    // leaves "ABORTED" in place.
    emit Stop_HVPlateau();
}

void HVPlateau_Tool::MeasurementStopped() {
    // If the tool is not running, COMPLETE or ABORTED stays.
    if (!ui->pushButton_ABORT->isEnabled())
        return;
    SetRunning(false);
    ui->lineEdit_2->setText(QStringLiteral("ABORTED"));
}

void HVPlateau_Tool::closeEvent(QCloseEvent* event) {
    // Only the exact word RUNNING triggers the question. WAITING HV Ramp, COMPLETE, ABORTED or
    // empty close without asking.
    if (ui->lineEdit_2->text() != kRunning) {
        // Closed without a question (the voltage still settling): the plateau ends here.
        if (ui->pushButton_ABORT->isEnabled())
            Abort();
    } else {
        const auto answer = OperatorPrompts::Current().Information(
            this, QStringLiteral("HV plateau"),
            QStringLiteral("HV Plateau measurement running, Abort the measurement?"),
            QMessageBox::Ok | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Ok) {
            event->ignore();
            return;
        }
        Abort();
    }
    event->accept();
    // Every accepted close emits this, even when no plateau was running.
    emit Disable_HVPlateau();
}
