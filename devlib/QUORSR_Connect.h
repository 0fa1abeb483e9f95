// The steps of an open: the connection path, the Ethernet connections and the login.
#pragma once

#include "QUORSR_Settings.h"
#include "QUORSR_Table.h"

#include <string>
#include <vector>

struct ConnectionPath {
    uint32_t connectionType = kConnectionEthernet;
    std::string address;
};

// Finds the type ("eth" anywhere, else "ser") and the address (the second token when split at
// space, colon and comma). -6, with its log line, when either is missing or the address does
// not fit the slot.
int HandleConnPath(const char* path, ConnectionPath& out);

// The password's Base64 text XORed with the login key, the key repeating past its end.
std::vector<uint8_t> ScramblePassword(const std::string& password, const std::string& key);
// Longest password whose scrambled text fits the login's one length byte.
inline constexpr std::size_t kMaxPasswordLength = 189;
// The access level that logs in with the default password of the login settings.
inline constexpr int kGuestLevel = 0;

// False, with a log line, when the settings' default password would not fit the login: a Guest
// open over Ethernet is then refused (-6), as a caller's password that long is.
bool GuestPasswordFits(const LoginSettings& settings);

// Opens the command and data connections of an Ethernet slot. -2 with its log line on failure.
int ConnectEthernet(DeviceSlot& slot);
// Sends the login and takes its acknowledgement; on a signed login keeps the key text and the
// first reply counter in the slot. -8 no acknowledgement, -28 refused, or a reply's code.
int EthLogin(DeviceSlot& slot, const LoginSettings& settings, int level, const char* password,
             int plain, const char* publicKeyPem);
// Closes whatever connections the slot holds.
void DisconnectEthernet(DeviceSlot& slot);
