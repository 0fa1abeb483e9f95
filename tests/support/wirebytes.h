// Bytes of requests and replies as the window tests build and compare them: request parameters
// are big-endian, reply values little-endian.
#pragma once

#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes BE(uint64_t value, int width) {
    Bytes bytes;
    for (int i = width - 1; i >= 0; --i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

inline Bytes LE(uint64_t value, int width) {
    Bytes bytes;
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Texts of boxes or log lines in one line, for a failure message.
inline std::string Joined(const QStringList& texts) {
    return texts.join(" | ").toStdString();
}
