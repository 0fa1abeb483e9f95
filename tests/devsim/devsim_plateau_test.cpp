// The device's own HV plateau in UNATTENDED operation, the HV that never settles, and the unit of
// the monitored voltage, seen through raw sockets and the serial pseudo-terminal.
#include "devsim_test_client.h"
#include "support/timebounds.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace devsim_test;

constexpr uint8_t kUnattended = 1;
constexpr uint8_t kPlateauMode = 8; // counting mode HV PLATEAU as the device codes it

double Efficiency(double volts) {
    return 1.0 / (1.0 + std::exp(-(volts - 1000.0) / 40.0));
}

struct Plateau {
    uint32_t vmin = 900, vmax = 1100, step = 100, delayMs = 1500, seconds = 1;
};

// The device's clock in the tests that wait for its points: twice as fast as real time.
constexpr double kTimeScale = 2.0;
// The plateau's pause before each point, and its points, in the tests that read the device
// between two points or during one: long enough for those reads on a busy machine, longer where
// the sanitizers slow every request down.
constexpr uint32_t kReadableDelayMs = ScaledMs(1500);
constexpr uint32_t kReadablePointSeconds = ScaledMs(1000) / 1000;

devsim::Options ScaledAt(const std::string& address, double timeScale) {
    devsim::Options options = At(address);
    options.timeScale = timeScale;
    return options;
}

// A device with a fast HV (1000 V/s), in UNATTENDED operation and the HV PLATEAU counting mode.
class PlateauDevice {
  public:
    explicit PlateauDevice(const std::string& address, double timeScale = 1.0)
        : session(ScaledAt(address, timeScale)) {
        devsim::Identity identity = session.sim().GetIdentity();
        identity.hvChannels[0].ranges = {{2000, 1000}};
        session.sim().SetIdentity(identity);
    }
    bool Ready() {
        return session.ok() && Ask(51, HVChannel0(1000)) == 0 && Ask(28, {kUnattended}) == 0 &&
               Ask(65, {kPlateauMode}) == 0;
    }
    bool Configure(const Plateau& p) {
        return Ask(99, BE(p.vmax, 4)) == 0 && Ask(101, BE(p.vmin, 4)) == 0 &&
               Ask(103, BE(p.step, 4)) == 0 && Ask(105, BE(p.delayMs, 4)) == 0 &&
               Ask(109, BE(p.seconds, 4)) == 0;
    }
    Reply Call(uint16_t code, const Bytes& parameter = {}) {
        return devsim_test::Call(session, code, parameter);
    }
    int16_t Ask(uint16_t code, const Bytes& parameter = {}) {
        return Status(Call(code, parameter));
    }
    uint32_t U32(uint16_t code, const Bytes& parameter = {}) {
        return GetLE32(Call(code, parameter).body, 4);
    }
    bool Acquiring() { return Call(4).body.at(4) == 1; }
    devsim::Simulator& sim() { return session.sim(); }

    Session session;
};

// What a computer polling once in a while reads during a point's run and when it sees its end.
struct PointSeen {
    uint32_t setDuringRun = 0, monitoredDuringRun = 0; // codes 17 and 16
    uint32_t setAtEnd = 0;
    uint32_t runs = 0;
    std::array<uint64_t, 8> finals{};
    std::array<uint64_t, 8> channels{};
    uint64_t ticks = 0, triggers = 0, distributionTriggers = 0;
    bool startRefusedBusy = false, settingRefusedBusy = false, analysing = false;
};

// `between`: more points are to come, so that a start and a locked setting may be tried safely.
PointSeen ReadPoint(PlateauDevice& d, bool between) {
    PointSeen p;
    p.setAtEnd = d.U32(17, {0});
    p.runs = d.U32(44);
    if (between) {
        p.startRefusedBusy = d.Ask(0) == -6;
        p.settingRefusedBusy = d.Ask(15, BE(20, 4)) == -6;
    }
    p.analysing = d.Ask(110) == -30;
    EXPECT_TRUE(
        PollUntil([&] { return d.Ask(110) == 0; }, std::chrono::milliseconds(ScaledMs(3000))));
    const Reply finals = d.Call(110);
    EXPECT_EQ(finals.body.size(), 4u + 8 * 8);
    const Reply counts = d.Call(68);
    EXPECT_EQ(counts.body.size(), 76u);
    for (size_t i = 0; i < 8 && finals.body.size() >= 68 && counts.body.size() >= 76; ++i) {
        p.finals[i] = GetLE(finals.body, 4 + 8 * i, 8);
        p.channels[i] = GetLE(counts.body, 12 + 8 * i, 8);
    }
    const Reply data = d.Call(3);
    EXPECT_EQ(data.body.size(), 37u);
    p.ticks = GetLE(data.body, 4, 8);
    p.triggers = GetLE(data.body, 12, 8);
    const Bytes distributions = d.Call(13).body;
    const size_t bins = GetLE(distributions, 4, 2);
    for (size_t k = 0; k < bins && distributions.size() >= 6 + 8 * bins; ++k) {
        p.distributionTriggers += GetLE(distributions, 6 + 4 * (bins + k), 4);
    }
    return p;
}

// Three points polled every 100 ms: one measurement end per point, with the point's run number and
// channel counts, which grow with the detector's efficiency at the point's voltage. The device
// measures at the point's voltage and moves on to the next one as soon as the run is over.
TEST(DevsimPlateau, EachPointEndsItsOwnMeasurementWithItsChannelCounts) {
    PlateauDevice d(FreeLoopbackAddress(), kTimeScale);
    ASSERT_TRUE(d.Ready());
    // 300 ms of real time, longer under the sanitizers.
    d.sim().SetFinalAnalysisDelay(std::chrono::milliseconds(ScaledMs(600)));
    Plateau plateau;
    plateau.delayMs = kReadableDelayMs;
    plateau.seconds = kReadablePointSeconds;
    ASSERT_TRUE(d.Configure(plateau));

    ASSERT_EQ(d.Ask(0), 0);
    std::vector<int> statuses;
    std::vector<PointSeen> points;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(30000));
    bool was = true;
    uint32_t set = 0, monitored = 0;
    auto ended = [&](bool between) {
        points.push_back(ReadPoint(d, between));
        points.back().setDuringRun = set;
        points.back().monitoredDuringRun = monitored;
    };
    while (!d.sim().WaitForAcquisitionEnd(0ms) && std::chrono::steady_clock::now() < deadline) {
        // Read before the status, so that a status of 1 says they were read during the run.
        const uint32_t setNow = d.U32(17, {0}), monitoredNow = d.U32(16, {0});
        const bool now = d.Acquiring();
        if (now) {
            set = setNow;
            monitored = monitoredNow;
        }
        if (now != was) {
            statuses.push_back(now ? 1 : 0);
        }
        if (was && !now) {
            ended(points.size() + 1 < 3);
        }
        was = now;
        std::this_thread::sleep_for(100ms);
    }
    if (was && !d.Acquiring()) {
        statuses.push_back(0);
        ended(false);
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, 1, 0, 1, 0}));
    ASSERT_EQ(points.size(), 3u);

    for (uint32_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(k);
        const PointSeen& p = points[k];
        const double volts = plateau.vmin + k * plateau.step;
        EXPECT_EQ(p.setDuringRun, volts);
        EXPECT_EQ(p.monitoredDuringRun, volts * 1000);
        EXPECT_EQ(p.setAtEnd, std::min<double>(volts + plateau.step, plateau.vmax));
        EXPECT_EQ(p.runs, k + 1);
        EXPECT_EQ(p.ticks, uint64_t{plateau.seconds} * 100'000'000);
        EXPECT_EQ(p.finals, p.channels);
        uint64_t sum = 0;
        for (uint64_t count : p.channels) {
            sum += count;
        }
        EXPECT_EQ(p.triggers, sum);
        EXPECT_EQ(p.distributionTriggers, sum);
        // 10,000 singles and 1,000 bursts of 4 pulses on average per second, thinned.
        const double expected = 14000.0 * plateau.seconds * Efficiency(volts);
        EXPECT_NEAR(static_cast<double>(sum), expected, expected * 0.15);
        if (k + 1 < points.size()) {
            // Between points the device is still busy, and a point is analysed before its end.
            EXPECT_TRUE(p.startRefusedBusy);
            EXPECT_TRUE(p.settingRefusedBusy);
            EXPECT_TRUE(p.analysing);
        }
        if (k > 0) {
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_GT(p.channels[i], points[k - 1].channels[i]) << "channel " << i + 1;
            }
        }
    }

    // Over: nothing to stop, the counting mode and the HV stay as they are.
    EXPECT_EQ(d.Ask(1), -27);
    EXPECT_EQ(d.Call(5).body.at(4), kPlateauMode);
    EXPECT_EQ(d.U32(53, {0}) & 1, 1u);
    EXPECT_EQ(d.U32(17, {0}), plateau.vmax);
}

// A start is refused without anything starting when the plateau has no end, no points, no HV
// channel or a voltage the channel cannot give; the checks belong to the plateau alone.
TEST(DevsimPlateau, AStartIsRefusedForAPlateauItCannotRun) {
    PlateauDevice d(FreeLoopbackAddress());
    ASSERT_TRUE(d.Ready());
    d.sim().SetPace(0);
    const devsim::Identity withHV = d.sim().GetIdentity();
    devsim::Identity withoutHV = withHV;
    withoutHV.hvChannels.clear();
    struct Case {
        const char* name;
        Plateau plateau;
        uint8_t countingMode;
        bool hv;
        int16_t status;
        uint32_t runs; // after the measurement, when it starts
    };
    const Case cases[] = {
        {"step 0", {900, 1100, 0, 0, 1}, kPlateauMode, true, -37, 0},
        {"stop below start", {1100, 900, 100, 0, 1}, kPlateauMode, true, -37, 0},
        {"plateau time 0", {900, 1100, 100, 0, 0}, kPlateauMode, true, -37, 0},
        {"stop above the channel's maximum", {1900, 2001, 100, 0, 1}, kPlateauMode, true, -37, 0},
        {"no HV channel", {900, 1100, 100, 0, 1}, kPlateauMode, false, -37, 0},
        {"stop equal to start: one point", {1000, 1000, 100, 0, 1}, kPlateauMode, true, 0, 1},
        {"stop at the channel's maximum", {1950, 2000, 50, 0, 1}, kPlateauMode, true, 0, 2},
        {"another counting mode: an ordinary measurement", {900, 1100, 0, 0, 0}, 4, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.sim().SetIdentity(c.hv ? withHV : withoutHV);
        if (c.hv) {
            ASSERT_EQ(d.Ask(51, HVChannel0(1000)), 0); // a channel record made anew ramps slowly
        }
        ASSERT_TRUE(d.Configure(c.plateau));
        ASSERT_EQ(d.Ask(65, {c.countingMode}), 0);
        ASSERT_EQ(d.Ask(15, BE(1, 4)), 0);
        ASSERT_EQ(d.Ask(22, {'r', 0, 0, 0, 1}), 0);
        const uint32_t setBefore = c.hv ? d.U32(17, {0}) : 0;
        EXPECT_EQ(d.Ask(0), c.status);
        ASSERT_TRUE(d.sim().WaitForAcquisitionEnd(10s));
        EXPECT_FALSE(d.Acquiring());
        if (c.status != 0) {
            EXPECT_EQ(d.Ask(1), -27); // nothing started
            if (c.hv) {
                EXPECT_EQ(d.U32(17, {0}), setBefore);
            }
        } else {
            EXPECT_EQ(d.U32(44), c.runs);
        }
    }

    // The start of its own after UNATTENDED is chosen is refused the same way.
    d.sim().SetIdentity(withHV);
    ASSERT_TRUE(d.Configure({900, 1100, 0, 0, 1}));
    ASSERT_EQ(d.Ask(65, {kPlateauMode}), 0);
    d.sim().SetSelfStartDelay(50ms);
    ASSERT_EQ(d.Ask(28, {kUnattended}), 0);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(d.sim().WaitForAcquisitionEnd(0ms));
    EXPECT_EQ(d.Ask(1), -27);
}

// A stop between two points ends the plateau: the HV stays on at the voltage it was moving to and
// no further voltage is set; the point measured stays readable. A stop during a point discards
// that point.
TEST(DevsimPlateau, AStopEndsThePlateauAndDiscardsThePointUnderWay) {
    PlateauDevice d(FreeLoopbackAddress(), kTimeScale);
    ASSERT_TRUE(d.Ready());
    ASSERT_TRUE(d.Configure({900, 1100, 100, kReadableDelayMs, 1}));
    ASSERT_EQ(d.Ask(0), 0);
    ASSERT_TRUE(
        PollUntil([&] { return !d.Acquiring(); }, std::chrono::milliseconds(ScaledMs(10000))));
    EXPECT_FALSE(d.sim().WaitForAcquisitionEnd(0ms)); // between points
    EXPECT_EQ(d.Ask(1), 0);
    EXPECT_TRUE(d.sim().WaitForAcquisitionEnd(0ms));
    EXPECT_EQ(d.Ask(1), -27);
    EXPECT_EQ(d.U32(17, {0}), 1000u);
    // Longer than a step and the delay, at the time scale.
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(1000)));
    EXPECT_FALSE(d.Acquiring());
    EXPECT_EQ(d.U32(17, {0}), 1000u);
    EXPECT_EQ(d.U32(16, {0}), 1'000'000u);
    EXPECT_EQ(d.U32(44), 1u);
    EXPECT_GT(GetLE(d.Call(68).body, 4, 8), 0u);
    EXPECT_EQ(d.U32(53, {0}), 1u); // on, at its set voltage
    EXPECT_EQ(d.Call(5).body.at(4), kPlateauMode);

    // Again, from 1000 V: stopped while the first point waits its delay (0.75 s of real time,
    // more under the sanitizers), nothing is measured.
    ASSERT_EQ(d.Ask(0), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(d.Acquiring());
    EXPECT_EQ(d.Ask(1), 0);
    EXPECT_FALSE(d.Acquiring());
    EXPECT_EQ(d.U32(44), 0u);
    EXPECT_EQ(GetLE(d.Call(68).body, 4, 8), 0u);
}

// With "never settle" the HV stops at 90 % of its set voltage, shows "below target", and the
// plateau waits for it until stopped; turned off, the ramp goes on from where it stood.
TEST(DevsimPlateau, AnHVThatNeverSettlesKeepsThePlateauWaiting) {
    PlateauDevice d(FreeLoopbackAddress());
    ASSERT_TRUE(d.Ready());
    d.sim().SetHVNeverSettles(true);
    ASSERT_TRUE(d.Configure({1000, 1000, 100, 0, 1}));
    ASSERT_EQ(d.Ask(0), 0);
    std::this_thread::sleep_for(1500ms); // 0.9 s of ramp at 1000 V/s, and more
    EXPECT_EQ(d.U32(17, {0}), 1000u);
    EXPECT_EQ(d.U32(16, {0}), 900'000u);
    EXPECT_EQ(d.U32(53, {0}), 3u); // on, below target
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.U32(16, {0}), 900'000u);
    EXPECT_TRUE(d.Acquiring());
    EXPECT_EQ(d.Ask(1), 0);
    EXPECT_FALSE(d.Acquiring());
    EXPECT_EQ(d.U32(44), 0u);

    d.sim().SetHVNeverSettles(false);
    EXPECT_LT(d.U32(16, {0}), 1'000'000u);
    ASSERT_TRUE(PollUntil([&] { return d.U32(53, {0}) == 1; }, 2s));
    EXPECT_EQ(d.U32(16, {0}), 1'000'000u);
}

// Code 16 reports thousandths of a volt; the serial "WR" frame, a u16, whole volts.
TEST(DevsimPlateau, MonitoredVoltageIsInThousandthsOverEthernetAndVoltsOnTheSerialLink) {
    PlateauDevice d(FreeLoopbackAddress());
    ASSERT_TRUE(d.Ready());
    std::string error;
    const std::string port = d.sim().StartSerial(&error);
    ASSERT_FALSE(port.empty()) << error;
    ASSERT_EQ(d.Ask(18, HVChannel0(1234)), 0);
    ASSERT_EQ(d.Ask(19, {1, '0', 0}), 0);
    ASSERT_TRUE(PollUntil([&] { return d.U32(53, {0}) == 1; }, 5s));
    EXPECT_EQ(d.U32(16, {0}), 1'234'000u);
    EXPECT_EQ(d.sim().StoredValue(16, 0), 1'234'000u);
    EXPECT_EQ(d.U32(52, {0}), 1234u); // the current keeps its unit

    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    const char frame[] = "WR\r\n";
    ASSERT_EQ(write(fd, frame, 4), 4);
    Bytes reply;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (reply.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        uint8_t chunk[16];
        if (poll(&p, 1, 100) > 0) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
                reply.insert(reply.end(), chunk, chunk + got);
            }
        }
    }
    close(fd);
    EXPECT_EQ(reply, (Bytes{1234 & 0xFF, 1234 >> 8, 0x0D, 0x0A}));
}

} // namespace
