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
// Read from ~/.config/QUORSRZ4410.conf (the home directory is $HOME, else the user's entry)
// when it exists, else the defaults. Read again at each call, so that an open uses the file as
// it is then.
LoginSettings CurrentLoginSettings();
