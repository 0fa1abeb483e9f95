// Acquisition control and status polling. Partly built: the end of the worker threads and the
// reader's flow control; the rest of these slots are wired and do nothing yet.
#include "shiftregister.h"

#include "countratetable.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/pipelinelimits.h"
#include "ui_shiftregister.h"

#include <QTimer>

void ShiftRegister::Read_Analysis_Sync() {
    if (!readerThread)
        return;
    const uint64_t read = results.readEvents.load();
    const uint64_t analysed = results.analysedEvents.load();
    const bool ahead = read > analysed && read - analysed > kReaderPauseLead;
    readerThread->pause = analysisRunning && !analysisStopAsked && ahead ? 1 : 0;
}

void ShiftRegister::ReaderThreadFinished() {
    results.readerFinished = 1;
    ui->lineEdit_AcqEvts->setText(QString::number(results.readEvents.load()));
    // The table is the analysis thread's to fill while it runs: show its published counts then.
    const bool analysing = analysisThread && analysisThread->isRunning();
    const ResultsView& view = CurrentResultsView();
    QString counts;
    for (uint32_t i = 0; i < kGroups; ++i) {
        const uint64_t count = analysing ? (i < view.groupCounts.size() ? view.groupCounts[i] : 0)
                                         : countRateTable->counts[i];
        counts += QStringLiteral("CH%1 %2 ").arg(DeviceSession::ChannelNumber(i)).arg(count);
    }
    ui->lineEdit_counts->setText(counts);
    readerThread = nullptr;
    // A file reader's end is not the end of a measurement: the analysis still runs.
    if (!fileReaderActive)
        HandleGUIOnEvent(ACQUISITION_STOPPED);
    fileReaderActive = 0;
}

void ShiftRegister::AnalyzerThreadFinished() {
    results.TakeOverFromWorkers();
    analysisRunning = 0;
    HandleGUIOnEvent(ANALYSIS_FINISHED);
    analysisThread = nullptr;
    if (settings.hvPlateauMode) {
        results.ComputeChannelRates(settings.hvPlateau.MTime);
        results.AppendChannelRatesHtml(static_cast<int>(results.hvPlateauStep),
                                       settings.hvPlateau.channelMask);
        emit NewHVPlateauData(static_cast<int>(results.hvPlateauStep), results.channelRates.data());
        results.hvPlateauStep += 1;
        QTimer::singleShot(300, Qt::CoarseTimer, this, &ShiftRegister::Next_HVPlateauStep);
    }
}

void ShiftRegister::Start_Acq() {}
void ShiftRegister::Stop_Acq() {}
void ShiftRegister::SWStopAcquisition() {}
void ShiftRegister::GetDeviceStatus() {}
void ShiftRegister::GetDeviceStatusFast() {}
void ShiftRegister::TestGetReply() {}
void ShiftRegister::ShowResultsOfRun(int) {}
