// The device library's utility layer: log lines, zeroed memory, TCP connections with their
// time-outs, and the packet layer that builds request headers and takes replies, plain or
// signed, within their size limits. The packet bytes are those of docs/protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>

// One log of the library: the file it appends to (in the working directory) and the name of
// the layer that writes it.
struct c_logdesc {
    const char* fileName;
    const char* sourceName;
};

// Appends one line to the log: local time, source name, level, source line and the formatted
// message. Safe to call from several threads. Callers never pass a password or a key.
void c_lprintf(const c_logdesc* log, int level, int sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Zeroed allocation; null on failure or when count x size overflows.
void* c_calloc(std::size_t count, std::size_t size);
// Resize; null on failure, the old buffer then stays valid.
void* c_realloc(void* buffer, std::size_t size);
void c_free(void* buffer);

// A TCP connection. Its first member is the operating-system socket.
struct c_socket;

inline constexpr uint16_t kHeaderKindPlain = 7;
inline constexpr uint16_t kHeaderKindSigned = 15;
inline constexpr uint32_t kPacketHeaderSize = 10;
// No packet from the wire is read or allocated beyond this.
inline constexpr uint32_t kMaxPacketSize = 262144;

inline constexpr int kConnectTimeoutMs = 3000;
inline constexpr int kSendTimeoutMs = 5000;
inline constexpr int kReplyTimeoutMs = 5000;

// A new, unconnected socket object; null on failure.
c_socket* c_socket_new();
// Connects to host:port within the connect time-out. 0 when connected.
int c_socket_client_connect(c_socket** socket, const char* host, uint16_t port);
// Closes the connection and frees the object; null is accepted.
void c_socket_delete(c_socket* socket);
// The operating-system socket, -1 when not connected.
int c_socket_fd(const c_socket* socket);

// A new request header of kPacketHeaderSize bytes: command code, total length (the header
// alone), header kind and a parameter count of 0. Null on failure; released with c_free.
uint8_t* c_createheader(uint16_t kind, uint16_t code, uint32_t* size);

// Sends all `size` bytes within the send time-out; returns the bytes sent. A short send marks
// the connection broken, and nothing is sent on a broken connection.
std::size_t c_send(c_socket* socket, const void* bytes, std::size_t size);
// As c_send, after taking the socket's send lock, which stays held until c_send_unlock: a
// request and its reply form one exchange that no other thread can interleave. Before sending,
// drops the bytes that have arrived and not been read (at most kMaxPacketSize): with no
// exchange in progress they can only be a stray reply, a duplicate or one given up on, which
// would otherwise be taken for the answer to this request. `dropped`, when given, receives
// their number.
std::size_t c_send_lock(c_socket* socket, const void* bytes, std::size_t size,
                        std::size_t* dropped = nullptr);
void c_send_unlock(c_socket* socket);
// Receives exactly `size` bytes within the reply time-out; returns the bytes received, 0 when
// none came. A short receive marks the connection broken.
std::size_t c_recv(c_socket* socket, void* buffer, std::size_t size);

// Receives one plain reply packet. Returns its body (released with c_free), with the reply's
// command code and body length; null when no whole plain packet came. A packet cut short or
// outside the size limits marks the connection broken.
uint8_t* c_recv_packet(c_socket* socket, uint16_t* code, uint32_t* length);
// Receives one signed reply packet and verifies its signature with the public key (PEM text).
// Null also when the packet is plain, malformed or does not verify. `counter` receives the
// reply's counter.
uint8_t* c_recv_packet_trusted(c_socket* socket, const char* publicKeyPem, uint16_t* code,
                               uint32_t* length, uint64_t* counter);
