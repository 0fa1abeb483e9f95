// The request layer: one device operation as one exchange over the slot's transport.
#pragma once

#include "QUORSR_Table.h"

#include <cstdint>

// Where a measurement exchange puts its values; only those of the requested kind are used.
struct MeasurementOutputs {
    uint64_t* values[4] = {};               // kind 3: the four measurement values
    uint8_t* flags = nullptr;               // kind 3
    uint64_t* total = nullptr;              // kind 6: the channel's total; kind 68: the total count
    uint16_t* binCount = nullptr;           // kind 13
    uint32_t* firstDistribution = nullptr;  // kind 13: binCount values (room for 512)
    uint32_t* secondDistribution = nullptr; // kind 13
    uint64_t* runCounter = nullptr;         // kind 44: the low half is written
    uint64_t* channelCounts = nullptr;      // kind 68: eight per-channel counts
    uint64_t* finalCounts = nullptr;        // kind 110: room for eight
};

// By the slot's connection type: Ethernet, serial, or -16. The only places where the
// operations meet the transport.
int DispatchCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side);
int DispatchMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                     const MeasurementOutputs& outputs);

// `value` gives numeric parameters and receives numeric replies; `side` is the selector byte,
// the channel text, the text to send, or the buffer for texts and extra reply bytes.
int QUORSR_EthSendCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side);
int QUORSR_EthSendMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                           const MeasurementOutputs& outputs);

// Reads the device's identity into the slot, and its HV channel information.
int QUORSR_GetInfoFromDevice(DeviceSlot& slot);
int DevReadHVInfo(DeviceSlot& slot); // by the slot's connection type, as the two above
int QUORSR_EthReadHVInfo(DeviceSlot& slot);
