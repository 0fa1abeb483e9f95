// The device's status and error words, clock, FPGA test pulses, remote files and network.
#include "QUORSRZ4410.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Table.h"

namespace {

constexpr uint16_t kCodeSelectorWrite = 22;
constexpr uint16_t kCodeSelectorRead = 23;
constexpr uint16_t kCodeDeviceError = 41;
constexpr uint16_t kCodeClockRead = 11;
constexpr uint16_t kCodeClockWrite = 12;
constexpr uint16_t kCodeGlobalStatus = 54;

// One request through the slot's transport (which refuses, with -1, the codes it cannot carry):
// the handle first, then the caller's pointers.
int Send(int handle, uint16_t code, uint32_t* value, void* side, bool pointersValid = true) {
    SlotUse slot(handle);
    if (!slot)
        return QUORSR_ERR_INVALID_HANDLE;
    if (!pointersValid)
        return QUORSR_ERR_INVALID_ARGUMENT;
    return DispatchCommand(*slot, code, value, side);
}

// The selector byte goes in as the one-byte side parameter.
int ReadSelector(int handle, uint8_t selector, uint32_t* out) {
    return Send(handle, kCodeSelectorRead, out, &selector, out != nullptr);
}

int WriteSelector(int handle, uint8_t selector, uint32_t value) {
    return Send(handle, kCodeSelectorWrite, &value, &selector);
}

// Texts are Ethernet only; a read writes at most its limit and no terminator.
int SendText(int handle, uint16_t code, char* text) {
    return Send(handle, code, nullptr, text, text != nullptr);
}

// Inclusive bit range: Bits(w, 5, 12) masks 8 bits with 0xFF after shifting right by 5.
uint32_t Bits(uint32_t word, int first, int last) {
    return (word >> first) & ((1u << (last - first + 1)) - 1);
}

} // namespace

// Two reads, 'G' then 'F'. The pointers are checked only on the first read, and the second is not
// sent when the first fails.
QUORSR_API int QUORSR_GetDeviceError(int handle, uint32_t* word1, uint32_t* word2) {
    uint8_t selector = 'G';
    const bool pointersValid = word1 != nullptr && word2 != nullptr;
    if (const int result = Send(handle, kCodeDeviceError, word1, &selector, pointersValid);
        result != QUORSR_OK)
        return result;
    selector = 'F';
    return Send(handle, kCodeDeviceError, word2, &selector);
}

QUORSR_API int QUORSR_GetDeviceGlobalStatus(int handle, GlobalStatus* status) {
    uint32_t word = 0;
    uint8_t extra[3] = {};
    // The status pointer is checked before anything is sent, and nothing is written to it on
    // failure.
    if (const int result = Send(handle, kCodeGlobalStatus, &word, extra, status != nullptr);
        result != QUORSR_OK)
        return result;
    status->statusField = Bits(word, 13, 26);
    status->acquisitionStatus = Bits(word, 0, 0);
    // Bits 1 to 4 are the low part and extra[2] sits above them: 0b0101 with extra[2] = 2 gives 5
    // | 32 = 37.
    status->errorWord = Bits(word, 1, 4) | static_cast<uint32_t>(extra[2]) << 4;
    status->fifoFullMask = Bits(word, 5, 12);
    status->lvStatus = Bits(word, 27, 30);
    status->fail5V = extra[0];
    status->fail12V = extra[1];
    return QUORSR_OK;
}

QUORSR_API int QUORSR_GetDevClockTime(int handle, char* text) {
    return Send(handle, kCodeClockRead, nullptr, text, text != nullptr);
}

QUORSR_API int QUORSR_SetDevClockTime(int handle, char* text) {
    return Send(handle, kCodeClockWrite, nullptr, text, text != nullptr);
}

QUORSR_API int QUORSR_GetFPGAConstRateEvents(int handle, uint32_t* mask) {
    return ReadSelector(handle, 'F', mask);
}

QUORSR_API int QUORSR_SetFPGAConstRateEvents(int handle, uint32_t mask) {
    return WriteSelector(handle, 'F', mask);
}

QUORSR_API int QUORSR_GetFPGAConstRatePeriod(int handle, uint32_t* period) {
    return ReadSelector(handle, 'f', period);
}

QUORSR_API int QUORSR_SetFPGAConstRatePeriod(int handle, uint32_t period) {
    return WriteSelector(handle, 'f', period);
}

QUORSR_API int QUORSR_SetFPGARandomEvents(int handle, uint32_t value, uint8_t enable) {
    // The enable is written first and normalised to 0 or 1. When it fails, the rate is not
    // written.
    if (const int result = WriteSelector(handle, 'p', enable != 0 ? 1 : 0); result != QUORSR_OK)
        return result;
    return WriteSelector(handle, 't', value);
}

QUORSR_API int QUORSR_GetFPGARandomEvents(int handle, uint32_t* value, uint8_t* enabled) {
    uint32_t rate = 0, enable = 0;
    uint8_t selector = 't';
    const bool pointersValid = value != nullptr && enabled != nullptr;
    // Both reads go into locals, so the caller's outputs change only when both succeed.
    if (const int result = Send(handle, kCodeSelectorRead, &rate, &selector, pointersValid);
        result != QUORSR_OK)
        return result;
    if (const int result = ReadSelector(handle, 'p', &enable); result != QUORSR_OK)
        return result;
    *value = rate;
    *enabled = static_cast<uint8_t>(enable);
    return QUORSR_OK;
}

QUORSR_API int QUORSR_GetFilenamePrefix(int handle, char* text) {
    return SendText(handle, 59, text);
}
QUORSR_API int QUORSR_SetFilenamePrefix(int handle, char* text) {
    return SendText(handle, 60, text);
}
QUORSR_API int QUORSR_GetFilesPath(int handle, char* text) {
    return SendText(handle, 112, text);
}
QUORSR_API int QUORSR_SetFilesPath(int handle, char* text) {
    return SendText(handle, 111, text);
}
QUORSR_API int QUORSR_GetNTPIP(int handle, char* text) {
    return SendText(handle, 93, text);
}
QUORSR_API int QUORSR_SetNTPIP(int handle, char* text) {
    return SendText(handle, 94, text);
}

QUORSR_API int QUORSR_UpdateNTP(int handle) {
    return Send(handle, 87, nullptr, nullptr, true);
}

QUORSR_API int GetAutomaticFileDeleteD(int handle, uint16_t* days) {
    uint32_t value = 0;
    // The device value is truncated to 16 bits.
    const int result = Send(handle, 75, &value, nullptr, days != nullptr);
    if (result == QUORSR_OK)
        *days = static_cast<uint16_t>(value);
    return result;
}

QUORSR_API int SetAutomaticFileDeleteD(int handle, uint16_t days) {
    uint32_t value = days;
    return Send(handle, 74, &value, nullptr, true);
}
