// Serial ports for the device library, on POSIX termios: a port opened by name for sole use and
// set to the device's line, frames written and replies read within their time-outs, and a lock
// that keeps two threads' frames and replies apart.
#pragma once

#include <cstddef>
#include <string>

// An open port. Defined in c_serial.cpp; the library only holds the pointer.
struct SerialPort;

// Every read waits at most this long for all the bytes it asks for.
inline constexpr int kSerialReadTimeoutMs = 500;
// A frame that cannot be written within this long is not written (the line has no flow control,
// so only a port that is not draining at all gets there).
inline constexpr int kSerialWriteTimeoutMs = 5000;
inline constexpr std::size_t kSerialMaxNameLength = 255;

// The device a port name stands for: "COMn" with n of 1 or more is /dev/ttyS(n-1), the n-th
// serial device; any other name is the path as written. Empty for a name that is too long.
std::string SerialDevicePath(const char* name);

// Opens an existing port for sole use and sets 115200 baud, 8 data bits, no parity, 1 stop bit,
// raw bytes, no flow control, DTR and RTS on. Null when it cannot be opened or configured.
SerialPort* SerialOpen(const char* name);

// Writes all bytes; returns the bytes written, fewer on failure.
std::size_t SerialWrite(SerialPort* port, const void* bytes, std::size_t size);
// Reads until `size` bytes have come or kSerialReadTimeoutMs has passed; returns the bytes read
// (0 when none came).
std::size_t SerialRead(SerialPort* port, void* buffer, std::size_t size);
// Drops whatever has arrived and not been read: a late reply to an earlier frame.
void SerialFlushInput(SerialPort* port);
// Frames and their replies of two threads must not interleave: held from a frame to its reply.
void SerialLock(SerialPort* port);
void SerialUnlock(SerialPort* port);
// Releases the port's sole use and closes it; null is accepted.
void SerialClose(SerialPort* port);
