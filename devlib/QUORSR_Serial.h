// The serial transport: each request one frame of letters, a raw payload and CR LF; each reply
// that is read a fixed number of raw bytes and CR LF. No login, no signature, no status.
#pragma once

#include "QUORSR_Dev.h"

// Opens and configures the port by its name. 0, or -1 with its line in the serial log.
int c_serial_client_connect(SerialPort** handle, const char* name);

// One frame and its reply for a command code. -1 before anything is written for a code
// without a frame; -22 when the frame was not written whole; -11 when the reply is short or
// not closed by CR LF.
int QUORSR_SerialSendCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side);
// One measurement frame (kinds 3, 6 and 13) and its reply; -1 for every other kind.
int QUORSR_SerialSendMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                              const MeasurementOutputs& outputs);
// The HV channel information ("iW") into the slot.
int QUORSR_SerialReadHVInfo(DeviceSlot& slot);
