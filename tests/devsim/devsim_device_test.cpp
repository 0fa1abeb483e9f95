// The simulated device behind the packet layer: its settings and ranges, its supplies, the raw
// words of its list-mode data and its own counting, seen through raw sockets. The words are read
// back with a decoder written here from the protocol notes, apart from the simulator's encoder.
#include "devsim_test_client.h"
#include "support/timebounds.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace devsim_test;
using devsim::SentEvent;

// Sentinel put in a case's readCode to skip the read-back; it is never sent as a command.
constexpr uint16_t kNoRead = 0xFFFF;

// Lays out the low `size` bytes of `value` least significant first, the byte order of the device's
// reply values (Value and AppendLE on the device side), so expected read-backs compare byte for
// byte with ValueOf.
Bytes LE(uint64_t value, int size) {
    Bytes out;
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

// Parameter of a selector write (code 22): the selector byte, then the value as 4 big-endian
// bytes. WriteNumeric refuses any other width after the selector with -37, so 'r' with 9 becomes
// {'r', 0, 0, 0, 9}.
Bytes Selector(char selector, uint32_t value) {
    Bytes out{static_cast<uint8_t>(selector)};
    PutBE(out, value, 4);
    return out;
}

// Bytes of the text with no NUL added. The clock parameter appends its own '\0' because code 12
// needs exactly 12 digits followed by a NUL.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Drops the 4-byte status head so that only the reply value stays. The body must hold at least
// those 4 bytes, as every reply built from StatusBody does.
Bytes ValueOf(const Reply& reply) {
    return Bytes(reply.body.begin() + 4, reply.body.end());
}

// What a run of words decodes to: the events in order, and how many marker words were seen.
// Markers add no event and move no time.
struct Decoded {
    std::vector<SentEvent> events;
    size_t markers = 0;
};

// Raw words by the protocol's table: the marker test first, then the type in bits 26-27, then for
// type 3 the sub-type in bits 24-25.
void Decode(uint32_t word, uint64_t& time, Decoded& out) {
    // Each pulse adds its delta to the running time and takes the 3-bit channel field plus one, so
    // the channel field 0..7 becomes channels 1..8.
    auto pulse = [&](uint32_t delta, uint32_t channel) {
        time += delta;
        out.events.push_back({time, static_cast<uint16_t>(channel + 1), 0, 0});
    };
    // Markers are tested first because their top half is also a valid type-3 pattern. 0x0C010005
    // has top half 0x0C01, counts as one marker and leaves the time at 100 despite its low bits.
    if (word >> 16 == 0x0C01) {
        ++out.markers;
        return;
    }
    // The type sits in bits 26-27. For 0x0B800064 those bits are 2, so the word is one pulse:
    // delta 0x64 = 100 and channel field (word >> 23) & 7 = 7. From time 100 that gives channel 8
    // at 200.
    switch (word >> 26 & 3) {
    // Type 0 packs three pulses into its low three bytes, each with a 5-bit delta and a 3-bit
    // channel. For 0x00E2A143 the byte 0x43 gives delta 3 and channel 3, 0xA1 gives delta 1 and
    // channel 6, and 0xE2 gives delta 2 and channel 8.
    case 0:
        for (int k = 0; k < 3; ++k) {
            const uint32_t byte = word >> (8 * k) & 0xFF;
            pulse(byte & 0x1F, byte >> 5);
        }
        return;
    // Type 1 holds two pulses with 10-bit deltas. In 0x04802003 the first has delta 3 with channel
    // field 0, and the second has delta (word >> 13) & 0x3FF = 1 with channel field 1. From 100
    // these give channel 1 at 103 and channel 2 at 104.
    case 1:
        pulse(word & 0x3FF, word >> 10 & 7);
        pulse(word >> 13 & 0x3FF, word >> 23 & 7);
        return;
    // Type 2 holds a single pulse with a 23-bit delta, so the largest gap one pulse word can carry
    // is 0x7FFFFF ticks.
    case 2:
        pulse(word & 0x7FFFFF, word >> 23 & 7);
        return;
    default:
        break;
    }
    // Only type 3 gets here. Its sub-type in bits 24-25 picks between an error word (2), a plain
    // time extension (0), end of data (1) and flags 3 (3).
    const uint32_t sub = word >> 24 & 3;
    // An error word carries a 12-bit value in bits 16-27 and does not move the time. 0x0E2A0000
    // yields value 0xE2A at time 100.
    if (sub == 2) {
        out.events.push_back({time, 0, 1, static_cast<uint16_t>(word >> 16 & 0xFFF)});
        return;
    }
    // The other sub-types first add their 23-bit field to the time. 0x0C000100 is a pure
    // extension: it adds 0x100 and turns 100 into 356 with no event.
    time += word & 0x7FFFFF;
    // Sub-type 1 becomes flags 2 (end of data), as in 0x0D000010 at 116. Sub-type 3 becomes flags
    // 3.
    if (sub != 0) {
        out.events.push_back({time, 0, static_cast<uint16_t>(sub == 1 ? 2 : 3), 0});
    }
}

// `start` is copied and advanced word by word, so a caller gets events with absolute times
// measured from the acquisition's start.
Decoded DecodeAll(const std::vector<uint32_t>& words, uint64_t start) {
    Decoded out;
    for (uint32_t word : words) {
        Decode(word, start, out);
    }
    return out;
}

// Every case starts the decoder at time 100 with nothing decoded. Each then checks both the events
// and the time left behind, so a word that only moves the time is tested too.
TEST(DevsimEncoder, TheTestDecoderReadsTheDocumentedWords) {
    struct Case {
        uint32_t word;
        std::vector<SentEvent> events;
        uint64_t timeAfter;
    };
    const Case cases[] = {
        {0x00000000, {{100, 1, 0, 0}, {100, 1, 0, 0}, {100, 1, 0, 0}}, 100},
        {0x00E2A143, {{103, 3, 0, 0}, {104, 6, 0, 0}, {106, 8, 0, 0}}, 106},
        {0x04802003, {{103, 1, 0, 0}, {104, 2, 0, 0}}, 104},
        {0x0B800064, {{200, 8, 0, 0}}, 200},
        {0x0C000100, {}, 356},
        {0x0C010005, {}, 100},
        {0x0D000010, {{116, 0, 2, 0}}, 116},
        {0x0E2A0000, {{100, 0, 1, 0xE2A}}, 100},
        {0x0F000001, {{101, 0, 3, 0}}, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        uint64_t time = 100;
        Decoded out;
        Decode(c.word, time, out);
        EXPECT_EQ(out.events, c.events);
        EXPECT_EQ(time, c.timeAfter);
    }
}

// Round trips events through the simulator's encoder and this file's decoder. Exact word counts
// are checked only where a case is about packing; a count of 0 skips that check.
TEST(DevsimEncoder, EventsRoundTripThroughTheWordsAtTheEdges) {
    // Builds the first pulse at `first` on channel 1, then one pulse after each gap with channels
    // cycling 2, 3, … 8, 1. Times are absolute, so the encoder must turn them back into deltas.
    auto pulsesAt = [](uint64_t first, std::vector<uint64_t> gaps) {
        std::vector<SentEvent> events{{first, 1, 0, 0}};
        for (size_t i = 0; i < gaps.size(); ++i) {
            events.push_back(
                {events.back().time + gaps[i], static_cast<uint16_t>(i % 8 + 1), 0, 0});
        }
        return events;
    };
    // Appends an end-of-data event (flags 2, channel 0) `gap` ticks after the last event. A gap of
    // 0 puts the end exactly on the last pulse.
    auto withEnd = [](std::vector<SentEvent> events, uint64_t gap) {
        events.push_back({events.back().time + gap, 0, 2, 0});
        return events;
    };
    struct Case {
        const char* name;
        std::vector<SentEvent> events;
        uint64_t start;
        size_t words; // 0: not checked
    };
    // The extension cases go past 0x7FFFFF, the largest delta one pulse word holds. The remainders
    // test how the encoder splits the excess over time-extension words.
    const Case cases[] = {
        {"three 5-bit deltas share a word", pulsesAt(31, {31, 31}), 0, 1},
        {"a 6-bit delta needs a type 1 word", pulsesAt(31, {32, 31}), 0, 2},
        {"two 10-bit deltas share a word", pulsesAt(1023, {1023}), 0, 1},
        {"an 11-bit delta stands alone", pulsesAt(1023, {1024}), 0, 2},
        {"simultaneous pulses", pulsesAt(5, {0, 0, 0, 0, 0}), 5, 2},
        {"the largest delta of a pulse word", pulsesAt(0x7FFFFF, {}), 0, 1},
        {"one tick more goes into extensions", pulsesAt(0x800000, {}), 0, 3},
        {"extension remainder 0x10000", pulsesAt(0x7FFFFF + 0x10000, {}), 0, 0},
        {"extension remainder 0x18000", pulsesAt(0x7FFFFF + 0x18000, {}), 0, 0},
        {"extension remainder 0x1FFFF", pulsesAt(0x7FFFFF + 0x1FFFF, {}), 0, 0},
        {"extension remainder 0x20000", pulsesAt(0x7FFFFF + 0x20000, {}), 0, 0},
        {"gaps of many extensions", pulsesAt(1, {5'000'000'000, 0x10000 + 7, 3}), 0, 0},
        {"an offset start", pulsesAt(1'000'000'000'000, {0x1ABCD, 2}), 999'999'999'000, 0},
        {"end of data right away", withEnd(pulsesAt(3, {1}), 0), 0, 0},
        {"end of data after a marker-sized gap", withEnd(pulsesAt(3, {1}), 0x7FFFFF + 0x10001), 0,
         0},
        {"an error word", {{10, 2, 0, 0}, {10, 0, 1, 0xE5A}, {40, 3, 0, 0}}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder is given the start time as well; an event before it is refused, as in the
        // refused list below.
        const std::vector<uint32_t> words = devsim::EncodeEvents(c.events, c.start);
        ASSERT_FALSE(words.empty());
        const Decoded decoded = DecodeAll(words, c.start);
        EXPECT_EQ(decoded.events, c.events);
        // Markers are only added on request (third argument). Without it, a stray marker would be
        // a decoding error even if the events matched.
        EXPECT_EQ(decoded.markers, 0u);
        if (c.words > 0) {
            EXPECT_EQ(words.size(), c.words);
        }
    }

    // Markers, when asked for, come between the words without changing what they say.
    std::vector<SentEvent> many = pulsesAt(0, std::vector<uint64_t>(600, 40));
    // 600 pulses 40 ticks apart, encoded with markers. The decoded events must still match
    // exactly, so markers may fall between words but never change the time.
    const std::vector<uint32_t> marked = devsim::EncodeEvents(many, 0, true);
    const Decoded decoded = DecodeAll(marked, 0);
    EXPECT_EQ(decoded.events, many);
    EXPECT_GT(decoded.markers, 0u);

    // Each list is refused as a whole with an empty result, not encoded up to the bad event. The
    // start time used is 10, which is why the pulse at 5 counts as before the start.
    const std::vector<std::vector<SentEvent>> refused = {
        {{20, 1, 0, 0}, {19, 1, 0, 0}}, // out of order
        {{20, 9, 0, 0}},                // no channel 9
        {{20, 0, 0, 0}},                // nor 0
        {{5, 1, 0, 0}},                 // before the start
        {{20, 0, 2, 0}, {30, 1, 0, 0}}, // after the end of data
        {{20, 1, 4, 0}},                // unknown flags
    };
    for (const auto& events : refused) {
        EXPECT_TRUE(devsim::EncodeEvents(events, 10).empty());
    }
}

// Each case writes one command, checks its status, then reads the value back both over the wire
// and through StoredValue. Refused writes must leave the earlier value, or the device default, in
// place.
TEST(DevsimDevice, SettingsAreStoredWithinTheDeviceRanges) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    const std::string text210(210, 'p');
    const Bytes clock = Text(std::string("991231235959") + '\0');
    Bytes badClock = clock;
    // Turns the last digit into a letter, so the parameter still has the right length and NUL but
    // fails the all-digits check with -37.
    badClock[11] = 'a';
    struct Case {
        const char* name;
        uint16_t code;
        Bytes parameter;
        int16_t status;
        uint16_t readCode; // read back with this code and parameter (kNoRead: not)
        Bytes readParameter;
        Bytes value;
    };
    // The cases run in order on one session, and some read-backs depend on earlier ones. "gate 0"
    // expects the 3200 written just before, and "HV ramp 0" expects the default ramp 10 because no
    // ramp was accepted yet.
    const Case cases[] = {
        {"gate", 56, BE(3200, 4), 0, 55, {}, LE(3200, 4)},
        {"gate 0 is refused and the old value kept", 56, BE(0, 4), -37, 55, {}, LE(3200, 4)},
        {"pre-delay past its range", 58, BE(100001, 4), -37, 57, {}, LE(450, 4)},
        {"long delay", 33, BE(16000, 2), 0, 32, {}, LE(16000, 2)},
        {"513 bins", 31, BE(513, 4), -37, 30, {}, LE(128, 2)},
        {"512 bins", 31, BE(512, 4), 0, 30, {}, LE(512, 2)},
        {"counting mode 3 is no device code", 65, {3}, -37, 5, {}, {4}},
        {"counting mode 8", 65, {8}, 0, 5, {}, {8}},
        {"operating mode 3", 28, {3}, -37, 27, {}, {1}},
        {"measurement time of the wrong width", 15, BE(10, 2), -37, 14, {}, LE(100, 4)},
        {"measurement time 0, until stopped", 15, BE(0, 4), 0, 14, {}, LE(0, 4)},
        {"cycles 0, until stopped", 22, Selector('r', 0), 0, 23, {'r'}, LE(0, 4)},
        {"a ninth input", 22, Selector('e', 0x100), -37, 23, {'e'}, LE(0xFF, 4)},
        {"threshold above 5 V", 22, Selector('L', 5001), -37, 23, {'L'}, LE(100, 4)},
        {"the 5 V monitor only reports", 22, Selector('5', 1), -12, 23, {'5'}, LE(0, 4)},
        {"the LV status only reports", 22, Selector('v', 1), -12, kNoRead, {}, {}},
        {"unknown selector", 23, {'x'}, -12, kNoRead, {}, {}},
        {"clock", 12, clock, 0, 11, {}, Text("991231235959")},
        {"clock with a letter", 12, badClock, -37, 11, {}, Text("991231235959")},
        {"prefix of 210 bytes", 60, Text(text210), 0, 59, {}, Text(text210)},
        {"prefix of 211 bytes", 60, Text(text210 + "q"), -37, 59, {}, Text(text210)},
        {"NTP server of 31 bytes", 94, Text(std::string(31, 'n')), -37, 93, {}, {}},
        {"files path, empty", 111, {}, 0, 112, {}, {}},
        {"auto-delete after 3651 days", 74, BE(3651, 2), -37, 75, {}, LE(0, 2)},
        {"NTP on", 92, {1}, 0, 91, {}, {1}},
        {"HV above the record's maximum", 18, HVChannel0(2001), -37, 17, {0}, LE(0, 4)},
        {"HV set voltage", 18, HVChannel0(2000), 0, 17, {0}, LE(2000, 4)},
        {"HV ramp 0", 51, HVChannel0(0), -37, 50, {0}, LE(10, 4)},
        {"HV ramp above the record's maximum", 51, HVChannel0(51), -37, 50, {0}, LE(10, 4)},
        {"plateau maximum", 99, BE(0xFFFFFFFF, 4), 0, 98, {}, LE(0xFFFFFFFF, 4)},
        {"LV switch value 2", 70, {2}, -37, 23, {'v'}, LE(0, 4)},
        {"SD access already on", 77, {}, -38, 88, {}, {1}},
        {"unknown code", 20, {}, -12, kNoRead, {}, {}},
    };
    // ASSERT inside the loop stops the whole test at the first missing reply, since later cases
    // rely on the state built by earlier ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Reply> written =
            session.Ask(session.command, c.code, kPlain, c.parameter);
        ASSERT_TRUE(written);
        EXPECT_EQ(Status(*written), c.status);
        if (c.readCode == kNoRead) {
            continue;
        }
        const std::optional<Reply> read =
            session.Ask(session.command, c.readCode, kPlain, c.readParameter);
        ASSERT_TRUE(read);
        EXPECT_EQ(Status(*read), 0);
        EXPECT_EQ(ValueOf(*read), c.value);
        // StoredValue returns the text length for clock, prefix and NTP-server reads, not a value,
        // so those codes are left out. Values wider than 4 bytes do not fit its uint32_t either.
        if (c.value.size() <= 4 && c.readCode != 11 && c.readCode != 59 && c.readCode != 93) {
            const uint8_t selector = c.readParameter.empty() ? 0 : c.readParameter[0];
            EXPECT_EQ(session.sim().StoredValue(c.readCode, selector),
                      GetLE(c.value, 0, static_cast<int>(c.value.size())));
        }
    }
    // The NTP switch answers with the byte in force.
    const std::optional<Reply> ntp = session.Ask(session.command, 92, kPlain, {0});
    ASSERT_TRUE(ntp);
    // Four bytes of status 0, then the NTP switch byte just written. Code 92 is the only numeric
    // write that echoes its value.
    EXPECT_EQ(ntp->body, (Bytes{0, 0, 0, 0, 0}));
}

// One session for the whole test: a running UNATTENDED acquisition first, then load defaults,
// save, and the checks of ATTENDED and LIST.
TEST(DevsimDevice, AnAcquisitionLocksItsSettingsAndDefaultsComeBack) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    auto ask = [&](uint16_t code, const Bytes& parameter = {}) {
        const std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
        return reply ? *reply : Reply{};
    };

    // Starts with the settings the device came up with. The trailing note records that they run
    // longer than the rest of this test.
    ASSERT_EQ(Status(ask(0)), 0); // UNATTENDED, 10 s: runs through this test
    EXPECT_EQ(ValueOf(ask(4)), Bytes{1});
    EXPECT_EQ(GetLE(ask(54).body, 4, 4) & 1, 1u);
    struct Case {
        uint16_t code;
        Bytes parameter;
        uint16_t readCode;
        uint8_t selector;
    };
    // Every write here names a setting marked locked in the device table. Each must answer -6
    // (busy) and leave the stored value unchanged, which StoredValue checks before and after.
    const Case locked[] = {{8, BE(1, 2), 7, 0},
                           {10, BE(1, 2), 9, 0},
                           {15, BE(5, 4), 14, 0},
                           {22, Selector('r', 9), 23, 'r'},
                           {22, Selector('e', 1), 23, 'e'},
                           {22, Selector('g', 1), 23, 'g'},
                           {22, Selector('l', 9), 23, 'l'},
                           {22, Selector('L', 9), 23, 'L'},
                           {28, {2}, 27, 0},
                           {31, BE(2, 4), 30, 0},
                           {33, BE(1, 2), 32, 0},
                           {56, BE(99, 4), 55, 0},
                           {58, BE(9, 4), 57, 0},
                           {65, {1}, 5, 0},
                           {66, BE(1, 4), 67, 0}};
    for (const Case& c : locked) {
        SCOPED_TRACE(c.code);
        const uint32_t before = sim.StoredValue(c.readCode, c.selector);
        EXPECT_EQ(Status(ask(c.code, c.parameter)), -6);
        EXPECT_EQ(sim.StoredValue(c.readCode, c.selector), before);
    }
    // The test-pulse mask 'F' is not locked, so it is accepted mid-run. Its 3 is what load
    // defaults must clear later.
    EXPECT_EQ(Status(ask(22, Selector('F', 3))), 0); // test pulses are no acquisition setting
    EXPECT_EQ(Status(ask(0)), -6);
    // Load defaults (29) is refused while acquiring, like a second start.
    EXPECT_EQ(Status(ask(29)), -6);

    ASSERT_EQ(Status(ask(1)), 0);
    EXPECT_EQ(ValueOf(ask(4)), Bytes{0});
    // A stop with nothing running answers -27.
    EXPECT_EQ(Status(ask(1)), -27);

    // Load defaults: settings back, the identity the device comes up with; save keeps them.
    devsim::Identity after;
    // This identity is applied only by load defaults. Its operating mode 2 must then show up as
    // the setting read by code 27.
    after.serialNumber = 77;
    after.operatingMode = 2;
    sim.SetIdentityAfterLoadDefaults(after);
    ASSERT_EQ(Status(ask(56, BE(999, 4))), 0);
    ASSERT_EQ(Status(ask(29)), 0);
    // The gate written as 999 just before is back to the device default after load defaults.
    EXPECT_EQ(sim.StoredValue(55), 6400u);
    // The test-pulse mask set to 3 during the run is cleared by load defaults as well.
    EXPECT_EQ(sim.StoredValue(23, 'F'), 0u);
    EXPECT_EQ(GetLE32(ask(35).body, 4), 77u);
    EXPECT_EQ(ValueOf(ask(27)), Bytes{2});
    EXPECT_EQ(sim.GetIdentity().operatingMode, 2);
    ASSERT_EQ(Status(ask(56, BE(1234, 4))), 0);
    // Code 63 only acknowledges. The gate of 1234 written after load defaults is still in force
    // afterwards.
    ASSERT_EQ(Status(ask(63)), 0);
    EXPECT_EQ(sim.StoredValue(55), 1234u);

    // In ATTENDED operation the device streams and has no counts to give; LIST needs the card.
    ASSERT_EQ(Status(ask(28, {0})), 0);
    // In mode 0 every result read answers -24 before looking at any parameter, so code 6 would
    // fail the same way. The list checks the parameterless ones.
    for (uint16_t code : {3, 13, 44, 68, 110}) {
        EXPECT_EQ(Status(ask(code)), -24) << code;
    }
    ASSERT_EQ(Status(ask(28, {2})), 0);
    ASSERT_EQ(Status(ask(76)), 0);
    // The card access started on (code 77 answered "already on" in the settings test). The first
    // 76 switches it off, and a second one answers -39.
    EXPECT_EQ(Status(ask(76)), -39);
    // Operating mode 2 (LIST) was chosen above; with the card switched off, the start is refused
    // with -40.
    EXPECT_EQ(Status(ask(0)), -40);
}

// HV ramping and status, then the LV supplies and the fault bits as the global status word and the
// 'v', 'G' and '5' reads show them.
TEST(DevsimDevice, SuppliesSwitchRampAndFail) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    auto ask = [&](uint16_t code, const Bytes& parameter = {}) {
        const std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
        return reply ? *reply : Reply{};
    };
    // Code 53 is the HV status read of channel 0: bit 0 on, bit 1 below the set voltage, bit 2
    // above it.
    auto hvStatus = [&] { return sim.StoredValue(53, 0); };

    // 40 V at 50 V/s: 0.8 s up, then back down once switched off.
    ASSERT_EQ(Status(ask(18, HVChannel0(40))), 0);
    // 50 V/s is accepted because the channel record's maximum ramp is above it (51 was refused in
    // the settings test).
    ASSERT_EQ(Status(ask(51, HVChannel0(50))), 0);
    // Off with set voltage 40 and voltage 0: the target is 0, so neither "below" nor "above" is
    // set.
    EXPECT_EQ(hvStatus(), 0u);
    // Switch parameter: value byte 1, then channel text '0' and a NUL, the 3-byte layout WriteHV
    // expects for code 19.
    ASSERT_EQ(Status(ask(19, {1, '0', 0})), 0);
    // 3 = on (1) plus below target (2), because the ramp has only just begun.
    EXPECT_EQ(GetLE32(ask(53, {0}).body, 4), 3u);      // on, ramping up
    EXPECT_LT(GetLE32(ask(16, {0}).body, 4), 40'000u); // thousandths of a volt
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hvStatus() != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(hvStatus(), 1u);
    EXPECT_EQ(GetLE32(ask(16, {0}).body, 4), 40'000u);
    EXPECT_GT(GetLE32(ask(52, {0}).body, 4), 0u);
    // Switching off settles the ramp so far and aims it at 0, so the voltage now lies above the
    // target.
    ASSERT_EQ(Status(ask(19, {0, '0', 0})), 0);
    // 4 = not on, voltage above its target of 0, ramping down.
    EXPECT_EQ(hvStatus(), 4u); // off, ramping down

    // LV: field per supply in 'v' and in bits 27-30 of the global status word.
    struct Step {
        const char* name;
        std::function<void()> act;
        uint32_t lv;
        uint8_t fail5, fail12, errorHigh;
        uint32_t errorBits; // bits 1-4 of the global word
    };
    // Expected lv field = 5 V field | 12 V field << 2, each 0 off, 1 on, 2 failed. "12 V fails"
    // gives 1 | 2 << 2 = 9, and "5 V fails" while off gives 2 | 1 << 2 = 6, because a fault shows
    // whether or not the supply is switched on.
    const Step steps[] = {
        {"5 V on", [&] { ask(70, {1}); }, 1, 0, 0, 0, 0},
        {"12 V on", [&] { ask(71, {1}); }, 5, 0, 0, 0, 0},
        {"12 V fails", [&] { sim.SetSupplyFault(devsim::Supply::LV12, true); }, 9, 0, 1, 0, 0},
        {"HV fails", [&] { sim.SetSupplyFault(devsim::Supply::HV, true); }, 9, 0, 1, 0, 1},
        {"reset", [&] { ask(73); }, 5, 0, 0, 0, 0},
        {"5 V off", [&] { ask(70, {0}); }, 4, 0, 0, 0, 0},
        {"5 V fails", [&] { sim.SetSupplyFault(devsim::Supply::LV5, true); }, 6, 1, 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(sim.StoredValue(23, 'v'), step.lv);
        const Reply global = ask(54);
        // 4 bytes of status, the 4-byte global word, then the 5 V failed byte, the 12 V failed
        // byte and the error bits above bit 3.
        ASSERT_EQ(global.body.size(), 11u);
        const uint32_t word = static_cast<uint32_t>(GetLE(global.body, 4, 4));
        // Bits 27-30 of the global word repeat the lv field of the 'v' read.
        EXPECT_EQ(word >> 27 & 0xF, step.lv);
        EXPECT_EQ(word >> 1 & 0xF, step.errorBits);
        EXPECT_EQ(global.body[8], step.fail5);
        EXPECT_EQ(global.body[9], step.fail12);
        EXPECT_EQ(global.body[10], step.errorHigh);
        EXPECT_EQ(sim.StoredValue(41, 'G'), step.errorBits);
        // The 5 V monitor reads 5010 mV only when that supply is on and not failed, which is
        // exactly lv field 1 in its low two bits.
        const bool fiveVoltsUp = (step.lv & 3) == 1;
        EXPECT_EQ(sim.StoredValue(23, '5') > 4500, fiveVoltsUp);
    }
}

// One ATTENDED stream to check. `pace` 0 means as fast as possible, `tenths` is the run time,
// `channelMask` the enabled inputs, and `markers`/`errorWord` ask for marker words and an injected
// error word.
struct StreamCase {
    const char* name;
    std::string address;
    bool signedReplies;
    double pace;
    devsim::PulseTrain train;
    uint32_t tenths;
    uint32_t channelMask;
    bool markers;
    bool errorWord;
};

// An ATTENDED acquisition read off the data connection the way the computer reads it.
void StreamAndDecode(const StreamCase& c) {
    // Signed replies need a key pair so that every data packet can be verified against its public
    // key; plain sessions leave it empty.
    const devsim::KeyPair keys = c.signedReplies ? devsim::GenerateKeyPair() : devsim::KeyPair{};
    Session session(c.signedReplies ? SignedAt(c.address, keys) : At(c.address),
                    c.signedReplies ? 0 : -1);
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    sim.SetPulseTrain(c.train);
    sim.SetPace(c.pace);
    sim.SetMarkers(c.markers);
    if (c.errorWord) {
        sim.InjectErrorWord(0x5A);
    }
    // ATTENDED mode, run time, enabled channels, then start. The settings are written before start
    // because the locked ones answer -6 once it runs.
    for (const auto& [code, parameter] : std::vector<std::pair<uint16_t, Bytes>>{
             {28, {0}}, {15, BE(c.tenths, 4)}, {22, Selector('e', c.channelMask)}, {0, {}}}) {
        const std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
        ASSERT_TRUE(reply && Status(*reply) == 0) << code;
    }
    const auto started = std::chrono::steady_clock::now();

    uint64_t expectedCounter = 1;
    // Reads the next data packet. When replies are signed, it also checks that the counters run 1,
    // 2, 3, … from the start notice on and that each signature verifies.
    auto next = [&]() -> std::optional<Reply> {
        std::optional<Reply> packet = ReadReply(session.data);
        if (packet && c.signedReplies) {
            EXPECT_EQ(packet->kind, kSigned);
            EXPECT_EQ(packet->counter, expectedCounter++);
            EXPECT_TRUE(Verifies(keys.publicPem, *packet));
        }
        return packet;
    };
    std::optional<Reply> notice = next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, 0);
    // The start notice on the data connection is code 0 with only a status of 0.
    EXPECT_EQ(notice->body, (Bytes{0, 0, 0, 0}));

    std::vector<uint32_t> words;
    uint64_t time = 0;
    Decoded decoded;
    uint32_t blocks = 0;
    uint32_t lastElapsed = 0;
    bool sawErrorBlock = false;
    bool splitBlock = false;
    // Reads blocks until one has its last flag set. Each block is 30 header bytes then whole
    // 4-byte words, at most 131072 bytes of them. A block that reaches that limit marks a full
    // block.
    for (bool last = false; !last;) {
        std::optional<Reply> block = next();
        ASSERT_TRUE(block);
        ASSERT_EQ(block->code, 26);
        const Bytes& body = block->body;
        ASSERT_GE(body.size(), 30u);
        ASSERT_EQ((body.size() - 30) % 4, 0u);
        ASSERT_LE(body.size() - 30, 131072u);
        splitBlock = splitBlock || body.size() - 30 == 131072;
        // Header layout read here: last flag at 4 (2 bytes), block number at 6 counting from 1,
        // elapsed ms at 10, event count at 14, a field that must stay 0 at 18, and an error flag
        // at 22.
        last = GetLE(body, 4, 2) != 0;
        EXPECT_EQ(GetLE(body, 6, 4), ++blocks);
        const uint32_t elapsed = static_cast<uint32_t>(GetLE(body, 10, 4));
        EXPECT_GE(elapsed, lastElapsed);
        lastElapsed = elapsed;
        EXPECT_EQ(GetLE(body, 18, 4), 0u);
        const size_t eventsBefore = decoded.events.size();
        for (size_t at = 30; at < body.size(); at += 4) {
            words.push_back(static_cast<uint32_t>(GetLE(body, at, 4)));
            Decode(words.back(), time, decoded);
        }
        // The count in the header must equal the events this block's words decoded to. The events
        // are counted block by block, because the decoder's running time spans all blocks.
        EXPECT_EQ(GetLE(body, 14, 4), decoded.events.size() - eventsBefore);
        const bool hasError =
            std::any_of(decoded.events.begin() + eventsBefore, decoded.events.end(),
                        [](const SentEvent& e) { return e.flags == 1; });
        // The error flag is set exactly when the block's words hold an error event (flags 1).
        EXPECT_EQ(GetLE(body, 22, 4) != 0, hasError);
        sawErrorBlock = sawErrorBlock || hasError;
    }
    ASSERT_TRUE(sim.WaitForAcquisitionEnd(3s));
    const auto took = std::chrono::steady_clock::now() - started;

    // The received words and the decoded events must match what the simulator records as sent,
    // word for word and event for event.
    EXPECT_EQ(words, sim.SentWords());
    EXPECT_EQ(decoded.events, sim.SentEvents());
    ASSERT_FALSE(decoded.events.empty());
    // One tenth of a second is 10,000,000 ticks of 10 ns. End of data comes exactly at the run
    // time, while the elapsed header counts milliseconds, so the last block says tenths × 100.
    const uint64_t end = uint64_t{c.tenths} * 10'000'000;
    EXPECT_EQ(decoded.events.back(), (SentEvent{end, 0, 2, 0}));
    EXPECT_EQ(lastElapsed, c.tenths * 100);
    EXPECT_EQ(decoded.markers > 0, c.markers);
    EXPECT_EQ(sawErrorBlock, c.errorWord);
    size_t pulses = 0;
    for (const SentEvent& e : decoded.events) {
        if (e.flags == 0) {
            ++pulses;
            // 0x29 has bits 0, 3 and 5 set, so the paced case may only carry pulses on channels 1,
            // 4 and 6.
            EXPECT_TRUE(c.channelMask >> (e.channel - 1) & 1) << "channel " << e.channel;
            EXPECT_LT(e.time, end);
        } else if (e.flags == 1) {
            EXPECT_EQ(e.value, 0xE5A);
        }
    }
    // Singles alone would give this many; bursts add to it.
    EXPECT_GT(pulses, static_cast<size_t>(c.train.singlesRate * c.tenths / 10 * 0.9));
    // A paced run must take close to its device time in real time (at least 80 %). An unpaced one
    // must instead run fast enough to fill a block.
    if (c.pace > 0) {
        EXPECT_GE(took, std::chrono::milliseconds(c.tenths * 100) * c.pace * 0.8);
    } else {
        EXPECT_TRUE(splitBlock) << "expected a full block at this rate";
    }
    const std::optional<Reply> status = session.Ask(session.command, 4);
    ASSERT_TRUE(status);
    EXPECT_EQ(ValueOf(*status), Bytes{0});
}

TEST(DevsimAcquisition, AttendedBlocksDecodeToTheSentEvents) {
    devsim::PulseTrain paced;
    paced.seed = 7;
    devsim::PulseTrain flood;
    flood.singlesRate = 3e6;
    flood.burstRate = 1e4;
    // The paced case is plain, with markers, an error word and three tenths. The flood case is
    // signed at 3e6 singles per second for one tenth, so it fills blocks.
    const StreamCase cases[] = {
        {"paced, plain, markers and an error word", FreeLoopbackAddress(), false, 1.0, paced, 3,
         0x29, true, true},
        {"as fast as possible, signed, full blocks", FreeLoopbackAddress(), true, 0.0, flood, 1,
         0xFF, false, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamAndDecode(c);
    }
}

// A data connection is the device's once the computer's connect has returned, however late the
// device's accept thread takes it in: every packet pushed meanwhile reaches it, the start notice
// first. Here the thread takes nothing in until the device has sent its first block.
TEST(DevsimAcquisition, ADataConnectionNotYetTakenInGetsEveryPacketFromTheStartNotice) {
    // Built by hand rather than with Session, so the data connection can be opened while the
    // device holds back its accepts.
    const std::string address = FreeLoopbackAddress();
    devsim::Simulator sim(At(address));
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    Client command;
    Client data;
    Bytes ack;
    ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
    ASSERT_TRUE(command.Send(LoginMessage(0, "plonk")));
    ASSERT_TRUE(command.Receive(1, ack) && ack[0] == 1);
    // From here the accept thread takes in no new connection. The data connect below still
    // returns, but the device has not taken it in.
    sim.SetAcceptsHeld(true);
    ASSERT_TRUE(data.Connect(address, devsim::kDataPort));
    // Only the command connection is open on the device side.
    EXPECT_EQ(sim.OpenConnections(), 1); // the data connection waits to be taken in
    for (const auto& [code, parameter] :
         std::vector<std::pair<uint16_t, Bytes>>{{28, {0}}, {15, BE(3, 4)}, {0, {}}}) {
        ASSERT_TRUE(command.Send(RequestPacket(code, kPlain, parameter)));
        const std::optional<Reply> reply = ReadReply(command);
        ASSERT_TRUE(reply && Status(*reply) == 0) << code;
    }
    // The acquisition has sent words into the data connection that is not yet taken in; only then
    // are the accepts let go.
    ASSERT_TRUE(PollUntil([&] { return !sim.SentWords().empty(); }, 10s));
    sim.SetAcceptsHeld(false);

    // Something must arrive within 5 s. The start notice must come first even though it was pushed
    // before the connection was taken in.
    ASSERT_FALSE(data.Quiet(5s)) << "nothing came on the data connection";
    const std::optional<Reply> notice = ReadReply(data);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, 0);
    std::vector<uint32_t> words;
    for (bool last = false; !last;) {
        const std::optional<Reply> block = ReadReply(data);
        ASSERT_TRUE(block);
        ASSERT_EQ(block->code, 26);
        last = GetLE(block->body, 4, 2) != 0;
        for (size_t at = 30; at < block->body.size(); at += 4) {
            words.push_back(static_cast<uint32_t>(GetLE(block->body, at, 4)));
        }
    }
    EXPECT_EQ(words, sim.SentWords());
}

// The words of one ATTENDED acquisition up to its last block, and the elapsed time that block
// carries (ms). With `untilElapsed`, only up to the first block that has streamed that much.
std::vector<uint32_t> StreamWords(Client& data, uint32_t& lastElapsed,
                                  uint32_t untilElapsed = UINT32_MAX) {
    std::vector<uint32_t> words;
    // Stops at the last block or, with `untilElapsed`, at the first block whose elapsed ms reaches
    // it, leaving the rest of the stream unread for a later call.
    for (bool last = false; !last && lastElapsed < untilElapsed;) {
        const std::optional<Reply> packet = ReadReply(data);
        if (!packet) {
            ADD_FAILURE() << "the stream broke off";
            break;
        }
        // Packets other than data blocks (code 26), such as the start notice, are skipped.
        if (packet->code != 26) {
            continue;
        }
        last = GetLE(packet->body, 4, 2) != 0;
        lastElapsed = static_cast<uint32_t>(GetLE(packet->body, 10, 4));
        for (size_t at = 30; at < packet->body.size(); at += 4) {
            words.push_back(static_cast<uint32_t>(GetLE(packet->body, at, 4)));
        }
    }
    return words;
}

TEST(DevsimAcquisition, AStopEndsTheStreamWithTheEndOfData) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    // Cycles 0 means the run goes on until stopped.
    for (const auto& [code, parameter] :
         std::vector<std::pair<uint16_t, Bytes>>{{28, {0}}, {22, Selector('r', 0)}, {0, {}}}) {
        const std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
        ASSERT_TRUE(reply && Status(*reply) == 0) << code;
    }
    // 150 ms of the device's time streamed: the stop comes after them.
    uint32_t elapsed = 0;
    // Reads until 150 ms of device time has streamed, so the stop below comes after that much
    // data.
    std::vector<uint32_t> words = StreamWords(session.data, elapsed, 150);
    ASSERT_GE(elapsed, 150u);
    // A wait of 0 ms returns false while the acquisition runs with no end planned.
    EXPECT_FALSE(session.sim().WaitForAcquisitionEnd(0ms)); // no end planned
    const std::optional<Reply> stop = session.Ask(session.command, 1);
    ASSERT_TRUE(stop);
    EXPECT_EQ(Status(*stop), 0);
    // The stop's reply comes only after the acquisition has ended, so a 0 ms wait already sees the
    // end.
    EXPECT_TRUE(session.sim().WaitForAcquisitionEnd(0ms));

    const std::vector<uint32_t> rest = StreamWords(session.data, elapsed);
    words.insert(words.end(), rest.begin(), rest.end());
    const Decoded decoded = DecodeAll(words, 0);
    ASSERT_FALSE(decoded.events.empty());
    EXPECT_EQ(decoded.events.back().flags, 2);
    // 15,000,000 ticks of 10 ns is 150 ms.
    EXPECT_GE(decoded.events.back().time, 15'000'000u); // at least 150 ms of device time
    EXPECT_EQ(decoded.events, session.sim().SentEvents());
}

// A last block lost on the way: the computer gets the words sent before it and no last block,
// and the next acquisition's data follow on the same connection, ending as ever.
TEST(DevsimAcquisition, ALastBlockLostOnTheWayNeverComes) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    for (const auto& [code, parameter] :
         std::vector<std::pair<uint16_t, Bytes>>{{28, {0}}, {22, Selector('r', 0)}}) {
        ASSERT_EQ(Status(Call(session, code, parameter)), 0) << code;
    }
    // Armed once, before the two acquisitions. The test expects it to drop only the first
    // acquisition's last block.
    sim.LoseLastBlock();
    // SentWords is taken after each stop and compared per acquisition below.
    std::vector<uint32_t> sent[2];
    for (std::vector<uint32_t>& words : sent) {
        ASSERT_EQ(Status(Call(session, 0)), 0);
        ASSERT_TRUE(PollUntil([&] { return !sim.SentWords().empty(); }, 10s));
        ASSERT_EQ(Status(Call(session, 1)), 0);
        words = sim.SentWords();
    }

    std::vector<uint32_t> received[2];
    int acquisition = -1;
    // Reads the data connection until the first last block arrives. That block must belong to the
    // second acquisition, since the first one's was lost.
    for (bool last = false; !last;) {
        const std::optional<Reply> packet = ReadReply(session.data);
        ASSERT_TRUE(packet);
        // Each start notice opens the next acquisition's words; a third notice would fail the
        // test.
        if (packet->code == 0) {
            ++acquisition; // its start notice
            ASSERT_LT(acquisition, 2);
            continue;
        }
        ASSERT_EQ(packet->code, 26);
        ASSERT_GE(acquisition, 0);
        last = GetLE(packet->body, 4, 2) != 0;
        EXPECT_TRUE(!last || acquisition == 1) << "the lost last block came";
        for (size_t at = 30; at < packet->body.size(); at += 4) {
            received[acquisition].push_back(static_cast<uint32_t>(GetLE(packet->body, at, 4)));
        }
    }
    EXPECT_EQ(received[0], sent[0]);
    EXPECT_EQ(received[1], sent[1]);
    const Decoded lost = DecodeAll(received[0], 0);
    ASSERT_FALSE(lost.events.empty());
    // Without its last block, the first acquisition's words never reach end of data.
    EXPECT_NE(lost.events.back().flags, 2);
    const Decoded whole = DecodeAll(received[1], 0);
    ASSERT_FALSE(whole.events.empty());
    EXPECT_EQ(whole.events.back().flags, 2);
}

// One session, two cases run one after another with the pulse train and pace changed in between.
// The settings written per case stay in force for the next.
TEST(DevsimAcquisition, UnattendedCountsAgreeWithEachOtherAndTheRates) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    auto ask = [&](uint16_t code, const Bytes& parameter = {}) {
        const std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
        return reply ? *reply : Reply{};
    };
    struct Case {
        const char* name;
        double burstRate;
        double pace;
        uint32_t cycles;
        uint32_t tenths;
    };
    // Without bursts the R+A and A windows see the same accidentals; bursts add reals to R+A.
    const Case cases[] = {{"paced, with bursts", 1000, 1.0, 3, 2},
                          {"as fast as possible, singles only", 0, 0.0, 5, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::PulseTrain train;
        train.burstRate = c.burstRate;
        sim.SetPulseTrain(train);
        sim.SetPace(c.pace);
        ASSERT_EQ(Status(ask(22, Selector('r', c.cycles))), 0);
        ASSERT_EQ(Status(ask(15, BE(c.tenths, 4))), 0);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(Status(ask(0)), 0);
        if (c.pace > 0) {
            EXPECT_EQ(ValueOf(ask(4)), Bytes{1});
        }
        ASSERT_TRUE(sim.WaitForAcquisitionEnd(10s));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ValueOf(ask(4)), Bytes{0});
        if (c.pace > 0) {
            // A paced measurement takes at least 90 % of cycles × tenths in real time.
            EXPECT_GE(took, std::chrono::milliseconds(c.cycles * c.tenths * 100) * 0.9);
        }

        const Bytes data = ask(3).body;
        // 4 status bytes, four 8-byte counts (ticks measured, triggers, R+A, A), then one error
        // byte.
        ASSERT_EQ(data.size(), 37u);
        // Ticks of 10 ns: 3 cycles of 2 tenths gives 60,000,000.
        EXPECT_EQ(GetLE(data, 4, 8), uint64_t{c.cycles} * c.tenths * 10'000'000); // ticks
        const uint64_t triggers = GetLE(data, 12, 8);
        const uint64_t ra = GetLE(data, 20, 8);
        const uint64_t a = GetLE(data, 28, 8);
        EXPECT_EQ(GetLE32(ask(44).body, 4), c.cycles);

        const Bytes counts = ask(68).body;
        // 4 status bytes, the 8-byte total, then eight 8-byte channel counts.
        ASSERT_EQ(counts.size(), 76u);
        uint64_t channelSum = 0;
        for (uint8_t channel = 1; channel <= 8; ++channel) {
            const uint64_t count = GetLE(counts, 12 + 8 * (channel - 1), 8);
            EXPECT_EQ(GetLE(ask(6, {channel}).body, 4, 8), count);
            channelSum += count;
        }
        EXPECT_EQ(GetLE(counts, 4, 8), channelSum);
        // Every pulse counts as a trigger, so the trigger count equals the sum over channels.
        EXPECT_EQ(triggers, channelSum);

        // The final counts are the channels' counts, channel 1 first.
        const Bytes finals = ask(110).body;
        // Eight 8-byte final counts after the status, one per channel.
        ASSERT_EQ(finals.size(), 4 + 8u * 8);
        for (size_t channel = 0; channel < 8; ++channel) {
            EXPECT_EQ(GetLE(finals, 4 + 8 * channel, 8), GetLE(counts, 12 + 8 * channel, 8));
        }

        // First distribution A, second R+A: each holds every trigger once, by multiplicity.
        const Bytes distributions = ask(13).body;
        // A 2-byte bin count, then the A distribution and the R+A distribution, 4 bytes per bin
        // each. 128 is the device's default number of bins.
        const size_t bins = GetLE(distributions, 4, 2);
        ASSERT_EQ(bins, 128u);
        ASSERT_EQ(distributions.size(), 6 + 8 * bins);
        uint64_t aTriggers = 0, aSum = 0, raTriggers = 0, raSum = 0;
        for (size_t k = 0; k < bins; ++k) {
            const uint64_t aCount = GetLE(distributions, 6 + 4 * k, 4);
            const uint64_t raCount = GetLE(distributions, 6 + 4 * (bins + k), 4);
            aTriggers += aCount;
            // Bin k counts triggers that saw k pulses in the window, so the sum of k × count is
            // the total multiplicity, which the test requires to equal the A and R+A totals.
            aSum += k * aCount;
            raTriggers += raCount;
            raSum += k * raCount;
        }
        EXPECT_EQ(aTriggers, triggers);
        EXPECT_EQ(raTriggers, triggers);
        EXPECT_EQ(aSum, a);
        EXPECT_EQ(raSum, ra);

        // Accidentals per trigger: the pulse rate times the 64 us gate.
        const double seconds = c.cycles * c.tenths / 10.0;
        const double rate = static_cast<double>(triggers) / seconds;
        // The expected trigger rate is the singles plus each burst with its 1 + burstMean pulses,
        // within 5 %.
        EXPECT_NEAR(rate, train.singlesRate + c.burstRate * (1 + train.burstMean), rate * 0.05);
        EXPECT_NEAR(static_cast<double>(a) / triggers, rate * 64e-6, rate * 64e-6 * 0.05);
        if (c.burstRate > 0) {
            // With bursts, R+A must exceed A by more than a fifth. Without them, both windows see
            // only accidentals and agree within 3 %.
            EXPECT_GT(ra, a + a / 5);
        } else {
            EXPECT_NEAR(static_cast<double>(ra), static_cast<double>(a), a * 0.03);
        }
    }
}

// Everything in force for the next measurement, each write accepted.
void Configure(Session& session, uint8_t mode, uint32_t tenths, uint32_t cycles) {
    // Mode first, so the run time and cycles below are written under the mode the next start uses.
    // Each write must answer 0.
    for (const auto& [code, parameter] : std::vector<std::pair<uint16_t, Bytes>>{
             {28, {mode}}, {15, BE(tenths, 4)}, {22, Selector('r', cycles)}}) {
        ASSERT_EQ(Status(Call(session, code, parameter)), 0) << code;
    }
}

// The totals of one measurement read back at its end: tenths measured, triggers, channel sum, sum
// of the final counts, runs, and how many final counts came.
struct Totals {
    uint64_t tenths = 0, triggers = 0, channelSum = 0, finalSum = 0, runs = 0;
    size_t finals = 0;
};

// The results of an UNATTENDED or LIST measurement, as the computer reads them at its end.
Totals ReadTotals(Session& session) {
    // A refused read gives an empty body, which the size check below then reports as missing.
    auto ask = [&](uint16_t code) {
        const Reply reply = Call(session, code);
        return Status(reply) == 0 ? reply.body : Bytes{};
    };
    Totals t;
    const Bytes data = ask(3), counts = ask(68), runs = ask(44), finals = ask(110);
    // Sizes: 37 for the data read, 76 for the counts, 4 status + 4 for the runs, and at least one
    // 8-byte final count.
    if (data.size() != 37 || counts.size() != 76 || runs.size() != 8 || finals.size() < 12) {
        ADD_FAILURE() << "results missing";
        return t;
    }
    // 10,000,000 ticks of 10 ns per tenth of a second.
    t.tenths = GetLE(data, 4, 8) / 10'000'000; // the time measured comes in ticks
    t.triggers = GetLE(data, 12, 8);
    t.channelSum = GetLE(counts, 4, 8);
    t.runs = GetLE32(runs, 4);
    t.finals = (finals.size() - 4) / 8;
    for (size_t at = 4; at + 8 <= finals.size(); at += 8) {
        t.finalSum += GetLE(finals, at, 8);
    }
    return t;
}

// Operating mode values as written with code 28.
constexpr uint8_t kAttended = 0, kUnattended = 1, kList = 2;

TEST(DevsimAcquisition, AMeasurementEndsAfterItsRunsInEveryMode) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    constexpr uint32_t kTenths = 2, kCycles = 3;
    // 3 runs of 2 tenths: 60,000,000 ticks, that is 0.6 s.
    constexpr uint64_t kEnd = uint64_t{kCycles} * kTenths * 10'000'000; // ticks
    for (uint8_t mode : {kAttended, kUnattended, kList}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Configure(session, mode, kTenths, kCycles);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(Status(Call(session, 0)), 0);
        if (mode == kAttended) {
            uint32_t elapsed = 0;
            const Decoded decoded = DecodeAll(StreamWords(session.data, elapsed), 0);
            ASSERT_FALSE(decoded.events.empty());
            EXPECT_EQ(decoded.events.back(), (SentEvent{kEnd, 0, 2, 0}));
            EXPECT_TRUE(std::all_of(decoded.events.begin(), decoded.events.end() - 1,
                                    [](const SentEvent& e) { return e.time < kEnd; }));
            // 60,000,000 ticks / 100,000 ticks per ms = 600 ms.
            EXPECT_EQ(elapsed, kEnd / 100'000);
        } else {
            // While it measures, the run counter never passes the runs asked for.
            uint32_t runsSeen = 0;
            // Polls the run counter every 20 ms until the end, keeping the highest value seen.
            while (!sim.WaitForAcquisitionEnd(20ms)) {
                const Reply runs = Call(session, 44);
                ASSERT_EQ(Status(runs), 0);
                runsSeen = std::max(runsSeen, GetLE32(runs.body, 4));
            }
            EXPECT_LE(runsSeen, kCycles);
            const Totals t = ReadTotals(session);
            EXPECT_EQ(t.runs, kCycles);
            EXPECT_EQ(t.tenths, kCycles * kTenths);
            EXPECT_EQ(t.finals, 8u); // one per channel
            EXPECT_GT(t.triggers, 0u);
            EXPECT_EQ(t.channelSum, t.triggers);
            EXPECT_EQ(t.finalSum, t.triggers);
        }
        ASSERT_TRUE(sim.WaitForAcquisitionEnd(3s));
        // All three runs take at least about 0.6 s of real time in every mode.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms * 0.9);
        EXPECT_EQ(ValueOf(Call(session, 4)), Bytes{0});
        // The measurement ended by itself, so a stop finds nothing running.
        EXPECT_EQ(Status(Call(session, 1)), -27); // it has ended by itself
    }
}

TEST(DevsimAcquisition, RunTimeZeroMeasuresUntilStopped) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t cycles;
    };
    // With run time 0, even a LIST measurement asked for 4 runs makes one endless run, as the
    // totals check shows.
    const Case cases[] = {{"ATTENDED, one run", kAttended, 1},
                          {"UNATTENDED, one run", kUnattended, 1},
                          {"LIST, more runs asked: still one endless run", kList, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(session, c.mode, 0, c.cycles);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(Status(Call(session, 0)), 0);
        uint32_t elapsed = 0;
        std::vector<uint32_t> words;
        // Counts are readable mid-run in UNATTENDED and LIST. ATTENDED has none and streams
        // instead.
        if (c.mode != kAttended) {
            // The counts so far are there to poll before the stop.
            ASSERT_TRUE(PollUntil([&] { return GetLE(Call(session, 68).body, 4, 8) > 0; }, 5s));
        } else {
            // A second of the device's time streamed: the stop comes after it.
            words = StreamWords(session.data, elapsed, 1000);
            ASSERT_GE(elapsed, 1000u);
        }
        EXPECT_FALSE(sim.WaitForAcquisitionEnd(0ms));
        EXPECT_EQ(ValueOf(Call(session, 4)), Bytes{1});
        ASSERT_EQ(Status(Call(session, 1)), 0);
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(sim.WaitForAcquisitionEnd(0ms));
        // Real tenths from start to stop, an upper bound on the device time measured (one tenth is
        // allowed as slack).
        const uint64_t ranTenths =
            std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count() / 100;
        if (c.mode == kAttended) {
            const std::vector<uint32_t> rest = StreamWords(session.data, elapsed);
            words.insert(words.end(), rest.begin(), rest.end());
            const Decoded decoded = DecodeAll(words, 0);
            ASSERT_FALSE(decoded.events.empty());
            EXPECT_EQ(decoded.events.back().flags, 2);
            EXPECT_GE(decoded.events.back().time, 100'000'000u); // a second or more
            // 100,000,000 ticks is one second. The end may not pass the real running time plus one
            // tenth.
            EXPECT_LE(decoded.events.back().time, (ranTenths + 1) * 10'000'000);
        } else {
            // The stop completes the run: one run of the time measured, counts in agreement.
            const Totals t = ReadTotals(session);
            EXPECT_EQ(t.runs, 1u);
            EXPECT_GE(t.tenths, 10u);
            // The stop comes after at least a second, because polling for nonzero counts waited
            // for data.
            EXPECT_LE(t.tenths, ranTenths + 1);
            EXPECT_GT(t.triggers, 0u);
            EXPECT_EQ(t.channelSum, t.triggers);
            EXPECT_EQ(t.finals, 8u);
            EXPECT_EQ(t.finalSum, t.triggers);
        }
    }
}

TEST(DevsimAcquisition, ChoosingUnattendedStartsAMeasurementAfterTheRampUp) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    auto ask = [&](uint16_t code, const Bytes& parameter = {}) {
        return Call(session, code, parameter);
    };
    // Code 4 answers 1 while a measurement runs.
    auto acquiring = [&] { return ValueOf(ask(4)) == Bytes{1}; };
    // The ramp-up, and the run that follows it, long enough for the requests about them to come
    // within them on a busy machine too.
    constexpr auto kRampUp = std::chrono::milliseconds(ScaledMs(500));
    constexpr uint32_t kRunTenths = ScaledMs(500) / 100;
    // The delay between choosing UNATTENDED and the device starting by itself.
    sim.SetSelfStartDelay(kRampUp);
    // ATTENDED with one run for now, so choosing UNATTENDED below is what arms the start.
    Configure(session, kAttended, kRunTenths, 1);

    const auto chosen = std::chrono::steady_clock::now();
    // Writing operating mode 1 arms the start of its own; the measurement does not begin at once.
    ASSERT_EQ(Status(ask(28, {kUnattended})), 0);
    EXPECT_FALSE(acquiring());
    // Bit 0 of the global word is the measuring bit, still clear during the ramp-up.
    EXPECT_EQ(GetLE(ask(54).body, 4, 4) & 1, 0u);
    ASSERT_TRUE(PollUntil(acquiring, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - chosen, kRampUp * 0.9);
    EXPECT_EQ(GetLE(ask(54).body, 4, 4) & 1, 1u);
    // The measurement that started itself uses the settings in force: one run of kRunTenths.
    ASSERT_TRUE(sim.WaitForAcquisitionEnd(5s + kRampUp)); // the settings in force: one run
    const Totals t = ReadTotals(session);
    EXPECT_EQ(t.runs, 1u);
    EXPECT_EQ(t.tenths, kRunTenths);

    // What calls the pending start off; none leaves a measurement running after the ramp-up.
    struct Case {
        const char* name;
        bool chooseFirst; // choose UNATTENDED, then act
        std::function<void()> act;
    };
    // Each case arms the start (unless chooseFirst is false) and must leave nothing pending and
    // nothing running after the ramp-up.
    const Case cases[] = {
        {"a stop during the ramp-up", true,
         [&] {
             EXPECT_EQ(Status(ask(1)), 0);
             // The first stop calls off the pending start and answers 0. With nothing running, the
             // second one answers -27.
             EXPECT_EQ(Status(ask(1)), -27);
         }},
        {"another mode", true, [&] { EXPECT_EQ(Status(ask(28, {kList})), 0); }},
        {"load defaults", true, [&] { EXPECT_EQ(Status(ask(29)), 0); }},
        {"a start first: that measurement is the one", true,
         [&] {
             EXPECT_EQ(Status(ask(0)), 0);
             EXPECT_TRUE(acquiring());
             EXPECT_EQ(Status(ask(1)), 0);
         }},
        {"no ramp-up delay: no start of its own", false, [&] { sim.SetSelfStartDelay(0ms); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.chooseFirst) {
            ASSERT_EQ(Status(ask(28, {kUnattended})), 0);
            // Choosing UNATTENDED arms a start only while the delay is nonzero.
            EXPECT_TRUE(sim.SelfStartPending());
            c.act();
        } else {
            c.act();
            ASSERT_EQ(Status(ask(28, {kUnattended})), 0);
        }
        EXPECT_FALSE(sim.SelfStartPending());
        // Waits past the ramp-up to be sure no late start fires.
        std::this_thread::sleep_for(kRampUp + 200ms);
        EXPECT_FALSE(acquiring());
    }
    // Closing down with a start pending.
    sim.SetSelfStartDelay(10s);
    // A start left pending for 10 s when the session closes, so teardown runs with the start still
    // armed.
    ASSERT_EQ(Status(ask(28, {kUnattended})), 0);
}

TEST(DevsimAcquisition, FinalCountsWaitForTheAnalysisOfAnUnattendedMeasurement) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Simulator& sim = session.sim();
    // Long enough for the first request after the end to come within it on a busy machine too.
    constexpr auto kAnalysis = std::chrono::milliseconds(ScaledMs(500));
    // After an UNATTENDED measurement ends, code 110 answers -30 for this long.
    sim.SetFinalAnalysisDelay(kAnalysis);
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t tenths; // 0: stopped after a while
        bool analysed;
    };
    const Case cases[] = {{"UNATTENDED, ended by itself", kUnattended, 2, true},
                          {"UNATTENDED, stopped", kUnattended, 0, true},
                          {"LIST: no final analysis", kList, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(session, c.mode, c.tenths, 2);
        ASSERT_EQ(Status(Call(session, 0)), 0);
        // Final counts while it measures are no final analysis.
        EXPECT_EQ(Status(Call(session, 110)), 0);
        if (c.tenths == 0) {
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(Status(Call(session, 1)), 0);
        }
        ASSERT_TRUE(sim.WaitForAcquisitionEnd(5s));
        const auto ended = std::chrono::steady_clock::now();
        const Reply first = Call(session, 110);
        if (!c.analysed) {
            EXPECT_EQ(Status(first), 0);
            continue;
        }
        // Right after an UNATTENDED end, the final counts answer -30 with the 4-byte status alone.
        EXPECT_EQ(Status(first), -30);
        EXPECT_EQ(first.body.size(), 4u);
        // The other results are final at once.
        EXPECT_EQ(Status(Call(session, 3)), 0);
        EXPECT_EQ(Status(Call(session, 44)), 0);
        ASSERT_TRUE(PollUntil([&] { return Status(Call(session, 110)) == 0; }, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - ended, kAnalysis * 0.75);
        const Totals t = ReadTotals(session);
        EXPECT_EQ(t.finalSum, t.triggers);
        // A stopped measurement counts the stopped run as its only one; one that ended by itself
        // made both runs.
        EXPECT_EQ(t.runs, c.tenths == 0 ? 1u : 2u);
    }
    // A new start ends an analysis under way.
    Configure(session, kUnattended, 1, 1);
    // Unpaced, so this measurement ends at once and leaves an analysis pending.
    sim.SetPace(0);
    ASSERT_EQ(Status(Call(session, 0)), 0);
    ASSERT_TRUE(sim.WaitForAcquisitionEnd(5s));
    // Back to real-time pace for the endless measurement started next.
    sim.SetPace(1);
    Configure(session, kUnattended, 0, 1);
    ASSERT_EQ(Status(Call(session, 0)), 0);
    // The new start has ended the pending analysis, so code 110 answers 0 at once.
    EXPECT_EQ(Status(Call(session, 110)), 0);
}

} // namespace
