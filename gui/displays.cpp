// The acquisition displays: elapsed time, events, counts, window totals, count rates and the
// two error lines.
#include "shiftregister.h"

#include "pipeline/datareaderthread.h"
#include "ui_shiftregister.h"

#include <QTime>
#include <algorithm>

namespace {
const QString kDisplaysTag = QStringLiteral("shiftregister.cpp");

bool IsOperating(const AcqSettings& settings, OperatingMode mode) {
    return settings.operatingMode == static_cast<uint8_t>(mode);
}

// Milliseconds as a time of day: the text wraps after 24 hours.
QTime ClockTime(int64_t milliseconds) {
    // A longer time wraps: 25 hours, or 90,000,000 ms, shows as 01:00:00.
    constexpr int64_t kDayMs = 24 * 3600 * 1000;
    return QTime(0, 0, 0).addMSecs(static_cast<int>(milliseconds % kDayMs));
}

} // namespace

// Channels shown: the device's, as far as the eight count entries reach.
static uint32_t ShownChannels(const DeviceSession& session) {
    return std::min<uint32_t>(session.devInfo.channels, kGroups);
}

void ShiftRegister::ShowMeasTime() {
    // An access level of 0 leaves every display as it is; ShowCountingData and ShowFinalMeasTime
    // check the same.
    if (liveSession.accessLevel == 0)
        return;
    // Once the reader has finished or an analysis runs, and no acquisition is active, the last
    // values stay frozen.
    if ((results.readerFinished || analysisRunning) && !liveSession.acquisitionActive)
        return;
    if (IsOperating(settings, OperatingMode::ATTENDED)) {
        // Attended time comes from the local clock. After end of data the time stops but events
        // keep refreshing while a reader thread exists.
        const QTime time = ClockTime(acquisitionClock.elapsed());
        if (!results.endOfData)
            ui->lineEdit_AcqTime->setText(time.toString(QStringLiteral("hh:mm:ss")));
        if (readerThread)
            ui->lineEdit_AcqEvts->setText(QString::number(results.readEvents.load()));
    } else if (IsOperating(settings, OperatingMode::UNATTENDED) ||
               IsOperating(settings, OperatingMode::LIST)) {
        const QTime time =
            ClockTime(static_cast<int64_t>(static_cast<double>(results.deviceMeasTime) / 100000.0));
        // Here end of data freezes both the time and the events.
        if (results.endOfData)
            return;
        ui->lineEdit_AcqTime->setText(time.toString(QStringLiteral("hh:mm:ss")));
        ui->lineEdit_AcqEvts->setText(QString::number(results.eventsCount.load()));
    }
}

void ShiftRegister::ShowCountingData() {
    if (liveSession.accessLevel == 0)
        return;
    const ResultsView& view = CurrentResultsView();
    QString countsText;
    const uint32_t channels = ShownChannels(liveSession);
    // The loop is bounded by both the shown channel count and the view's entries, so a shorter
    // view never overruns.
    for (uint32_t i = 0; i < channels && i < view.groupCounts.size(); ++i)
        countsText += QStringLiteral("CH%1 %2 ")
                          .arg(DeviceSession::ChannelNumber(i))
                          .arg(view.groupCounts[i]);
    const auto showSums = [this] {
        ui->lineEdit_ReA->setText(QString::number(results.sumRA.load()));
        ui->lineEdit_A->setText(QString::number(results.sumA.load()));
    };
    // Unattended always shows the sums; attended and list modes show them only with online
    // analysis.
    if (IsOperating(settings, OperatingMode::UNATTENDED)) {
        showSums();
        ui->lineEdit_counts->setText(countsText);
    } else if (IsOperating(settings, OperatingMode::ATTENDED) ||
               IsOperating(settings, OperatingMode::LIST)) {
        ui->lineEdit_counts->setText(countsText);
        if (settings.onlineAnalysis)
            showSums();
    }
}

// Each rate is the count increase divided by the time since the previous baseline. Attended uses
// the live counts over the data time they cover. Other modes use group counts over the clock time
// since the last completed call. `*max` rises to the highest new rate unless `skipMaxRateOnce` is
// set.
void ShiftRegister::CalcCountRates(double* max) {
    std::array<double, kGroups> counts{};
    const ResultsView& view = CurrentResultsView();
    const bool attended = IsOperating(settings, OperatingMode::ATTENDED);
    if (attended) {
        for (size_t i = 0; i < counts.size() && i < view.liveCounts.size(); ++i)
            counts[i] = view.liveCounts[i];
    } else {
        for (size_t i = 0; i < counts.size() && i < view.groupCounts.size(); ++i)
            counts[i] = static_cast<double>(view.groupCounts[i]);
    }
    // The workers publish their counts now and then: an attended rate is taken over the data
    // time the new counts cover, not over the clock time between two polls.
    double seconds = static_cast<double>(rateClock.nsecsElapsed()) / 1e9;
    bool newInterval = false; // data time that went back: a new acquisition starts afresh
    if (attended) {
        const uint64_t now = view.liveCountsTime;
        const uint64_t before = results.previousCountsTime;
        newInterval = now < before;
        // Data time counts 1e8 per second: 300,000,000 after 200,000,000 covers 1 s.
        seconds = now > before ? static_cast<double>(now - before) / 1e8 : 0.0;
        results.previousCountsTime = now;
    }
    // No time covered: nothing to divide by, the rates keep their values.
    if (seconds <= 0.0 && !newInterval)
        return;
    const uint32_t channels = ShownChannels(liveSession);
    for (uint32_t i = 0; i < channels; ++i) {
        if (results.previousCounts[i] > counts[i]) {
            // The count went back, as at a new run: the rate keeps its value this time.
            results.previousCounts[i] = counts[i];
            continue;
        }
        // A new interval updates no rate, but the copy below still moves the baseline to the new
        // counts.
        if (newInterval)
            continue;
        // A count of 1500 after 1000 over 0.5 s gives 1000 cps.
        results.countRates[i] = (counts[i] - results.previousCounts[i]) / seconds;
        if (results.countRates[i] > *max && !results.skipMaxRateOnce)
            *max = results.countRates[i];
    }
    // All kGroups entries are copied, including channels not shown.
    std::copy(counts.begin(), counts.end(), results.previousCounts.begin());
    results.skipMaxRateOnce = 0;
    rateClock.restart();
}

void ShiftRegister::ShowFinalMeasTime() {
    if (liveSession.accessLevel == 0 || !IsOperating(settings, OperatingMode::ATTENDED))
        return;
    const ResultsView& view = CurrentResultsView();
    // The completed runs' time, or the last pulse's when a stop cut the last run; to the
    // nearest second, as the display shows whole seconds.
    const uint64_t runsTime = uint64_t{results.runsDone.load()} * results.runDuration.load();
    const uint64_t ticks = std::max(view.liveCountsTime, runsTime);
    // Adding half a second before dividing rounds: 3,050,000,000 becomes 31 s and 3,040,000,000
    // becomes 30 s.
    const QTime time = ClockTime(static_cast<int64_t>((ticks + 50000000) / 100000000 * 1000));
    ui->lineEdit_AcqTime->setText(time.toString(QStringLiteral("hh:mm:ss")));
}

void ShiftRegister::ClearEndDisplays() {
    for (QLineEdit* field :
         {ui->lineEdit_AcqEvts, ui->lineEdit_AcqTime, ui->lineEdit_ATotEvts, ui->lineEdit_counts,
          ui->lineEdit_ReA, ui->lineEdit_A, ui->lineEdit_Astatus, ui->lineEdit_an_warning})
        field->clear();
    ui->progressBar_A->setValue(0);
}

void ShiftRegister::PrintAcqError() {
    if (!results.deviceError) {
        ui->lineEdit_acq_error->clear();
        return;
    }
    const uint32_t w1 = liveSession.errorWord1;
    const uint32_t lv = liveSession.lvStatus;
    QString text;
    // Only the first set bit in this order is reported: a word of 0x6 shows only CH FIFO FULL.
    // DISTRIB OUT is checked after the low-voltage failures.
    if (w1 & 0x1)
        text = QStringLiteral("HV ERROR!");
    else if (w1 & 0x2)
        text = QStringLiteral("CH FIFO FULL ERROR: full mask 0x") +
               QString::number(liveSession.errorWord2.load(), 16) + QStringLiteral("!");
    else if (w1 & 0x4)
        text = QStringLiteral("FINAL FIFO FULL ERROR!");
    else if (w1 & 0x8)
        text = QStringLiteral("ROLLOVER ERROR!\n");
    else if (w1 & 0x10)
        text = QStringLiteral("TRGFIFO ERROR!\n");
    else if (w1 & 0x20)
        text = QStringLiteral("SCALER OVERFLOW ERROR!\n");
    else if (w1 & 0x40)
        text = QStringLiteral("DISTRIB OVERFLOW ERROR!\n");
    else if (w1 & 0x100)
        text = QStringLiteral("TSTBIT ERROR!\n");
    else if ((lv & 0x2) || liveSession.fail5V)
        text = QStringLiteral("LOW VOLTAGE 5V FAIL! LV switched off\n");
    else if ((lv & 0x8) || liveSession.fail12V)
        text = QStringLiteral("LOW VOLTAGE 12V FAIL! LV switched off\n");
    else if (w1 & 0x80)
        text = QStringLiteral("WARNING: DISTRIB OUT\n");
    // When no listed bit is set, the field keeps its earlier text, and that text is what gets
    // logged.
    if (!text.isNull())
        ui->lineEdit_acq_error->setText(text);
    // The log entry is written on every call that finds a device error, so repeated calls log the
    // same text again.
    log.Write(QStringLiteral("Error found during acquisition: ") + ui->lineEdit_acq_error->text(),
              LogFile::WARNING, kDisplaysTag);
}

void ShiftRegister::DecodeAnalysisError(int errorcode) {
    const QString text = DeviceSession::AnalysisErrorText(static_cast<uint32_t>(errorcode));
    // An unknown code leaves the previous warning in the field, and that is what the log line
    // repeats.
    if (!text.isNull())
        ui->lineEdit_an_warning->setText(text);
    log.Write(QString::fromLatin1(kAnalysisErrorLogPrefix) + ui->lineEdit_an_warning->text(),
              LogFile::WARNING, kDisplaysTag);
}
