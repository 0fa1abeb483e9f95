#include "fileanalysisinput.h"

#include "acqsettings.h"
#include "channelgroups.h"
#include "ptr32files.h"
#include "rawdatafile.h"
#include "regularfile.h"
#include "runresults.h"
#include "systemenums.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Byte 0 of a PTR-32 run file (an at sign); a raw data file starts with its operating mode.
constexpr uint8_t kPtr32FirstByte = 0x40;

InputRefusal NoDataRefusal() {
    return {QString::fromLatin1(kNoDataRefusal), true};
}

// The events `bytes` data bytes of a raw data file hold, for the progress bar.
uint64_t EventsInRawData(int64_t bytes, uint8_t aggregation) {
    if (bytes <= 0)
        return 0;
    return static_cast<uint64_t>(bytes) /
           static_cast<uint64_t>(RawDataHeader::EventRecordSize(aggregation));
}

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
    const int64_t recordBytes =
        deviceWords ? 4 : RawDataHeader::EventRecordSize(header.aggregationMode);
    const int64_t runsHeld = std::max<int64_t>(dataBytes, 0) / recordBytes;
    if (header.runs < 0 || header.runs > runsHeld)
        return QStringLiteral("Invalid number of runs %1 in the raw data file header: its data "
                              "hold at most %2 runs.")
            .arg(header.runs)
            .arg(runsHeld);
    return {};
}

// A raw data file's header, refused as RawDataFileRefusal decides.
void TakeRawDataHeader(const QByteArray& head, uint64_t windowSpan, InputFileHeader& input) {
    RawDataHeader header;
    if (!head.isEmpty())
        RawDataHeader::FromBytes(head, RawDataHeader::KindOf(static_cast<uint8_t>(head[0])),
                                 header);
    input.refusal = RawDataFileRefusal(header, input.dataBytes, windowSpan);
    if (input.refusal.Refused())
        return;
    input.operatingMode = header.operatingMode;
    input.runs = static_cast<uint32_t>(std::max<int32_t>(header.runs, 0));
    // The device records 0 runs for one run.
    if (input.operatingMode == RawDataHeader::kDeviceOperatingMode && input.runs == 0)
        input.runs = 1;
    input.runTicks = header.runDuration;
    input.aggregationMode = header.aggregationMode;
    input.groupOrChannel =
        input.aggregationMode != 0 ? static_cast<int8_t>(header.channelOrGroup) : int8_t{-1};
    input.groupSize = header.groupSize;
    input.channelMask = header.channelMask;
    input.groupMask = header.groupMask;
    input.eventsInFile = EventsInRawData(input.dataBytes, input.aggregationMode);
}

// The aggregation a PTR-32 header records; the file's pulses are those of all its channels, so
// it never holds one group or channel alone. A mask of 0 stands for all. A run file holding its
// header alone is a run in which no pulse came: the further run files of its folder may hold
// the recording.
void TakePtr32Header(const QString& name, const QByteArray& head, InputFileHeader& input) {
    if (input.dataBytes < 0) {
        input.refusal = NoDataRefusal();
        return;
    }
    const Ptr32Aggregation fields = ReadPtr32Aggregation(head);
    if (fields.aggregationMode > static_cast<uint8_t>(AggregationMode::GROUPED) ||
        !KnownGroupSize(fields.groupSize)) {
        input.refusal.text = QStringLiteral("invalid channel aggregation %1 or group size %2 in "
                                            "the PTR-32 file header.")
                                 .arg(fields.aggregationMode)
                                 .arg(fields.groupSize);
        return;
    }
    input.aggregationMode = fields.aggregationMode;
    input.groupSize = fields.groupSize;
    input.channelMask = fields.channelMask == 0 ? 0xFFFFFFFF : fields.channelMask;
    input.groupMask = fields.groupMask == 0 ? 0xFFFF : fields.groupMask;
    input.runFiles = Ptr32DirectoryRunFiles(name);
    if (input.dataBytes == 0 && input.runFiles.size() < 2)
        input.refusal = NoDataRefusal();
    input.eventsInFile = static_cast<uint64_t>(input.dataBytes) / 4;
}

// Whether the results files, the rates and the report take one of the first `count` channels or
// groups: one that `mask` enables, the file's own when it holds one alone.
bool AnyToAnalyse(const RunResults& results, uint32_t mask, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const bool selected = results.fileGroupChannel < 0 ||
                              static_cast<uint32_t>(results.fileGroupChannel) == i + 1;
        if (selected && ((mask >> i) & 1u) != 0)
            return true;
    }
    return false;
}

} // namespace

InputFileHeader ReadInputFileHeader(const QString& name, uint64_t windowSpan) {
    InputFileHeader input;
    QFile file(name);
    const RegularFileOpen opened = OpenRegularFile(file);
    if (opened == RegularFileOpen::NotRegular) {
        input.refusal.text = kNotRegularRefusal;
        return input;
    }
    if (opened != RegularFileOpen::Opened) {
        input.refusal = NoDataRefusal();
        return input;
    }
    const QByteArray head = file.read(kPtr32HeaderSize);
    // The size the reader compares the end of its reading with.
    const qint64 size = file.size();
    file.close();
    const bool ptr32 = !head.isEmpty() && static_cast<uint8_t>(head[0]) == kPtr32FirstByte;
    input.kind = ptr32 ? InputFileKind::PTR32_RUN_FILES : InputFileKind::RAW_DATA_FILE;
    input.dataBytes = size - (ptr32 ? kPtr32HeaderSize : qint64{RawDataHeader::kSize});
    if (name.endsWith(QLatin1String("lm"))) {
        // Taken as one run of all channels; the reader still skips a header's worth of bytes.
        if (input.dataBytes <= 0)
            input.refusal = NoDataRefusal();
        else
            input.eventsInFile = EventsInRawData(input.dataBytes, 0);
    } else if (ptr32) {
        TakePtr32Header(name, head, input);
    } else {
        TakeRawDataHeader(head, windowSpan, input);
    }
    return input;
}

bool TakePtr32Runs(InputFileHeader& header, uint32_t runs) {
    runs = std::max(runs, 1u);
    if (runs > static_cast<uint32_t>(header.runFiles.size()))
        return false;
    int64_t total = 0;
    for (uint32_t run = 0; run < runs; ++run)
        total += std::max<int64_t>(
            QFileInfo(header.runFiles[static_cast<int>(run)]).size() - kPtr32HeaderSize, 0);
    header.runs = runs;
    header.dataBytes = total;
    header.eventsInFile = static_cast<uint64_t>(total) / 4;
    if (total == 0)
        header.refusal = NoDataRefusal();
    return true;
}

uint32_t StoreInputFileHeader(const InputFileHeader& header, RunResults& results) {
    results.inputFileKind = static_cast<uint8_t>(header.kind);
    results.inputDataSize = static_cast<uint64_t>(std::max<int64_t>(header.dataBytes, 0));
    results.eventsInFile = header.eventsInFile;
    results.runDuration = static_cast<uint64_t>(std::max<int64_t>(header.runTicks, 0));
    results.runsPlanned = header.runs;
    results.aggregationMode = header.aggregationMode;
    results.fileGroupChannel = header.groupOrChannel;
    results.groupSize = static_cast<uint8_t>(ChannelGroups(header.groupSize).Size());
    results.channelMask = header.channelMask;
    results.fileOperatingMode = header.operatingMode;
    results.groupMask = header.groupMask;
    return ChannelCountOfMask(header.channelMask);
}

bool KnownGroupSize(uint8_t size) {
    return size == 0 || size == 1 || size == 2 || size == 4 || size == 8 || size == 16;
}

InputRefusal RawDataFileRefusal(const RawDataHeader& header, int64_t dataBytes,
                                uint64_t windowSpan) {
    if (dataBytes <= 0)
        return NoDataRefusal();
    QString error = HeaderValuesError(header);
    if (error.isEmpty())
        error = HeaderLayoutError(header, dataBytes);
    if (error.isEmpty())
        error = header.RunTimeError(windowSpan);
    return {error, false};
}

QString AggregationRefusal(const RunResults& results, uint32_t channels) {
    if (results.aggregationMode == static_cast<uint8_t>(AggregationMode::INDIVIDUAL)) {
        // The channels the analysis holds, whatever more the mask names.
        if (AnyToAnalyse(results, results.channelMask, kGroups))
            return {};
        return QStringLiteral("The channel mask 0x%1 in the file header enables none of the "
                              "channels to analyse: an analysis of individual channels has "
                              "nothing to analyse.")
            .arg(results.channelMask, 0, 16);
    }
    if (results.aggregationMode != static_cast<uint8_t>(AggregationMode::GROUPED))
        return {};
    const uint32_t groups = GroupCount(channels, results.groupSize);
    const uint32_t groupSize = ChannelGroups(results.groupSize).Size();
    if (groups == 0)
        return QStringLiteral("No group of %1 channels fits in the %2 channels of the file: a "
                              "grouped analysis of the file has nothing to analyse.")
            .arg(groupSize)
            .arg(channels);
    if (AnyToAnalyse(results, results.groupMask, groups))
        return {};
    return QStringLiteral("The group mask 0x%1 in the raw data file header enables none of the "
                          "groups of %2 channels to analyse: a grouped analysis of the file has "
                          "nothing to analyse.")
        .arg(results.groupMask, 0, 16)
        .arg(groupSize);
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
