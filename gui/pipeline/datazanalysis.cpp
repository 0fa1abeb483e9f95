#include "datazanalysis.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "resultsfiles.h"
#include "runrates.h"
#include "runresults.h"
#include "runtexts.h"
#include "systemenums.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kTicksPerMicrosecond = 100;
constexpr double kTicksPerSecond = 1e8;

// Data row columns.
constexpr int kRunTimeColumn = 1;
constexpr int kTotalColumn = 2;
constexpr int kFirstChannelColumn = 4;
constexpr int kCountingColumns = 12; // up to the counts of channel 8
constexpr int kTriggersColumn = 12;
constexpr int kSumRAColumn = 14;
constexpr int kSumAColumn = 15;
constexpr int kBinsColumn = 16;
constexpr int kFirstBinColumn = 17;

struct Records {
    AcqSettings& settings;
    RunResults& results;
    const DeviceSession& session;
    ResultsFiles& files;
};

enum class RowOutcome { Used, Skipped, Refused };

bool HasKey(const QString& line, const char* key) {
    return line.contains(QLatin1String(key), Qt::CaseInsensitive);
}

uint64_t Count(const QString& field) {
    return field.trimmed().toULongLong();
}

// A decimal value times ticksPerUnit, truncated to whole ticks. A product that misses a whole
// number only by the rounding of binary doubles (0.29 x 100 = 28.999...) counts as that number,
// so that decimal values the file states exactly lose no tick.
template <typename T> T Ticks(const QString& text, double ticksPerUnit) {
    const double ticks = text.trimmed().toDouble() * ticksPerUnit;
    if (!(ticks > 0)) { // also not a number
        return 0;
    }
    const double nearest = std::round(ticks);
    const double whole = std::fabs(ticks - nearest) <= 1e-9 * nearest ? nearest : std::floor(ticks);
    constexpr T kMax = std::numeric_limits<T>::max();
    if (whole >= static_cast<double>(kMax)) {
        return kMax;
    }
    return static_cast<T>(whole);
}

// "{1,2,3,}": bit n-1 for each channel n, except the element after the last comma, which the
// device's list does not count (so "{1,2,3}" gives channels 1 and 2 only).
uint32_t ChannelMask(QString list) {
    list.remove(QLatin1Char('{'));
    list.remove(QLatin1Char('}'));
    QStringList items = list.split(QLatin1Char(','));
    items.removeLast();
    uint32_t mask = 0;
    for (const QString& item : items) {
        bool ok = false;
        const uint32_t channel = item.trimmed().toUInt(&ok);
        if (ok && channel >= 1 && channel <= 32) {
            mask |= 1u << (channel - 1);
        }
    }
    return mask;
}

// Applies the header keys the line holds. Returns false when it names an unknown counting mode.
bool ApplyHeaderKeys(const QString& line, AcqSettings& settings, RunResults& results) {
    const int equals = line.lastIndexOf(QLatin1Char('='));
    if (equals < 0) { // a line without a value sets nothing
        return true;
    }
    const QString value = line.mid(equals + 1).trimmed();
    bool delays = false;
    if (HasKey(line, "PD_us")) {
        settings.preDelay = Ticks<uint32_t>(value, kTicksPerMicrosecond);
        delays = true;
    }
    if (HasKey(line, "GW_us")) {
        settings.gate = Ticks<uint32_t>(value, kTicksPerMicrosecond);
        delays = true;
    }
    if (HasKey(line, "LD_us")) {
        settings.longDelay = Ticks<uint32_t>(value, kTicksPerMicrosecond);
        delays = true;
    }
    if (delays) {
        settings.UpdateGateWindows();
    }
    if (HasKey(line, "InputsCoincidenceCounting")) {
        results.channelMask = ChannelMask(value);
    }
    if (HasKey(line, "CountingMode") && !line.contains(QLatin1Char(';'))) {
        if (value.contains(QLatin1String("Multiplicity"), Qt::CaseInsensitive)) {
            settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
        } else if (value.contains(QLatin1String("Coincidence"), Qt::CaseInsensitive)) {
            settings.countingMode = static_cast<uint32_t>(CountingMode::COINCIDENCE);
        } else if (value.contains(QLatin1String("Counting"), Qt::CaseInsensitive)) {
            settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
        } else {
            return false;
        }
    }
    return true;
}

// Stores one run row and, unless only counting, analyses it as a completed run.
RowOutcome AnalyseRow(const QString& line, Records& r) {
    const QStringList fields = line.split(QLatin1Char(','));
    const bool countsOnly =
        r.settings.countingMode == static_cast<uint32_t>(CountingMode::COUNTING);
    // Every column the mode needs must be there before anything is stored.
    if (fields.size() < (countsOnly ? kCountingColumns : kFirstBinColumn)) {
        return RowOutcome::Skipped;
    }
    uint32_t bins = 0;
    if (!countsOnly) {
        const uint64_t stated = Count(fields[kBinsColumn]);
        if (stated > kMultiplicityBins) { // the histograms hold no more
            return RowOutcome::Refused;
        }
        bins = static_cast<uint32_t>(stated);
        if (static_cast<uint64_t>(fields.size()) < kFirstBinColumn + 2ull * bins) {
            return RowOutcome::Skipped;
        }
    }

    RunResults& results = r.results;
    const uint64_t duration = Ticks<uint64_t>(fields[kRunTimeColumn], kTicksPerSecond);
    results.runDuration = duration;
    results.eventsCount = Count(fields[kTotalColumn]);
    for (uint32_t k = 0; k < kGroups; ++k) {
        results.groupCounts[k] = Count(fields[kFirstChannelColumn + static_cast<int>(k)]);
    }
    if (countsOnly) {
        return RowOutcome::Used;
    }
    results.triggers = Count(fields[kTriggersColumn]);
    results.sumRA = Count(fields[kSumRAColumn]);
    results.sumA = Count(fields[kSumAColumn]);
    r.settings.multiplicityBins = static_cast<uint16_t>(bins);
    for (uint32_t k = 0; k < bins; ++k) {
        const int column = kFirstBinColumn + static_cast<int>(k);
        results.histRA[k] = fields[column].trimmed().toUInt();
        results.histA[k] = fields[column + static_cast<int>(bins)].trimmed().toUInt();
    }

    // The device's run time is already the counting time: no window span comes off.
    ComputeRunRates(results, r.settings, duration);
    r.files.WriteAnalysisRunResults(duration);
    results.runsDone += 1;
    WriteRunResultsText(results, r.settings, r.session, static_cast<int>(results.runsDone.load()),
                        duration);
    return RowOutcome::Used;
}

// From after the "$DATA" line to its "$END" or the end of the file. Returns false when a row
// refuses the file.
bool AnalyseSection(QTextStream& in, Records& r) {
    in.readLine(); // column heading
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.contains(QLatin1String("$END"))) {
            break;
        }
        if (AnalyseRow(line, r) == RowOutcome::Refused) {
            return false;
        }
    }
    return true;
}

} // namespace

void AnalyseDatazFile(const QString& inputFileName, AcqSettings& settings, RunResults& results,
                      const DeviceSession& session, ResultsFiles& files) {
    results.deviceError = 0;
    results.runsDone = 0;
    QFile input(inputFileName);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) {
        results.deviceError = 1; // the main window reports the file as unusable
        return;
    }
    QTextStream in(&input);
    Records records{settings, results, session, files};
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const bool usable = ApplyHeaderKeys(line, settings, results) &&
                            (!line.contains(QLatin1String("$DATA")) || AnalyseSection(in, records));
        if (!usable) {
            results.deviceError = 1;
            return;
        }
    }
    input.close();

    files.RewriteRunCountLine(files.analysisFileName);
    settings.UpdateGateWindows();
    results.runsPlanned = results.runsDone;
}
