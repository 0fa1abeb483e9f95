/* QUORSRZ4410: access to the Z4410 shift-register coincidence counter.
 *
 * Plain C interface. A device is named by the handle that an open call returns; every call
 * returns QUORSR_OK (0) or one of the negative QUORSR_Result codes and gives its results
 * through memory that the caller owns. */
#ifndef QUORSRZ4410_H
#define QUORSRZ4410_H

#include <stdint.h>

#if defined(QUORSR_BUILDING_LIBRARY)
#define QUORSR_EXPORT __attribute__((visibility("default")))
#else
#define QUORSR_EXPORT
#endif

#ifdef __cplusplus
#define QUORSR_API extern "C" QUORSR_EXPORT
#else
#define QUORSR_API extern QUORSR_EXPORT
#endif

/* Result codes. The numbers are shared with the program's error texts: never renumber one.
 * -3, -15, -18, -23 and -31 are reserved and not raised by the library. */
enum QUORSR_Result {
    QUORSR_OK = 0,
    QUORSR_ERR_GENERIC = -1,            /* not possible on this transport, unknown status */
    QUORSR_ERR_CONNECT = -2,            /* socket not created or TCP connection refused */
    QUORSR_ERR_NO_MEMORY = -4,          /* events buffer not allocated */
    QUORSR_ERR_INVALID_HANDLE = -5,     /* handle out of range or slot not in use */
    QUORSR_ERR_INVALID_ARGUMENT = -6,   /* missing path, address or output record */
    QUORSR_ERR_SEND = -7,               /* request not sent whole */
    QUORSR_ERR_NO_REPLY = -8,           /* no reply, or a signed reply that did not verify */
    QUORSR_ERR_WRONG_REPLY = -9,        /* reply to another command, or an old counter */
    QUORSR_ERR_DEVICE_21 = -10,         /* device status -21 */
    QUORSR_ERR_REPLY_SIZE = -11,        /* reply too short, too long or unterminated */
    QUORSR_ERR_UNKNOWN_PARAMETER = -12, /* unknown parameter id */
    QUORSR_ERR_VALUE_RANGE = -13,       /* a reply value out of its range, or a caller's value
                                           that does not fit its field (nothing is sent) */
    QUORSR_ERR_READ_ONLY = -14,         /* write to a read-only parameter */
    QUORSR_ERR_CONNECTION_TYPE = -16,   /* slot neither Ethernet nor serial */
    QUORSR_ERR_WRONG_MODE = -17,        /* unknown command type, or wrong operating mode */
    QUORSR_ERR_ALREADY_OPEN = -19,      /* the address is already open */
    QUORSR_ERR_NO_FREE_SLOT = -20,      /* all device slots in use */
    QUORSR_ERR_SERIAL_OPEN = -21,       /* serial port not opened */
    QUORSR_ERR_SERIAL_WRITE = -22,      /* serial frame not written whole */
    QUORSR_ERR_DEVICE_24 = -24,
    QUORSR_ERR_DEVICE_27 = -25,
    QUORSR_ERR_DEVICE_6 = -26,
    QUORSR_ERR_DEVICE_30 = -27,
    QUORSR_ERR_LOGIN_REFUSED = -28,
    QUORSR_ERR_DEVICE_7 = -29,
    QUORSR_ERR_DEVICE_8 = -30,
    QUORSR_ERR_DEVICE_37 = -32,
    QUORSR_ERR_DEVICE_38 = -33,
    QUORSR_ERR_DEVICE_39 = -34,
    QUORSR_ERR_DEVICE_40 = -35,
    QUORSR_ERR_DEVICE_41 = -36,
    QUORSR_ERR_DEVICE_36 = -37
};

#define QUORSR_MAX_DEVICES 100
#define QUORSR_ADDRESS_SIZE 52

/* Connection types of an open device. */
#define QUORSR_CONNECTION_ETHERNET 0
#define QUORSR_CONNECTION_SERIAL 1

/* The device's high-voltage channel. vSetMax and rampMax are valid only when rangeCount is 1. */
typedef struct HVChannelInfo {
    uint32_t id;
    uint32_t rangeCount;
    uint32_t attribute;
    int16_t vSetMax;
    int16_t rampMax;
} HVChannelInfo;

/* Identity of an open device, as cached when it was opened. The device has one high-voltage
 * channel at most, and its record follows the identity. */
typedef struct DevInfo {
    int32_t connected;
    uint32_t connectionType;
    char address[QUORSR_ADDRESS_SIZE];
    uint32_t model;
    uint32_t pcbRevision;
    uint32_t channels;
    uint32_t hvChannels;
    uint8_t hvPolarity;
    uint32_t serialNumber;
    uint32_t firmwareRevision;
    uint32_t operatingMode;
    uint32_t countingMode;
    HVChannelInfo hvInfo[1];
} DevInfo;

/* The device's global status (command 54). */
typedef struct GlobalStatus {
    uint32_t unused[6];
    uint32_t statusField;       /* bits 13-26 of the status word */
    uint32_t acquisitionStatus; /* 1 while the device acquires */
    uint32_t errorWord;         /* bits 0-3: status bits 1-4; bits 4-11: the third extra byte */
    uint32_t fifoFullMask;      /* one bit per channel whose FIFO is full */
    uint32_t lvStatus;          /* bits 0-1 the 5 V supply, bits 2-3 the 12 V supply */
    uint8_t fail5V;
    uint8_t fail12V;
} GlobalStatus;

/* One list-mode data block from the data connection. */
#define QUORSR_MAX_RAW_BYTES 131072
typedef struct DataBlock {
    uint16_t lastBlock; /* nonzero on the acquisition's last block */
    double value1;
    double value2;
    uint32_t word1;
    uint32_t word2;
    uint32_t errorWord; /* nonzero: the acquisition has an error */
    uint32_t spare1;
    uint32_t spare2;
    uint8_t flag0;
    uint8_t flag1;
    uint8_t* raw; /* caller's storage of QUORSR_MAX_RAW_BYTES, or null to drop the raw words */
} DataBlock;

/* Event flags of the decoder. */
#define QUORSR_FLAG_DEVICE_ERROR 0x1
#define QUORSR_FLAG_END_OF_DATA 0x2

/* Events decoded from one raw word: at most three. */
typedef struct EventsBuffer {
    uint64_t* times;    /* ticks of 10 ns */
    uint16_t* channels; /* 1 to 8; 0 in end-of-data events */
    uint16_t* flags;    /* bit 0 device error word, bit 1 end of data */
    uint16_t* values;   /* the 12-bit value of a device error word */
    uint32_t capacity;
    uint32_t count;
} EventsBuffer;

/* Open and close. A path is "eth:" followed by the device's host name or IP address. level is
 * 0 Guest, 1 User, 2 Admin. plain 1: replies are not signed; plain 0: every reply is verified
 * with the device's public key, given as PEM text (the library keeps its own copy). */
QUORSR_API int QUORSR_OpenDevice(char* path, int level, char* password, int* handle);
QUORSR_API int QUORSR_OpenDeviceSecure(char* path, int level, char* password, int plain,
                                       char* publicKeyPem, int* handle);
QUORSR_API int QUORSR_CloseDevice(int handle);

/* Identity */
QUORSR_API int QUORSR_GetDevInfo(int handle, DevInfo* info);
QUORSR_API int QUORSR_GetHVInfo(int handle, HVChannelInfo* info);

/* Parameters and commands. The pointed value has the
 * parameter's width: u8, u16 or u32. */
QUORSR_API int QUORSR_GetParameter(int handle, int id, void* out);
QUORSR_API int QUORSR_SetParameter(int handle, int id, void* in);
QUORSR_API int QUORSR_GetHVParameter(int handle, int id, int channel, void* out);
QUORSR_API int QUORSR_SetHVParameter(int handle, int id, int channel, void* in);
QUORSR_API int QUORSR_SendCommand(int handle, int type, uint32_t* value);
QUORSR_API int QUORSR_HVOnOff(int handle, int channel, int on);
QUORSR_API int QUORSR_LV5VOnOff(int handle, int on);
QUORSR_API int QUORSR_LV12VOnOff(int handle, int on);

/* Status, clock, FPGA test pulses, files and network */
QUORSR_API int QUORSR_GetDeviceError(int handle, uint32_t* word1, uint32_t* word2);
QUORSR_API int QUORSR_GetDeviceGlobalStatus(int handle, GlobalStatus* status);
QUORSR_API int QUORSR_GetDevClockTime(int handle, char* text); /* 12 characters */
QUORSR_API int QUORSR_SetDevClockTime(int handle, char* text);
QUORSR_API int QUORSR_GetFPGAConstRateEvents(int handle, uint32_t* mask);
QUORSR_API int QUORSR_SetFPGAConstRateEvents(int handle, uint32_t mask);
QUORSR_API int QUORSR_GetFPGAConstRatePeriod(int handle, uint32_t* period);
QUORSR_API int QUORSR_SetFPGAConstRatePeriod(int handle, uint32_t period);
QUORSR_API int QUORSR_GetFPGARandomEvents(int handle, uint32_t* value, uint8_t* enabled);
QUORSR_API int QUORSR_SetFPGARandomEvents(int handle, uint32_t value, uint8_t enable);
/* Texts are read into a zeroed buffer of at least 211 bytes (31 for the NTP server); no
 * terminator is added. */
QUORSR_API int QUORSR_GetFilenamePrefix(int handle, char* text);
QUORSR_API int QUORSR_SetFilenamePrefix(int handle, char* text);
QUORSR_API int QUORSR_GetFilesPath(int handle, char* text);
QUORSR_API int QUORSR_SetFilesPath(int handle, char* text);
QUORSR_API int QUORSR_GetNTPIP(int handle, char* text);
QUORSR_API int QUORSR_SetNTPIP(int handle, char* text);
QUORSR_API int QUORSR_UpdateNTP(int handle);
QUORSR_API int GetAutomaticFileDeleteD(int handle, uint16_t* days);
QUORSR_API int SetAutomaticFileDeleteD(int handle, uint16_t days);

/* Measurement results of UNATTENDED and LIST operation */
QUORSR_API int QUORSR_GetMeasurementData(int handle, uint64_t* value1, uint64_t* value2,
                                         uint64_t* value3, uint64_t* value4, uint8_t* flags);
QUORSR_API int QUORSR_GetCounts(int handle, uint64_t* total, uint64_t* channelCounts /* 8 */);
QUORSR_API int QUORSR_GetChTotals(int handle, int channel, uint64_t* total);
QUORSR_API int QUORSR_GetDistributions(int handle, uint16_t* bins, uint32_t* first /* 512 */,
                                       uint32_t* second /* 512 */);
QUORSR_API int QUORSR_GetFinalCounts(int handle, uint64_t* counts /* 8 */);
QUORSR_API int QUORSR_GetNRunsCounter(int handle, uint64_t* counter);

/* List-mode data of ATTENDED operation */
QUORSR_API int QUORSR_ReadData(int handle, DataBlock* block, uint32_t* rawLength);
QUORSR_API int QUORSR_DecodeWord(uint32_t word, EventsBuffer* buffer, uint32_t* n, uint64_t* time);
QUORSR_API int QUORSR_MallocEventsBuffer(EventsBuffer* buffer, uint32_t n);
QUORSR_API int QUORSR_ClearEventsBuffer(EventsBuffer* buffer, uint32_t n);
QUORSR_API int QUORSR_FreeEventsBuffer(EventsBuffer* buffer);

#endif /* QUORSRZ4410_H */
