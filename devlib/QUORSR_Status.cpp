/*
 * Maps a reply's signed status to the library's result codes through a table built at compile
 * time, indexed by the negated status.
 */
#include "QUORSR_Status.h"

#include "QUORSRZ4410.h"

#include <array>

namespace {

constexpr int kLowestStatus = -41;

struct StatusEntry {
    int deviceStatus;
    int resultCode;
};

// Device numbers and result codes differ: -6 becomes -26, and both -12 and -28 become -12.
constexpr StatusEntry kStatusEntries[] = {
    {0, QUORSR_OK},
    {-6, QUORSR_ERR_DEVICE_6},
    {-7, QUORSR_ERR_DEVICE_7},
    {-8, QUORSR_ERR_DEVICE_8},
    {-12, QUORSR_ERR_UNKNOWN_PARAMETER},
    {-19, QUORSR_ERR_WRONG_REPLY},
    {-21, QUORSR_ERR_DEVICE_21},
    {-22, QUORSR_ERR_REPLY_SIZE},
    {-24, QUORSR_ERR_DEVICE_24},
    {-26, QUORSR_ERR_INVALID_ARGUMENT},
    {-27, QUORSR_ERR_DEVICE_27},
    {-28, QUORSR_ERR_UNKNOWN_PARAMETER},
    {-30, QUORSR_ERR_DEVICE_30},
    {-36, QUORSR_ERR_DEVICE_36},
    {-37, QUORSR_ERR_DEVICE_37},
    {-38, QUORSR_ERR_DEVICE_38},
    {-39, QUORSR_ERR_DEVICE_39},
    {-40, QUORSR_ERR_DEVICE_40},
    {-41, QUORSR_ERR_DEVICE_41},
};

// Indexed by -status over 0 to -41; every status without an entry maps to -1.
constexpr std::array<int, 1 - kLowestStatus> BuildStatusTable() {
    std::array<int, 1 - kLowestStatus> table{};
    for (int& code : table)
        code = QUORSR_ERR_GENERIC;
    for (const StatusEntry& entry : kStatusEntries)
        table[-entry.deviceStatus] = entry.resultCode;
    return table;
}

constexpr auto kStatusTable = BuildStatusTable();

} // namespace

int MapDeviceStatus(int16_t deviceStatus) {
    // The table covers 0 to -41 only (42 entries); a positive status or one below -41 would index
    // outside it, so it gets -1.
    if (deviceStatus > 0 || deviceStatus < kLowestStatus)
        return QUORSR_ERR_GENERIC;
    // Example: status -22 reads entry 22, giving -11.
    return kStatusTable[-deviceStatus];
}
