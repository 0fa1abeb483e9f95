/*
 * Builds the login key and Guest password the library uses: compiled-in defaults, overridden by
 * name=value lines of a per-user settings file that CurrentLoginSettings reads on every call
 * through ParseLoginSettings.
 */
#include "QUORSR_Settings.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultLoginKey =
    "6GLiSxKhRB8cUAaJM0R4fDML6311ObbxVrDQCAB2L0ZQdkV8FDkpr1tekcXhz966";
constexpr const char* kDefaultGuestPassword = "plonk";
constexpr const char* kSettingsFile = "/.config/QUORSRZ4410.conf";

// Prefers a non-empty HOME, else the password database entry of the real user; an empty result
// makes CurrentLoginSettings skip the file and keep the defaults.
std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return {};
    return found->pw_dir ? found->pw_dir : "";
}

} // namespace

LoginSettings ParseLoginSettings(std::istream& input) {
    LoginSettings settings{kDefaultLoginKey, kDefaultGuestPassword};
    for (std::string line; std::getline(input, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // Splits at the first '=', so a value may itself contain '='; a later line for the same
        // name overrides an earlier one.
        const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
        if (name == "loginKey" && value.size() == kLoginKeyLength)
            settings.loginKey = value;
        else if (name == "defaultPassword")
            settings.defaultPassword = value;
    }
    return settings;
}

LoginSettings CurrentLoginSettings() {
    const std::string home = HomeDirectory();
    std::ifstream file;
    if (!home.empty())
        file.open(home + kSettingsFile);
    return ParseLoginSettings(file);
}
