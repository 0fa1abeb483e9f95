// A main window connected to a simulated device without going through the connection dialog:
// for the tests of the command operations, which need an open device and nothing else.
#pragma once

#include "QUORSRZ4410.h"
#include "shiftregister.h"
#include "support/simulateddevice.h"

// The operating modes as the device codes them.
inline constexpr uint8_t kAttended = static_cast<uint8_t>(OperatingMode::ATTENDED);
inline constexpr uint8_t kUnattended = static_cast<uint8_t>(OperatingMode::UNATTENDED);
inline constexpr uint8_t kList = static_cast<uint8_t>(OperatingMode::LIST);

// Hands the open device to the window as connecting does (handle, level, identity). The window
// closes it when it disconnects; a test that ends still connected closes
// window.liveSession.handle itself (the window's destructor leaves the device alone).
inline void ConnectWindow(ShiftRegister& window, SimulatedDevice& device,
                          uint32_t accessLevel = 2) {
    window.deviceConnected = 1;
    window.liveSession.handle = device.handle;
    window.liveSession.accessLevel = accessLevel;
    QUORSR_GetDevInfo(device.handle, &window.liveSession.devInfo);
    device.handle = -1;
}

// A measurement is over: no worker or analysis runs and the window has handled their ends (a
// worker whose run has returned may still have its end to come), the device no longer acquires
// and no check of its end is left to come.
inline bool MeasurementOver(ShiftRegister& window) {
    return !window.WorkersRunning() && window.readerThread.isNull() &&
           window.analysisThread.isNull() && !window.analysisRunning &&
           window.liveSession.acquisitionActive == 0 && window.liveSession.deviceAcquiring == 0 &&
           !window.endCheckTimer->isActive();
}
