// The reader's file work: the device-to-file loops with a scripted device, the PTR-32 writer and
// reader, the raw data and device word file readers, and the output files' creation.
#include "pipeline/pipelinelimits.h"
#include "pipeline/ptr32files.h"
#include "pipeline/rawdatafile.h"
#include "support/eventticks.h"
#include "support/readerharness.h"
#include "support/scratchdirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Reads the whole file in chunks of up to 1000 events until the reader stops reporting More, and
// optionally hands back the parsed header.
std::vector<Event> ReadRawFile(const QString& name, RawDataHeader* header = nullptr) {
    RawDataFileReader reader(name);
    std::vector<Event> events;
    EXPECT_TRUE(reader.Open()) << reader.errorText().toStdString();
    while (reader.Read(events, 1000) == RawReadStatus::More) {
    }
    if (header != nullptr)
        *header = reader.header();
    return events;
}

// Wraps raw bytes as one script block; last marks the block after which the scripted device counts
// as done.
ScriptBlock Bytes(std::vector<uint8_t> bytes, bool last = false) {
    ScriptBlock block;
    block.bytes = std::move(bytes);
    block.last = last;
    return block;
}

TEST(DataReaderToFile, WritingLoopsFollowRunsTheRunLimitAndErrorWords) {
    struct Case {
        const char* name;
        uint64_t cycleTime;
        uint32_t cycles;
        std::vector<ScriptBlock> blocks;
        std::vector<Event> decoded; // what the ring gets in mode 6
        std::vector<Event> written;
        int32_t headerRuns;
        uint64_t readEvents;
    };
    // Ten bytes: two 4-byte words and two trailing bytes that do not form a word.
    ScriptBlock oddBlock = BlockOf({PulseWord(5, 1), PulseWord(5, 2)});
    oddBlock.bytes.push_back(0x55); // a block of 10 bytes: two words and 2 bytes ignored
    oddBlock.bytes.push_back(0x55);
    // First case traced: times are 50, 110, 150, 210 and 220. The markers fall at 110 and 210, and
    // the second marker reaches the limit of 2 runs, so the pulse at 220 is decoded for the ring
    // but not written. readEvents counts all 5 pulses.
    const Case cases[] = {
        {"the run limit stops writing after its marker",
         100,
         2,
         {BlockOf({PulseWord(50, 1), PulseWord(60, 2), PulseWord(40, 3)}),
          BlockOf({PulseWord(60, 1), PulseWord(10, 2)}, true)},
         {{50, 1, 0}, {110, 2, 0}, Marker(110), {150, 3, 0}, {210, 1, 0}, Marker(210), {220, 2, 0}},
         {{50, 1, 0}, {110, 2, 0}, Marker(110), {150, 3, 0}, {210, 1, 0}, Marker(210)},
         2,
         5},
        {"an endless acquisition gets its run count patched",
         100,
         0,
         {BlockOf({PulseWord(100, 1)}), BlockOf({PulseWord(100, 2), PulseWord(100, 3)}, true)},
         {{100, 1, 0}, Marker(100), {200, 2, 0}, Marker(200), {300, 3, 0}, Marker(300)},
         {{100, 1, 0}, Marker(100), {200, 2, 0}, Marker(200), {300, 3, 0}, Marker(300)},
         3,
         3},
        {"blocks of odd byte counts",
         0,
         0,
         {oddBlock, Bytes({1, 2, 3}), BlockOf({PulseWord(5, 3)}, true)},
         {{5, 1, 0}, {10, 2, 0}, {15, 3, 0}},
         {{5, 1, 0}, {10, 2, 0}, {15, 3, 0}},
         0,
         3},
        {"a device error word ends the writing; the blocks up to the last are drained",
         0,
         0,
         {BlockOf({PulseWord(10, 1), kErrorWord, PulseWord(10, 2)}), BlockOf({PulseWord(10, 3)}),
          BlockOf({PulseWord(10, 4)}, true)},
         // What was read up to the error word reaches the analysis as it reaches the file.
         {{10, 1, 0}, {10, 0xE2A, kEventDeviceError}},
         {{10, 1, 0}, {10, 0xE2A, kEventDeviceError}},
         0,
         1},
    };
    for (const Case& c : cases) {
        for (ReaderMode mode :
             {ReaderMode::DECODE_RAW_TO_FILE, ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE}) {
            SCOPED_TRACE(std::string(c.name) + " in " + ReaderModeName(mode));
            ScratchDirectory scratch;
            ReaderRecords records;
            records.session.cycleTime = c.cycleTime;
            records.session.cycles = c.cycles;
            records.session.acquisitionStatus = 1;
            records.session.deviceAcquiring = 1;
            auto* reader = new ScriptedReader(mode, &records.session, &records.settings,
                                              &records.results, &records.ring);
            ReaderRun run(records, reader);
            reader->Script(c.blocks);
            // The output file has to exist before the reader starts writing into it.
            reader->InitOutputFiles("raw.z44");
            ASSERT_TRUE(run.ToEnd());

            RawDataHeader header;
            EXPECT_EQ(ReadRawFile("raw.z44", &header), c.written);
            // A 22-byte header plus 12 bytes per written event.
            EXPECT_EQ(QFileInfo("raw.z44").size(), 22 + 12 * qint64(c.written.size()));
            // With cycles 0 the header's run count is taken from the markers written, 3 in the
            // endless case. Without a cycle time it stays 0.
            EXPECT_EQ(header.runs, c.headerRuns);
            EXPECT_EQ(records.results.readEvents, c.readEvents);
            EXPECT_EQ(records.results.readerFinished, 1);
            // The last block, the script's last, was taken: the device counts as done.
            EXPECT_EQ(records.session.deviceAcquiring, 0);
            EXPECT_EQ(run.senders, 0);
            const bool toRing = mode == ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE;
            EXPECT_EQ(run.received, toRing ? c.decoded : std::vector<Event>{});
            // The harness's Quit, sent once the device is done, may come before or after the
            // reader's own last message: only the reader's own messages keep their order.
            QStringList own = run.messages;
            // Drops the harness's quit line, whose place in the list depends on timing, so that
            // only the reader's own final count is checked.
            own.removeAll(QStringLiteral("0 Quit Reader thread."));
            ASSERT_FALSE(own.isEmpty());
            EXPECT_EQ(own.back(), QString("0 Read %1 total events%2.")
                                      .arg(c.readEvents)
                                      .arg(toRing ? " from raw data file" : ""));
        }
    }
}

TEST(DataReaderToFile, PerChannelAndGroupFilesTakeTheirPulsesAndEveryMarker) {
    struct Case {
        AggregationMode aggregation;
        uint32_t groupSize;
        std::map<QString, std::vector<Event>> files;
    };
    const Case cases[] = {
        {AggregationMode::INDIVIDUAL,
         1,
         {{"base_ch01.z44", {{10, 1, 0}, {100, 1, kEventEndOfRun}}},
          {"base_ch03.z44", {{30, 3, 0}, {100, 3, kEventEndOfRun}}}}},
        {AggregationMode::GROUPED,
         2,
         {{"base_G01.z44", {{10, 1, 0}, {20, 1, 0}, {100, 1, kEventEndOfRun}}},
          {"base_G02.z44", {{30, 2, 0}, {40, 2, 0}, {100, 2, kEventEndOfRun}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(AggregationModeText(static_cast<uint32_t>(c.aggregation)));
        ScratchDirectory scratch;
        ReaderRecords records;
        // Channels 1 and 3 are enabled and both groups are selected; with groupSize 2, channels
        // 1-2 form group 1 and channels 3-4 form group 2.
        records.settings.aggregationMode = static_cast<uint8_t>(c.aggregation);
        records.settings.groupSize = c.groupSize;
        records.settings.channelEnableMask = 0x5;
        records.settings.groupMask = 0x3;
        records.session.devInfo.channels = 4;
        records.session.cycleTime = 100;
        records.session.cycles = 1;
        records.session.deviceAcquiring = 1;
        auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_FILE, &records.session,
                                          &records.settings, &records.results, &records.ring);
        ReaderRun run(records, reader);
        reader->Script({BlockOf(
            {PulseWord(10, 1), PulseWord(10, 2), PulseWord(10, 3), PulseWord(10, 4), TimeWord(60)},
            true)});
        reader->InitOutputFiles("base.z44");
        ASSERT_TRUE(run.ToEnd());
        // Only the per-channel or per-group files are expected; the base name itself makes no
        // file. In grouped mode both groups hold all their channels, so the channel mask does not
        // thin them.
        QStringList made = QDir(".").entryList({"*.z44"}, QDir::Files, QDir::Name);
        QStringList expected;
        for (const auto& [name, events] : c.files) {
            expected << name;
            // A grouped file stores the group number in the channel field, including on its
            // marker.
            EXPECT_EQ(ReadRawFile(name), events) << name.toStdString();
        }
        EXPECT_EQ(made, expected);
    }
}

TEST(DataReaderToFile, DeltaTWithoutAnalysisBinsPulseIntervals) {
    struct Case {
        AggregationMode aggregation;
        std::map<size_t, double> bins;
        double peak, peakBin;
    };
    const Case cases[] = {
        // 35 after time 0, 35 after the first, then a gap of 100,000 ticks: bins nothing.
        {AggregationMode::ALL, {{3, 2.0}}, 2.0, 3.0},
        // Per channel: channel 2's first pulse against time 0, in its own 10,000 bins.
        {AggregationMode::INDIVIDUAL, {{3, 1.0}, {10007, 1.0}}, 1.0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(AggregationModeText(static_cast<uint32_t>(c.aggregation)));
        ReaderRecords records;
        records.settings.aggregationMode = static_cast<uint8_t>(c.aggregation);
        records.results.aggregationMode = static_cast<uint8_t>(c.aggregation);
        // Bins are 10 ticks wide, so an interval of 35 falls in bin 3.
        records.settings.deltaTBin = 10;
        records.session.deviceAcquiring = 1;
        auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_FILE, &records.session,
                                          &records.settings, &records.results, &records.ring);
        // Nothing is written; only the interval histogram and live counts are checked.
        reader->saveToFile = 0;
        ReaderRun run(records, reader);
        // Pulses at 35 (channel 1), 70 (channel 2) and 100,070 (channel 1).
        reader->Script({BlockOf({PulseWord(35, 1), PulseWord(35, 2), PulseWord(100000, 1)}, true)});
        ASSERT_TRUE(run.ToEnd());
        std::map<size_t, double> bins;
        for (size_t i = 0; i < records.results.deltaTHistogram.size(); ++i)
            if (records.results.deltaTHistogram[i] != 0)
                bins[i] = records.results.deltaTHistogram[i];
        // ALL: 35 from time 0 and 35 between the pulses both go to bin 3. INDIVIDUAL: channel 1
        // adds 35 to bin 3; channel 2's 70 from time 0 goes to bin 7 of its own block, index
        // 10,000 + 7.
        EXPECT_EQ(bins, c.bins);
        EXPECT_EQ(records.results.deltaTPeak, c.peak);
        EXPECT_EQ(records.results.deltaTPeakBin, c.peakBin);
        // liveCounts index 0 is channel 1 with two pulses, and index 1 is channel 2 with one.
        EXPECT_EQ(records.results.liveCounts[0], 2.0);
        EXPECT_EQ(records.results.liveCounts[1], 1.0);
    }
}

TEST(DataReaderToRing, PrecisionStopFiresOnceBeyondTheTarget) {
    struct Case {
        uint64_t eventsCount;
        int stops;
    };
    // 100 / sqrt(n) below 1 % needs more than 10,000 events; none counted is no precision.
    for (const Case& c : {Case{0, 0}, Case{10000, 0}, Case{10001, 1}}) {
        SCOPED_TRACE(c.eventsCount);
        ReaderRecords records;
        records.settings.hvPlateauMode = 1;
        records.settings.precisionTarget = 1.0;
        records.session.acquisitionActive = 1;
        records.session.deviceAcquiring = 1;
        // The count is preset, so the precision test is decided by the first block alone.
        records.results.eventsCount = c.eventsCount;
        auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &records.session,
                                          &records.settings, &records.results, &records.ring);
        ReaderRun run(records, reader);
        run.ignoreActive = true;
        // The stop request does not end the acquisition here, so a second block could ask again.
        QObject::disconnect(reader, &DataReaderThread::SWAcqSTOP, nullptr, nullptr);
        int stops = 0;
        QObject::connect(reader, &DataReaderThread::SWAcqSTOP, &run.window_, [&] { ++stops; });
        reader->Script({BlockOf({PulseWord(5, 1)}), BlockOf({PulseWord(5, 2)}, true)});
        ASSERT_TRUE(run.ToEnd());
        // With 10,001 events, 100 / sqrt(10,001) is just under 1 %, so one stop is asked, and the
        // second block does not ask again.
        EXPECT_EQ(stops, c.stops);
        // The precision stop does not hold back events: both pulses still reach the ring.
        EXPECT_EQ(run.received.size(), 2u);
    }
}

// Pulses that end each run exactly at its boundary, so the PTR-32 differences (taken from the
// marker before) read back to the same times.
std::vector<ScriptBlock> ThreeRunScript() {
    // Times 50, 100, 200 | 230, 300, 310. The third marker, at 300, reaches the 3-run limit, so
    // 310 is never written.
    return {BlockOf({PulseWord(50, 1), PulseWord(50, 2), PulseWord(100, 3)}),
            BlockOf({PulseWord(30, 1), PulseWord(70, 4), PulseWord(10, 1)}, true)};
}

TEST(DataReaderPtr32, RunFilesWrittenPerRunReadBackAndMissingRunsAreReported) {
    struct Case {
        const char* name;
        const char* removed; // a run file taken away before reading
        std::vector<Event> readBack;
        int errors;
    };
    const Case cases[] = {
        {"every run file",
         nullptr,
         {{50, 1, 0},
          {100, 2, 0},
          Marker(100),
          {200, 3, 0},
          Marker(200),
          {230, 1, 0},
          {300, 4, 0},
          Marker(300)},
         0},
        // Each run file is a run: a missing one an empty run, told, so that the runs after it
        // keep their numbers.
        {"the middle run missing",
         "PTR_000001",
         {{50, 1, 0}, {100, 2, 0}, Marker(100), Marker(100), {130, 1, 0}, {200, 4, 0}, Marker(200)},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        ReaderRecords records;
        records.settings.ptr32Format = 1;
        records.session.cycleTime = 100;
        records.session.cycles = 3;
        records.session.acquisitionStatus = 1;
        records.session.deviceAcquiring = 1;
        auto* writer = new ScriptedReader(ReaderMode::DECODE_RAW_TO_FILE, &records.session,
                                          &records.settings, &records.results, &records.ring);
        ReaderRun written(records, writer);
        writer->Script(ThreeRunScript());
        // The first pair takes the given name; each later run opens a pair numbered after it,
        // which outNames lists.
        writer->InitPTR32OutputFile("PTR_00.bin");
        ASSERT_TRUE(written.ToEnd());
        EXPECT_EQ(written.outNames, (QStringList{"PTR_000001.bin", "PTR_000002.bin"}));
        EXPECT_EQ(QDir(".").entryList({"PTR*"}, QDir::Files, QDir::Name),
                  (QStringList{"PTR_00.bin", "PTR_00.chn", "PTR_000001.bin", "PTR_000001.chn",
                               "PTR_000002.bin", "PTR_000002.chn"}));
        EXPECT_EQ(QFileInfo("PTR_000002.bin").size(), kPtr32HeaderSize + 8);
        EXPECT_EQ(written.senders, 0);
        // Removes both halves of a run's pair, so that this run cannot be read at all.
        if (c.removed != nullptr) {
            QFile::remove(QString(c.removed) + ".bin");
            QFile::remove(QString(c.removed) + ".chn");
        }

        ReaderRecords readBack;
        // Read back as run files, with three runs expected and no directory scan, so the reader
        // looks for each run's file by name.
        readBack.results.inputFileKind = static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
        readBack.results.runsPlanned = 3;
        readBack.results.ptrDirectoryScan = 0;
        readBack.session.deviceAcquiring = 1;
        auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, &readBack.session,
                                            &readBack.settings, &readBack.results, &readBack.ring);
        reader->SetInputFile("PTR_00.bin");
        ReaderRun run(readBack, reader);
        ASSERT_TRUE(run.ToEnd());
        // With run 2 missing, the reader gives its empty run a marker at 100 and reads run 3's
        // differences from that marker: 230 - 200 = 30 becomes 130, and 300 - 200 = 100 becomes
        // 200.
        EXPECT_EQ(run.received, c.readBack);
        EXPECT_EQ(run.messages.filter(QRegularExpression("^1 ")).size(), c.errors);
        // One input name per planned run, counting the missing file too.
        EXPECT_EQ(run.inNames.size(), 3);
        EXPECT_EQ(readBack.results.runEnds.Size(), 3u);
        // A missing run file marks the input as not read whole.
        EXPECT_EQ(readBack.results.inputNotReadWhole.isEmpty(), c.errors == 0);
        EXPECT_EQ(readBack.results.readerFinished, 1);
    }
}

// A device-word file: the header, then each word with its low byte first.
QByteArray WordFile(int32_t runs, int64_t duration, const std::vector<uint32_t>& words) {
    RawDataHeader header;
    header.operatingMode = RawDataHeader::kDeviceOperatingMode;
    header.runs = runs;
    header.runDuration = duration;
    QByteArray bytes = header.ToBytes(RawFileKind::DeviceWords);
    for (uint32_t word : words)
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>(word >> (8 * i)));
    return bytes;
}

// An events file: an 8-byte timestamp with its high byte first, a 2-byte channel only when
// aggregation is ALL, then 2 bytes of flags. That makes 12 bytes per record for ALL and 10
// otherwise.
QByteArray EventsFile(AggregationMode aggregation, uint8_t channelOrGroup,
                      const std::vector<Event>& events) {
    RawDataHeader header;
    header.aggregationMode = static_cast<uint8_t>(aggregation);
    header.channelOrGroup = channelOrGroup;
    QByteArray bytes = header.ToBytes(RawFileKind::Events);
    for (const Event& event : events) {
        auto put = [&](uint64_t value, int size) {
            for (int i = size - 1; i >= 0; --i)
                bytes.append(static_cast<char>(value >> (8 * i)));
        };
        put(event.timestamp, 8);
        if (aggregation == AggregationMode::ALL)
            put(event.channel, 2);
        put(event.flags, 2);
    }
    return bytes;
}

TEST(DataReaderFiles, FileReadersGiveTheirEventsAndOneClosingMarker) {
    struct Case {
        const char* name;
        ReaderMode mode;
        QByteArray file;
        std::vector<Event> expected;
        QString lastError; // empty: none
        uint64_t readEvents;
        bool corrupt = false;
        bool readWhole = true;
        // The data bytes the input's header read found; 0: none was made.
        uint64_t dataBytesAtStart = 0;
    };
    const auto all = AggregationMode::ALL;
    // The header is 22 bytes. Three 12-byte records give 58 bytes, while the 48 data bytes
    // recorded at the start make 70. Three words give 22 + 12 = 34 against 22 + 16 = 38.
    const Case cases[] = {
        {"own events: a pulse of channel 0 becomes channel 1, the marker keeps 0",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(all, 0, {{10, 0, 0}, {20, 3, 0}, Marker(25), {30, 8, 0}}),
         {{10, 1, 0}, {20, 3, 0}, Marker(25), {30, 8, 0}, Marker(30)},
         {},
         3},
        {"a per-group file gives its group number as the channel",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(AggregationMode::GROUPED, 2, {{10, 0, 0}, {20, 0, 0}}),
         {{10, 2, 0}, {20, 2, 0}, Marker(20)},
         {},
         2},
        // Corrupt data stop the reading, and the run they cut short gets no closing marker.
        {"a channel out of range stops the reading before it",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(all, 0, {{10, 2, 0}, {20, 40, 0}, {30, 3, 0}}),
         {{10, 2, 0}},
         "40",
         1,
         true},
        {"flags no event has stop the reading before them",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(all, 0, {{10, 2, 0}, {20, 2, 0x0101}, {30, 3, 0}}),
         {{10, 2, 0}},
         "record 2",
         1,
         true},
        // A file that cannot be read holds no run to close, and is not read whole.
        {"a header naming channel 0 of a per-channel file reads nothing",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(AggregationMode::INDIVIDUAL, 0, {{10, 0, 0}}),
         {},
         "Invalid channel 0",
         0,
         false,
         false},
        // An input that ends before the size it had when the analysis began is not read whole:
        // the run it cuts short gets no end.
        {"own events, a record shorter than at the start",
         ReaderMode::BIN_FILE_TO_EVTS_BUFF,
         EventsFile(all, 0, {{10, 2, 0}, Marker(15), {20, 3, 0}}),
         {{10, 2, 0}, Marker(15), {20, 3, 0}},
         "in.z44 ends after 58 bytes, before the 70 bytes it had when the analysis began.",
         2,
         false,
         false,
         4 * 12},
        {"device words, a word shorter than at the start",
         ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF,
         WordFile(2, 100, {PulseWord(60, 1), PulseWord(60, 2), PulseWord(10, 3)}),
         {{60, 1, 0}, {120, 2, 0}, Marker(120), {130, 3, 0}},
         "in.z44 ends after 34 bytes, before the 38 bytes it had when the analysis began.",
         3,
         false,
         false,
         4 * 4},
        {"device words split into the recorded runs, 0 runs read as 1",
         ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF,
         WordFile(0, 100, {PulseWord(60, 1), PulseWord(60, 2), PulseWord(100, 3)}),
         {{60, 1, 0},
          {120, 2, 0},
          Marker(120),
          {220, 3, 0},
          Marker(220),
          {220, 0, kEventEndOfData},
          Marker(220)},
         {},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        QFile file("in.z44");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
        file.close();
        ReaderRecords records;
        // The session's cycle time and run count must stay untouched: device-word files take
        // theirs from the file header, 100 ticks here.
        records.session.cycleTime = 777;
        records.session.cycles = 5;
        records.session.deviceAcquiring = 1;
        auto* reader = new DataReaderThread(c.mode, &records.session, &records.settings,
                                            &records.results, &records.ring);
        // Set before SetInputFile, as the size the analysis began with; the default of 0 means no
        // size was recorded.
        records.results.inputDataSize = c.dataBytesAtStart;
        reader->SetInputFile("in.z44");
        ReaderRun run(records, reader);
        ASSERT_TRUE(run.ToEnd());
        EXPECT_EQ(run.received, c.expected);
        EXPECT_EQ(records.results.readEvents, c.readEvents);
        // Corrupt or cut-short input gets no end of data.
        EXPECT_EQ(records.results.endOfData, c.corrupt || !c.readWhole ? 0 : 1);
        EXPECT_EQ(records.results.inputCorrupt, c.corrupt ? 1 : 0);
        EXPECT_EQ(records.results.inputNotReadWhole.isEmpty(), c.readWhole);
        EXPECT_EQ(records.session.cycleTime, 777u);
        EXPECT_EQ(records.session.cycles, 5u);
        const QStringList errors = run.messages.filter(QRegularExpression("^1 "));
        if (c.lastError.isEmpty())
            EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
        else
            EXPECT_TRUE(errors.size() == 1 && errors[0].contains(c.lastError))
                << errors.join('|').toStdString();
        // Whatever happened, the reader's last message is its count from the file.
        EXPECT_EQ(run.messages.back(),
                  QString("0 Read %1 total events from raw data file.").arg(c.readEvents));
    }
}

TEST(DataReaderFiles, OutputFilesAreMadeInNewFoldersOrReported) {
    struct Case {
        const char* name;
        bool ptr32;
        QString fileName;
        bool made;
    };
    const Case cases[] = {
        {"raw data file in dated folders", false, "data/2026/03/05/run.z44", true},
        {"PTR-32 pair in dated folders", true, "data/2026/03/05/PTR_00.bin", true},
        {"raw data file below a plain file", false, "blocker/run.z44", false},
        {"PTR-32 pair below a plain file", true, "blocker/PTR_00.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        // A plain file named blocker, so that no folder can be created under that name.
        QFile blocker("blocker");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ReaderRecords records;
        DataReaderThread reader(ReaderMode::DECODE_RAW_TO_FILE, &records.session, &records.settings,
                                &records.results, &records.ring);
        QStringList messages;
        QObject::connect(&reader, &DataReaderThread::InfoMessage,
                         [&](int sender, int type, const QString& message) {
                             EXPECT_EQ(sender, 2);
                             messages << QString::number(type) + " " + message;
                         });
        // Folders missing on the path are created along with the file; below a plain file the call
        // returns false and no file exists.
        const bool made =
            c.ptr32 ? reader.InitPTR32OutputFile(c.fileName) : reader.InitOutputFiles(c.fileName);
        EXPECT_EQ(made, c.made);
        EXPECT_EQ(QFile::exists(c.fileName), c.made);
        // One message either way: the success line, or the failure without a success line.
        ASSERT_EQ(messages.size(), 1);
        if (c.made) {
            EXPECT_EQ(messages.front(), c.ptr32 ? "0 Output file inited, filename " + c.fileName
                                                : "0 Output files inited, base name " + c.fileName);
        } else {
            EXPECT_TRUE(messages.front().startsWith("1 Cannot create"))
                << messages.front().toStdString();
        }
    }
}

// The main window's rule (Read_Analysis_Sync) answers every request of the reader; the analysis
// stands still until the window has paused the reader and the reader has stopped, then drains.
// The window answers through its own event loop, whenever its thread runs: the reader may read on
// until then, which a busy machine makes any number of pushes. What the reader promises is to
// stop within one push of the answer (the push it may be making when the pause comes), and to
// lose nothing and resume once the analysis catches up.
TEST(DataReaderFlow, SlowAnalysisPausesTheReaderAtTheThresholdAndNothingIsLost) {
    // The reader is paused once it is ahead of the analysis by more than this lead.
    constexpr uint64_t kThreshold = kReaderPauseLead;
    constexpr uint32_t kEvents = 2600000;
    ScratchDirectory scratch;
    std::vector<Event> events;
    events.reserve(kEvents);
    for (uint32_t i = 0; i < kEvents; ++i)
        events.push_back(Event{10 * uint64_t(i + 1), static_cast<uint16_t>(i % 8 + 1), 0});
    {
        QFile file("in.z44");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(EventsFile(AggregationMode::ALL, 0, events));
    }
    // A ring of the main window's size, so the lead is reached while the ring still has room.
    ReaderRecords records(kEventsRingBytes / kPackedEventSize); // the main window's ring
    records.session.deviceAcquiring = 1;
    auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, &records.session,
                                        &records.settings, &records.results, &records.ring);
    reader->SetInputFile("in.z44");
    QPointer<DataReaderThread> alive(reader);
    QObject window;
    int pausesSet = 0;
    // Events read when the window first paused the reader, noted after the pause is set.
    std::atomic<uint64_t> readWhenPaused{0};
    // The window's rule, run on the test thread: it sets the pause while the lead exceeds the
    // threshold and clears it again once the analysis catches up.
    QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &window, [&] {
        const uint64_t lead = records.results.readEvents - records.results.analysedEvents;
        const uint8_t pause = lead > kThreshold ? 1 : 0;
        if (alive) {
            const bool first = pause != 0 && pausesSet == 0;
            // Counts each change from running to paused, not each answer that keeps the pause in
            // place.
            pausesSet += pause != 0 && alive->pause == 0 ? 1 : 0;
            alive->pause = pause;
            if (first)
                readWhenPaused = records.results.readEvents.load();
        }
    });

    std::atomic<bool> done{false};
    std::atomic<uint64_t> readWhenHeld{0};
    std::vector<Event> received;
    std::thread analysis([&] {
        // Stand still until the window has paused the reader and the reader has stopped reading.
        while (readWhenPaused.load() == 0 && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // (A window that answered only after the reader had read everything finds it done.)
        uint64_t seen = 0;
        // The reader counts as held after 20 polls 10 ms apart, about 200 ms, with no change in
        // readEvents.
        for (int still = 0; still < 20 && !done;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint64_t now = records.results.readEvents;
            still = now == seen ? still + 1 : 0;
            seen = now;
        }
        readWhenHeld = records.results.readEvents.load();
        // Drains until the run is done and one more drain finds the ring empty; the analysed count
        // lets the window lift the pause.
        for (;;) {
            const bool finished = done.load();
            const std::vector<Event> drained = DrainRing(records.ring);
            received.insert(received.end(), drained.begin(), drained.end());
            records.results.analysedEvents += drained.size();
            if (finished && drained.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    reader->start();
    QElapsedTimer timer;
    timer.start();
    EventTicks ticks;
    // Pumps the test thread's events, which is when the window's answers run, until the reader is
    // gone.
    while (alive && timer.elapsed() < 120000) {
        ticks.Next();
    }
    done = true;
    analysis.join();
    ASSERT_FALSE(alive);

    EXPECT_GE(pausesSet, 1);
    // Paused only once the reader was ahead by the lead, and held within a push of the pause.
    EXPECT_GT(readWhenPaused.load(), kThreshold);
    EXPECT_GE(readWhenHeld.load(), readWhenPaused.load());
    // After the pause, the reader may finish at most the one push it was making, so it reads no
    // more than kFilePushThreshold further events.
    EXPECT_LE(readWhenHeld.load(), readWhenPaused.load() + DataReaderThread::kFilePushThreshold);
    ASSERT_EQ(received.size(), events.size() + 1);
    EXPECT_TRUE(std::equal(events.begin(), events.end(), received.begin()));
    // Every event arrives in order, followed by one closing marker at the last time, 10 *
    // 2,600,000.
    EXPECT_EQ(received.back(), Marker(10 * uint64_t(kEvents)));
    EXPECT_EQ(records.results.readEvents, kEvents);
}

} // namespace
