/*
 * Keeps the device session's buffers and the texts shown for device codes. The constructor
 * allocates the raw block buffer, points dataBlock at it and asks the device library for the
 * events buffer, which the destructor hands back; it also fills devInfo with one HV channel's
 * limits. The text lookups scan constant tables in order, so the earlier entry wins when several
 * bits are set.
 */
#include "devicesession.h"

#include <iterator>
#include <new>

namespace {

// Texts of the result codes -1, -2, ... in order; codes without a text have an empty one.
constexpr const char* kErrorTexts[] = {
    "Generic error",
    "Error in socket initialization",
    "",
    "Error allocating memory",
    "Invalid device handle",
    "",
    "Error sending data",
    "Error receiving data",
    "Error: unrecognized command protocol",
    "",
    "",
    "Invalid parameter",
    "Invalid value",
    "Error: Read only parameter",
    "",
    "No device connected",
    "Not supported",
    "Not yet implemented",
    "Device already connected",
    "Maximum number of devices reached",
    "",
    "",
    "",
    "Error: not allowed for this device operating mode",
    "Error handling command: acquisition is off",
    "Error handling command: acquisition is on",
    "Analysis is in progress",
    "Connection refused",
    "Error in read data",
    "Error: invalid event decoded",
    "Error: received command has a wrong format",
    "Invalid command argument",
    "SD access already enabled",
    "SD access already disabled",
    "SD access is disabled",
    "Device has a wrong FPGA firmware",
    "Error creating files in double copy",
};
// ErrorText bounds its index by this count: code -37 reads the last entry, and -38 gets an empty
// text.
static_assert(std::size(kErrorTexts) == 37);

// HV status conditions, the most important first.
struct HVCondition {
    uint32_t bit;
    const char* text;
};
// Scanned in this order: status 0x209 (on, OVC and OVT) shows "OVC".
constexpr HVCondition kHVConditions[] = {
    {0x8, "OVC"},   {0x200, "OVT"},       {0x100, "T Warning"}, {0x400, "Inhibit"},
    {0x40, "MaxV"}, {0x800, "SettingUp"}, {0x2, "RampUp"},      {0x4, "RampDown"},
};

// Device error conditions in an analysed event's error value, the first that matches naming it.
struct ErrorCondition {
    uint32_t bit;
    const char* text;
};
// 0x100 stands before 0x80, so a value of 0x180 names the test bit error, not the distribution
// warning.
constexpr ErrorCondition kAnalysisErrorConditions[] = {
    {0x1, "HV ERROR detected!"},
    {0x2, "CH FIFO FULL ERROR detected!"},
    {0x4, "FINAL FIFO FULL ERROR detected!"},
    {0x8, "ROLLOVER ERROR detected!\n"},
    {0x10, "TRGFIFO ERROR! "},
    {0x20, "SCALER OVERFLOW ERROR! "},
    {0x40, "DISTRIB OVERFLOW ERROR! "},
    {0x100, "TSTBIT_ERROR! "},
    {0x80, "WARNING: DISTRIB OUT! "},
};

// The fail flag overrides the field: field 1 with failed set gives "OFF FAIL", as field 3 does.
QString SupplyText(uint32_t field, bool failed) {
    if (field == 3 || failed)
        return QStringLiteral("OFF FAIL");
    if (field == 2)
        return QStringLiteral("ON FAIL");
    return field == 1 ? QStringLiteral("ON") : QStringLiteral("OFF");
}

} // namespace

DeviceSession::DeviceSession() : rawBuffer(std::make_unique<uint8_t[]>(kRawBufferSize)) {
    dataBlock.raw = rawBuffer.get();
    // If this throws, rawBuffer is already constructed and frees itself, and the destructor does
    // not run.
    if (QUORSR_MallocEventsBuffer(&eventsBuffer, kEventsPerWord) != QUORSR_OK)
        throw std::bad_alloc();
    devInfo.channels = 8;
    devInfo.hvChannels = 1;
    devInfo.hvInfo[0].vSetMax = 1000;
    devInfo.hvInfo[0].rampMax = 500;
}

DeviceSession::~DeviceSession() {
    QUORSR_FreeEventsBuffer(&eventsBuffer);
}

void DeviceSession::ResetAcquisitionDefaults() {
    cycles = 1;
    totalTime = 0;
    cycleTime = 0;
    vSet = 0;
    devInfo.channels = 0;
    devInfo.hvChannels = 1;
}

QString DeviceSession::ErrorText(int code) {
    // Code -1 maps to index 0; 0, positive codes and codes below -37 return an empty string.
    if (code >= 0 || code < -static_cast<int>(std::size(kErrorTexts)))
        return QString();
    return QString::fromLatin1(kErrorTexts[-code - 1]);
}

QString DeviceSession::AnalysisErrorText(uint32_t errorValue) {
    for (const ErrorCondition& condition : kAnalysisErrorConditions) {
        if (errorValue & condition.bit)
            return QString::fromLatin1(condition.text);
    }
    return QString();
}

QString DeviceSession::HVStatusText(uint32_t status) {
    for (const HVCondition& condition : kHVConditions) {
        if (status & condition.bit)
            return QString::fromLatin1(condition.text);
    }
    // With no condition bit set, bit 0 alone tells on from off.
    return (status & 0x1) ? QStringLiteral("ON") : QStringLiteral("OFF");
}

void DeviceSession::LVStatusText(uint32_t status, QString& text5V, QString& text12V) const {
    // Status 0x6 gives the 5 V supply field 2, "ON FAIL", and the 12 V supply field 1, "ON",
    // unless a fail flag is set.
    text5V = SupplyText(status & 0x3, fail5V != 0);
    text12V = SupplyText((status >> 2) & 0x3, fail12V != 0);
}
