#include "fileanalysisinput.h"

#include "acqsettings.h"
#include "channelgroups.h"
#include "rawdatafile.h"
#include "runresults.h"
#include "systemenums.h"

#include <algorithm>

namespace {

// Why the header values cannot be analysed; empty when they can. The channel or group a file
// holds alone and the group size index the per-channel and per-group arrays, which hold kGroups
// entries, so none may pass unchecked. The masks are bit sets that every loop bounds by kGroups.
QString HeaderValuesError(const RawDataHeader& header) {
    const QString fileError = header.EventsFileError();
    if (!fileError.isEmpty())
        return fileError;
    if (header.aggregationMode != static_cast<uint8_t>(AggregationMode::ALL) &&
        header.channelOrGroup > kGroups)
        return QStringLiteral("The %1 %2 in the raw data file header is beyond the %3 the "
                              "analysis holds.")
            .arg(header.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED)
                     ? QStringLiteral("group")
                     : QStringLiteral("channel"))
            .arg(header.channelOrGroup)
            .arg(kGroups);
    if (!KnownGroupSize(header.groupSize))
        return QStringLiteral("Invalid group size %1 in the raw data file header.")
            .arg(header.groupSize);
    return {};
}

// Why the header's operating mode or run count does not fit the file; empty when they do. The
// run count sizes the run selector, so it may not claim more runs than the data can hold: in a
// file of events every run has its end record, and the device's words hold one word per run at
// least. 0 is an open count.
QString HeaderLayoutError(const RawDataHeader& header, int64_t dataBytes) {
    const bool deviceWords = header.operatingMode == RawDataHeader::kDeviceOperatingMode;
    if (header.operatingMode != 0 && !deviceWords)
        return QStringLiteral("Invalid operating mode %1 in the raw data file header.")
            .arg(header.operatingMode);
    const int64_t recordBytes = deviceWords ? 4 : (header.aggregationMode != 0 ? 10 : 12);
    const int64_t runsHeld = std::max<int64_t>(dataBytes, 0) / recordBytes;
    if (header.runs < 0 || header.runs > runsHeld)
        return QStringLiteral("Invalid number of runs %1 in the raw data file header: its data "
                              "hold at most %2 runs.")
            .arg(header.runs)
            .arg(runsHeld);
    return {};
}

} // namespace

bool KnownGroupSize(uint8_t size) {
    return size == 0 || size == 1 || size == 2 || size == 4 || size == 8 || size == 16;
}

InputRefusal RawDataFileRefusal(const RawDataHeader& header, int64_t dataBytes,
                                uint64_t windowSpan) {
    if (dataBytes <= 0)
        return {QString::fromLatin1(kNoDataRefusal), true};
    QString error = HeaderValuesError(header);
    if (error.isEmpty())
        error = HeaderLayoutError(header, dataBytes);
    if (error.isEmpty())
        error = header.RunTimeError(windowSpan);
    return {error, false};
}

QString GroupedAnalysisRefusal(const RunResults& results, uint32_t channels) {
    if (results.aggregationMode != static_cast<uint8_t>(AggregationMode::GROUPED))
        return {};
    // The groups the results files, the rates and the report take: those the mask enables, of
    // the file's own group when it holds one alone.
    const uint32_t groups = GroupCount(channels, results.groupSize);
    for (uint32_t g = 0; g < groups; ++g) {
        const bool selected = results.fileGroupChannel < 0 ||
                              static_cast<uint32_t>(results.fileGroupChannel) == g + 1;
        if (selected && ((results.groupMask >> g) & 1u) != 0)
            return {};
    }
    return QStringLiteral("The group mask 0x%1 in the raw data file header enables none of the "
                          "groups of %2 channels to analyse: a grouped analysis of the file has "
                          "nothing to analyse.")
        .arg(results.groupMask, 0, 16)
        .arg(ChannelGroups(results.groupSize).Size());
}

QString CutRossiAlphaWindowToBins(AcqSettings& settings) {
    QString text;
    const uint64_t step = settings.rossiAlphaStep;
    if (step != 0 && settings.rossiAlphaWindow / step > UINT16_MAX) {
        constexpr uint64_t kBoxResolution = 1000; // ticks: 0.01 ms
        const uint64_t held = UINT16_MAX * step / kBoxResolution * kBoxResolution;
        settings.rossiAlphaWindow = static_cast<uint32_t>(held);
        text = QStringLiteral("Rossi-alpha window cut to %1 ms: at most %2 bins of one step.")
                   .arg(AcqSettings::TicksToUnit(AcqSettings::kMilliseconds,
                                                 static_cast<double>(held)))
                   .arg(UINT16_MAX);
    }
    settings.UpdateRossiAlphaBins();
    return text;
}
