#include "c_serial.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct SerialPort {
    int fd = -1;
    std::mutex exchange;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// "COM" and decimal digits only, the number 1 or more.
bool ComNumber(const char* name, unsigned long& number) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0')
        return false;
    number = 0;
    for (const char* c = name + 3; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > 1000000)
            return false;
        number = number * 10 + static_cast<unsigned long>(*c - '0');
    }
    return number >= 1;
}

bool Configure(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    // Reads wait through poll() against a deadline, never in the driver.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&settings, B115200) != 0 || cfsetospeed(&settings, B115200) != 0)
        return false;
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    // A pseudo-terminal has no modem lines: a refusal here is no reason to refuse the port.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &lines);
    return true;
}

int MillisecondsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the port to be ready for `events`; false at the deadline or on a hang-up.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        return (p.revents & events) != 0;
    }
}

} // namespace

std::string SerialDevicePath(const char* name) {
    if (name == nullptr || std::strlen(name) > kSerialMaxNameLength)
        return {};
    unsigned long number = 0;
    if (ComNumber(name, number))
        return "/dev/ttyS" + std::to_string(number - 1);
    return name;
}

SerialPort* SerialOpen(const char* name) {
    const std::string path = SerialDevicePath(name);
    if (path.empty())
        return nullptr;
    // No O_CREAT: only a port that exists. Non-blocking, so that the open never waits for a
    // carrier and reads never wait in the driver.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ioctl(fd, TIOCEXCL) != 0 || !Configure(fd)) {
        close(fd);
        return nullptr;
    }
    auto* port = new (std::nothrow) SerialPort;
    if (port == nullptr) {
        close(fd);
        return nullptr;
    }
    port->fd = fd;
    return port;
}

std::size_t SerialWrite(SerialPort* port, const void* bytes, std::size_t size) {
    if (port == nullptr || port->fd < 0)
        return 0;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kSerialWriteTimeoutMs);
    const auto* at = static_cast<const uint8_t*>(bytes);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(port->fd, at + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!WaitFor(port->fd, POLLOUT, deadline))
                break;
        } else {
            break;
        }
    }
    return written;
}

std::size_t SerialRead(SerialPort* port, void* buffer, std::size_t size) {
    if (port == nullptr || port->fd < 0)
        return 0;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kSerialReadTimeoutMs);
    auto* at = static_cast<uint8_t*>(buffer);
    std::size_t got = 0;
    // A read may return fewer bytes than asked: the reply is gathered until the deadline.
    while (got < size) {
        const ssize_t n = read(port->fd, at + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN) {
            if (!WaitFor(port->fd, POLLIN, deadline))
                break;
        } else {
            break;
        }
    }
    return got;
}

void SerialFlushInput(SerialPort* port) {
    if (port != nullptr && port->fd >= 0)
        tcflush(port->fd, TCIFLUSH);
}

void SerialLock(SerialPort* port) {
    port->exchange.lock();
}

void SerialUnlock(SerialPort* port) {
    port->exchange.unlock();
}

void SerialClose(SerialPort* port) {
    if (port == nullptr)
        return;
    if (port->fd >= 0) {
        // The exclusive mode stays with the terminal while anyone else holds it open.
        (void)ioctl(port->fd, TIOCNXCL);
        close(port->fd);
    }
    delete port;
}
