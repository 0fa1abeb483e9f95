// The program's picture of the connected device: its handle, the buffers that data blocks and
// decoded words go into, measurement time and cycles, status and error words, identity,
// firmware and high-voltage readings; and the texts the program shows for result codes and
// supply status words.
//
// No lock guards it. The GUI thread writes the command-layer fields; the reader thread uses the
// buffers and the flags, and writes the error words and the acquisition status, which are
// atomics with the flags it shares with the GUI thread. The analysis thread alone touches
// pendingEvents while it runs.
#pragma once

#include "QUORSRZ4410.h"
#include "event.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// How a device error value met in an analysis is logged: this, then its text.
inline constexpr char kAnalysisErrorLogPrefix[] = "Error found during analysis: ";

class DeviceSession {
  public:
    // Bytes of one list-mode data block.
    static constexpr uint32_t kRawBufferSize = QUORSR_MAX_RAW_BYTES;
    // Events one decoded word can hold.
    static constexpr uint32_t kEventsPerWord = 3;

    // Throws std::bad_alloc when the buffers cannot be allocated.
    DeviceSession();
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // The defaults of a new measurement setup: one cycle, no times, no input channels, one HV
    // channel, no set voltage.
    void ResetAcquisitionDefaults();

    // Text of a device library result code; empty for codes without one.
    static QString ErrorText(int code);
    // Text of the device error value an analysed event carries (its most important condition);
    // null for a value without one.
    static QString AnalysisErrorText(uint32_t errorValue);
    // Text of an HV channel status word: its most important condition, else "ON" or "OFF".
    static QString HVStatusText(uint32_t status);
    // Texts of the 5 V (bits 0-1) and 12 V (bits 2-3) supplies, with the fail flags.
    void LVStatusText(uint32_t status, QString& text5V, QString& text12V) const;
    // A 0-based channel index as the 1-based number shown and used in file names.
    static uint32_t ChannelNumber(uint32_t index) { return index + 1; }

    int32_t handle = 0;
    PendingEvents pendingEvents;
    DataBlock dataBlock{}; // raw points to rawBuffer
    std::unique_ptr<uint8_t[]> rawBuffer;
    EventsBuffer eventsBuffer{};
    uint64_t totalTime = 1; // ticks: cycleTime x cycles
    uint64_t cycleTime = 1; // ticks of one run; 0: not split into runs
    uint32_t cycles = 1;
    uint32_t statusWord = 0;
    std::atomic<uint32_t> acquisitionStatus{0}; // bit 0: the device acquires
    std::atomic<uint32_t> errorWord1{0};
    std::atomic<uint32_t> errorWord2{0};
    uint32_t lvStatus = 0; // bits 0-1 the 5 V supply, bits 2-3 the 12 V supply
    uint8_t fail5V = 0;
    uint8_t fail12V = 0;
    std::atomic<uint8_t> acquisitionActive{0}; // the program's acquisition is still active
    std::atomic<uint8_t> deviceAcquiring{0};   // the device is still delivering data
    // The window is closing the connection: from then on the reader asks the device nothing (it
    // still reads the data blocks the close waits for).
    std::atomic<uint8_t> linkClosing{0};
    DevInfo devInfo{}; // ends with the one HV channel's record
    uint32_t accessLevel = 0;
    uint32_t plainReplies = 1;
    uint16_t fwMajor = 0;
    uint16_t fwMinor = 0;
    uint16_t fwDate = 0;
    QString fwText;
    double vMon = 0; // V
    double vSet = 0; // V
    double iMon = 0;
    uint16_t vRamp = 0;
    QString hvStatusText;
};
