// Measurement results of a device that measures by itself (UNATTENDED and LIST operation).
#include "QUORSRZ4410.h"
#include "QUORSR_Codes.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Table.h"

namespace {

// The operating-mode value required by most results. It is compared with the mode that
// QUORSR_SetParameter last stored.
constexpr uint32_t kUnattended = 1;

// Unattended requires mode 1; NotAttended accepts any mode other than 0.
enum class ModeNeeded { Unattended, NotAttended };

// The handle, the caller's arguments (0, or the code that refuses them), the operating mode
// (-17 before anything is sent), then one measurement exchange.
int Measure(int handle, int argumentCheck, ModeNeeded mode, uint16_t kind, uint8_t byte,
            const MeasurementOutputs& outputs) {
    // The checks run in order: handle, then arguments, then mode. A bad handle is reported before
    // bad pointers, and bad pointers before a wrong mode; none of them sends anything.
    SlotUse slot(handle);
    if (!slot)
        return QUORSR_ERR_INVALID_HANDLE;
    if (argumentCheck != QUORSR_OK)
        return argumentCheck;
    // Reads the mode recorded by a successful operating-mode write, not the device's current mode.
    const uint32_t operatingMode = LoadShared(slot->operatingMode);
    const bool allowed =
        mode == ModeNeeded::Unattended ? operatingMode == kUnattended : operatingMode != 0;
    if (!allowed)
        return QUORSR_ERR_WRONG_MODE;
    // The exchange fills only the outputs that were set here; every other member of outputs stays
    // as the default MeasurementOutputs leaves it.
    return DispatchMCommand(*slot, kind, byte, outputs);
}

// Folds the pointer check into the error code that Measure expects as its argument check.
int Pointers(bool present) {
    return present ? QUORSR_OK : QUORSR_ERR_INVALID_ARGUMENT;
}

} // namespace

QUORSR_API int QUORSR_GetMeasurementData(int handle, uint64_t* value1, uint64_t* value2,
                                         uint64_t* value3, uint64_t* value4, uint8_t* flags) {
    MeasurementOutputs outputs;
    outputs.values[0] = value1;
    outputs.values[1] = value2;
    outputs.values[2] = value3;
    outputs.values[3] = value4;
    outputs.flags = flags;
    // All five pointers are required, although the parsers would skip any that are null.
    const bool valid = value1 && value2 && value3 && value4 && flags;
    return Measure(handle, Pointers(valid), ModeNeeded::Unattended, kCodeMeasurementData, 0,
                   outputs);
}

QUORSR_API int QUORSR_GetCounts(int handle, uint64_t* total, uint64_t* channelCounts) {
    MeasurementOutputs outputs;
    outputs.total = total;
    outputs.channelCounts = channelCounts;
    // Counts are the only result also allowed outside mode 1, as long as the mode is not 0.
    return Measure(handle, Pointers(total && channelCounts), ModeNeeded::NotAttended, kCodeCounts,
                   0, outputs);
}

QUORSR_API int QUORSR_GetChTotals(int handle, int channel, uint64_t* total) {
    MeasurementOutputs outputs;
    outputs.total = total;
    // The channel travels as one byte.
    const int check = total == nullptr                     ? QUORSR_ERR_INVALID_ARGUMENT
                      : channel < 0 || channel > UINT8_MAX ? QUORSR_ERR_VALUE_RANGE
                                                           : QUORSR_OK;
    return Measure(handle, check, ModeNeeded::Unattended, kCodeChannelTotal,
                   static_cast<uint8_t>(channel), outputs);
}

QUORSR_API int QUORSR_GetDistributions(int handle, uint16_t* bins, uint32_t* first,
                                       uint32_t* second) {
    MeasurementOutputs outputs;
    outputs.binCount = bins;
    outputs.firstDistribution = first;
    outputs.secondDistribution = second;
    return Measure(handle, Pointers(bins && first && second), ModeNeeded::Unattended,
                   kCodeDistributions, 0, outputs);
}

QUORSR_API int QUORSR_GetFinalCounts(int handle, uint64_t* counts) {
    MeasurementOutputs outputs;
    outputs.finalCounts = counts;
    return Measure(handle, Pointers(counts != nullptr), ModeNeeded::Unattended, kCodeFinalCounts, 0,
                   outputs);
}

QUORSR_API int QUORSR_GetNRunsCounter(int handle, uint64_t* counter) {
    MeasurementOutputs outputs;
    outputs.runCounter = counter;
    return Measure(handle, Pointers(counter != nullptr), ModeNeeded::Unattended, kCodeRunCounter, 0,
                   outputs);
}
