// One request and its reply on one of a device's Ethernet connections.
#pragma once

#include "QUORSR_Table.h"
#include "utility/QUORUtility.h"

#include <cstdint>
#include <vector>

// A request packet: the packet layer's header, then at most one parameter.
class RequestPacket {
  public:
    // Asks for signed replies when the slot was opened for them.
    RequestPacket(const DeviceSlot& slot, uint16_t code);
    // Raises the parameter count to 1 and the total length by the parameter's bytes.
    void AppendParameter(const uint8_t* bytes, std::size_t size);

    uint16_t code() const { return code_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    uint16_t code_;
    std::vector<uint8_t> bytes_;
};

// A reply body as the packet layer hands it over.
struct Reply {
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { c_free(body); }

    uint8_t* body = nullptr;
    uint32_t length = 0;
    uint16_t code = 0;
};

enum class Connection { Command, Data };

// Sends the request and receives its reply as one exchange under the connection's send lock,
// so that requests of two threads never interleave nor take each other's replies. Bytes already
// waiting before the request are a stray reply: they are dropped, with a line in the request
// layer's log, so that they never answer this request. Returns 0,
// -7 when the request was not sent whole, -8 when no (verified) reply came, or -9 when a signed
// reply's counter is lower than the highest accepted on that connection.
int Exchange(DeviceSlot& slot, Connection connection, const RequestPacket& request, Reply& reply);

// The reply's status: -11 for a body too short to hold it, else the translated device status.
int ReplyStatus(const Reply& reply);

uint16_t ReadLE16(const uint8_t* p);
uint32_t ReadLE32(const uint8_t* p);
uint64_t ReadLE64(const uint8_t* p);
