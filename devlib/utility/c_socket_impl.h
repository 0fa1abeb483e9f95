// The socket object, shared by the socket and packet parts of the utility layer.
#pragma once

#include "QUORUtility.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

struct evp_pkey_st;

struct c_socket {
    int fd = -1;
    std::mutex sendLock;
    // Set after a failed send or receive: the byte stream can no longer be trusted to be in
    // step with the requests.
    std::atomic<bool> broken{false};
    // The verifying key, parsed once from the PEM text it was last given.
    std::string keyPem;
    evp_pkey_st* key = nullptr;
};

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline DeadlineIn(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// Reads exactly `size` bytes before the deadline; returns the bytes read.
std::size_t ReceiveUntil(c_socket* socket, uint8_t* buffer, std::size_t size, Deadline deadline);
