// The system's enumerations, with the texts the operator sees or the log prints.
#pragma once

#include <cstdint>

enum class CountingMode : uint32_t {
    COUNTING = 0,
    COINCIDENCE = 1,
    MULTIPLICITY = 2,
    HV_PLATEAU = 3,
};

enum class OperatingMode : uint8_t {
    ATTENDED = 0,
    UNATTENDED = 1,
    LIST = 2,
};

// How the channels of a file holding several channels are combined.
enum class AggregationMode : uint8_t {
    ALL = 0,
    INDIVIDUAL = 1,
    GROUPED = 2,
};

// How a reader thread runs.
enum class ReaderMode : int {
    DECODE_RAW_TO_EVTS_BUFF = 2,
    BIN_FILE_TO_EVTS_BUFF = 3,
    DECODE_RAW_TO_FILE = 4,
    DECODE_BIN_FILE_TO_EVTS_BUFF = 5,
    DECODE_RAW_TO_EVTS_BUFF_AND_FILE = 6,
};

// How an analysis thread runs.
enum class AnalysisMode : int {
    ANALYSE_FILE = 1,
    ANALYSE_ONLINE_DATA = 2,
    ANALYSE_FILE_COMPLEX = 3,
    ANALYSE_FILE_DATAZ = 4,
};

// Kind of the input of a file analysis.
enum class InputFileKind : uint8_t {
    RAW_DATA_FILE = 0, // own raw data file, or a device-made raw-word file
    PTR32_RUN_FILES = 1,
    DEVICE_RESULTS_FILE = 2,
};

// Who sends a worker's message, and its kind, as the window's log and boxes take them: an
// error is logged and shown in a box, information only logged. A warning tells of input left
// out of work that still completes: the reader's warnings about the file it analyses are shown
// in a box too.
inline constexpr int kReaderSender = 2;
inline constexpr int kAnalysisSender = 3;
inline constexpr int kInfoMessage = 0;
inline constexpr int kErrorMessage = 1;
inline constexpr int kWarningMessage = 2;

// Texts by stored value; values outside an enumeration get "UNKNOWN" (counting modes, reader
// and analysis modes) or empty text.
const char* CountingModeText(uint32_t countingMode);
const char* OperatingModeText(uint32_t operatingMode);
const char* AggregationModeText(uint32_t aggregationMode);
const char* ReaderModeName(ReaderMode mode);
const char* AnalysisModeName(AnalysisMode mode);
