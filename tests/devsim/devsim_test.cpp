// The simulator seen through raw sockets, the way a client sees a device: login, the packet layer,
// canned replies and faults. Each test has its own loopback address so that the tests, and two
// test runs on one machine, can run in parallel.
#include "devsim_test_client.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace devsim_test;
using devsim::Fault;
using devsim::FaultKind;

TEST(DevsimStart, RefusesAddressesOutsideLoopbackAndUnusableSetups) {
    const std::string address = FreeLoopbackAddress();
    for (const char* outside : {"192.168.1.10", "0.0.0.0", "128.0.0.1", "::1", "localhost", ""}) {
        SCOPED_TRACE(outside);
        devsim::Simulator sim(At(outside));
        std::string error;
        EXPECT_FALSE(sim.Start(&error));
        EXPECT_FALSE(error.empty());
    }
    devsim::Options noKey = At(address);
    // Signing is switched on, but no key is given in the options, so Start must fail. Here it is
    // called with no error pointer.
    noKey.signing = true;
    devsim::Simulator unsigned_(noKey);
    EXPECT_FALSE(unsigned_.Start());

    // Both ports are taken by the first; a second on the same address must say so, and the
    // address is free again once the first stops.
    devsim::Simulator first(At(address));
    ASSERT_TRUE(first.Start());
    devsim::Simulator second(At(address));
    // The first simulator still holds both ports. After first.Stop, the same second object starts,
    // so a failed Start leaves the object usable.
    EXPECT_FALSE(second.Start());
    first.Stop();
    EXPECT_TRUE(second.Start());
}

TEST(DevsimLogin, ChecksThePasswordOfEachLevel) {
    const std::string address = FreeLoopbackAddress();
    // Longer than 48 bytes, so its base64 text runs past the 64-byte key.
    const std::string longPassword(60, 'x');
    devsim::Options options = At(address);
    // Only level 1's password is replaced; levels 0 and 2 keep the passwords the cases below
    // accept.
    options.passwords[1] = longPassword;
    devsim::Simulator sim(options);
    ASSERT_TRUE(sim.Start());

    struct Case {
        uint8_t level;
        std::string password;
        bool accepted;
    };
    // Level 1 now accepts only the long password. A trailing "!" is enough to refuse, and level 3
    // is refused even with a password that level 0 accepts.
    const Case cases[] = {{0, "plonk", true},        {2, "admin-pass", true},
                          {1, longPassword, true},   {1, "user-pass", false},
                          {2, "admin-pass!", false}, {3, "plonk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.password);
        // Each case gets a fresh pair of connections, since a refusal closes both.
        Client command, data;
        ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
        ASSERT_TRUE(data.Connect(address, devsim::kDataPort));
        ASSERT_TRUE(command.Send(LoginMessage(c.level, c.password)));
        Bytes ack;
        ASSERT_TRUE(command.Receive(1, ack));
        // The acknowledgement is a single byte: 1 when accepted, 0 when refused.
        EXPECT_EQ(ack[0], c.accepted ? 1 : 0);

        const devsim::LoginRecord record = sim.Logins().back();
        EXPECT_EQ(record.level, c.level);
        EXPECT_EQ(record.password, c.password);
        // The record holds -1 because LoginMessage is called here without a reply mode.
        EXPECT_EQ(record.replyMode, -1);
        EXPECT_EQ(record.accepted, c.accepted);
        const Bytes message = LoginMessage(c.level, c.password);
        // The record keeps the scrambled password as it arrived, which is the login message
        // without its first two bytes.
        EXPECT_EQ(record.scrambled, Bytes(message.begin() + 2, message.end()));
        if (c.accepted) {
            ASSERT_TRUE(command.Send(RequestPacket(35, kPlain)));
            // After acceptance, the command connection must answer an ordinary request for code
            // 35.
            EXPECT_TRUE(ReadReply(command));
        } else {
            // A refusing device closes both connections.
            EXPECT_TRUE(command.ClosedByPeer());
            EXPECT_TRUE(data.ClosedByPeer());
        }
        command.Close();
        data.Close();
        // The loop waits until the simulator has seen both closes, so the next case starts with no
        // connection left over.
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimLogin, AcknowledgementCanBeOverriddenOrWithheld) {
    const std::string address = FreeLoopbackAddress();
    devsim::Simulator sim(At(address));
    ASSERT_TRUE(sim.Start());
    struct Case {
        const char* name;
        int ack;
        bool silent;
        std::string password;
        std::optional<uint8_t> expectedAck; // none: nothing arrives
    };
    // SetLoginAck replaces the byte that is sent. The value 5 shows any byte passes and lets a
    // wrong password in, and the silent case pairs -1 with SetLoginSilent.
    const Case cases[] = {{"refused despite the right password", 0, false, "plonk", 0},
                          {"accepted despite a wrong password", 5, false, "wrong", 5},
                          {"silent", -1, true, "plonk", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.SetLoginAck(c.ack);
        sim.SetLoginSilent(c.silent);
        Client command;
        ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
        ASSERT_TRUE(command.Send(LoginMessage(0, c.password)));
        if (c.expectedAck) {
            Bytes ack;
            ASSERT_TRUE(command.Receive(1, ack));
            EXPECT_EQ(ack[0], *c.expectedAck);
            // The recorded accepted flag follows the byte actually sent, not the password check: 0
            // gives false and 5 gives true.
            EXPECT_EQ(sim.Logins().back().accepted, *c.expectedAck != 0);
        } else {
            EXPECT_TRUE(command.Quiet(300ms));
            // One simulator serves all cases, so the silent login is its third record. A withheld
            // acknowledgement is recorded as not accepted.
            ASSERT_EQ(sim.Logins().size(), 3u);
            EXPECT_FALSE(sim.Logins().back().accepted);
        }
        // This matches only the first case: a sent 0 closes the connection even though the
        // password was right.
        if (c.expectedAck == 0) {
            EXPECT_TRUE(command.ClosedByPeer());
        }
        command.Close();
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimLogin, SignedAcknowledgementIsTheFirstSignedPacket) {
    const std::string address = FreeLoopbackAddress();
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    ASSERT_FALSE(keys.publicPem.empty());
    devsim::Simulator sim(SignedAt(address, keys));
    ASSERT_TRUE(sim.Start());

    struct Case {
        const char* password;
        int replyMode;
        uint8_t access;
    };
    // In mode 0 the acknowledgement is a signed packet for both the right and the wrong password;
    // in mode 1 it is the bare byte.
    for (const Case& c : {Case{"plonk", 0, 1}, Case{"nope", 0, 0}, Case{"plonk", 1, 1}}) {
        SCOPED_TRACE(std::string(c.password) + " mode " + std::to_string(c.replyMode));
        Client command;
        ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
        ASSERT_TRUE(command.Send(LoginMessage(0, c.password, c.replyMode)));
        if (c.replyMode == 1) {
            Bytes ack;
            ASSERT_TRUE(command.Receive(1, ack));
            EXPECT_EQ(ack[0], c.access);
        } else {
            const std::optional<Reply> ack = ReadReply(command);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->code, 113);
            EXPECT_EQ(ack->kind, kSigned);
            // The acknowledgement is counter 1 on the command connection. That is why signed
            // replies in the signed sessions below begin at 2.
            EXPECT_EQ(ack->counter, 1u);
            // The body is four zero status bytes followed by the access byte, 1 or 0.
            EXPECT_EQ(ack->body, (Bytes{0, 0, 0, 0, c.access}));
            // The total is 20 fixed bytes, plus the signature, whose length varies, plus the body.
            EXPECT_EQ(ack->total, 20 + ack->signature.size() + ack->body.size());
            EXPECT_TRUE(Verifies(keys.publicPem, *ack));
        }
        EXPECT_EQ(sim.Logins().back().replyMode, c.replyMode);
        command.Close();
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimExchange, RequestsAreRecordedAndAnsweredFromTheIdentity) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    devsim::Identity identity;
    identity.serialNumber = 0x01020304;
    session.sim().SetIdentity(identity);

    // The serial number 0x01020304 comes back little-endian as 4, 3, 2, 1 after the four status
    // bytes. The total of 18 is the 10-byte header plus this 8-byte body.
    const std::optional<Reply> serial = session.Ask(session.command, 35);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->code, 35);
    EXPECT_EQ(serial->kind, kPlain);
    EXPECT_EQ(serial->total, 18u);
    EXPECT_EQ(serial->body, (Bytes{0, 0, 0, 0, 4, 3, 2, 1}));

    // Code 23 with selector 'r' answers with a four-byte value after the status, 8 bytes in all.
    const std::optional<Reply> selector = session.Ask(session.command, 23, kPlain, {'r'});
    ASSERT_TRUE(selector);
    EXPECT_EQ(selector->body.size(), 8u);

    // The data connection is the device's to speak on: what the computer sends there is neither
    // read nor answered.
    ASSERT_TRUE(session.data.Send(RequestPacket(35, kPlain)));
    EXPECT_TRUE(session.data.Quiet(100ms));

    // A request that arrives a byte at a time is still one request.
    const Bytes block = RequestPacket(60, kPlain, {1, 2, 3, 4});
    // The 14 bytes go out one per send, with 1 ms pauses, so the simulator receives the header and
    // the parameter in many pieces.
    for (uint8_t byte : block) {
        ASSERT_TRUE(session.command.Send({byte}));
        std::this_thread::sleep_for(1ms);
    }
    const std::optional<Reply> blockReply = ReadReply(session.command);
    ASSERT_TRUE(blockReply);
    EXPECT_EQ(blockReply->code, 60);

    const std::vector<devsim::Request> requests = session.sim().Requests();
    // There are three records, not four: the request sent on the data connection is not recorded.
    // Connection 0 is the command connection.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[0].code, 35);
    EXPECT_EQ(requests[0].raw, RequestPacket(35, kPlain));
    // The raw request is code 23, total 11, the kind field and a parameter count of 1, all
    // big-endian, then the single byte 'r'.
    EXPECT_EQ(requests[1].raw, (Bytes{0, 23, 0, 0, 0, 11, 0, 7, 0, 1, 'r'}));
    EXPECT_EQ(requests[1].parameterCount, 1);
    EXPECT_EQ(requests[1].parameter, Bytes{'r'});
    EXPECT_EQ(requests[2].connection, 0);
    EXPECT_EQ(requests[2].raw, block);
    EXPECT_EQ(requests[2].parameter, (Bytes{1, 2, 3, 4}));

    session.sim().ClearRequests();
    EXPECT_TRUE(session.sim().Requests().empty());
}

TEST(DevsimExchange, DefaultValuesHaveTheSizeTheirCodeNeeds) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    struct Case {
        uint16_t code;
        Bytes parameter;
        size_t bodySize;
        int16_t status = 0;
    };
    // Each bodySize includes the four status bytes in front of the value. Code 3 gives 4 + 33,
    // code 6 for channel 1 gives 4 + an 8-byte total, and code 13 gives 4 + a 2-byte bin count +
    // two sets of 128 four-byte bins, 1030 bytes. Codes 26 and 113 answer status -12 with no value
    // when asked like this.
    const Case cases[] = {{2, {}, 4},
                          {4, {}, 5},
                          {5, {}, 5},
                          {27, {}, 5},
                          {39, {}, 5},
                          {7, {}, 6},
                          {75, {}, 6},
                          {14, {}, 8},
                          {34, {}, 8},
                          {108, {}, 8},
                          {54, {}, 11},
                          {11, {}, 16},
                          {59, {}, 4},
                          {93, {}, 4},
                          {3, {}, 37},
                          {6, {1}, 12},
                          {13, {}, 6 + 8 * 128},
                          {44, {}, 8},
                          {68, {}, 76},
                          {110, {}, 4 + 8 * 8},
                          {49, {}, 15},
                          {16, {0}, 8},
                          {53, {0}, 8},
                          {23, {'v'}, 8},
                          {41, {'G'}, 8},
                          {26, {}, 4, -12},
                          {113, {}, 4, -12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::optional<Reply> reply =
            session.Ask(session.command, c.code, kPlain, c.parameter);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body.size(), c.bodySize);
        // The status is the first two body bytes, read as a signed big-endian number.
        EXPECT_EQ(static_cast<int16_t>(GetBE(reply->body.data(), 2)), c.status);
    }
    const std::optional<Reply> clock = session.Ask(session.command, 11);
    ASSERT_TRUE(clock);
    // The 16-byte body of code 11 is the status followed by the 12 default clock characters.
    EXPECT_EQ(std::string(clock->body.begin() + 4, clock->body.end()), "010203040506");
    const std::optional<Reply> polarity = session.Ask(session.command, 39);
    ASSERT_TRUE(polarity);
    // Byte 4 is the first value byte after the status.
    EXPECT_EQ(polarity->body[4], 'P');

    devsim::Identity identity;
    // There are two HV channels: the first has one range pair (-1500, 25), the second has none.
    identity.hvChannels = {{7, 9, {{-1500, 25}}}, {8, 0, {}}};
    session.sim().SetIdentity(identity);
    const std::optional<Reply> hv = session.Ask(session.command, 49);
    ASSERT_TRUE(hv);
    // After the status comes the channel count 2, as a little-endian u32 (checked again by GetLE32
    // below). -1500 as a 16-bit little-endian two's complement value is 0x24 0xFA, and 25 becomes
    // 25, 0.
    EXPECT_EQ(hv->body, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 7, 1, 9, 8, 0, 0, 0x24, 0xFA, 25, 0}));
    EXPECT_EQ(GetLE32(hv->body, 4), 2u);
}

TEST(DevsimExchange, CannedRepliesOverrideTheDefaultUntilCleared) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    // -3 as a big-endian int16 status is 0xFF 0xFD. Two zero bytes and the canned value follow it.
    session.sim().SetReply(35, {1, 2, 3, 4, 5}, -3);
    // SetRawBody's bytes form the whole body, with no status. The total of 11 is the 10 header
    // bytes plus 1.
    session.sim().SetRawBody(36, {9});
    std::optional<Reply> reply = session.Ask(session.command, 35);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, (Bytes{0xFF, 0xFD, 0, 0, 1, 2, 3, 4, 5}));
    reply = session.Ask(session.command, 36);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, Bytes{9});
    EXPECT_EQ(reply->total, 11u);

    session.sim().ClearReply(35);
    reply = session.Ask(session.command, 35);
    ASSERT_TRUE(reply);
    // After clearing, code 35 falls back to the default identity's serial number.
    EXPECT_EQ(GetLE32(reply->body, 4), devsim::Identity{}.serialNumber);
}

TEST(DevsimExchange, SignedRepliesCountPerConnectionAndVerify) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    Session session(SignedAt(FreeLoopbackAddress(), keys), 0);
    ASSERT_TRUE(session.ok());

    // Enough replies that signatures of every DER length turn up; each must still have its
    // length fields right, which the signature covers.
    for (uint64_t expected = 2; expected < 42; ++expected) {
        const std::optional<Reply> reply = session.Ask(session.command, 35, kSigned);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, kSigned);
        EXPECT_EQ(reply->counter, expected);
        EXPECT_EQ(reply->total, 20 + reply->signature.size() + reply->body.size());
        EXPECT_EQ(GetLE32(reply->body, 4), devsim::Identity{}.serialNumber);
        EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    }
    // The data connection keeps its own count: the start notice of an ATTENDED acquisition is
    // its first packet. Plain replies take no number.
    std::optional<Reply> reply = session.Ask(session.command, 28, kSigned, {0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 42u);
    // The plain reply to code 0 takes no number, so the next signed reply on this connection is
    // 43.
    reply = session.Ask(session.command, 0, kPlain);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, kPlain);
    reply = ReadReply(session.data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
    EXPECT_EQ(reply->kind, kSigned);
    // The data connection's first signed packet is counter 1, although the command connection is
    // already past 40.
    EXPECT_EQ(reply->counter, 1u);
    EXPECT_EQ(reply->body, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    reply = session.Ask(session.command, 1, kSigned);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 43u);
}

TEST(DevsimExchange, SimulatorWithoutKeyAnswersSignedRequestsPlainly) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    const std::optional<Reply> reply = session.Ask(session.command, 35, kSigned);
    ASSERT_TRUE(reply);
    // Without a key, a signed request gets a plain reply with the normal 8-byte body.
    EXPECT_EQ(reply->kind, kPlain);
    EXPECT_EQ(reply->body.size(), 8u);
}

TEST(DevsimFault, EachFaultShapesOnePlainReply) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());
    struct Case {
        const char* name;
        Fault fault;
        uint16_t code;
        uint16_t replyCode;
        Bytes body; // empty: the normal u32 reply to code 35
    };
    // In these Fault initializers, the second value is the code to wait for, the third a delay in
    // milliseconds, the fourth a status and the fifth a body length.
    const Case cases[] = {
        {"wrong code", {FaultKind::WrongCode}, 35, 36, {}},
        {"short body", {FaultKind::ShortBody, devsim::kAnyCode, 0, 0, 3}, 35, 35, {0, 0, 0}},
        {"empty body", {FaultKind::ShortBody}, 35, 35, Bytes{}},
        {"status", {FaultKind::Status, devsim::kAnyCode, 0, -7}, 35, 35, {0xFF, 0xF9, 0, 0}},
        {"trickle", {FaultKind::Trickle}, 35, 35, {}},
        {"delay", {FaultKind::Delay, devsim::kAnyCode, 100}, 35, 35, {}},
        {"plain request, signing fault", {FaultKind::BadSignature}, 35, 35, {}},
    };
    const Bytes normal{0, 0, 0, 0, 0x91, 0x4A, 0x43, 0x00}; // serial 4410001
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.sim().InjectFault(c.fault);
        const auto sent = std::chrono::steady_clock::now();
        std::optional<Reply> reply = session.Ask(session.command, c.code);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.replyCode);
        EXPECT_EQ(reply->kind, kPlain);
        // Only ShortBody and Status change the body. Wrong code, trickle, delay and a signing
        // fault on a plain request all leave the normal serial body.
        if (c.fault.kind == FaultKind::ShortBody || c.fault.kind == FaultKind::Status) {
            EXPECT_EQ(reply->body, c.body);
        } else {
            EXPECT_EQ(reply->body, normal);
        }
        if (c.fault.kind == FaultKind::Delay) {
            // The 100 ms delay must show up in the elapsed time of the exchange.
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);
        }
        // Used once: the next reply is normal again.
        reply = session.Ask(session.command, 35);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, normal);
    }

    // A fault for one code waits for that code and leaves others alone; queued faults go in order.
    session.sim().InjectFault({FaultKind::Status, 36, 0, -1});
    session.sim().InjectFault({FaultKind::Status, 36, 0, -2});
    std::optional<Reply> reply = session.Ask(session.command, 35);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, normal);
    for (uint8_t status : {0xFF, 0xFE}) {
        reply = session.Ask(session.command, 36);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, (Bytes{0xFF, status, 0, 0}));
    }
}

TEST(DevsimFault, BrokenDeliveries) {
    Session session(At(FreeLoopbackAddress()));
    ASSERT_TRUE(session.ok());

    // No reply: the request is taken and the connection stays usable.
    session.sim().InjectFault({FaultKind::NoReply});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    // The request is taken, but nothing comes back within 200 ms.
    EXPECT_TRUE(session.command.Quiet(200ms));
    std::optional<Reply> reply = session.Ask(session.command, 36);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 36);

    // Oversized: a header claiming 300000 bytes and a few bytes after it, then nothing.
    session.sim().InjectFault({FaultKind::OversizedBody});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    Bytes head;
    ASSERT_TRUE(session.command.Receive(10, head));
    // The header is 10 bytes, and its total field is the four big-endian bytes from offset 2.
    EXPECT_EQ(GetBE(&head[2], 4), 300000u);
    Bytes few;
    EXPECT_TRUE(session.command.Receive(4, few));
    // A few bytes follow the header, then nothing more arrives within 100 ms.
    EXPECT_TRUE(session.command.Quiet(100ms));

    // Dropped mid-packet: half of the 18-byte reply, then the connection closes.
    session.sim().InjectFault({FaultKind::DropMidPacket});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    Bytes half;
    ASSERT_TRUE(session.command.Receive(9, half));
    // Nine bytes are the first nine of the ten header bytes: code 35, total 18 and the kind field.
    EXPECT_EQ(half, (Bytes{0, 35, 0, 0, 0, 18, 0, 7, 0}));
    EXPECT_TRUE(session.command.ClosedByPeer());
    // Only the session's data connection stays open.
    EXPECT_TRUE(session.sim().WaitForOpenConnections(1, 3s));
}

TEST(DevsimFault, SignedRepliesCanBeSpoiled) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    Session session(SignedAt(FreeLoopbackAddress(), keys), 0);
    ASSERT_TRUE(session.ok());
    auto ask = [&] { return session.Ask(session.command, 35, kSigned); };

    std::optional<Reply> reply = ask(); // counter 2
    ASSERT_TRUE(reply);
    session.sim().InjectFault({FaultKind::BadSignature});
    reply = ask();
    ASSERT_TRUE(reply);
    // A spoiled signature still uses up counter 3.
    EXPECT_EQ(reply->counter, 3u);
    EXPECT_FALSE(Verifies(keys.publicPem, *reply));

    // Old counters are signed properly and leave the running count alone.
    session.sim().InjectFault({FaultKind::LowerCounter});
    reply = ask();
    ASSERT_TRUE(reply);
    // LowerCounter sends 2, below the last counter sent (3). EqualCounter then sends 3 again. Both
    // verify, and the next normal reply is 4, so neither fault used up a number.
    EXPECT_EQ(reply->counter, 2u);
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    session.sim().InjectFault({FaultKind::EqualCounter});
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 3u);
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 4u);

    session.sim().InjectFault({FaultKind::PlainInsteadOfSigned});
    reply = ask();
    ASSERT_TRUE(reply);
    // The plain reply takes no number, so the next signed reply is 5.
    EXPECT_EQ(reply->kind, kPlain);
    EXPECT_EQ(reply->body.size(), 8u);
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 5u);
}

// Stray replies are byte-for-byte copies: a duplicate right behind its reply, a late copy right
// in front of the next reply. Signed copies keep their counter and the running count goes on.
TEST(DevsimFault, StrayCopiesOfAReply) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    Session session(SignedAt(FreeLoopbackAddress(), keys), 0);
    ASSERT_TRUE(session.ok());
    // Two replies count as the same when their header, counter, signature and body all match.
    auto same = [](const Reply& a, const Reply& b) {
        return a.header == b.header && a.counter == b.counter && a.signature == b.signature &&
               a.body == b.body;
    };

    session.sim().InjectFault({FaultKind::Duplicate});
    std::optional<Reply> reply = session.Ask(session.command, 35, kSigned); // counter 2
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 2u);
    std::optional<Reply> copy = ReadReply(session.command);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(same(*reply, *copy));
    // Only one copy follows the reply.
    EXPECT_TRUE(session.command.Quiet(100ms));

    session.sim().InjectFault({FaultKind::Late});
    reply = session.Ask(session.command, 35, kSigned);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 3u);
    EXPECT_TRUE(session.command.Quiet(100ms)); // the copy waits for the next request
    // The held copy of the reply to 35 arrives in front of the reply to 36, so Ask returns the
    // copy. The real reply to 36 follows with counter 4.
    copy = session.Ask(session.command, 36, kSigned);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(same(*reply, *copy));
    EXPECT_TRUE(Verifies(keys.publicPem, *copy));
    std::optional<Reply> next = ReadReply(session.command);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, 36);
    EXPECT_EQ(next->counter, 4u);
    EXPECT_TRUE(session.command.Quiet(100ms));
}

TEST(DevsimConnection, RequestLengthOutsideTheLimitsClosesThatConnection) {
    const std::string address = FreeLoopbackAddress();
    Session session(At(address));
    ASSERT_TRUE(session.ok());
    // The test waits for the session's own two connections, so the later checks compare against 2.
    ASSERT_TRUE(session.sim().WaitForOpenConnections(2, 3s));
    // 9 is shorter than the 10-byte header. 262145 is one byte past 262144, the size of the full
    // request accepted below.
    for (uint32_t total : {9u, 262145u}) {
        SCOPED_TRACE(total);
        Client command;
        ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
        Bytes ack;
        // The test logs in first, so the header that follows is read as a request.
        ASSERT_TRUE(command.Send(LoginMessage(0, "plonk")) && command.Receive(1, ack));
        Bytes header;
        PutBE(header, 35, 2);
        PutBE(header, total, 4);
        PutBE(header, kPlain, 2);
        PutBE(header, 0, 2);
        ASSERT_TRUE(command.Send(header));
        EXPECT_TRUE(command.ClosedByPeer());
        EXPECT_TRUE(session.sim().WaitForOpenConnections(2, 3s));
    }
    // Neither refused header became a recorded request.
    EXPECT_TRUE(session.sim().Requests().empty());
    // A full-size request is still read whole (and its text refused as too long).
    const std::optional<Reply> reply =
        session.Ask(session.command, 60, kPlain, Bytes(262144 - 10, 0xAB));
    ASSERT_TRUE(reply);
    // The reply is status 0xFF 0xDB, -37 as a big-endian int16, with no value.
    EXPECT_EQ(reply->body, (Bytes{0xFF, 0xDB, 0, 0}));
    EXPECT_EQ(session.sim().Requests().back().raw.size(), 262144u);
}

TEST(DevsimConnection, StopEndsBusyConnectionsPromptly) {
    const std::string address = FreeLoopbackAddress();
    Session session(At(address));
    ASSERT_TRUE(session.ok());
    // A 60-second delay for any code keeps the reply pending, yet Stop below must return in under
    // a second.
    session.sim().InjectFault({FaultKind::Delay, devsim::kAnyCode, 60000});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    // The test waits until the request is recorded, so Stop lands while the delay is running.
    ASSERT_TRUE(session.sim().WaitForRequests(1, 3s));

    const auto before = std::chrono::steady_clock::now();
    session.sim().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(session.sim().OpenConnections(), 0);
    EXPECT_TRUE(session.command.ClosedByPeer());
    EXPECT_TRUE(session.data.ClosedByPeer());

    // A client closing its side is noticed.
    ASSERT_TRUE(session.sim().Start());
    Client command;
    ASSERT_TRUE(command.Connect(address, devsim::kCommandPort));
    ASSERT_TRUE(session.sim().WaitForOpenConnections(1, 3s));
    command.Close();
    // Closing only the client side brings the count back to 0.
    EXPECT_TRUE(session.sim().WaitForOpenConnections(0, 3s));
}

} // namespace
