#pragma once

#include <cstdint>

// Translates the signed 16-bit status at the start of a reply body into a result code:
// 0 for success, the device's own codes by table, -1 for anything the table does not know.
int MapDeviceStatus(int16_t deviceStatus);
