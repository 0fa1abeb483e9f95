// The library's two secrets shared with the device: the login key and the Guest password.
#pragma once

#include <istream>
#include <string>

inline constexpr std::size_t kLoginKeyLength = 64;

struct LoginSettings {
    std::string loginKey;
    std::string defaultPassword;
};

// The defaults, overridden by lines "loginKey=..." (64 characters) and "defaultPassword=..."
// of the stream; other lines and a key of another length are ignored.
LoginSettings ParseLoginSettings(std::istream& input);
// Read once from ~/.config/QUORSRZ4410.conf when it exists, else the defaults.
const LoginSettings& CurrentLoginSettings();
