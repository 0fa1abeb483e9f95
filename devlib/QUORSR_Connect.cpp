/*
 * Turns a connection path into a type and an address, opens the Ethernet command and data sockets
 * on fixed ports, and runs the login over the command socket. The login sends the level, the
 * password after base64 encoding and an XOR with the configured key, and a reply-mode byte when a
 * public key is given. It then reads either a one-byte acknowledgement or a signed packet checked
 * against that key, whose counter and key text are kept in the slot. Passwords are wiped once they
 * have been sent.
 */
#include "QUORSR_Connect.h"

#include "QUORSR_Codes.h"
#include "QUORSR_Exchange.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Settings.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr uint16_t kCommandPort = 56342;
constexpr uint16_t kDataPort = 56343;

// Space, colon and comma all split, and runs of them produce no empty tokens: "ser, ttyUSB0" gives
// "ser" and "ttyUSB0".
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : path) {
        if (c == ' ' || c == ':' || c == ',') {
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

// Wipes a secret before its memory goes back.
void Wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
}

void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

int SendLogin(DeviceSlot& slot, const LoginSettings& settings, int level, const char* password,
              int plain, const char* publicKeyPem) {
    // Guest always logs in with the default password, whatever the caller gave.
    std::string text = level == kGuestLevel                     ? settings.defaultPassword
                       : (level == 1 || level == 2) && password ? password
                                                                : "";
    std::vector<uint8_t> scrambled = ScramblePassword(text, settings.loginKey);
    Wipe(text);
    const uint8_t head[2] = {static_cast<uint8_t>(level), static_cast<uint8_t>(scrambled.size())};
    // Each part goes out on its own; a short send shows in the acknowledgement.
    c_send(slot.commandSocket, &head[0], 1);
    c_send(slot.commandSocket, &head[1], 1);
    if (!scrambled.empty())
        c_send(slot.commandSocket, scrambled.data(), scrambled.size());
    Wipe(scrambled);
    // The reply-mode byte goes out only when a key was given, so QUORSR_OpenDevice, which passes
    // no key, never sends it.
    if (publicKeyPem != nullptr) {
        const uint8_t mode = static_cast<uint8_t>(plain);
        c_send(slot.commandSocket, &mode, 1);
    }
    return QUORSR_OK;
}

int TakeSignedAcknowledgement(DeviceSlot& slot, const char* publicKeyPem) {
    Reply reply;
    uint64_t counter = 0;
    reply.body = c_recv_packet_trusted(slot.commandSocket, publicKeyPem, &reply.code, &reply.length,
                                       &counter);
    if (reply.body == nullptr)
        return QUORSR_ERR_NO_REPLY;
    // The packet must be the signed-login reply and carry a good status before its body is read.
    if (reply.code != kCodeSignedLogin)
        return QUORSR_ERR_WRONG_REPLY;
    if (const int status = ReplyStatus(reply); status != QUORSR_OK)
        return status;
    // Body byte 4 holds the login result, so the body needs at least five bytes; 0 means refused.
    if (reply.length < 5)
        return QUORSR_ERR_REPLY_SIZE;
    if (reply.body[4] == 0)
        return QUORSR_ERR_LOGIN_REFUSED;
    const std::size_t keyLength = std::strlen(publicKeyPem);
    // calloc zeroes the extra byte, so the stored key text is NUL-terminated.
    slot.publicKeyText = static_cast<char*>(c_calloc(keyLength + 1, 1));
    if (slot.publicKeyText == nullptr)
        return QUORSR_ERR_NO_MEMORY;
    std::memcpy(slot.publicKeyText, publicKeyPem, keyLength);
    slot.lastCounter = counter;
    return QUORSR_OK;
}

} // namespace

int HandleConnPath(const char* path, ConnectionPath& out) {
    const std::string text = path;
    // The type comes from a substring anywhere in the path, and "eth" is tested first, so a path
    // containing both substrings is taken as Ethernet.
    if (text.find("eth") != std::string::npos) {
        out.connectionType = kConnectionEthernet;
    } else if (text.find("ser") != std::string::npos) {
        out.connectionType = kConnectionSerial;
    } else {
        QUORSR_LOG(kApiLog, "%s(): unknown device path.", "HandleConnPath");
        return QUORSR_ERR_INVALID_ARGUMENT;
    }
    const std::vector<std::string> tokens = SplitPath(text);
    // The address is the second token, whatever the first one says, and must be shorter than
    // QUORSR_ADDRESS_SIZE.
    if (tokens.size() < 2 || tokens[1].size() >= QUORSR_ADDRESS_SIZE) {
        QUORSR_LOG(kApiLog, "%s(): no valid connection path found.", "HandleConnPath");
        return QUORSR_ERR_INVALID_ARGUMENT;
    }
    out.address = tokens[1];
    return QUORSR_OK;
}

std::vector<uint8_t> ScramblePassword(const std::string& password, const std::string& key) {
    // Base64 needs 4 bytes per started group of 3, plus the NUL that EVP_EncodeBlock writes. A
    // 5-byte password gives a 9-byte buffer, length 8, and the resize drops the NUL. An empty
    // password gives an empty result.
    std::vector<uint8_t> text(4 * ((password.size() + 2) / 3) + 1);
    const int length =
        EVP_EncodeBlock(text.data(), reinterpret_cast<const uint8_t*>(password.data()),
                        static_cast<int>(password.size()));
    text.resize(static_cast<std::size_t>(length));
    // The key is cycled over the encoded bytes; an empty key leaves the base64 text as it is.
    for (std::size_t i = 0; i < text.size() && !key.empty(); ++i)
        text[i] ^= static_cast<uint8_t>(key[i % key.size()]);
    return text;
}

int ConnectEthernet(DeviceSlot& slot) {
    const struct {
        c_socket** socket;
        uint16_t port;
    } connections[] = {{&slot.commandSocket, kCommandPort}, {&slot.dataSocket, kDataPort}};
    for (const auto& connection : connections) {
        *connection.socket = c_socket_new();
        if (*connection.socket == nullptr) {
            QUORSR_LOG(kApiLog, "Cannot create socket.");
            return QUORSR_ERR_CONNECT;
        }
        if (c_socket_client_connect(connection.socket, slot.address, connection.port) != 0) {
            QUORSR_LOG(kApiLog, "%s(): can't connect to device at host '%s'.",
                       "QUORSR_OpenDeviceSecure", slot.address);
            return QUORSR_ERR_CONNECT;
        }
    }
    return QUORSR_OK;
}

bool GuestPasswordFits(const LoginSettings& settings) {
    if (settings.defaultPassword.size() <= kMaxPasswordLength)
        return true;
    // The password itself never goes into a log.
    QUORSR_LOG(kApiLog,
               "%s(): the default password in ~/.config/QUORSRZ4410.conf is longer than "
               "%zu bytes.",
               "QUORSR_OpenDeviceSecure", kMaxPasswordLength);
    return false;
}

int EthLogin(DeviceSlot& slot, const LoginSettings& settings, int level, const char* password,
             int plain, const char* publicKeyPem) {
    SendLogin(slot, settings, level, password, plain, publicKeyPem);
    // plain 0 takes the signed packet; otherwise a single byte comes back, and 0 means the login
    // was refused.
    if (plain == 0)
        return TakeSignedAcknowledgement(slot, publicKeyPem);
    uint8_t acknowledgement = 0;
    if (c_recv(slot.commandSocket, &acknowledgement, 1) != 1)
        return QUORSR_ERR_NO_REPLY;
    return acknowledgement == 0 ? QUORSR_ERR_LOGIN_REFUSED : QUORSR_OK;
}

void DisconnectEthernet(DeviceSlot& slot) {
    c_socket_delete(slot.commandSocket);
    c_socket_delete(slot.dataSocket);
    // Both pointers are cleared so the slot no longer refers to the deleted sockets.
    slot.commandSocket = nullptr;
    slot.dataSocket = nullptr;
}
