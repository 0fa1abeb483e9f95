// The parts of an open that need no device: connection paths, the scrambled password and the
// login settings.
#include "QUORSR_Connect.h"
#include "QUORSR_Settings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A path is a type word and an address joined by ':' or ','; -6 marks each rejected path. The
// serial case with a space shows the address is taken as the word after the type word, not the
// text after the comma. The two long cases bound the address: 51 characters are kept, 52 are
// refused.
TEST(ConnectionPath, TypeAndAddress) {
    struct Case {
        const char* path;
        int result;
        uint32_t type;
        const char* address;
    };
    const Case cases[] = {
        {"eth:127.0.0.5", 0, kConnectionEthernet, "127.0.0.5"},
        {"eth, device.lab.example", 0, kConnectionEthernet, "device.lab.example"},
        {"ser:COM3", 0, kConnectionSerial, "COM3"},
        {"serial port,/dev/ttyUSB0", 0, kConnectionSerial, "port"},
        {"eth", -6, 0, ""},
        {"usb:1", -6, 0, ""},
        {"eth:", -6, 0, ""},
        {"eth:123456789012345678901234567890123456789012345678901", 0, kConnectionEthernet,
         "123456789012345678901234567890123456789012345678901"},
        {"eth:1234567890123456789012345678901234567890123456789012", -6, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ConnectionPath path;
        EXPECT_EQ(HandleConnPath(c.path, path), c.result);
        // The type and address of a rejected path are not compared, so the 0 and "" in those rows
        // are never checked.
        if (c.result == 0) {
            EXPECT_EQ(path.connectionType, c.type);
            EXPECT_EQ(path.address, c.address);
        }
    }
}

// The expected lengths follow Base64's groups of three bytes: 5, 6 and 7 password bytes give 8, 8
// and 12 characters, padding included, and the empty password gives empty text.
TEST(LoginPassword, ScrambledLengthIsTheBase64Length) {
    const std::string key(64, '\0'); // a key of zero bytes leaves the Base64 text as it is
    struct Case {
        const char* password;
        const char* base64;
    };
    const Case cases[] = {
        {"", ""}, {"plonk", "cGxvbms="}, {"secret", "c2VjcmV0"}, {"secret7", "c2VjcmV0Nw=="}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> text = ScramblePassword(c.password, key);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.base64) << c.password;
    }
}

TEST(LoginPassword, KeyAppliesByPositionAndRepeats) {
    std::string key(64, '\0');
    key[0] = 0x01;
    key[63] = 0x20;
    const std::string password(60, 'a'); // 80 Base64 characters: past the key's end
    const std::vector<uint8_t> plain = ScramblePassword(password, std::string(64, '\0'));
    const std::vector<uint8_t> scrambled = ScramblePassword(password, key);
    ASSERT_EQ(scrambled.size(), 80u);
    // XOR of the two outputs leaves the key byte used at each position: index 0 shows 0x01 and 63
    // shows 0x20, and index 64 wraps to key[0], so positions 64 to 79 reuse the key's first 16
    // bytes.
    for (std::size_t i = 0; i < scrambled.size(); ++i)
        EXPECT_EQ(scrambled[i] ^ plain[i], static_cast<uint8_t>(key[i % 64])) << i;
}

// An empty stream yields the defaults. The second stream shows '#' lines are skipped and a
// trailing CR is dropped, since "guest!" comes back without it. A key of the wrong length is
// ignored and the default key stays.
TEST(LoginSettings, DefaultsAndOverrides) {
    std::istringstream none("");
    const LoginSettings defaults = ParseLoginSettings(none);
    EXPECT_EQ(defaults.defaultPassword, "plonk");
    EXPECT_EQ(defaults.loginKey.size(), kLoginKeyLength);

    const std::string otherKey(64, 'K');
    std::istringstream file("# comment\ndefaultPassword=guest!\r\nloginKey=" + otherKey + "\n");
    const LoginSettings set = ParseLoginSettings(file);
    EXPECT_EQ(set.defaultPassword, "guest!");
    EXPECT_EQ(set.loginKey, otherKey);

    std::istringstream shortKey("loginKey=tooshort\n");
    EXPECT_EQ(ParseLoginSettings(shortKey).loginKey, defaults.loginKey);
}

} // namespace
