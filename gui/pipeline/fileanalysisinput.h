// What a file analysis refuses to analyse, and what it cuts to fit, decided once for the main
// window and the file_analysis tool alike: a raw data file whose header or size the analysis
// cannot take, a grouped analysis without a group to analyse, and a Rossi-alpha window longer
// than its bins hold.
#pragma once

#include <QString>
#include <cstdint>

class AcqSettings;
class RunResults;
struct RawDataHeader;

// The refusal of a file that holds nothing after its header.
inline constexpr char kNoDataRefusal[] = "Selected file contains no data!";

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

// Why the analysis `results` describe (aggregation, group size, group mask, the group a file
// holds alone) over `channels` channels has no group to analyse; empty when it has one or is
// not grouped.
QString GroupedAnalysisRefusal(const RunResults& results, uint32_t channels);

// Cuts the Rossi-alpha window of `settings` to what its 16-bit bin count holds, in the whole
// hundredths of a millisecond the window box shows, and derives the bin count. Returns the text
// that tells the cut; empty when the window fitted.
QString CutRossiAlphaWindowToBins(AcqSettings& settings);
