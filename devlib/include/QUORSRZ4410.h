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
    QUORSR_ERR_VALUE_RANGE = -13,       /* value out of its range in a reply */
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

#endif /* QUORSRZ4410_H */
