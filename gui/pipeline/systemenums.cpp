/*
 * Turns stored enumeration values into the texts the operator sees or the log prints, by indexing
 * constant tables. Any value past a table's end gets a fallback text. The reader and analysis
 * modes do not start at 0, so their values are shifted down by the first mode's value before the
 * lookup.
 */
#include "systemenums.h"

#include <iterator>

namespace {

// N is deduced from the array, so adding a text to a table widens the accepted range with no other
// change.
template <size_t N>
const char* TextAt(const char* const (&texts)[N], uint32_t index, const char* otherwise) {
    return index < N ? texts[index] : otherwise;
}

constexpr const char* kCountingModeTexts[] = {"COUNTING", "COINCIDENCE", "MULTIPLICITY",
                                              "HV PLATEAU"};
constexpr const char* kOperatingModeTexts[] = {"ATTENDED", "UNATTENDED", "LIST-MODE"};
constexpr const char* kAggregationModeTexts[] = {"All channels together", "Individual channels",
                                                 "Grouped channels"};
// Indexed from the first mode's value.
constexpr const char* kReaderModeNames[] = {"DECODE_RAW_TO_EVTS_BUFF", "BIN_FILE_TO_EVTS_BUFF",
                                            "DECODE_RAW_TO_FILE", "DECODE_BIN_FILE_TO_EVTS_BUFF",
                                            "DECODE_RAW_TO_EVTS_BUFF_AND_FILE"};
constexpr const char* kAnalysisModeNames[] = {"ANALYSE_FILE", "ANALYSE_ONLINE_DATA",
                                              "ANALYSE_FILE_COMPLEX", "ANALYSE_FILE_DATAZ"};

} // namespace

const char* CountingModeText(uint32_t countingMode) {
    return TextAt(kCountingModeTexts, countingMode, "UNKNOWN");
}

const char* OperatingModeText(uint32_t operatingMode) {
    return TextAt(kOperatingModeTexts, operatingMode, "");
}

const char* AggregationModeText(uint32_t aggregationMode) {
    return TextAt(kAggregationModeTexts, aggregationMode, "");
}

const char* ReaderModeName(ReaderMode mode) {
    // Reader modes start at 2, so subtracting the first mode maps, for example,
    // BIN_FILE_TO_EVTS_BUFF (3) to index 1.
    const int index =
        static_cast<int>(mode) - static_cast<int>(ReaderMode::DECODE_RAW_TO_EVTS_BUFF);
    // A value below the first mode gives a negative index, which is answered with "UNKNOWN" before
    // the unsigned cast.
    return index < 0 ? "UNKNOWN"
                     : TextAt(kReaderModeNames, static_cast<uint32_t>(index), "UNKNOWN");
}

const char* AnalysisModeName(AnalysisMode mode) {
    // Analysis modes start at 1, so ANALYSE_FILE maps to index 0 and ANALYSE_FILE_DATAZ (4) maps
    // to index 3.
    const int index = static_cast<int>(mode) - static_cast<int>(AnalysisMode::ANALYSE_FILE);
    return index < 0 ? "UNKNOWN"
                     : TextAt(kAnalysisModeNames, static_cast<uint32_t>(index), "UNKNOWN");
}
