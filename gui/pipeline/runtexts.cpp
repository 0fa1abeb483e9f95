/*
 * Builds the rich-text summary of one analysed run and appends it to the result record's text
 * lists. WriteRunResultsText always writes a counts text, writes a rates text outside the COUNTING
 * and HV-plateau modes, and writes a one-line Rossi-alpha text when that analysis is on. The
 * counts and rates texts both pick their per-channel or per-group lines through ShownIndexes,
 * which follows the record's aggregation mode, masks and the channel or group a file holds alone.
 * Every line ends in a "<br>" break, so the pages that join the texts render them as HTML.
 */
#include "runtexts.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "numbertext.h"
#include "runresults.h"

#include <QChar>
#include <QString>
#include <algorithm>
#include <vector>

namespace {

const QString kBreak = QStringLiteral("<br>");
// U+00B1, the plus-minus sign placed between a mean and its sigma.
const QString kPlusMinus = QString(QChar(0x00B1));

bool IsAggregation(const RunResults& results, AggregationMode mode) {
    return results.aggregationMode == static_cast<uint8_t>(mode);
}

bool ShowsMultiplicity(const AcqSettings& settings) {
    return settings.countingMode == static_cast<uint32_t>(CountingMode::MULTIPLICITY) ||
           settings.countingMode == static_cast<uint32_t>(CountingMode::HV_PLATEAU);
}

// The indexes below `limit` whose bit is set in `mask`, or only the file's own channel or group
// when the file holds one alone. Indexes stay inside the per-group arrays.
std::vector<uint32_t> SelectIndexes(const RunResults& results, uint32_t limit, uint32_t mask) {
    std::vector<uint32_t> indexes;
    // A file that holds one channel or group alone overrides the mask. A value of 0 gives own = -1
    // and an empty list; 3 gives index 2, kept only while 2 < min(limit, kGroups).
    if (results.fileGroupChannel >= 0) {
        const int own = results.fileGroupChannel - 1;
        if (own >= 0 && static_cast<uint32_t>(own) < std::min(limit, kGroups))
            indexes.push_back(static_cast<uint32_t>(own));
        return indexes;
    }
    // The limit is clipped to kGroups so that the shift and the per-group arrays stay in range.
    // For example, mask 0x05 with limit 4 gives {0, 2}.
    for (uint32_t k = 0; k < std::min(limit, kGroups); ++k) {
        if (mask & (1u << k))
            indexes.push_back(k);
    }
    return indexes;
}

// The channels or groups that get their own lines.
std::vector<uint32_t> ShownIndexes(const RunResults& results, uint32_t channels) {
    // Grouped mode counts groups, not channels: the limit is GroupCount(channels, groupSize) and
    // the bits come from groupMask.
    if (IsAggregation(results, AggregationMode::GROUPED))
        return SelectIndexes(results, GroupCount(channels, results.groupSize), results.groupMask);
    if (IsAggregation(results, AggregationMode::INDIVIDUAL))
        return SelectIndexes(results, channels, results.channelMask);
    // All channels together: every enabled channel, whatever channel a file names.
    std::vector<uint32_t> indexes;
    // Unlike SelectIndexes, this branch ignores fileGroupChannel and checks only channelMask.
    for (uint32_t k = 0; k < std::min(channels, kGroups); ++k) {
        if (results.channelMask & (1u << k))
            indexes.push_back(k);
    }
    return indexes;
}

QString CountsText(const RunResults& results, uint32_t channels, int run, uint64_t duration) {
    QString text = QStringLiteral("Run number %1:").arg(run) + kBreak;
    const uint64_t events = results.eventsCount;
    if (IsAggregation(results, AggregationMode::ALL)) {
        // Durations are in ticks of 1e8 per second, so dividing by 100 gives microseconds, and
        // events per microsecond is the rate in Mcps. For example, 2e8 ticks with 4e6 events gives
        // 2 s and 2 Mcps. A zero duration shows a rate of 0 instead of dividing by zero.
        const double seconds = static_cast<double>(duration) / 1e8;
        const double microseconds = static_cast<double>(duration) / 100;
        text += QStringLiteral("        measurement time %1.").arg(ShortestText(seconds)) + kBreak;
        text += QStringLiteral("        total trigger counts %1.").arg(events) + kBreak;
        text += QStringLiteral("       count rate %1 Mcps.")
                    .arg(ShortestText(microseconds > 0 ? static_cast<double>(events) / microseconds
                                                       : 0.0)) +
                kBreak;
    }
    // Without groupStats, only the overall block (in ALL mode) or the bare heading is written.
    if (!results.groupStats)
        return text;
    // Every chosen group gets its line; a channel only when it counted something.
    const bool grouped = IsAggregation(results, AggregationMode::GROUPED);
    const QString line = grouped ? QStringLiteral("       group %1 trigger counts %2.")
                                 : QStringLiteral("       channel %1 trigger counts %2.");
    for (uint32_t k : ShownIndexes(results, channels)) {
        const uint64_t counts = results.groupCounts[k];
        // Groups are listed even with zero counts. Channels at zero are left out.
        if (grouped || counts != 0)
            text += line.arg(DeviceSession::ChannelNumber(k)).arg(counts) + kBreak;
    }
    return text;
}

// The label, then "(mean", the plus-minus sign and "sigma).", both in shortest form.
QString MeanWithSigma(const QString& label, double mean, double sigma) {
    // The label is joined with "(%1 " before arg, so the mean fills that placeholder. The sigma is
    // formatted separately after the plus-minus sign.
    return (label + QStringLiteral("(%1 ")).arg(ShortestText(mean)) + kPlusMinus +
           QStringLiteral(" %1).").arg(ShortestText(sigma)) + kBreak;
}

QString OverallRatesText(const RunResults& results, const AcqSettings& settings) {
    QString text = QStringLiteral("Processed %1 events.").arg(results.triggers) + kBreak;
    // With zero triggers, only the "Processed 0 events." line remains.
    if (results.triggers != 0) {
        text += "Singles rate " + ThreeDecimalsText(results.singlesRate) + " cps" + kBreak;
        text += "Doubles rate " + ThreeDecimalsText(results.doublesRate) + " cps" + kBreak;
        text += "Triples rate " + ThreeDecimalsText(results.triplesRate) + " cps" + kBreak;
    }
    // A run without triggers has no rates and no mean multiplicities to show.
    if (results.triggers != 0 && ShowsMultiplicity(settings)) {
        text += MeanWithSigma(QStringLiteral("Average multiplicity in R+A window: "),
                              results.meanMultRA, results.meanMultRASigma);
        text += MeanWithSigma(QStringLiteral("Average multiplicity in A window: "),
                              results.meanMultA, results.meanMultASigma);
    }
    return text;
}

// The rate lines of one channel or group that had triggers.
QString GroupRatesLines(const RunResults& results, const AcqSettings& settings, uint32_t k) {
    const QString indent = QStringLiteral("          ");
    QString text =
        indent + QStringLiteral("singles rate %1 cps").arg(ShortestText(results.groupSingles[k])) +
        kBreak;
    text += indent +
            QStringLiteral("doubles rate %1 cps").arg(ShortestText(results.groupDoubles[k])) +
            kBreak;
    // Triples and mean multiplicities are shown only in the MULTIPLICITY and HV_PLATEAU counting
    // modes. Singles and doubles are always shown.
    if (ShowsMultiplicity(settings)) {
        text += indent +
                QStringLiteral("triples rate %1 cps").arg(ShortestText(results.groupTriples[k])) +
                kBreak;
        text += MeanWithSigma(indent + QStringLiteral("average multiplicity in R+A window: "),
                              results.groupMeanMultRA[k], results.groupMeanMultRASigma[k]);
        text += MeanWithSigma(indent + QStringLiteral("average multiplicity in A window: "),
                              results.groupMeanMultA[k], results.groupMeanMultASigma[k]);
    }
    return text;
}

QString GroupRatesText(const RunResults& results, const AcqSettings& settings, uint32_t channels) {
    const bool grouped = IsAggregation(results, AggregationMode::GROUPED);
    QString text;
    for (uint32_t k : ShownIndexes(results, channels)) {
        const uint64_t triggers = results.groupTriggers[k];
        const uint32_t number = DeviceSession::ChannelNumber(k);
        // A group always gets its heading, and gets rate lines only when it had triggers. A
        // channel without triggers gets nothing, and a channel with triggers gets its block
        // followed by two extra breaks.
        if (grouped) {
            text += kBreak +
                    QStringLiteral("Group %1: processed %2 events.").arg(number).arg(triggers) +
                    kBreak;
            if (triggers != 0)
                text += GroupRatesLines(results, settings, k);
        } else if (triggers != 0) {
            text += kBreak +
                    QStringLiteral("Channel %1: processed %2 events.").arg(number).arg(triggers) +
                    kBreak + GroupRatesLines(results, settings, k) + kBreak + kBreak;
        }
    }
    return text;
}

QString RatesText(const RunResults& results, const AcqSettings& settings, uint32_t channels,
                  int run) {
    // Both a heading and the overall block can appear only in ALL mode. In other modes the
    // per-group part follows the heading directly.
    QString text = QStringLiteral("Run number %1:  ").arg(run) + kBreak;
    if (IsAggregation(results, AggregationMode::ALL))
        text += OverallRatesText(results, settings);
    if (results.groupStats)
        text += GroupRatesText(results, settings, channels);
    return text;
}

} // namespace

void WriteRunResultsText(RunResults& results, const AcqSettings& settings,
                         const DeviceSession& session, int run, uint64_t duration) {
    // The channel count comes from the device info and bounds every index list built from it.
    const uint32_t channels = session.devInfo.channels;
    results.runCountsTexts.append(CountsText(results, channels, run, duration));
    const bool counting = settings.countingMode == static_cast<uint32_t>(CountingMode::COUNTING);
    // Rates exist only for the coincidence-type modes and not while an HV plateau is measured,
    // which the plateau results cover.
    if (!counting && settings.hvPlateauMode == 0)
        results.runRatesTexts.append(RatesText(results, settings, channels, run));
    // The Rossi-alpha line counts raTriggers, not the overall triggers.
    if (settings.rossiAlphaOn)
        results.runRossiAlphaTexts.append(
            QStringLiteral("Run number %1: ").arg(run) +
            QStringLiteral("Processed %1 events.").arg(results.raTriggers));
}
