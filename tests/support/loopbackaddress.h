// Loopback addresses of the test process's own: two test runs on one machine (a developer's
// branch and CI, two checkouts) never start a simulator or a listener on the same address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace loopback_detail {

// Whether a listener can be bound on this address and port now.
inline bool PortFree(uint32_t hostOrderAddress, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(hostOrderAddress);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return free;
}

} // namespace loopback_detail

// A fresh loopback address on which nothing listens on the device's command and data ports.
// Each process starts at a place of its own (from its process id) in 127.1.0.0 - 127.254.255.255,
// away from 127.0.x.x where the machine's own services listen; each call moves on, so that the
// addresses of one process differ too.
inline std::string FreeLoopbackAddress() {
    constexpr uint32_t kFirst = (127u << 24) | (1u << 16);
    constexpr uint32_t kSpan = 254u << 16;
    constexpr uint32_t kPerProcess = 32;
    static std::atomic<uint32_t> next{0};
    const uint32_t start = static_cast<uint32_t>(getpid()) * kPerProcess;
    for (int attempt = 0; attempt < 4096; ++attempt) {
        uint32_t host = kFirst + (start + next.fetch_add(1)) % kSpan;
        // Addresses ending in 0 or 255 read as network and broadcast addresses to some tools.
        if ((host & 0xff) == 0 || (host & 0xff) == 0xff)
            continue;
        if (loopback_detail::PortFree(host, 56342) && loopback_detail::PortFree(host, 56343)) {
            in_addr address{htonl(host)};
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            return text;
        }
    }
    return "127.0.0.1";
}
