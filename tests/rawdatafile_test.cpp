// Raw data files: header bytes of both kinds, the names and files each aggregation makes, event
// records through every layout and back, the run-count patch, and the faults a file can carry.
#include "pipeline/acqsettings.h"
#include "pipeline/event.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/systemenums.h"
#include "support/scratchdirectory.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds bytes from small integers so that expected file contents can be written as lists.
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray bytes;
    for (int value : values)
        bytes.append(static_cast<char>(value));
    return bytes;
}

// Gives "<missing>" for a file that cannot be opened, so it never matches an expected empty or
// header-only content.
QByteArray ReadAll(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void WriteAll(const QString& name, const QByteArray& bytes) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A short write fails here, rather than showing up later as a wrong read-back.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Lists regular files only, so directories made to block a name are left out.
std::set<std::string> Listing(const std::string& directory = ".") {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file())
            names.insert(entry.path().filename().string());
    }
    return names;
}

// The defaults enable every channel and group, in groups of one.
AcqSettings Settings(AggregationMode mode, uint32_t channelMask = 0xFFFFFFFF,
                     uint16_t groupMask = 0xFFFF, uint32_t groupSize = 1) {
    AcqSettings settings;
    settings.aggregationMode = static_cast<uint8_t>(mode);
    settings.channelEnableMask = channelMask;
    settings.groupMask = groupMask;
    settings.groupSize = groupSize;
    return settings;
}

Event Pulse(uint64_t t, uint16_t channel) {
    return Event{t, channel, 0};
}
Event Flagged(uint64_t t, uint16_t channel, uint16_t flags) {
    return Event{t, channel, flags};
}

// The whole file back through the reader, in batches of `batch` records.
std::vector<Event> ReadBack(const QString& name, size_t batch = 1000) {
    RawDataFileReader reader(name);
    EXPECT_TRUE(reader.Open()) << reader.errorText().toStdString();
    std::vector<Event> events;
    RawReadStatus status = RawReadStatus::More;
    // Read appends to events and returns More while records remain; the loop stops on End or
    // Error, and only End passes.
    while (status == RawReadStatus::More)
        status = reader.Read(events, batch);
    EXPECT_EQ(status, RawReadStatus::End) << reader.errorText().toStdString();
    return events;
}

// A writer whose files hold `events`, ready to be read back.
void WriteFiles(RawDataFileWriter& writer, const QString& name, const AcqSettings& settings,
                const std::vector<Event>& events, uint32_t channels = 8) {
    // The arguments after the settings are the device's channel count, the planned runs and the
    // run duration; the header byte checks below show where they land.
    ASSERT_TRUE(writer.Create(name, settings, channels, 3, 1000));
    ASSERT_TRUE(writer.OpenForAppend());
    for (const Event& event : events)
        writer.Write(event);
    ASSERT_TRUE(writer.Close());
}

class RawDataFileTest : public ::testing::Test {
  protected:
    ScratchDirectory scratch;
};

// ---- header ----

TEST(RawDataFileHeader, EventsHeaderIsBigEndianAndDeviceHeaderLittleEndian) {
    RawDataHeader header;
    header.operatingMode = 0;
    header.runs = 0x01020304;
    header.runDuration = 0x05F5E100; // one second in ticks
    header.aggregationMode = 2;
    header.channelOrGroup = 3;
    header.channelMask = 0xA1B2C3D4;
    header.groupMask = 0x0F0E;
    header.groupSize = 2;

    // The events layout takes 22 bytes: operating mode, runs as four big-endian bytes, four zero
    // bytes, the duration big-endian, aggregation, channel or group, the channel mask big-endian,
    // the group mask, then the group size.
    EXPECT_EQ(header.ToBytes(RawFileKind::Events),
              Bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0,    0,    0,    0,    0x05, 0xF5,
                     0xE1, 0x00, 0x02, 0x03, 0xA1, 0xB2, 0xC3, 0xD4, 0x0F, 0x0E, 0x02}));
    header.operatingMode = RawDataHeader::kDeviceOperatingMode;
    const QByteArray device = header.ToBytes(RawFileKind::DeviceWords);
    // The device layout stores the runs, the duration and the channel mask lowest byte first, with
    // the duration directly after the runs and the zero bytes after it. The group mask keeps the
    // order 0F 0E it has in the events layout.
    EXPECT_EQ(device, Bytes({0x02, 0x04, 0x03, 0x02, 0x01, 0x00, 0xE1, 0xF5, 0x05, 0,    0,
                             0,    0,    0x02, 0x03, 0xD4, 0xC3, 0xB2, 0xA1, 0x0F, 0x0E, 0x02}));

    RawDataHeader back;
    ASSERT_TRUE(RawDataHeader::FromBytes(device, RawFileKind::DeviceWords, back));
    EXPECT_EQ(back.runs, header.runs);
    EXPECT_EQ(back.runDuration, header.runDuration);
    EXPECT_EQ(back.channelMask, header.channelMask);
    EXPECT_EQ(back.groupMask, header.groupMask);
    EXPECT_EQ(back.channelOrGroup, 3);
    EXPECT_EQ(back.groupSize, 2);
    // The first byte tells the kind: the device operating mode marks a word file, and 0 marks an
    // events file.
    EXPECT_EQ(RawDataHeader::KindOf(device[0]), RawFileKind::DeviceWords);
    EXPECT_EQ(RawDataHeader::KindOf(0), RawFileKind::Events);
    // 21 bytes, one short of the header, are refused.
    EXPECT_FALSE(RawDataHeader::FromBytes(device.left(21), RawFileKind::DeviceWords, back));
}

TEST(RawDataFileHeader, ChannelOrGroupByteIsCheckedForPerIndexFiles) {
    struct Case {
        uint8_t aggregation;
        uint8_t channelOrGroup;
        bool readable;
    };
    // The cases accept any byte for aggregation 0, channels 1 to 32 for aggregation 1 and groups 1
    // to 16 for aggregation 2, and refuse every other aggregation.
    const Case cases[] = {
        {0, 0, true},  {0, 200, true}, {1, 1, true},    {1, 32, true},
        {1, 0, false}, {1, 33, false}, {2, 16, true},   {2, 17, false},
        {2, 0, false}, {3, 1, false},  {255, 1, false},
    };
    for (const Case& c : cases) {
        RawDataHeader header;
        header.aggregationMode = c.aggregation;
        header.channelOrGroup = c.channelOrGroup;
        EXPECT_EQ(header.EventsFileError().isEmpty(), c.readable)
            << int(c.aggregation) << "/" << int(c.channelOrGroup);
    }
}

// ---- names ----

TEST(RawDataFileNames, BaseIsCutAtTheFirstExtensionOfTheFileNameOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"run.z44", "run"},
        {"a.z44b.z44", "a"},
        {"run", "run"},
        {"run.bin", "run.bin"},
        {".z44run.z44", "run"},
        {"/data/x.z44/a.z44b.z44", "/data/x.z44/a"},
        {"x.z44/run", "x.z44/run"},
        {"/home/u/ShRegData/01022024_101010/RawData.z44",
         "/home/u/ShRegData/01022024_101010/RawData"},
    };
    // Only the file name is cut. Folder parts such as "x.z44" stay, and "run.bin" has no ".z44" to
    // cut.
    for (const auto& [name, base] : cases)
        EXPECT_EQ(RawDataFileWriter::BaseName(name).toStdString(), base) << name;
}

TEST(RawDataFileNames, IndexSuffixesHaveTwoDigitsBelowTen) {
    // The index counts from 0 and the suffix from 1, so 0 gives 01 and 9 gives 10.
    EXPECT_EQ(RawDataFileWriter::ChannelFileName("base.z44", 0), "base_ch01.z44");
    EXPECT_EQ(RawDataFileWriter::ChannelFileName("base.z44", 8), "base_ch09.z44");
    EXPECT_EQ(RawDataFileWriter::ChannelFileName("base.z44", 9), "base_ch10.z44");
    // The base is cut as BaseName cuts it before the suffix is added.
    EXPECT_EQ(RawDataFileWriter::ChannelFileName("d.z44/a.z44b.z44", 11), "d.z44/a_ch12.z44");
    EXPECT_EQ(RawDataFileWriter::GroupFileName("base", 3), "base_G04.z44");
    EXPECT_EQ(RawDataFileWriter::GroupFileName("base.z44", 14), "base_G15.z44");
}

// ---- writer: the files each aggregation makes ----

TEST_F(RawDataFileTest, AllMakesTheGivenNameWithItsHeader) {
    WriteAll("run.z44", QByteArray(100, 'x')); // an older file is replaced
    AcqSettings settings = Settings(AggregationMode::ALL, 0x5);
    RawDataFileWriter writer;
    // ALL with channel mask 0x5, 8 channels, no planned runs and a duration of 0x05F5E100.
    ASSERT_TRUE(writer.Create("run.z44", settings, 8, 0, 0x05F5E100));
    EXPECT_EQ(writer.fileNames(), std::vector<QString>{"run.z44"});
    EXPECT_EQ(writer.InitedMessage(), "Output files inited, base name run.z44");
    // The header holds runs 0 in bytes 1–4, the duration in bytes 9–12, aggregation 0, channel 0,
    // channel mask 00 00 00 05, group mask FF FF, and group size 0 even though the settings give
    // 1.
    EXPECT_EQ(ReadAll("run.z44"), Bytes({0,    0,    0, 0, 0, 0, 0, 0,    0,    0x05, 0xF5,
                                         0xE1, 0x00, 0, 0, 0, 0, 0, 0x05, 0xFF, 0xFF, 0}));
}

TEST_F(RawDataFileTest, IndividualMakesOneFilePerEnabledChannel) {
    WriteAll("base_ch03.z44", QByteArray(100, 'x'));
    RawDataFileWriter writer;
    // Mask 0x5 enables channels 1 and 3 (bits 0 and 2). The old 100-byte base_ch03.z44 is replaced
    // by a header alone.
    ASSERT_TRUE(writer.Create("base.z44", Settings(AggregationMode::INDIVIDUAL, 0x5), 8, 2, 77));

    EXPECT_EQ(Listing(), (std::set<std::string>{"base_ch01.z44", "base_ch03.z44"}));
    // One entry per device channel, empty for a disabled one, so an entry's position is its
    // channel − 1.
    const std::vector<QString> expected{"base_ch01.z44", "", "base_ch03.z44", "", "", "", "", ""};
    EXPECT_EQ(writer.fileNames(), expected);
    EXPECT_EQ(writer.InitedMessage(), "Output files inited, base name base_ch03.z44");
    const QByteArray third = ReadAll("base_ch03.z44");
    ASSERT_EQ(third.size(), RawDataHeader::kSize);
    // Aggregation 1, channel 3, group size 0, and the 2 planned runs in bytes 1–4.
    EXPECT_EQ(third[13], 1);
    EXPECT_EQ(third[14], 3);
    EXPECT_EQ(third[21], 0);
    EXPECT_EQ(third.mid(1, 4), Bytes({0, 0, 0, 2}));
}

TEST_F(RawDataFileTest, GroupedMakesOneFilePerEnabledGroup) {
    RawDataFileWriter writer;
    // 8 channels in groups of 2 make 4 groups, so only 4 files are made even though all 16 group
    // bits are set.
    ASSERT_TRUE(
        writer.Create("base.z44", Settings(AggregationMode::GROUPED, 0xFF, 0xFFFF, 2), 8, 1, 1));
    EXPECT_EQ(Listing(), (std::set<std::string>{"base_G01.z44", "base_G02.z44", "base_G03.z44",
                                                "base_G04.z44"}));
    for (int g = 0; g < 4; ++g) {
        const QByteArray bytes = ReadAll(RawDataFileWriter::GroupFileName("base.z44", g));
        ASSERT_EQ(bytes.size(), RawDataHeader::kSize);
        // Group size 2 is written here; the ALL and per-channel headers above hold 0 in this byte.
        EXPECT_EQ(bytes[13], 2);
        EXPECT_EQ(bytes[14], g + 1);
        EXPECT_EQ(bytes[21], 2);
        EXPECT_EQ(bytes.mid(19, 2), Bytes({0xFF, 0xFF}));
    }

    // Groups whose bit is clear get no file; a group size of 0 is taken as 1.
    fs::create_directory("b");
    ASSERT_TRUE(
        writer.Create("b/x.z44", Settings(AggregationMode::GROUPED, 0xFF, 0x6, 0), 4, 1, 1));
    EXPECT_EQ(Listing("b"), (std::set<std::string>{"x_G02.z44", "x_G03.z44"}));
    EXPECT_EQ(writer.fileNames().size(), 4u);
}

TEST_F(RawDataFileTest, NamesWithExtensionInsideAndInTheDirectory) {
    fs::create_directory("runs.z44");
    RawDataFileWriter writer;
    ASSERT_TRUE(
        writer.Create("runs.z44/a.z44b.z44", Settings(AggregationMode::INDIVIDUAL, 0x1), 2, 1, 1));
    // The folder runs.z44 stays whole; only the file name is cut.
    EXPECT_EQ(Listing("runs.z44"), std::set<std::string>{"a_ch01.z44"});
}

// ---- writer and reader: records through every layout ----

TEST_F(RawDataFileTest, AllFileKeepsEveryEventWithItsChannel) {
    const std::vector<Event> events{
        Pulse(5, 1),
        Pulse(0x0102030405060708, 32),
        Flagged(9, 0xABC, kEventDeviceError),
        Flagged(10, 0, kEventEndOfRun),
        Flagged(11, 0, kEventEndOfData),
        Pulse(12, 0),
    };
    RawDataFileWriter writer;
    WriteFiles(writer, "all.z44", Settings(AggregationMode::ALL), events);

    const QByteArray bytes = ReadAll("all.z44");
    // Records in an ALL file are 12 bytes: the time in 8 big-endian bytes, the channel in 2 and
    // the flags in 2.
    ASSERT_EQ(bytes.size(), 22 + 12 * 6);
    // Time 0x0102030405060708, channel 32 stored as 00 20, flags 00 00.
    EXPECT_EQ(bytes.mid(22 + 12, 12), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(bytes.mid(22 + 24, 12), Bytes({0, 0, 0, 0, 0, 0, 0, 9, 0x0A, 0xBC, 0x00, 0x01}));

    std::vector<Event> expected = events;
    expected[5].channel = 1; // a pulse of channel 0 reads as channel 1; the markers keep 0
    // A batch of 4 spreads the six records over two reads.
    EXPECT_EQ(ReadBack("all.z44", 4), expected);
}

TEST_F(RawDataFileTest, IndividualFilesGetTheirPulsesAndEveryFlaggedEvent) {
    RawDataFileWriter writer;
    // Channels 1 and 3 of 4 are enabled, with a group size of 2.
    ASSERT_TRUE(writer.Create("ind.z44", Settings(AggregationMode::INDIVIDUAL, 0x5, 0xFFFF, 2), 4,
                              0, 1000));
    ASSERT_TRUE(writer.OpenForAppend());
    // The group size does not split per-channel files.
    EXPECT_TRUE(writer.Write(Pulse(1, 1)));
    EXPECT_FALSE(writer.Write(Pulse(2, 2))); // channel 2 is not enabled
    EXPECT_TRUE(writer.Write(Pulse(3, 3)));
    EXPECT_FALSE(writer.Write(Pulse(4, 0))); // no channel: no file
    EXPECT_FALSE(writer.Write(Pulse(5, 9))); // beyond the device's channels
    // A flagged event goes to every channel file, whatever its own channel.
    EXPECT_TRUE(writer.Write(Flagged(6, 0, kEventEndOfRun)));
    EXPECT_TRUE(writer.Write(Flagged(7, 0x123, kEventDeviceError)));
    EXPECT_TRUE(writer.Write(Pulse(8, 1)));
    ASSERT_TRUE(writer.Close());

    const QByteArray first = ReadAll("ind_ch01.z44");
    // Per-channel records are 10 bytes, the time and flags without the channel, so two pulses and
    // two flagged events make 40 bytes.
    ASSERT_EQ(first.size(), 22 + 10 * 4);
    // The second record is the end-of-run marker at time 6.
    EXPECT_EQ(first.mid(22 + 10, 10), Bytes({0, 0, 0, 0, 0, 0, 0, 6, 0x00, 0x04}));
    // Reading gives every event the channel of the header.
    EXPECT_EQ(ReadBack("ind_ch01.z44"),
              (std::vector<Event>{Pulse(1, 1), Flagged(6, 1, kEventEndOfRun),
                                  Flagged(7, 1, kEventDeviceError), Pulse(8, 1)}));
    EXPECT_EQ(ReadBack("ind_ch03.z44", 1),
              (std::vector<Event>{Pulse(3, 3), Flagged(6, 3, kEventEndOfRun),
                                  Flagged(7, 3, kEventDeviceError)}));
}

TEST_F(RawDataFileTest, GroupedFilesGetThePulsesOfTheirGroup) {
    std::vector<Event> events;
    // One pulse on each channel from 1 to 8, at 10 × channel.
    for (uint16_t channel = 1; channel <= 8; ++channel)
        events.push_back(Pulse(channel * 10, channel));
    events.push_back(Flagged(100, 0, kEventEndOfRun));
    events.push_back(Flagged(101, 0, kEventEndOfData));
    RawDataFileWriter writer;
    // Group mask 0xB enables groups 1, 2 and 4. In groups of 2, group 2 holds channels 3 and 4,
    // group 4 holds channels 7 and 8, and group 3 gets no file.
    WriteFiles(writer, "grp.z44", Settings(AggregationMode::GROUPED, 0xFF, 0xB, 2), events);

    EXPECT_EQ(Listing(), (std::set<std::string>{"grp_G01.z44", "grp_G02.z44", "grp_G04.z44"}));
    EXPECT_EQ(ReadBack("grp_G02.z44"),
              (std::vector<Event>{Pulse(30, 2), Pulse(40, 2), Flagged(100, 2, kEventEndOfRun),
                                  Flagged(101, 2, kEventEndOfData)}));
    // Two pulses and two flagged events, 10 bytes each.
    EXPECT_EQ(ReadAll("grp_G04.z44").size(), 22 + 10 * 4);

    RawDataFileReader reader("grp_G04.z44");
    ASSERT_TRUE(reader.Open());
    std::vector<Event> read;
    EXPECT_EQ(reader.Read(read, 1000), RawReadStatus::End);
    // pulsesRead counts pulses alone, while recordsRead also counts flagged events.
    EXPECT_EQ(reader.pulsesRead(), 2u);
    EXPECT_EQ(reader.recordsRead(), 4u);
    EXPECT_EQ(reader.header().groupSize, 2);
}

TEST_F(RawDataFileTest, ReaderReadsInBatchesAndCountsPulses) {
    std::vector<Event> events;
    // Every fifth event (i % 5 == 4) is a marker, giving 5 markers and 20 pulses on channels
    // cycling through 1, 2 and 3.
    for (uint64_t i = 0; i < 25; ++i)
        events.push_back(i % 5 == 4 ? Flagged(i, 0, kEventEndOfRun) : Pulse(i, 1 + i % 3));
    RawDataFileWriter writer;
    WriteFiles(writer, "b.z44", Settings(AggregationMode::ALL), events);

    RawDataFileReader reader("b.z44");
    ASSERT_TRUE(reader.Open());
    std::vector<Event> read;
    EXPECT_EQ(reader.Read(read, 10), RawReadStatus::More);
    EXPECT_EQ(read.size(), 10u);
    EXPECT_EQ(reader.Read(read, 10), RawReadStatus::More); // appended to what is pending
    EXPECT_EQ(read.size(), 20u);
    // The last read gets the remaining 5 events and reports End.
    EXPECT_EQ(reader.Read(read, 10), RawReadStatus::End);
    EXPECT_EQ(read, events);
    EXPECT_EQ(reader.pulsesRead(), 20u);

    // A file that ends exactly at a batch boundary says so at once.
    RawDataFileReader exact("b.z44");
    ASSERT_TRUE(exact.Open());
    read.clear();
    EXPECT_EQ(exact.Read(read, 25), RawReadStatus::End);
}

// ---- run-count patch ----

TEST_F(RawDataFileTest, EndlessAcquisitionGetsTheRunsDone) {
    RawDataFileWriter writer;
    // Zero planned runs means endless acquisition; mask 0xF gives four group files.
    ASSERT_TRUE(writer.Create("g.z44", Settings(AggregationMode::GROUPED, 0xFF, 0xF, 2), 8, 0, 5));
    ASSERT_TRUE(writer.OpenForAppend());
    writer.Write(Pulse(1, 1));
    writer.Write(Flagged(2, 0, kEventEndOfRun));
    ASSERT_TRUE(writer.Close());
    const QByteArray before = ReadAll("g_G01.z44");

    // Rewrites bytes 1–4 of every file, leaving the first byte and the records as they were.
    ASSERT_TRUE(writer.PatchRunCount(7));
    for (int g = 0; g < 4; ++g) {
        const QByteArray after = ReadAll(RawDataFileWriter::GroupFileName("g.z44", g));
        EXPECT_EQ(after.mid(1, 4), Bytes({0, 0, 0, 7}));
        EXPECT_EQ(after.left(1), before.left(1));
        // G01 holds the channel 1 pulse and the marker, 20 bytes; the other groups hold only the
        // marker.
        EXPECT_EQ(after.size(), 22 + (g == 0 ? 20 : 10));
    }
    QByteArray expected = before;
    // A big-endian 7 changes byte 4 alone.
    expected[4] = 7;
    EXPECT_EQ(ReadAll("g_G01.z44"), expected);

    // A bounded acquisition keeps its planned count.
    ASSERT_TRUE(writer.Create("all.z44", Settings(AggregationMode::ALL), 8, 3, 5));
    // With 3 planned runs, the patch leaves the count at 3.
    ASSERT_TRUE(writer.PatchRunCount(7));
    EXPECT_EQ(ReadAll("all.z44").mid(1, 4), Bytes({0, 0, 0, 3}));
}

// ---- faults ----

TEST_F(RawDataFileTest, OutputThatCannotBeCreatedIsReported) {
    RawDataFileWriter writer;
    // The folder "missing" does not exist.
    EXPECT_FALSE(writer.Create("missing/run.z44", Settings(AggregationMode::ALL), 8, 1, 1));
    EXPECT_TRUE(writer.errorText().contains("missing/run.z44")) << writer.errorText().toStdString();
    // After a failed creation, opening, writing and closing still succeed, with no file behind
    // them.
    EXPECT_TRUE(writer.OpenForAppend());
    EXPECT_TRUE(writer.Write(Pulse(1, 1))); // nothing to write to, and nothing breaks
    EXPECT_TRUE(writer.Close());

    // One blocked channel file: the others are made, its pulses have no file.
    fs::create_directory("c_ch02.z44");
    // A directory named c_ch02.z44 blocks channel 2 of the three enabled channels.
    EXPECT_FALSE(writer.Create("c.z44", Settings(AggregationMode::INDIVIDUAL, 0x7), 3, 1, 1));
    EXPECT_TRUE(writer.errorText().contains("c_ch02.z44"));
    EXPECT_FALSE(writer.errorText().contains("missing")); // a new creation starts afresh
    EXPECT_EQ(Listing(), (std::set<std::string>{"c_ch01.z44", "c_ch03.z44"}));
    ASSERT_TRUE(writer.OpenForAppend());
    // Channel 2 has no file, so its pulse is not written.
    EXPECT_FALSE(writer.Write(Pulse(1, 2)));
    EXPECT_TRUE(writer.Write(Pulse(2, 3)));
    EXPECT_TRUE(writer.Close());
    // Only channel 3's pulse is written: the header plus one 10-byte record.
    EXPECT_EQ(ReadAll("c_ch03.z44").size(), 22 + 10);
}

TEST_F(RawDataFileTest, RecordChannelOutOfRangeStopsTheReading) {
    RawDataFileWriter writer;
    // Channel 32 is in range for a pulse and 4095 is accepted on a device error event, but a pulse
    // on 33 is out of range.
    WriteFiles(writer, "bad.z44", Settings(AggregationMode::ALL),
               {Pulse(1, 32), Flagged(2, 4095, kEventDeviceError), Pulse(3, 33), Pulse(4, 1)});

    RawDataFileReader reader("bad.z44");
    ASSERT_TRUE(reader.Open());
    std::vector<Event> read;
    // The records before the bad one are delivered, and nothing after it.
    EXPECT_EQ(reader.Read(read, 1000), RawReadStatus::Error);
    EXPECT_EQ(read, (std::vector<Event>{Pulse(1, 32), Flagged(2, 4095, kEventDeviceError)}));
    EXPECT_TRUE(reader.errorText().contains("33")) << reader.errorText().toStdString();
    EXPECT_EQ(reader.Read(read, 1000), RawReadStatus::Error); // and stays stopped
    EXPECT_EQ(read.size(), 2u);
}

TEST_F(RawDataFileTest, HeaderChannelOutOfRangeIsRefused) {
    RawDataHeader header;
    header.aggregationMode = 1;
    // Aggregation 1 allows channels 1 to 32, so 40 fails at Open.
    header.channelOrGroup = 40;
    WriteAll("h.z44", header.ToBytes(RawFileKind::Events) + QByteArray(10, '\0'));
    RawDataFileReader reader("h.z44");
    EXPECT_FALSE(reader.Open());
    EXPECT_TRUE(reader.errorText().contains("40")) << reader.errorText().toStdString();
    std::vector<Event> read;
    // Read after a failed Open reports Error and adds nothing.
    EXPECT_EQ(reader.Read(read, 10), RawReadStatus::Error);
    EXPECT_TRUE(read.empty());

    RawDataFileReader missing("none.z44");
    EXPECT_FALSE(missing.Open());
    EXPECT_FALSE(missing.errorText().isEmpty());

    // One byte short of the 22-byte header.
    WriteAll("short.z44", QByteArray(21, '\0'));
    RawDataFileReader shortFile("short.z44");
    EXPECT_FALSE(shortFile.Open());
}

TEST_F(RawDataFileTest, LastRecordCutShortIsReportedAfterTheWholeOnes) {
    RawDataFileWriter writer;
    WriteFiles(writer, "cut.z44", Settings(AggregationMode::ALL), {Pulse(1, 1), Pulse(2, 2)});
    QByteArray bytes = ReadAll("cut.z44");
    // Dropping 5 of the last record's 12 bytes leaves 7, the count the error names.
    WriteAll("cut.z44", bytes.left(bytes.size() - 5));

    RawDataFileReader reader("cut.z44");
    ASSERT_TRUE(reader.Open());
    std::vector<Event> read;
    // The whole first record is delivered before the error.
    EXPECT_EQ(reader.Read(read, 1000), RawReadStatus::Error);
    EXPECT_EQ(read, std::vector<Event>{Pulse(1, 1)});
    EXPECT_TRUE(reader.errorText().contains("7 bytes")) << reader.errorText().toStdString();
}

// ---- device-made word files ----

TEST_F(RawDataFileTest, DeviceWordFileGivesItsHeaderAndWords) {
    RawDataHeader header;
    header.operatingMode = RawDataHeader::kDeviceOperatingMode;
    header.runs = 0;
    header.runDuration = 100000000;
    header.channelMask = 0xF;
    QByteArray bytes = header.ToBytes(RawFileKind::DeviceWords);
    std::vector<uint32_t> words;
    // Seven words, each with its top bit set and a byte pattern from its index; for example, index
    // 2 gives 0x82020202.
    for (uint32_t i = 0; i < 7; ++i)
        words.push_back(0x80000000u | (i * 0x01010101u));
    for (uint32_t word : words) {
        // Each word is written lowest byte first.
        for (int b = 0; b < 4; ++b)
            bytes.append(static_cast<char>(word >> (8 * b)));
    }
    WriteAll("lm.z44", bytes);

    DeviceWordFileReader reader("lm.z44");
    ASSERT_TRUE(reader.Open()) << reader.errorText().toStdString();
    EXPECT_EQ(reader.header().runs, 1); // 0 runs read as 1
    EXPECT_EQ(reader.header().runDuration, 100000000);
    EXPECT_EQ(reader.header().channelMask, 0xFu);
    std::vector<uint32_t> read;
    // In batches of 4: the first 4 words come with More, then the remaining 3 with End.
    EXPECT_EQ(reader.Read(read, 4), RawReadStatus::More);
    EXPECT_EQ(reader.Read(read, 4), RawReadStatus::End);
    EXPECT_EQ(read, words);

    // A recorded run count stays; a word cut short ends the reading after the whole ones.
    header.runs = 5;
    // The first four bytes make word 1, and the two bytes after them are a word cut short.
    WriteAll("lm2.z44", header.ToBytes(RawFileKind::DeviceWords) + Bytes({1, 0, 0, 0, 2, 0}));
    DeviceWordFileReader cut("lm2.z44");
    ASSERT_TRUE(cut.Open());
    EXPECT_EQ(cut.header().runs, 5);
    read.clear();
    EXPECT_EQ(cut.Read(read, 100), RawReadStatus::Error);
    EXPECT_EQ(read, std::vector<uint32_t>{1});
    EXPECT_FALSE(cut.errorText().isEmpty());

    DeviceWordFileReader missing("none.z44");
    EXPECT_FALSE(missing.Open());
}

} // namespace
