#include "devsim_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim::internal {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr size_t kSerialBins = 256;
constexpr uint64_t kMaxTotalText = 9'999'999'999; // what ten decimal characters can hold
// Every blocking wait is cut into slices this long so that Stop() is never kept waiting.
constexpr int kPollSliceMs = 50;

using Value = std::optional<Bytes>; // a reply's bytes before CR LF; none: nothing is sent
using Handler = Value (*)(Device&, const Bytes& payload);

// The first `width` value bytes of the device's answer; nothing when it refused, since a
// serial reply has no status to say so.
Value Read(Device& device, uint16_t code, const Bytes& parameter, size_t width) {
    const Bytes body = device.Answer(code, parameter);
    if (body.size() < 4 + width || body[0] != 0 || body[1] != 0) {
        return std::nullopt;
    }
    return Bytes(body.begin() + 4, body.begin() + 4 + static_cast<ptrdiff_t>(width));
}

// Writes read no acknowledgement: the device's answer is kept to itself.
Value Write(Device& device, uint16_t code, const Bytes& parameter) {
    device.Answer(code, parameter);
    return std::nullopt;
}

uint64_t LE(const Bytes& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i) {
        value = value << 8 | bytes[at + i - 1];
    }
    return value;
}

Bytes BE(uint64_t value, int size) {
    Bytes out;
    AppendBE(out, value, size);
    return out;
}

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

template <uint16_t Code, size_t Width> Value ReadPlain(Device& device, const Bytes&) {
    return Read(device, Code, {}, Width);
}

// The HV reads of the link name no channel: the device's first.
template <uint16_t Code, size_t Width> Value ReadFirstHV(Device& device, const Bytes&) {
    return Read(device, Code, {0}, Width);
}

// "WR": the monitored voltage as a u16 of whole volts, since thousandths of a volt (code 16)
// would not fit.
Value ReadMonitoredVolts(Device& device, const Bytes&) {
    const Value value = Read(device, 16, {0}, 4);
    if (!value) {
        return std::nullopt;
    }
    const uint64_t volts = (LE(*value, 0, 4) + 500) / 1000;
    Bytes out;
    AppendLE(out, std::min<uint64_t>(volts, 0xFFFF), 2);
    return out;
}

template <uint16_t Code> Value Command(Device& device, const Bytes&) {
    return Write(device, Code, {});
}

// A little-endian number of InSize bytes, given to the device as OutSize bytes big-endian.
template <uint16_t Code, size_t InSize, int OutSize>
Value WriteNumber(Device& device, const Bytes& payload) {
    return Write(device, Code, BE(LE(payload, 0, InSize), OutSize));
}

// Channel character of "pri" and "prh": the channel's decimal digit.
template <uint16_t Code> Value ReadChannel(Device& device, const Bytes& payload) {
    return Read(device, Code, {static_cast<uint8_t>(payload[0] - '0')}, 4);
}

Value NoAnswer(Device&, const Bytes&) {
    return std::nullopt;
}

Value ReadSelector(Device& device, const Bytes& payload) {
    return Read(device, 23, {payload[0]}, 4);
}

Value WriteSelector(Device& device, const Bytes& payload) {
    return Write(device, 22, Concat({payload[0]}, BE(LE(payload, 1, 4), 4)));
}

Value WriteClock(Device& device, const Bytes& payload) {
    return Write(device, 12, Concat(payload, {0}));
}

Value WriteVoltage(Device& device, const Bytes& payload) {
    return Write(device, 18, Concat({'0', 0}, BE(LE(payload, 0, 2), 2)));
}

Value WriteRamp(Device& device, const Bytes& payload) {
    return Write(device, 51, Concat({payload[0], 0}, BE(payload[1], 2)));
}

// "F" carries no state: it switches the first HV channel over.
Value SwitchHV(Device& device, const Bytes&) {
    const Value status = Read(device, 53, {0}, 4);
    const bool on = status && ((*status)[0] & 1) != 0;
    return Write(device, 19, {static_cast<uint8_t>(on ? 0 : 1), '0', 0});
}

Value ReadError(Device& device, const Bytes&) {
    return Read(device, 41, {'G'}, 4);
}

// The channel count, the channel records and the range pairs, as the TCP reply's value.
Value ReadHVInfo(Device& device, const Bytes&) {
    const Bytes body = device.Answer(49, {});
    if (body.size() < 8 || body[0] != 0 || body[1] != 0) {
        return std::nullopt;
    }
    return Bytes(body.begin() + 4, body.end());
}

// Four numbers cut to 3, 5, 6 and 6 bytes, then the flags byte.
Value ReadMeasurement(Device& device, const Bytes&) {
    const Value value = Read(device, 3, {}, 33);
    if (!value) {
        return std::nullopt;
    }
    Bytes out;
    const int sizes[4] = {3, 5, 6, 6};
    for (size_t i = 0; i < 4; ++i) {
        AppendLE(out, LE(*value, 8 * i, 8), sizes[i]);
    }
    out.push_back((*value)[32]);
    return out;
}

Value ReadChannelTotal(Device& device, const Bytes& payload) {
    const Value value = Read(device, 6, {payload[0]}, 8);
    if (!value) {
        return std::nullopt;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%010llu",
                  static_cast<unsigned long long>(std::min(LE(*value, 0, 8), kMaxTotalText)));
    return Bytes(text, text + 10);
}

// Both distributions as 256 bins each (cut or padded with zeros), then a zero byte.
Value ReadDistributions(Device& device, const Bytes&) {
    const Bytes body = device.Answer(13, {});
    if (body.size() < 6 || body[0] != 0 || body[1] != 0) {
        return std::nullopt;
    }
    const size_t bins = LE(body, 4, 2);
    if (body.size() < 6 + 8 * bins) {
        return std::nullopt;
    }
    Bytes out;
    for (const size_t first : {size_t{6}, 6 + 4 * bins}) {
        for (size_t bin = 0; bin < kSerialBins; ++bin) {
            AppendLE(out, bin < bins ? LE(body, first + 4 * bin, 4) : 0, 4);
        }
    }
    out.push_back(0);
    return out;
}

struct FrameDef {
    const char* name;    // letters, and a fixed selector
    size_t recordLength; // bytes of the frame that name it in the records
    size_t payload;      // bytes between the name and CR LF
    Handler handler;
};

// The letter frames. "pr" and "pw" with a selector of their own come before the general ones.
constexpr FrameDef kFrames[] = {
    {"S", 1, 0, Command<0>},
    {"H", 1, 0, Command<1>},
    {"Z", 1, 0, Command<2>},
    {"X", 1, 0, ReadPlain<4, 1>},
    {"?", 1, 0, NoAnswer},
    {"GR", 2, 0, ReadPlain<7, 2>},
    {"GW", 2, 2, WriteNumber<8, 2, 2>},
    {"PR", 2, 0, ReadPlain<9, 2>},
    {"PW", 2, 2, WriteNumber<10, 2, 2>},
    {"KR", 2, 0, ReadPlain<11, 12>},
    {"KW", 2, 12, WriteClock},
    {"TR", 2, 0, ReadPlain<14, 3>},
    {"TW", 2, 3, WriteNumber<15, 3, 4>},
    {"WR", 2, 0, ReadMonitoredVolts},
    {"WS", 2, 0, ReadFirstHV<17, 2>},
    {"WW", 2, 2, WriteVoltage},
    {"F", 1, 0, SwitchHV},
    {"\x1b", 1, 0, Command<21>},
    {"tr", 2, 0, Command<24>},
    {"c", 1, 0, Command<25>},
    {"pro", 3, 0, ReadPlain<27, 1>},
    {"prs", 3, 0, ReadPlain<47, 1>},
    {"pru", 3, 0, ReadFirstHV<50, 2>},
    {"pri", 3, 1, ReadChannel<52>},
    {"prh", 3, 1, ReadChannel<53>},
    {"pws", 3, 1, WriteNumber<48, 1, 1>},
    {"pwu", 3, 2, WriteRamp},
    {"pr", 3, 1, ReadSelector},
    {"pw", 3, 5, WriteSelector},
    {"BR", 2, 0, ReadPlain<30, 2>},
    {"BW", 2, 4, WriteNumber<31, 4, 4>},
    {"QR", 2, 0, ReadPlain<32, 2>},
    {"QW", 2, 2, WriteNumber<33, 2, 2>},
    {"iF", 2, 0, ReadPlain<34, 4>},
    {"iN", 2, 0, ReadPlain<35, 4>},
    {"iC", 2, 0, ReadPlain<36, 4>},
    {"iH", 2, 0, ReadPlain<37, 4>},
    {"iP", 2, 0, ReadPlain<38, 4>},
    {"iV", 2, 0, ReadPlain<39, 1>},
    {"iM", 2, 0, ReadPlain<40, 4>},
    {"iE", 2, 0, ReadError},
    {"iW", 2, 0, ReadHVInfo},
    {"R", 1, 0, ReadMeasurement},
    {"C", 1, 1, ReadChannelTotal},
    {"L", 1, 0, ReadDistributions},
};

// The first definition whose name begins the input (the shortest frame is three bytes).
const FrameDef* Match(const Bytes& input) {
    for (const FrameDef& def : kFrames) {
        const size_t length = std::strlen(def.name);
        if (std::equal(def.name, def.name + length, input.begin())) {
            return &def;
        }
    }
    return nullptr;
}

} // namespace

SerialFrontEnd::~SerialFrontEnd() {
    Stop();
}

std::string SerialFrontEnd::Start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) {
            *error = std::string(what) + ": " + std::strerror(errno);
        }
        for (int* fd : {&master_, &slave_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        return std::string();
    };
    if (master_ >= 0) {
        errno = EBUSY;
        return fail("already started");
    }
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        return fail("openpty");
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Raw before any client opens the port: nothing it sends is echoed or translated.
    termios settings{};
    if (tcgetattr(slave_, &settings) != 0) {
        return fail("tcgetattr");
    }
    cfmakeraw(&settings);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) {
        return fail("tcsetattr");
    }
    char path[256];
    if (ttyname_r(slave_, path, sizeof path) != 0) {
        return fail("ttyname_r");
    }
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return path;
}

void SerialFrontEnd::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
}

void SerialFrontEnd::Serve() {
    Bytes input;
    uint8_t chunk[4096];
    while (!stopping_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, kPollSliceMs) <= 0) {
            continue;
        }
        const ssize_t got = read(master_, chunk, sizeof chunk);
        if (got <= 0) {
            Sleep(kPollSliceMs); // no client side open: nothing to read yet
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            bytesReceived_ += static_cast<size_t>(got);
        }
        input.insert(input.end(), chunk, chunk + got);
        while (TakeFrame(input)) {
        }
    }
}

// Frames are cut by their fixed lengths, since payloads may hold CR LF. What cannot be a frame
// is dropped up to the next CR LF.
bool SerialFrontEnd::TakeFrame(Bytes& input) {
    if (input.size() < 3) {
        return false;
    }
    const FrameDef* def = Match(input);
    const size_t total = def ? std::strlen(def->name) + def->payload + 2 : 0;
    if (def && input.size() < total) {
        return false;
    }
    if (!def || input[total - 2] != kCR || input[total - 1] != kLF) {
        return DropToLineEnd(input);
    }
    const auto end = input.begin() + static_cast<ptrdiff_t>(total);
    const auto payloadBegin = input.begin() + static_cast<ptrdiff_t>(std::strlen(def->name));
    SerialFrameRecord record{
        std::string(input.begin(), input.begin() + static_cast<ptrdiff_t>(def->recordLength)),
        Bytes(input.begin(), end)};
    const Bytes payload(payloadBegin, end - 2);
    input.erase(input.begin(), end);
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(record);
        changed_.notify_all();
    }
    Answer(record, def->handler(device_, payload));
    return true;
}

bool SerialFrontEnd::DropToLineEnd(Bytes& input) {
    const uint8_t end[2] = {kCR, kLF};
    const auto found = std::search(input.begin(), input.end(), end, end + 2);
    if (found == input.end()) {
        return false;
    }
    SerialFrameRecord dropped{"", Bytes(input.begin(), found + 2)};
    input.erase(input.begin(), found + 2);
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(dropped));
    changed_.notify_all();
    return true;
}

void SerialFrontEnd::Answer(const SerialFrameRecord& record, std::optional<Bytes> value) {
    std::optional<Bytes> reply;
    std::optional<SerialFault> fault;
    {
        std::lock_guard lock(mutex_);
        if (const auto canned = replies_.find(record.name); canned != replies_.end()) {
            reply = canned->second;
        } else if (value) {
            reply = Concat(std::move(*value), {kCR, kLF});
        }
        if (!reply) {
            return; // frames whose reply nobody reads are never answered
        }
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (record.name.starts_with(it->frame)) {
                fault = *it;
                faults_.erase(it);
                break;
            }
        }
    }
    Send(*reply, fault);
    std::lock_guard lock(mutex_);
    ++repliesSent_;
    changed_.notify_all();
}

void SerialFrontEnd::Send(const Bytes& reply, const std::optional<SerialFault>& fault) {
    if (!fault) {
        Write(reply.data(), reply.size());
        return;
    }
    switch (fault->kind) {
    case SerialFaultKind::NoReply:
        return;
    case SerialFaultKind::Late:
        if (Sleep(fault->delayMs)) {
            Write(reply.data(), reply.size());
        }
        return;
    case SerialFaultKind::Short:
        Write(reply.data(), std::min(fault->bytes, reply.size()));
        return;
    case SerialFaultKind::Fragmented: {
        const size_t piece = std::max<size_t>(fault->bytes, 1);
        for (size_t at = 0; at < reply.size(); at += piece) {
            if ((at > 0 && !Sleep(fault->delayMs)) ||
                !Write(&reply[at], std::min(piece, reply.size() - at))) {
                return;
            }
        }
        return;
    }
    case SerialFaultKind::NoTerminator:
        Write(reply.data(), reply.size() >= 2 ? reply.size() - 2 : reply.size());
        return;
    }
}

bool SerialFrontEnd::Write(const uint8_t* data, size_t size) {
    while (size > 0 && !stopping_) {
        const ssize_t sent = write(master_, data, size);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, kPollSliceMs);
        } else {
            return false;
        }
    }
    return size == 0;
}

bool SerialFrontEnd::Sleep(int milliseconds) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return stopping_.load(); });
}

void SerialFrontEnd::SetReply(const std::string& frame, Bytes bytes) {
    std::lock_guard lock(mutex_);
    replies_[frame] = std::move(bytes);
}

void SerialFrontEnd::ClearReply(const std::string& frame) {
    std::lock_guard lock(mutex_);
    replies_.erase(frame);
}

void SerialFrontEnd::InjectFault(const SerialFault& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

std::vector<SerialFrameRecord> SerialFrontEnd::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

void SerialFrontEnd::ClearFrames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

size_t SerialFrontEnd::BytesReceived() const {
    std::lock_guard lock(mutex_);
    return bytesReceived_;
}

bool SerialFrontEnd::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

bool SerialFrontEnd::WaitForReplies(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return repliesSent_ >= count; });
}

} // namespace devsim::internal
