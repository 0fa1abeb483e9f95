// PTR-32 run files: the header bytes, the names of a sequence, the writer's records and pairs,
// and the reader's events, run ends and reports of missing or damaged files.
#include "pipeline/event.h"
#include "pipeline/ptr32files.h"
#include "support/scratchdirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTime>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Reads a whole file. A file that cannot be opened yields "<missing>" instead of an empty array,
// so a check that expects an empty file, such as the channel file after creation, fails when that
// file is absent rather than passing.
QByteArray ReadBytes(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Builds a little-endian 32-bit value from four bytes starting at offset, shifting in the highest
// byte first. For example, the bytes 0A 00 00 00 give 10. The caller keeps offset + 4 within the
// array.
uint32_t Little32(const QByteArray& bytes, int offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// The time records of a ".bin" file after its header.
std::vector<uint32_t> Records(const QString& binName) {
    const QByteArray bytes = ReadBytes(binName);
    std::vector<uint32_t> records;
    // Starts after the kPtr32HeaderSize header and stops at the last whole 4-byte record, so the
    // bytes of a record that was cut short are dropped.
    for (int at = static_cast<int>(kPtr32HeaderSize); at + 4 <= bytes.size(); at += 4)
        records.push_back(Little32(bytes, at));
    return records;
}

// Copies the channel file into bytes so it compares directly with a case's list of expected
// channel bytes.
std::vector<uint8_t> ChannelBytes(const QString& chnName) {
    const QByteArray bytes = ReadBytes(chnName);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A run file pair written byte by byte, independent of the writer.
void WriteRunFiles(const QString& binName, const std::vector<uint32_t>& records,
                   const std::vector<uint8_t>* channels) {
    QFile bin(binName);
    ASSERT_TRUE(bin.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The header gets default info and the current time; the reading tests rely only on its size
    // and on the records after it.
    bin.write(Ptr32Header(Ptr32HeaderInfo{}, QDateTime::currentDateTime()));
    for (uint32_t record : records) {
        // Splits each record into bytes lowest first, the same little-endian order that Little32
        // reads back.
        const char bytes[4] = {static_cast<char>(record), static_cast<char>(record >> 8),
                               static_cast<char>(record >> 16), static_cast<char>(record >> 24)};
        bin.write(bytes, 4);
    }
    // A null pointer leaves no channel file at all, while a pointer to an empty vector makes an
    // empty one; the tests use both to tell a missing channel file from one that holds no bytes.
    if (channels != nullptr) {
        QFile chn(Ptr32ChannelName(binName));
        ASSERT_TRUE(chn.open(QIODevice::WriteOnly | QIODevice::Truncate));
        chn.write(reinterpret_cast<const char*>(channels->data()),
                  static_cast<qint64>(channels->size()));
    }
}

// A pulse carries no flags. In the writer cases below, a pulse on channel n is stored as the
// channel byte n − 1.
Event Pulse(uint64_t time, uint16_t channel) {
    return Event{time, channel, 0};
}
// An end-of-run marker has channel 0 and only the kEventEndOfRun flag.
Event Marker(uint64_t time) {
    return Event{time, 0, kEventEndOfRun};
}

// Gathers all that one reading produced: the events in order, the per-run warnings, and the
// errors, unread reports and corrupt flag taken once at the end.
struct ReadBack {
    std::vector<Event> events;
    QStringList errors; // corrupt content
    // Reports of files that were missing, could not be opened or were shortened, which leave runs
    // empty or unread.
    QStringList unread;
    QStringList warnings;
    // The run file of each run that was begun, in order.
    std::vector<QString> files;
    bool corrupt = false;
};

// The reader driven as the reader thread drives it, in batches of `limit` events.
ReadBack ReadAll(const QString& first, uint32_t runs, bool scan, RunEndTable& table,
                 size_t limit = 30000) {
    ReadBack back;
    Ptr32Reader reader(first, runs, scan, table);
    std::vector<Event> pending;
    // Each NextRun begins the next run file. ReadPulses is called until it returns false, and then
    // EndRun appends the run's end marker, if there is one, to pending.
    while (reader.NextRun()) {
        back.files.push_back(reader.binName());
        while (reader.ReadPulses(pending, limit)) {
            // No batch may exceed the limit, so a small limit spreads one run over several
            // ReadPulses calls.
            EXPECT_LE(pending.size(), limit);
            back.events.insert(back.events.end(), pending.begin(), pending.end());
            pending.clear();
        }
        reader.EndRun(pending);
        back.events.insert(back.events.end(), pending.begin(), pending.end());
        pending.clear();
        // Warnings are taken after each run, whereas errors, unread reports and the corrupt flag
        // are collected only after the last run.
        back.warnings += reader.TakeWarnings();
    }
    back.errors = reader.TakeErrors();
    back.unread = reader.TakeUnread();
    back.corrupt = reader.corrupt();
    return back;
}

// Empties the current folder, the test's scratch folder, for the next case.
void ClearFolder() {
    QDir folder(".");
    // Includes hidden and system entries so that a FIFO left by an earlier case is removed too.
    // Directories go with their contents, because one case leaves a directory named like a run
    // file.
    for (const QFileInfo& entry : folder.entryInfoList(QDir::AllEntries | QDir::System |
                                                       QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (entry.isDir())
            QDir(entry.filePath()).removeRecursively();
        else
            folder.remove(entry.fileName());
    }
}

// Lists each run's end time in order. value() throws std::bad_optional_access if an entry below
// Size() holds no time.
std::vector<uint64_t> TableTimes(const RunEndTable& table) {
    std::vector<uint64_t> times;
    for (uint32_t run = 0; run < table.Size(); ++run)
        times.push_back(table.EndTime(run).value());
    return times;
}

TEST(Ptr32Header, HoldsTheFixedTextsTheDateAndTheMasks) {
    // The fields of this time reappear in the seven stamp bytes checked below.
    const QDateTime created(QDate(2026, 3, 5), QTime(14, 7, 9));
    const QByteArray header =
        Ptr32Header(Ptr32HeaderInfo{10'000'000'000ULL, 0x8000'00F1u, 0xA5C3}, created);
    ASSERT_EQ(header.size(), 4096);

    // Every byte not set below must be zero, because the whole 4096-byte header is compared.
    QByteArray expected(4096, '\0');
    expected[0] = 0x40;
    expected[1] = 0x30;
    expected.replace(2, 28, "PulseTrainRecorder X7.18.032");
    expected.replace(32, 26, "MultiNumber32HV X2.12 N023");
    // The stamp holds the month, the day, the year as two little-endian bytes, then the hours,
    // minutes and seconds of the time above.
    const char stamp[] = {3, 5, static_cast<char>(0xEA), 0x07, 14, 7, 9};
    expected.replace(62, 7, QByteArray(stamp, 7));
    // The duration text is the tick count divided by 100'000'000; for example, 10'000'000'000
    // ticks give "100".
    expected.replace(70, 3, "100");
    expected.replace(3664, 9, "100000000");
    expected[3677] = 1;
    // 0x8000'00F1 is stored lowest byte first as F1 00 00 80, and 0xA5C3 follows as C3 A5.
    const char masks[] = {
        static_cast<char>(0xF1), 0x00, 0x00, static_cast<char>(0x80), static_cast<char>(0xC3),
        static_cast<char>(0xA5)};
    expected.replace(3678, 6, QByteArray(masks, 6));
    // Comparing hex strings makes a failure show readable byte positions rather than raw bytes.
    EXPECT_EQ(header.toHex().toStdString(), expected.toHex().toStdString());
}

TEST(Ptr32Header, DurationTextHasSixSignificantDigits) {
    const struct {
        uint64_t ticks;
        const char* text;
    } cases[] = {
        {10'000'000'000ULL, "100"},  {12'345'678'900'000ULL, "123457"}, {0, "0"},
        {150'000'000ULL, "1.5"},     {100'000'000'000'000ULL, "1e+06"}, {1'000'000ULL, "0.01"},
        {123'456'789ULL, "1.23457"},
    };
    // Worked example: 12'345'678'900'000 / 100'000'000 = 123456.789, which rounds to six
    // significant digits as "123457". 100'000'000'000'000 gives 1'000'000, which needs seven
    // digits and so becomes "1e+06".
    for (const auto& c : cases) {
        const QByteArray header = Ptr32Header(Ptr32HeaderInfo{c.ticks, 0, 0}, QDateTime());
        // Takes one byte more than the text, so the zero after it is checked as well and no
        // trailing digits can hide there.
        const QByteArray text = header.mid(70, static_cast<int>(strlen(c.text)) + 1);
        EXPECT_EQ(text, QByteArray(c.text, static_cast<int>(strlen(c.text) + 1))) << c.ticks;
    }
}

TEST(Ptr32Names, ChannelNameReplacesTheEndOfTheFileNameOnly) {
    const struct {
        const char* bin;
        const char* chn;
    } cases[] = {
        {"PTR_00.bin", "PTR_00.chn"},
        {"/data/run.bin.d/PTR.bin", "/data/run.bin.d/PTR.chn"},
        {"/data/PTR.xyz", "/data/PTR.chn"},
        {"/data/ab", "/data/chn"}, // a short name is not cut into its folder
        {"/data/", "/data/chn"},
    };
    // In these cases, the last three characters of the file name become "chn", or the whole name
    // does when it is shorter than three characters. Folder parts, even one ending in ".bin.d",
    // stay untouched.
    for (const auto& c : cases)
        EXPECT_EQ(Ptr32ChannelName(c.bin), QString(c.chn)) << c.bin;
}

TEST(Ptr32Names, NextNameNumbersTheRunsInTheFileNameOnly) {
    const struct {
        const char* bin;
        uint32_t runs;
        const char* next;
    } cases[] = {
        {"PTR_00.bin", 1, "PTR_000001.bin"},
        {"PTR_000001.bin", 2, "PTR_000002.bin"},
        {"/home/u/ShRegData/03052026_140709/PTR_00.bin", 12,
         "/home/u/ShRegData/03052026_140709/PTR_000012.bin"},
        {"/a_b/x.bin.d/my_data_00.bin", 3, "/a_b/x.bin.d/my_data_000003.bin"},
        {"/a_b/PTR.bin", 1, "/a_b/PTR_000001.bin"}, // no "_": the name is kept whole
        {"PTR_00.bin", 1'234'567, "PTR_1234567.bin"},
        {"PTR_00.bin.bin", 4, "PTR_000004.bin"},
    };
    // In these cases, the file name is cut at its last "_", and the run number is appended with at
    // least six digits, followed by ".bin". "PTR_00.bin.bin" loses both extensions, and a "_" in a
    // folder name never cuts.
    for (const auto& c : cases)
        EXPECT_EQ(Ptr32NextName(c.bin, c.runs), QString(c.next)) << c.bin;
}

class Ptr32Files : public ::testing::Test {
  protected:
    ScratchDirectory scratch;
    // The header info that every writer in these tests gets.
    Ptr32HeaderInfo info{100'000'000, 0xFF, 0x3};
};

TEST_F(Ptr32Files, CreateReplacesAnOldFileByHeaderAndEmptyChannelFile) {
    // The old file holds 100 records first, so the size check below shows that creation cuts the
    // file down to the 4096-byte header.
    WriteRunFiles("PTR_00.bin", std::vector<uint32_t>(100, 7), nullptr);
    QString error;
    ASSERT_TRUE(CreatePtr32OutputFiles("PTR_00.bin", info, &error)) << error.toStdString();
    const QByteArray bin = ReadBytes("PTR_00.bin");
    EXPECT_EQ(bin.size(), 4096);
    EXPECT_EQ(bin.left(2), QByteArray("@0"));
    EXPECT_EQ(ReadBytes("PTR_00.chn"), QByteArray());
}

TEST_F(Ptr32Files, OutputThatCannotBeCreatedIsReported) {
    QString error;
    // The folder does not exist, so creation fails and the message names the full path.
    EXPECT_FALSE(CreatePtr32OutputFiles("no/such/folder/PTR.bin", info, &error));
    EXPECT_TRUE(error.contains("no/such/folder/PTR.bin")) << error.toStdString();

    // Open fails for the same reason. Its error is kept for TakeErrors rather than returned as a
    // message.
    Ptr32Writer writer(info);
    EXPECT_FALSE(writer.Open("no/such/folder/PTR_00.bin"));
    EXPECT_TRUE(writer.hasErrors());
    EXPECT_EQ(writer.TakeErrors().size(), 1);
}

TEST_F(Ptr32Files, WriterRecordsDifferencesToTheEventBefore) {
    const struct {
        const char* name;
        std::vector<Event> events;
        std::vector<uint32_t> records;
        std::vector<uint8_t> channels;
    } cases[] = {
        // The marker between the second and third pulse counts as the event before.
        {"marker between pulses",
         {Pulse(100, 1), Pulse(150, 2), Marker(150), Pulse(1000, 8)},
         {100, 50, 850},
         {0, 1, 7}},
        {"marker before the first pulse",
         {Marker(50), Pulse(80, 3), Pulse(100, 1)},
         {80, 20},
         {2, 0}},
        {"first pulse keeps its low 32 bits",
         {Pulse(0x1'0000'0005ULL, 32), Pulse(0x1'0000'0009ULL, 1)},
         {5, 4},
         {31, 0}},
        {"error and end-of-data events move the time",
         {Pulse(10, 1), Event{40, 7, kEventDeviceError}, Event{60, 0, kEventEndOfData},
          Pulse(65, 2)},
         {10, 5},
         {0, 1}},
    };
    // Each case recreates PTR.bin and PTR.chn, so the writer always starts from a pair holding
    // only the header.
    for (const auto& c : cases) {
        QString error;
        ASSERT_TRUE(CreatePtr32OutputFiles("PTR.bin", info, &error));
        Ptr32Writer writer(info);
        ASSERT_TRUE(writer.Open("PTR.bin"));
        for (const Event& event : c.events)
            EXPECT_FALSE(writer.Take(event, 1, 1)) << c.name; // the last run: no new pair
        EXPECT_TRUE(writer.Close());
        // Worked example: in the first case, 100 is the first pulse's own time, then 150 − 100 =
        // 50, and 1000 − 150 = 850 because the marker at 150 is the event before. In the second
        // case, the marker ahead of the first pulse leaves no trace: 80, then 100 − 80 = 20. In
        // the last case, the pulse at 65 is stored as 65 − 60 = 5.
        EXPECT_EQ(Records("PTR.bin"), c.records) << c.name;
        EXPECT_EQ(ChannelBytes("PTR.chn"), c.channels) << c.name;
        EXPECT_FALSE(writer.hasErrors());
    }
}

TEST_F(Ptr32Files, WriterStartsAPairAtEveryRunBoundaryButTheLast) {
    const struct {
        uint32_t cycles;
        std::vector<bool> newPair; // per marker, runsDone 1, 2, 3
    } cases[] = {{3, {true, true, false}}, {0, {true, true, true}}, {1, {false, false, false}}};
    // With 3 cycles, markers 1 and 2 start pairs and marker 3, which ends the last run, does not.
    // With 0 cycles, every marker starts a pair. With 1 cycle, no marker does.
    for (const auto& c : cases) {
        // Removes the previous case's files so that the listing below holds only this case's
        // pairs.
        for (const QString& name : QDir(".").entryList(QDir::Files))
            QFile::remove(name);
        QString error;
        ASSERT_TRUE(CreatePtr32OutputFiles("PTR_00.bin", info, &error));
        Ptr32Writer writer(info);
        ASSERT_TRUE(writer.Open("PTR_00.bin"));
        QStringList announced;
        for (uint32_t run = 1; run <= 3; ++run) {
            // The pulse belongs to the run before the marker, so it is taken with run − 1 runs
            // done; the marker is taken with a count that includes its own run.
            writer.Take(Pulse(run * 1000 - 10, 1), run - 1, c.cycles);
            const bool started = writer.Take(Marker(run * 1000), run, c.cycles);
            EXPECT_EQ(started, c.newPair[run - 1]) << c.cycles << " run " << run;
            if (started)
                announced << writer.binName();
        }
        writer.Close();
        QStringList expected;
        for (uint32_t run = 1; run <= 3; ++run) {
            if (c.newPair[run - 1])
                expected << Ptr32NextName("PTR_00.bin", run);
        }
        EXPECT_EQ(announced, expected);
        // The folder must hold exactly the first pair plus one pair for each announced name, each
        // named by Ptr32NextName with the number of runs done.
        QStringList files = QDir(".").entryList(QDir::Files, QDir::Name);
        QStringList expectedFiles{"PTR_00.bin", "PTR_00.chn"};
        for (const QString& name : expected)
            expectedFiles << name << Ptr32ChannelName(name);
        expectedFiles.sort();
        EXPECT_EQ(files, expectedFiles) << c.cycles;
    }
}

TEST_F(Ptr32Files, NewPairThatCannotBeCreatedIsReportedAndTheNextOneIsMade) {
    QString error;
    ASSERT_TRUE(CreatePtr32OutputFiles("PTR_00.bin", info, &error));
    ASSERT_TRUE(QDir(".").mkdir("PTR_000001.bin")); // blocks the second pair
    Ptr32Writer writer(info);
    ASSERT_TRUE(writer.Open("PTR_00.bin"));
    writer.Take(Pulse(10, 1), 0, 0);
    EXPECT_FALSE(writer.Take(Marker(100), 1, 0));
    const QStringList errors = writer.TakeErrors();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("PTR_000001.bin")) << errors[0].toStdString();
    writer.Take(Pulse(120, 2), 1, 0); // lost with its pair, already reported
    // The next marker still starts its pair, so a blocked name costs only its own run.
    EXPECT_TRUE(writer.Take(Marker(200), 2, 0));
    EXPECT_EQ(writer.binName(), QString("PTR_000002.bin"));
    writer.Take(Pulse(230, 3), 2, 0);
    EXPECT_TRUE(writer.Close());
    EXPECT_FALSE(writer.hasErrors());
    // The first pair holds only the pulse at 10; the pulse at 120 had no file to go to.
    EXPECT_EQ(Records("PTR_00.bin"), std::vector<uint32_t>{10});
    // 230 − 200 = 30, because the marker at 200 is the event before in the new file; channel 3 is
    // stored as byte 2.
    EXPECT_EQ(Records("PTR_000002.bin"), std::vector<uint32_t>{30});
    EXPECT_EQ(ChannelBytes("PTR_000002.chn"), std::vector<uint8_t>{2});
}

// Three runs through the writer and back. The files do not hold the markers, so each file
// continues from the last pulse of the one before: read-back times lose the gap between a
// run's last pulse and its marker, while the intervals inside a run and the channels survive.
TEST_F(Ptr32Files, RunsWrittenAndReadBackByNumberedNamesAndByFolderScan) {
    const std::vector<Event> written = {
        Pulse(100, 1),  Pulse(250, 4),  Pulse(900, 2), Marker(1000),
        Pulse(1100, 3), Pulse(1500, 3), Marker(2000),  Pulse(2050, 8),
        Pulse(2050, 1), Pulse(2999, 5), Marker(3000),
    };
    // Worked example: run 2's file starts with 1100 − 1000 = 100, which is read on from run 1's
    // last pulse at 900 and gives 1000, then 1000 + 400 = 1400. Each marker takes the time of its
    // run's last pulse.
    const std::vector<Event> expected = {
        Pulse(100, 1),  Pulse(250, 4),  Pulse(900, 2), Marker(900),
        Pulse(1000, 3), Pulse(1400, 3), Marker(1400),  Pulse(1450, 8),
        Pulse(1450, 1), Pulse(2399, 5), Marker(2399),
    };
    QDir(".").mkdir("runs");
    QString error;
    ASSERT_TRUE(CreatePtr32OutputFiles("runs/PTR_00.bin", info, &error));
    Ptr32Writer writer(info);
    ASSERT_TRUE(writer.Open("runs/PTR_00.bin"));
    // The count already includes the marker being taken. With 3 cycles, markers 1 and 2 therefore
    // start new pairs and marker 3 closes the last run.
    uint32_t runsDone = 0;
    for (const Event& event : written) {
        if (event.flags & kEventEndOfRun)
            ++runsDone;
        writer.Take(event, runsDone, 3);
    }
    ASSERT_TRUE(writer.Close());
    ASSERT_FALSE(writer.hasErrors());

    // Finding the files by numbered names and by folder scan must give the same result, and so
    // must a batch limit of 2, which splits runs over many calls, and a large one.
    for (bool scan : {false, true}) {
        for (size_t limit : {size_t{2}, size_t{30000}}) {
            RunEndTable table;
            const ReadBack back = ReadAll("runs/PTR_00.bin", 3, scan, table, limit);
            EXPECT_EQ(back.events, expected) << scan << " " << limit;
            EXPECT_TRUE(back.errors.isEmpty()) << back.errors.join('\n').toStdString();
            // The table receives each run's end as it was read, which are the marker times above.
            EXPECT_EQ(TableTimes(table), (std::vector<uint64_t>{900, 1400, 2399}));
            EXPECT_EQ(back.files, (std::vector<QString>{"runs/PTR_00.bin", "runs/PTR_000001.bin",
                                                        "runs/PTR_000002.bin"}));
        }
    }
}

// Every run file is a run, so that the runs after it keep their numbers: one holding its header
// alone is an empty run, and so is one that cannot be read, which is told.
TEST_F(Ptr32Files, EveryRunFileIsARunEmptyOrUnreadableOnesEmpty) {
    // Channel bytes 0 and 1, so each complete run reads as channels 1 and 2.
    const std::vector<uint8_t> channels{0, 1};
    const std::vector<uint8_t> none;
    struct Case {
        const char* name;
        std::function<void()> middle; // makes the files of run 2
        QString unread;               // empty: nothing
    };
    const Case cases[] = {
        {"a header alone", [&] { WriteRunFiles("PTR_000001.bin", {}, &none); }, ""},
        {"no run file", [] {}, "PTR-32 run file PTR_000001.bin not found; its run is empty."},
        {"shorter than its header",
         [] {
             QFile bin("PTR_000001.bin");
             ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
             // Only two bytes, far fewer than a whole header.
             bin.write("@0", 2);
         },
         "PTR-32 run file PTR_000001.bin is shorter than its header; its run is empty."},
        {"a directory", [] { ASSERT_TRUE(QDir(".").mkdir("PTR_000001.bin")); },
         "Cannot open PTR-32 run file PTR_000001.bin: not a regular file; its run is empty."},
        // Opened without waiting for a writer that never comes.
        {"a FIFO as its channel file",
         [&] {
             WriteRunFiles("PTR_000001.bin", {7, 7}, nullptr);
             ASSERT_EQ(::mkfifo("PTR_000001.chn", 0600), 0);
         },
         "Cannot open PTR-32 channel file PTR_000001.chn: not a regular file; its run is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases share one folder, so it is emptied first; otherwise a FIFO or directory
        // from an earlier case would remain under the same name.
        ClearFolder();
        WriteRunFiles("PTR_00.bin", {10, 20}, &channels);
        c.middle();
        WriteRunFiles("PTR_000002.bin", {5, 5}, &channels);
        RunEndTable table;
        const ReadBack back = ReadAll("PTR_00.bin", 3, false, table);
        // The middle run adds only a marker at 30, where run 1 ended, and the third run goes on
        // from there: 30 + 5 = 35, then 35 + 5 = 40.
        EXPECT_EQ(back.events,
                  (std::vector<Event>{Pulse(10, 1), Pulse(30, 2), Marker(30), Marker(30),
                                      Pulse(35, 1), Pulse(40, 2), Marker(40)}));
        EXPECT_EQ(TableTimes(table), (std::vector<uint64_t>{30, 30, 40}));
        // A run file holding only its header is an empty run but is not reported; each of the
        // other cases reports exactly one message.
        EXPECT_EQ(back.unread, c.unread.isEmpty() ? QStringList() : QStringList{c.unread});
        EXPECT_TRUE(back.errors.isEmpty()) << back.errors.join('\n').toStdString();
        EXPECT_FALSE(back.corrupt);
    }
}

// Files gone since the runs were counted: the runs found are read, and the rest is told.
TEST_F(Ptr32Files, FolderWithFewerFilesThanRunsReadsEachFileOnce) {
    // Channel byte 2, so each pulse reads as channel 3.
    const std::vector<uint8_t> channels{2};
    WriteRunFiles("PTR_00.bin", {10}, &channels);
    WriteRunFiles("PTR_000001.bin", {7}, &channels);
    RunEndTable table;
    // Four runs are planned but the scan finds two files; each file is read once and the two
    // missing runs are reported in one message.
    const ReadBack back = ReadAll("PTR_00.bin", 4, true, table);
    ASSERT_EQ(back.unread.size(), 1);
    EXPECT_TRUE(back.unread[0].contains("2 of 4")) << back.unread[0].toStdString();
    EXPECT_EQ(back.events,
              (std::vector<Event>{Pulse(10, 3), Marker(10), Pulse(17, 3), Marker(17)}));
    EXPECT_EQ(table.Size(), 2u);
}

TEST_F(Ptr32Files, MissingChannelFileKeepsTheLastChannelForThisAndLaterRuns) {
    const std::vector<uint8_t> first{4, 6};
    const std::vector<uint8_t> third{0};
    WriteRunFiles("PTR_00.bin", {1, 1}, &first);
    // The second run has no channel file.
    WriteRunFiles("PTR_000001.bin", {1}, nullptr);
    WriteRunFiles("PTR_000002.bin", {1}, &third);
    RunEndTable table;
    const ReadBack back = ReadAll("PTR_00.bin", 3, false, table);
    EXPECT_TRUE(back.errors.isEmpty());
    EXPECT_TRUE(back.unread.isEmpty());
    // Bytes 4 and 6 give channels 5 and 7. Once the second run's channel file is missing, its
    // pulse and the third run's pulse keep channel 7, even though the third run has a channel file
    // holding byte 0.
    EXPECT_EQ(back.events, (std::vector<Event>{Pulse(1, 5), Pulse(2, 7), Marker(2), Pulse(3, 7),
                                               Marker(3), Pulse(4, 7), Marker(4)}));

    RunEndTable none;
    // Read on its own, with no channel before it, the pulse gets channel 1.
    const ReadBack alone = ReadAll("PTR_000001.bin", 1, false, none);
    EXPECT_EQ(alone.events, (std::vector<Event>{Pulse(1, 1), Marker(1)}));
}

// Channel data no recording can hold: a byte beyond the 32 inputs of the channel mask, or a
// ".chn" file that ends before its ".bin" file. The reading stops before the pulse, naming its
// record, as corrupt; the run it cuts short gets no end, and no later run is read.
TEST_F(Ptr32Files, CorruptChannelDataStopTheReadingBeforeThePulse) {
    struct Case {
        std::vector<uint8_t> channels; // of the records 10, 20, 30
        QString error;
    };
    std::vector<Case> cases;
    // Each bad byte sits in the second of three records, so the first record is read and the third
    // is not.
    for (uint8_t bad : {uint8_t{32}, uint8_t{0x80}, uint8_t{0xFF}})
        cases.push_back({{31, bad, 3},
                         QString("Invalid channel byte %1 in record 2 of PTR-32 run file "
                                 "PTR_00.bin.")
                             .arg(bad)});
    // A single channel byte for three records runs out at record 2.
    cases.push_back({{31},
                     "PTR-32 channel file PTR_00.chn ends before its pulse file: record 2 of "
                     "PTR-32 run file PTR_00.bin has no channel."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        const std::vector<uint8_t> next{0};
        WriteRunFiles("PTR_00.bin", {10, 20, 30}, &c.channels);
        WriteRunFiles("PTR_000001.bin", {5}, &next);
        RunEndTable table;
        const ReadBack back = ReadAll("PTR_00.bin", 2, false, table);
        // Only the first pulse comes back, with byte 31 read as channel 32. No marker follows it,
        // and the second run is never begun.
        EXPECT_EQ(back.events, (std::vector<Event>{Pulse(10, 32)}));
        EXPECT_EQ(back.files, std::vector<QString>{"PTR_00.bin"});
        EXPECT_EQ(back.errors, QStringList{c.error});
        EXPECT_TRUE(back.unread.isEmpty());
        EXPECT_TRUE(back.corrupt);
    }
}

// A last record cut short is left out of a run read whole, with a warning.
TEST_F(Ptr32Files, ALastRecordCutShortIsLeftOut) {
    const std::vector<uint8_t> channels{5, 7};
    WriteRunFiles("PTR_00.bin", {10, 20}, &channels);
    QFile bin("PTR_00.bin");
    ASSERT_TRUE(bin.open(QIODevice::Append));
    // Two extra bytes, half a record, after the two whole records.
    bin.write("\x01\x02", 2);
    bin.close();
    RunEndTable table;
    const ReadBack back = ReadAll("PTR_00.bin", 1, false, table);
    // Bytes 5 and 7 read as channels 6 and 8, at 10 and 10 + 20 = 30; the run still ends with its
    // marker.
    EXPECT_EQ(back.events, (std::vector<Event>{Pulse(10, 6), Pulse(30, 8), Marker(30)}));
    EXPECT_TRUE(back.errors.isEmpty());
    EXPECT_TRUE(back.unread.isEmpty());
    EXPECT_EQ(
        back.warnings,
        QStringList{
            "PTR-32 run file PTR_00.bin ends inside a record; its last 2 bytes are ignored."});
}

// Run files that become shorter once their run has begun: the reading stops, telling what was
// not read, and the run it cuts short gets no end.
TEST_F(Ptr32Files, ARunFileShortenedWhileItsRunIsReadStopsTheReading) {
    struct Case {
        const char* shortened;
        QString unread;
    };
    const Case cases[] = {
        {"PTR_00.bin", "PTR-32 run file PTR_00.bin ends after 1 of the 3 records it held when its "
                       "run began."},
        {"PTR_00.chn", "Cannot read PTR-32 channel file PTR_00.chn to the end it had when its run "
                       "began."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortened);
        const std::vector<uint8_t> channels{0, 1, 2};
        WriteRunFiles("PTR_00.bin", {10, 20, 30}, &channels);
        WriteRunFiles("PTR_000001.bin", {5}, &channels);
        RunEndTable table;
        // The reader is driven directly so that a file can be shortened between two ReadPulses
        // calls.
        Ptr32Reader reader("PTR_00.bin", 2, false, table);
        ASSERT_TRUE(reader.NextRun());
        std::vector<Event> events;
        // A limit of 1 reads just the first pulse and leaves the run open.
        ASSERT_TRUE(reader.ReadPulses(events, 1));
        const bool pulseFile = QString(c.shortened).endsWith(".bin");
        // Cuts the pulse file to its header and one record, or the channel file to one byte;
        // either is shorter than it was when the run began.
        ASSERT_TRUE(QFile::resize(c.shortened, pulseFile ? kPtr32HeaderSize + 4 : 1));
        EXPECT_FALSE(reader.ReadPulses(events, 30000));
        reader.EndRun(events);
        // Only the pulse read before the shortening remains, and EndRun added no marker.
        EXPECT_EQ(events, (std::vector<Event>{Pulse(10, 1)}));
        EXPECT_FALSE(reader.NextRun());
        EXPECT_EQ(reader.TakeUnread(), QStringList{c.unread});
        // A shortened file is reported as unread, not as corrupt content.
        EXPECT_FALSE(reader.corrupt());
    }
}

TEST_F(Ptr32Files, PlannedRunCountDecidesWhatIsRead) {
    const std::vector<uint8_t> channels{0};
    WriteRunFiles("PTR_00.bin", {10}, &channels);
    WriteRunFiles("PTR_000001.bin", {10}, &channels);
    RunEndTable table;
    // A leftover entry shows that a new reader starts the table empty.
    table.Append(99);
    // With zero planned runs, nothing is read.
    EXPECT_TRUE(ReadAll("PTR_00.bin", 0, true, table).events.empty());
    EXPECT_EQ(table.Size(), 0u) << "a new reading starts a new table";
    // A single run is the chosen file, whatever else the folder holds.
    const ReadBack one = ReadAll("PTR_000001.bin", 1, true, table);
    EXPECT_EQ(one.files, std::vector<QString>{"PTR_000001.bin"});

    // Checks the bounds: 1 and 100 do not announce the file name, while 2 and 99 do.
    for (uint32_t runs : {1u, 2u, 99u, 100u}) {
        Ptr32Reader reader("PTR_00.bin", runs, true, table);
        EXPECT_EQ(reader.announceFileName(), runs > 1 && runs <= 99) << runs;
    }
}

} // namespace
