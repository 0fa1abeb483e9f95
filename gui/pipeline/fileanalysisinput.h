// What a file analysis takes from its input file's header, what it refuses to analyse, and what
// it cuts to fit, decided once for the main window and the file_analysis tool alike: the header
// of a raw data file or of a PTR-32 run file, a file whose header or size the analysis cannot
// take or that is no regular file, an analysis per channel or group without a channel or group
// to analyse, and a Rossi-alpha window longer than its bins hold.
#pragma once

#include "systemenums.h"

#include <QString>
#include <QStringList>
#include <cstdint>

class AcqSettings;
class RunResults;
struct RawDataHeader;

// The refusal of a file that holds nothing after its header.
inline constexpr char kNoDataRefusal[] = "Selected file contains no data!";
// The refusal of an input that is no regular file (a FIFO, a device, a directory), after its name.
inline constexpr char kNotRegularRefusal[] = "not a regular file: only regular files are analysed.";

// Why a file analysis does not take an input file; nothing when it does.
struct InputRefusal {
    QString text; // empty: taken
    // The file holds nothing after its header: the text is kNoDataRefusal and names no file.
    bool noData = false;

    bool Refused() const { return !text.isEmpty(); }
};

// Group sizes the analysis knows: a header naming another one describes no layout of ours.
bool KnownGroupSize(uint8_t size);

// Why a raw data file (".z44") with `header` and `dataBytes` bytes after it cannot be analysed
// with windows that reach `windowSpan` ticks after a trigger.
InputRefusal RawDataFileRefusal(const RawDataHeader& header, int64_t dataBytes,
                                uint64_t windowSpan);

// What an input file's header gives a file analysis, or why the file is refused.
struct InputFileHeader {
    InputFileKind kind = InputFileKind::RAW_DATA_FILE;
    uint8_t operatingMode = 0; // RawDataHeader::kDeviceOperatingMode: device words
    uint32_t runs = 1;
    int64_t runTicks = 0;
    uint8_t aggregationMode = 0;
    int8_t groupOrChannel = -1; // the 1-based group or channel a file holds alone; -1 all
    uint8_t groupSize = 1;      // as the header gives it; 0 counts as 1
    uint32_t channelMask = 0xFFFFFFFF;
    uint16_t groupMask = 0xFFFF;
    int64_t dataBytes = 0; // after the header; of all the runs taken of a PTR-32 sequence
    uint64_t eventsInFile = 0;
    QStringList runFiles; // PTR-32: the run files of the first one's folder, in reading order
    InputRefusal refusal;
};

// Reads the header of the input file `name` and decides whether it can be analysed with windows
// that reach `windowSpan` ticks after a trigger; the size it takes is the one the reader's end
// is compared with. A name ending in "lm" is taken as one run of all channels without its
// header. A PTR-32 file is taken as one run; TakePtr32Runs takes more. A PTR-32 file holding
// its header alone is refused only when its folder holds no further run file.
InputFileHeader ReadInputFileHeader(const QString& name, uint64_t windowSpan);

// Takes the first `runs` (at least 1) of the PTR-32 run files of `header`, with their data; when
// none of them holds any, the header is refused as holding no data. False, changing nothing,
// when its folder holds fewer.
bool TakePtr32Runs(InputFileHeader& header, uint32_t runs);

// Writes what `header` gives into the file fields of `results`; returns the channels the file
// spans, as its channel mask tells them.
uint32_t StoreInputFileHeader(const InputFileHeader& header, RunResults& results);

// Why the analysis `results` describe (aggregation, group size, channel and group masks, the
// channel or group a file holds alone) over `channels` channels has no channel or group to
// write; empty when it has one or analyses all channels together.
QString AggregationRefusal(const RunResults& results, uint32_t channels);

// Cuts the Rossi-alpha window of `settings` to what its 16-bit bin count holds, in the whole
// hundredths of a millisecond the window box shows, and derives the bin count. Returns the text
// that tells the cut; empty when the window fitted.
QString CutRossiAlphaWindowToBins(AcqSettings& settings);
