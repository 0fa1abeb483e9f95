/*
 * A TCP client connection with a time limit on every wait. Connecting tries each address the host
 * resolves to within one shared deadline. Sends and receives run on a non-blocking descriptor and
 * use poll() to wait until their deadlines. Any failure sets `broken`, and after that every send
 * and receive returns 0 at once. c_send_lock first drops input that is already waiting and then
 * sends, and it must be paired with c_send_unlock. A socket made by c_socket_new is released with
 * c_socket_delete, which also frees the cached verifying key.
 */
#include "c_socket_impl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clamps to 0 so that poll() gets no negative time-out, because a negative time-out would make it
// wait forever.
int MillisecondsLeft(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // Any ready result counts as true, error and hang-up included: the send or receive that
        // follows reports them. After EINTR the time left is computed again.
        const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int ConnectOne(const addrinfo* address, Deadline deadline) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address->ai_protocol);
    if (fd < 0)
        return -1;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        int error = errno;
        // If the deadline passes first, `error` keeps EINPROGRESS, which is not zero, so the
        // descriptor is closed. SO_ERROR gives the outcome of the connect once it has finished.
        if (error == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
            socklen_t size = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
        if (error != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Requests are small and answered one at a time: send them at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads and drops what has already arrived, without waiting. A peer that closed, or a failure,
// ends it; the exchange that follows finds out.
std::size_t DropWaitingInput(c_socket* socket) {
    if (socket->fd < 0 || socket->broken.load())
        return 0;
    uint8_t buffer[4096];
    std::size_t dropped = 0;
    // Capped at one maximum packet size, so a peer that keeps sending cannot hold the lock here
    // indefinitely. With MSG_DONTWAIT an empty socket returns EAGAIN, which ends the loop.
    while (dropped < kMaxPacketSize) {
        const ssize_t n = ::recv(socket->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            dropped += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return dropped;
}

} // namespace

c_socket* c_socket_new() {
    return new (std::nothrow) c_socket;
}

int c_socket_client_connect(c_socket** socket, const char* host, uint16_t port) {
    // Only a socket with no connection yet can connect. The port number is passed to getaddrinfo
    // as its decimal string.
    if (socket == nullptr || *socket == nullptr || host == nullptr || (*socket)->fd >= 0)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &addresses) != 0)
        return -1;
    // One deadline covers every address, so a slow first address can leave no time for the ones
    // after it.
    const Deadline deadline = DeadlineIn(kConnectTimeoutMs);
    int fd = -1;
    for (const addrinfo* address = addresses; address != nullptr && fd < 0;
         address = address->ai_next)
        fd = ConnectOne(address, deadline);
    freeaddrinfo(addresses);
    if (fd < 0)
        return -1;
    (*socket)->fd = fd;
    return 0;
}

void c_socket_delete(c_socket* socket) {
    if (socket == nullptr)
        return;
    if (socket->fd >= 0) {
        ::shutdown(socket->fd, SHUT_RDWR);
        ::close(socket->fd);
    }
    EVP_PKEY_free(socket->key);
    delete socket;
}

int c_socket_fd(const c_socket* socket) {
    return socket == nullptr ? -1 : socket->fd;
}

std::size_t c_send(c_socket* socket, const void* bytes, std::size_t size) {
    if (socket == nullptr || socket->fd < 0 || socket->broken.load())
        return 0;
    const Deadline deadline = DeadlineIn(kSendTimeoutMs);
    const auto* data = static_cast<const uint8_t*>(bytes);
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE
        // signal. The descriptor is non-blocking, so a full buffer gives EAGAIN, which waits for
        // POLLOUT.
        const ssize_t n = ::send(socket->fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFor(socket->fd, POLLOUT, deadline))
            continue;
        socket->broken = true;
        break;
    }
    return sent;
}

std::size_t c_send_lock(c_socket* socket, const void* bytes, std::size_t size,
                        std::size_t* dropped) {
    if (dropped != nullptr)
        *dropped = 0;
    if (socket == nullptr)
        return 0;
    // The lock stays held whatever the send returns, so every call must be followed by
    // c_send_unlock. Input is dropped before sending so that a late reply to an earlier request is
    // not read as this request's reply.
    socket->sendLock.lock();
    const std::size_t waiting = DropWaitingInput(socket);
    if (dropped != nullptr)
        *dropped = waiting;
    return c_send(socket, bytes, size);
}

void c_send_unlock(c_socket* socket) {
    if (socket != nullptr)
        socket->sendLock.unlock();
}

std::size_t ReceiveUntil(c_socket* socket, uint8_t* buffer, std::size_t size, Deadline deadline) {
    if (socket == nullptr || socket->fd < 0 || socket->broken.load())
        return 0;
    std::size_t received = 0;
    while (received < size) {
        // A return of 0 means the peer has closed, and that case falls through to the `broken`
        // branch.
        const ssize_t n = ::recv(socket->fd, buffer + received, size - received, 0);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFor(socket->fd, POLLIN, deadline))
            continue;
        // Closed by the peer, failed, or out of time: whatever comes later is out of step.
        socket->broken = true;
        break;
    }
    return received;
}

std::size_t c_recv(c_socket* socket, void* buffer, std::size_t size) {
    // Each call gets a fresh reply time-out of its own.
    return ReceiveUntil(socket, static_cast<uint8_t*>(buffer), size, DeadlineIn(kReplyTimeoutMs));
}
