// Result reports: the HTML reports shown at the end of a measurement or file analysis, and the
// rates window of a multi-run report.
#include "pipeline/ptr32files.h"
#include "results_dialog.h"
#include "sdtplot.h"
#include "shiftregister.h"
#include "ui_shiftregister.h"

#include <QApplication>
#include <QChar>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

// Shared HTML fragments: kDivCentre opens a centred block and kDivEnd closes it, so a report moves
// to its next section by appending kDivEnd followed by kDivCentre.
const QString kBreak = QStringLiteral("<br>");
const QString kDivEnd = QStringLiteral(" </div>");
const QString kDivCentre = QStringLiteral("<div align='center'>");
const QString kEnd = QStringLiteral("</body></html>");
const QString kNoValidRun =
    QStringLiteral("<b>No valid run found, average values have not been calculated.</b>");

// At 1e8 ticks per second one tick is 10 ns, so a setting held in ticks divided by 100 gives
// microseconds, as TimingParameters and the Rossi-Alpha gate do.
constexpr double kTicksPerSecond = 1e8;

// A count of 0 gives an empty string, so nothing is appended.
QString Breaks(int count) {
    return kBreak.repeated(count);
}

// A double in the general notation with 6 significant digits.
QString G(double value) {
    // For example, 1234567.0 prints as "1.23457e+06" and 0.5 prints as "0.5".
    return QString::number(value, 'g', 6);
}

QString Head() {
    // The 13 and 17 spaces only indent the raw HTML source and collapse when it is rendered. The
    // head ends inside an open centred div, so every caller must close it with kDivEnd.
    const QString s13(13, QLatin1Char(' '));
    const QString s17(17, QLatin1Char(' '));
    return s13 + QStringLiteral("<!DOCTYPE html>") + s13 + QStringLiteral("<html>") + s17 +
           QStringLiteral("<head>") + s17 + QStringLiteral("<title>Analysis results</title>") +
           s17 + QStringLiteral("</head>") + s13 + QStringLiteral("<body>") + s17 + kDivCentre;
}

// Pre-delay, gate and long delay in microseconds; the bold is closed by the caller.
QString TimingParameters(const AcqSettings& settings) {
    // The mu is code point U+03BC. For example, a gate of 6400 ticks divided by 100 prints as
    // "Gate = 64 μs".
    const QChar mu(0x03BC);
    return QStringLiteral("<b>Predelay = %1 ").arg(G(settings.preDelay / 100.0)) + mu +
           QStringLiteral("s, ") + QStringLiteral("Gate = %1 ").arg(G(settings.gate / 100.0)) + mu +
           QStringLiteral("s, ") +
           QStringLiteral("Long delay = %1 ").arg(G(settings.longDelay / 100.0)) + mu +
           QStringLiteral("s.");
}

// The time after the first trigger in which triggers open full windows, in seconds; never
// below 0, even when the windows reach beyond the measurement.
double AnalysisWindowSeconds(uint64_t ticks, uint64_t windowSpan) {
    // The comparison comes before the unsigned subtraction, which would otherwise wrap to a huge
    // value. For example, 3e8 ticks with a 1e7 span gives 2.9 s.
    return ticks > windowSpan ? static_cast<double>(ticks - windowSpan) / kTicksPerSecond : 0.0;
}

// The points the report lists: a plateau without a sequence to walk (a step of 0, a stop below
// the start) still has its start point.
uint64_t ReportedPlateauPoints(const HVPlateauSettings& plateau) {
    // For example, a step of 0 makes PlateauPoints return 0, but the report still lists 1 point.
    // ShowResults waits for hvPlateauStep to reach this count.
    return std::max<uint64_t>(PlateauPoints(plateau), 1);
}

bool Bit(uint32_t mask, uint32_t index) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so any index past bit 31 reads as
    // clear.
    return index < 32 && ((mask >> index) & 1U) != 0;
}

// Index of the 1-based channel or group a file holds alone; -1 when it holds all (or none).
int OwnIndex(int8_t fileGroupChannel) {
    // For example, a value of 3 gives index 2, while 0 or any negative value gives -1.
    return fileGroupChannel > 0 ? fileGroupChannel - 1 : -1;
}

struct Average {
    double mean = 0;
    double error = 0;
};

// Mean and standard error of the mean of the taken runs. One run has no spread to measure:
// its error is 0.
Average AverageOf(const std::vector<double>& values, const std::vector<size_t>& taken) {
    // With no taken runs, mean and error both stay 0, and callers check taken before printing
    // either.
    Average average;
    if (taken.empty())
        return average;
    const double count = static_cast<double>(taken.size());
    double sum = 0;
    for (size_t i : taken)
        sum += values[i];
    average.mean = sum / count;
    if (taken.size() > 1) {
        double squares = 0;
        for (size_t i : taken)
            squares += (values[i] - average.mean) * (values[i] - average.mean);
        // The sample standard deviation, using n-1, is divided by sqrt(n). For values 10, 12 and
        // 14 the mean is 12, the squares sum to 8, sqrt(8/2) is 2, and 2/sqrt(3) is about 1.155.
        average.error = std::sqrt(squares / (count - 1)) / std::sqrt(count);
    }
    return average;
}

struct RunAverages {
    // The total number of runs, which sets how many indices end up in taken or rejected together.
    size_t runs = 0;           // entries of the singles history
    // Indices into the histories, 0-based and in ascending order.
    std::vector<size_t> taken; // runs averaged
    // Runs left out, either because their flag is clear or because a needed history is too short
    // to hold them.
    std::vector<size_t> rejected;
    Average singles, doubles, triples;
};

// Averages over the valid runs. A run counts as valid only when its flag is set and every
// history averaged holds its value.
RunAverages AverageRuns(const std::vector<uint8_t>& valid, const std::vector<double>& singles,
                        const std::vector<double>& doubles, const std::vector<double>& triples,
                        bool withTriples) {
    RunAverages averages;
    averages.runs = singles.size();
    for (size_t i = 0; i < singles.size(); ++i) {
        // A missing valid flag, or a doubles or triples history shorter than the singles history,
        // rejects the run instead of reading past the end. Triples are only required when
        // withTriples is set.
        const bool take = i < valid.size() && valid[i] != 0 && i < doubles.size() &&
                          (!withTriples || i < triples.size());
        (take ? averages.taken : averages.rejected).push_back(i);
    }
    // All three rates are averaged over the same taken indices, so they describe the same runs.
    averages.singles = AverageOf(singles, averages.taken);
    averages.doubles = AverageOf(doubles, averages.taken);
    if (withTriples)
        averages.triples = AverageOf(triples, averages.taken);
    return averages;
}

// Which runs the averages cover. No valid run at all (also when there was no run) leaves the
// averages undefined.
QString AveragesHeader(const RunAverages& averages) {
    // There are three cases: no run taken, every run taken, or some runs rejected, and only the
    // last one lists run numbers.
    if (averages.taken.empty())
        return kNoValidRun + Breaks(2);
    if (averages.rejected.empty())
        return QStringLiteral("<b>Results averaged on all runs:</b>") + kBreak;
    QString text = QStringLiteral("<b>Average values were calculated considering only %1 runs:</b>")
                       .arg(averages.taken.size()) +
                   kBreak + QStringLiteral("<b>Rejected Run numbers: ") + kBreak;
    for (size_t i : averages.rejected)
        text += QStringLiteral("%1 ").arg(i + 1) + kBreak;
    return text + QStringLiteral("</b>") + kBreak;
}

// Large rates are shown in whole counts per second.
double RoundAbove1000(double value) {
    // For example, 1234.6 becomes 1235, while 999.7 is left as it is.
    return value > 1000.0 ? std::round(value) : value;
}

QString MeanText(const QString& format, const Average& average, bool rounded) {
    // Rounding is applied to mean and error separately, so an error below 1000 keeps its decimals
    // even when the mean beside it is rounded.
    const double mean = rounded ? RoundAbove1000(average.mean) : average.mean;
    const double error = rounded ? RoundAbove1000(average.error) : average.error;
    return format.arg(G(mean), G(error));
}

} // namespace

void ShiftRegister::ShowResults() {
    // In plateau mode, every call before the last point has been measured returns without any
    // report. The mode is cleared before the plateau report, so the next call builds a normal
    // report.
    if (settings.hvPlateauMode.load()) {
        if (results.hvPlateauStep < ReportedPlateauPoints(settings.hvPlateau))
            return;
        settings.hvPlateauMode = 0;
        ShowHVPlateauResults();
        return;
    }
    // The unattended report is only used for a connected device, never for a file analysis report.
    if (deviceConnected &&
        settings.operatingMode.load() == static_cast<uint8_t>(OperatingMode::UNATTENDED) &&
        !fileAnalysisReport) {
        ShowUnattendedResults();
        return;
    }

    // A device results file is reported with its own settings.
    const AcqSettings& analysed = ResultsSettings();
    // The wait cursor set here is restored at the end, and nothing in between returns early.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (results.runsDone > 999)
        ui->lineEdit_an_warning->setText(
            QStringLiteral("Summarizing results for all files...wait a few minutes."));
    // After a device error, the measurement time stops at the last error instead of running for
    // the full run duration.
    const uint64_t T = results.deviceError ? results.lastErrorTime : results.runDuration.load();
    const uint32_t deviceChannels = ResultsSession().devInfo.channels;
    // The per-channel and per-group arrays hold kGroups entries whatever the device has.
    const uint32_t channels = std::min<uint32_t>(
        {deviceChannels, kGroups, static_cast<uint32_t>(results.groupCounts.size())});

    QString html = Head() + kBreak + QStringLiteral("<b>SHIFTREGISTER DATA ANALYSIS RESULTS</b>");

    // What ran decides the file lines, not the Online Analysis toggle as it is now: a file
    // analysis names its input whatever the toggle says.
    const bool fileAnalysed = fileAnalysisReport != 0;
    if (fileAnalysed) {
        html += kBreak;
        const QString& input = results.inputFileName;
        switch (static_cast<InputFileKind>(results.inputFileKind)) {
        case InputFileKind::PTR32_RUN_FILES: {
            // The files in the order the reader took them.
            const bool several = results.runsPlanned > 1;
            // If the scan finds fewer files than planned runs, the remaining lines fall back to
            // the input name itself. Without a scan, run i > 0 gets the name Ptr32NextName
            // derives, and run numbers here start at 0.
            const QStringList scanned =
                several && results.ptrDirectoryScan ? Ptr32DirectoryRunFiles(input) : QStringList();
            for (uint32_t i = 0; i < results.runsPlanned; ++i) {
                QString name = input;
                if (several && results.ptrDirectoryScan) {
                    if (i < static_cast<uint32_t>(scanned.size()))
                        name = scanned[static_cast<int>(i)];
                } else if (several && i > 0) {
                    name = Ptr32NextName(input, i);
                }
                html += QStringLiteral("Raw data file %1: ").arg(i) + name.toHtmlEscaped() + kBreak;
            }
            break;
        }
        case InputFileKind::RAW_DATA_FILE:
            html += QStringLiteral("Raw data file: ") + input.toHtmlEscaped();
            break;
        case InputFileKind::DEVICE_RESULTS_FILE:
            html += QStringLiteral("Data file: ") + input.toHtmlEscaped();
            break;
        }
    }
    // This closes the title block and opens the block for the aggregation description.
    html += Breaks(2) + kDivEnd + kDivCentre;

    // A live measurement always reports as holding all channels or groups, since own is forced to
    // -1 when no file was analysed.
    const int own = fileAnalysed ? OwnIndex(results.fileGroupChannel) : -1;
    switch (static_cast<AggregationMode>(results.aggregationMode)) {
    case AggregationMode::INDIVIDUAL:
        // The text shows fileGroupChannel itself, which is 1-based, not the 0-based own index.
        html += own >= 0 ? QStringLiteral("Results are relative to Channel %1.")
                               .arg(results.fileGroupChannel)
                         : QStringLiteral(
                               "Results are obtained analysing single channels data individually.");
        html += kBreak;
        break;
    case AggregationMode::ALL:
        html +=
            results.groupStats
                ? QStringLiteral("Results include the analysis of single channels data and "
                                 "of all channels together.")
                : QStringLiteral("Results are obtained merging data from all enabled channels.");
        html += kBreak + QStringLiteral("Channels Enable Mask: 0x") +
                QString::number(results.channelMask, 16) + Breaks(2);
        break;
    case AggregationMode::GROUPED:
        html += own >= 0
                    ? QStringLiteral("Results are relative to Channels Group %1.")
                          .arg(results.fileGroupChannel)
                    : QStringLiteral(
                          "Results are obtained analysing data from channels arranged in groups.");
        html += QStringLiteral("Channels aggregation: ") +
                QString::fromLatin1(MatrixSizeName(results.groupSize)) + kBreak;
        break;
    }

    // A planned count of 0 falls back to the runs actually done. The value is stored back into
    // runsPlanned.
    const uint32_t runs = results.runsPlanned != 0 ? results.runsPlanned : results.runsDone.load();
    results.runsPlanned = runs;

    if (runs == 1) {
        if (results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL)) {
            const uint64_t events = results.eventsCount.load();
            html += QStringLiteral("Total trigger counts %1.").arg(events) + kBreak +
                    QStringLiteral("Measurement time %1 s.").arg(G(T / kTicksPerSecond)) + kBreak;
            // No rate without a measured time.
            if (T > 0)
                html += QStringLiteral("Events rate %1 Mcps.")
                            .arg(G(static_cast<double>(events) / (T / 100.0)));
            html += Breaks(2);
        }
        if (results.groupStats) {
            // The index is 0-based, and DeviceSession::ChannelNumber turns it into the number that
            // is printed.
            const auto line = [&](const char* label, uint32_t index) {
                html += QStringLiteral("       %1 %2 trigger counts:  %3")
                            .arg(QLatin1String(label))
                            .arg(DeviceSession::ChannelNumber(index))
                            .arg(results.groupCounts[index]) +
                        kBreak;
            };
            const int fileOwn = OwnIndex(results.fileGroupChannel);
            switch (static_cast<AggregationMode>(results.aggregationMode)) {
            case AggregationMode::ALL:
                for (uint32_t i = 0; i < channels; ++i) {
                    if (Bit(results.channelMask, i))
                        line("Channel", i);
                }
                break;
            case AggregationMode::INDIVIDUAL:
                for (uint32_t i = 0; i < channels; ++i) {
                    // A negative fileGroupChannel selects channels by the mask. Otherwise only the
                    // file's own channel is selected, and in this mode a channel with zero counts
                    // is never listed.
                    const bool chosen = results.fileGroupChannel < 0
                                            ? Bit(results.channelMask, i)
                                            : static_cast<int>(i) == fileOwn;
                    if (chosen && results.groupCounts[i] != 0)
                        line("Channel", i);
                }
                break;
            case AggregationMode::GROUPED:
                // A group size larger than the device's channel count lists no groups at all.
                if (results.groupSize <= deviceChannels) {
                    const uint32_t groups =
                        std::min<uint32_t>(GroupCount(deviceChannels, results.groupSize),
                                           static_cast<uint32_t>(results.groupCounts.size()));
                    for (uint32_t g = 0; g < groups; ++g) {
                        const bool chosen = results.fileGroupChannel < 0
                                                ? Bit(results.groupMask, g)
                                                : static_cast<int>(g) == fileOwn;
                        if (chosen)
                            line("Group", g);
                    }
                }
                break;
            }
        }
        html += kBreak;
    } else {
        // Never more runs than were analysed: a stopped analysis lists the runs it completed.
        html += QStringLiteral("Measurement runs: %1.")
                    .arg(std::min<uint32_t>(runs, results.runsDone.load())) +
                Breaks(2) + QStringLiteral("<b>Pulse counting analysis results:</b>") + Breaks(2);
        // A line is printed only for a run that was both done and given a text, so a short text
        // list limits the output.
        const uint32_t lines = std::min<uint32_t>(
            results.runsDone.load(), static_cast<uint32_t>(results.runCountsTexts.size()));
        for (uint32_t i = 0; i < lines; ++i)
            html += results.runCountsTexts[static_cast<int>(i)] + kBreak;
    }
    html += kDivEnd;

    // A counting mode of 0 leaves out the whole section. COINCIDENCE gets the plain title, and any
    // other nonzero mode gets the multiplicity title.
    if (analysed.countingMode > 0) {
        const bool coincidence =
            analysed.countingMode == static_cast<uint32_t>(CountingMode::COINCIDENCE);
        html +=
            kDivCentre +
            (coincidence ? QStringLiteral("<b>Coincidence counting analysis results:</b>")
                         : QStringLiteral(
                               "<b>Coincidence counting and Multiplicity analysis results:</b>")) +
            Breaks(2) + TimingParameters(analysed) + Breaks(2);
        // The analysis window is given only for a single run, since T is the time of one run.
        if (runs == 1)
            html += QStringLiteral("Analysis Time Window = %1 s.")
                        .arg(G(AnalysisWindowSeconds(T, analysed.windowSpan))) +
                    kBreak;
        // This closes the bold that TimingParameters left open, with the bin count placed inside
        // it in multiplicity mode.
        html += coincidence ? QStringLiteral("</b>")
                            : QStringLiteral("Number of multiplicity bins = %1</b>")
                                  .arg(analysed.multiplicityBins);
        html += Breaks(2);
        for (const QString& text : results.runRatesTexts)
            html += text + kBreak;
        html += kBreak;
        if (runs > 1) {
            // BuildRunAveragesReport writes results.reportHtml, which is read on the next line, so
            // the call must come first.
            BuildRunAveragesReport();
            html += results.reportHtml;
        }
        html += kDivEnd;
    }

    if (analysed.rossiAlphaOn) {
        const QChar mu(0x03BC);
        // The Rossi-Alpha window is held in ticks, and dividing by 100 gives microseconds, as for
        // the other timing parameters.
        html += kDivCentre + QStringLiteral("<b>Rossi-Alpha analysis results:</b>") + Breaks(2) +
                QStringLiteral("<b>Gate = %1 ").arg(G(analysed.rossiAlphaWindow / 100.0)) + mu +
                QStringLiteral("s </b>") + Breaks(2);
        for (const QString& text : results.runRossiAlphaTexts)
            html += text + kBreak;
        html += kDivEnd;
    }
    html += kEnd;

    // The warning is cleared only once the whole report text has been built.
    ui->lineEdit_an_warning->clear();
    ShowReport(html);

    if (runs >= 2) {
        const double runSeconds = T / kTicksPerSecond;
        // Where each run began: PTR-32 runs last as long as their files' data, none at all for a
        // file without a pulse; other runs last the run time each.
        const bool ownLengths =
            fileAnalysed &&
            results.inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
        // For runs other than PTR-32 files, run k starts at k times the run time, so with 10 s
        // runs, run 3 starts at 30 s. PTR-32 runs start where the previous run ended, and a
        // missing end time counts as 0.
        const auto runStart = [&](uint32_t run) {
            if (!ownLengths)
                return run * runSeconds;
            const uint64_t ticks = run == 0 ? 0 : results.runEnds.EndTime(run - 1).value_or(0);
            return static_cast<double>(ticks) / kTicksPerSecond;
        };
        // There is one x value for each entry of the singles history.
        QVector<double> x(static_cast<int>(results.singlesHistory.size()));
        for (int i = 0; i < x.size(); ++i)
            x[i] = runStart(static_cast<uint32_t>(i));
        const auto toVector = [](const std::vector<double>& values) {
            return QVector<double>(values.begin(), values.end());
        };
        // The plot is created without a parent and kept in sdtPlot.
        sdtPlot = new SDTPlot(x, toVector(results.singlesHistory), toVector(results.doublesHistory),
                              toVector(results.triplesHistory), nullptr);
        sdtPlot->show();
    }
    QApplication::restoreOverrideCursor();
}

void ShiftRegister::ShowReport(const QString& html) {
    // One report and one rates window at a time: the previous report's go.
    CloseResultWindows();
    // The dialog is created without a parent and kept in resultsDialog.
    resultsDialog = new Results_dialog(nullptr, html);
    resultsDialog->show();
}

void ShiftRegister::BuildRunAveragesReport() {
    const AcqSettings& analysed = ResultsSettings();
    // Triples are averaged and printed only when the counting mode is above 1.
    const bool withTriples = analysed.countingMode > 1;
    const bool all = results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL);

    const RunAverages overall =
        AverageRuns(results.runValid, results.singlesHistory, results.doublesHistory,
                    results.triplesHistory, withTriples);
    QString text = AveragesHeader(overall) + kBreak;
    const bool defined = !overall.taken.empty();
    // Overall averages are printed only in ALL mode, and only when some run was valid; they are
    // rounded above 1000 cps.
    if (all && defined) {
        text +=
            MeanText(QStringLiteral("          Singles: (%1 +- %2) cps."), overall.singles, true) +
            kBreak +
            MeanText(QStringLiteral("          Doubles: (%1 +- %2) cps."), overall.doubles, true) +
            kBreak;
        if (withTriples)
            text += MeanText(QStringLiteral("          Triples: (%1 +- %2) cps."), overall.triples,
                             true);
    }

    // Per-channel or per-group averages follow for INDIVIDUAL and GROUPED modes, and for ALL mode
    // only when groupStats is set.
    if (!all || results.groupStats) {
        text += Breaks(2);
        const bool grouped =
            results.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
        // Grouped mode picks entries by the group mask, and the other modes pick them by the
        // channel mask.
        const uint32_t mask = grouped ? results.groupMask : results.channelMask;
        const QString label = grouped ? QStringLiteral("Group") : QStringLiteral("Channel");
        const int own = OwnIndex(results.fileGroupChannel);
        // The loop covers GroupCount entries, and any mask bit past 31 reads as clear through Bit.
        const uint32_t groups = GroupCount(ResultsSession().devInfo.channels, results.groupSize);
        for (uint32_t k = 0; k < groups; ++k) {
            if (!Bit(mask, k))
                continue;
            // Outside ALL mode, a file holding one channel or group alone reports only that one.
            if (!all && results.fileGroupChannel >= 0 && static_cast<int>(k) != own)
                continue;
            // An entry with an empty history is skipped completely, without even a header.
            if (results.groupSinglesHistory[k].empty())
                continue;
            // Each entry uses its own valid flags, so a run can be taken for one channel and
            // rejected for another.
            const RunAverages group = AverageRuns(
                results.groupRunValid[k], results.groupSinglesHistory[k],
                results.groupDoublesHistory[k], results.groupTriplesHistory[k], withTriples);
            text += AveragesHeader(group);
            if (!group.taken.empty()) {
                const QString prefix = QStringLiteral("          ") + label +
                                       QStringLiteral(" %1 ").arg(DeviceSession::ChannelNumber(k));
                // Per-entry values are printed without rounding, unlike the overall averages.
                text += MeanText(prefix + QStringLiteral("Singles: (%1 +- %2) cps."), group.singles,
                                 false) +
                        kBreak +
                        MeanText(prefix + QStringLiteral("Doubles: (%1 +- %2) cps."), group.doubles,
                                 false) +
                        kBreak;
                if (withTriples)
                    text += MeanText(prefix + QStringLiteral("Triples: (%1 +- %2) cps."),
                                     group.triples, false);
            }
            text += Breaks(2);
        }
    }
    // The text is returned through results.reportHtml, which ShowResults appends right after the
    // call.
    results.reportHtml = text;
}

void ShiftRegister::ShowUnattendedResults() {
    // The report is built from the live session and the current settings, since the results file
    // stays on the device.
    QString html =
        Head() + kBreak + QStringLiteral("<b>SHIFTREGISTER DATA ANALYSIS RESULTS</b>") + kBreak +
        QStringLiteral("<b>Unattended mode active. Results file is stored on the device.</b>") +
        Breaks(2) + kDivEnd + kDivCentre;

    // Model 4410 is always reported as merged, whatever the aggregation mode.
    if (liveSession.devInfo.model == 4410 ||
        results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL)) {
        html += QStringLiteral("Results are obtained merging data from all enabled channels.") +
                kBreak + QStringLiteral("Channels Enable Mask: 0x") +
                ui->lineEdit_EnableMask->text().toHtmlEscaped() + Breaks(2);
    } else if (results.aggregationMode == static_cast<uint8_t>(AggregationMode::INDIVIDUAL)) {
        html +=
            QStringLiteral("Results are obtained analysing single channels data individually.") +
            kBreak;
    } else if (results.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED)) {
        html += QStringLiteral("Results are obtained analysing data from channels arranged in "
                               "groups.") +
                QStringLiteral("Channels aggregation: ") +
                QString::fromLatin1(MatrixSizeName(results.groupSize)) + kBreak +
                QStringLiteral("Group enablemask: 0x") + QString::number(settings.groupMask, 16) +
                kBreak;
    }

    // The session's cycle count decides the run count, and it falls back to the runs done when the
    // count is 0.
    const uint32_t runs = liveSession.cycles != 0 ? liveSession.cycles : results.runsDone.load();
    results.runsPlanned = runs;
    if (runs == 1) {
        // The device's measurement time is in ticks, so it is divided by kTicksPerSecond.
        html += QStringLiteral("Measurement time %1 s.")
                    .arg(G(results.deviceMeasTime / kTicksPerSecond));
    } else {
        html += QStringLiteral("Measurement runs: %1.").arg(runs) + kBreak +
                QStringLiteral("Single run measurement time: %1 s.")
                    .arg(G(results.runDuration.load() / kTicksPerSecond));
    }

    // This section always uses the multiplicity title and the current settings, not
    // ResultsSettings.
    html += Breaks(2) + kDivEnd + kDivCentre +
            QStringLiteral("<b>Coincidence counting and Multiplicity analysis results:</b>") +
            Breaks(2) + TimingParameters(settings) + Breaks(2) +
            QStringLiteral("Analysis Time Window = %1 s.")
                .arg(G(AnalysisWindowSeconds(results.deviceMeasTime, settings.windowSpan))) +
            kBreak +
            QStringLiteral("Number of multiplicity bins = %1</b>").arg(settings.multiplicityBins) +
            Breaks(2);

    // A line is printed only for a run that is both planned and has a rates text.
    const uint32_t lines = std::min<uint32_t>(results.runsPlanned,
                                              static_cast<uint32_t>(results.runRatesTexts.size()));
    for (uint32_t i = 0; i < lines; ++i)
        html += results.runRatesTexts[static_cast<int>(i)] + kBreak;
    html += Breaks(2) + kDivEnd + kEnd;

    ShowReport(html);
}

void ShiftRegister::ShowHVPlateauResults() {
    const HVPlateauSettings& plateau = settings.hvPlateau;
    QString html = Head() + kBreak + QStringLiteral("<b>HV PLATEAU MEASUREMENT RESULTS</b>") +
                   Breaks(2) +
                   QStringLiteral("<b>Starting HV value %1 V, End value %2 V, Voltage step %3</b>")
                       .arg(plateau.Vmin)
                       .arg(plateau.Vmax)
                       .arg(plateau.Vstep) +
                   Breaks(3) + QStringLiteral("HV value (V), ");
    // Columns are added for channels 1 to 8, one for each set bit 0 to 7 of the plateau mask.
    for (uint32_t n = 1; n <= 8; ++n) {
        if (Bit(plateau.channelMask, n - 1))
            html += QStringLiteral("CH%1 S(cps), ").arg(n);
    }
    html += Breaks(2);

    const QString gap = QStringLiteral("&nbsp;").repeated(12);
    for (int i = 0; i < results.channelRateLines.size(); ++i) {
        const qint64 volts =
            static_cast<qint64>(plateau.Vmin) + static_cast<qint64>(i) * plateau.Vstep;
        html += QStringLiteral("%1 ").arg(volts) + gap + results.channelRateLines[i] + kBreak;
    }
    html += kDivEnd + kEnd;
    // The lines are cleared once used, so the next plateau starts with an empty list.
    results.channelRateLines.clear();

    ShowReport(html);
}
