// Raw data files (".z44"): a 22-byte header, then either decoded events as the program writes
// them (big-endian) or the 32-bit words the device records by itself in LIST operation
// (little-endian). The classes here do the file work only; the reader thread drives them from
// its loops, pushes what they read and turns their error texts into messages.
#pragma once

#include "channelgroups.h"
#include "event.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class AcqSettings;

enum class RawFileKind {
    Events,      // written by the program: every field big-endian
    DeviceWords, // recorded by the device: runs, run duration and channel mask little-endian
};

// Channel numbers a file can name: the channel mask has 32 bits, the group mask 16.
inline constexpr uint32_t kRawDataMaxChannels = 32;
inline constexpr uint32_t kRawDataMaxGroups = 16;

struct RawDataHeader {
    static constexpr int kSize = 22;
    // Byte 0 of a file the device recorded; the program writes its own operating mode (0).
    static constexpr uint8_t kDeviceOperatingMode = 2;

    uint8_t operatingMode = 0;   // byte 0
    int32_t runs = 0;            // bytes 1-4; 0 = endless until patched
    int64_t runDuration = 0;     // bytes 5-12, ticks per run
    uint8_t aggregationMode = 0; // byte 13: 0 ALL, 1 INDIVIDUAL, 2 GROUPED
    uint8_t channelOrGroup = 0;  // byte 14: 1-based channel or group of a per-index file
    uint32_t channelMask = 0;    // bytes 15-18
    uint16_t groupMask = 0;      // bytes 19-20; big-endian in both kinds (never interpreted)
    uint8_t groupSize = 0;       // byte 21

    // Bytes of one event record: a file of one channel or group leaves the channel out.
    static constexpr int kAllRecordSize = 12;      // timestamp, channel, flags
    static constexpr int kPerIndexRecordSize = 10; // timestamp, flags: the header names the channel
    static constexpr int EventRecordSize(uint8_t aggregationMode) {
        return aggregationMode == 0 ? kAllRecordSize : kPerIndexRecordSize;
    }

    // The kind that byte 0 announces.
    static RawFileKind KindOf(uint8_t operatingModeByte) {
        return operatingModeByte == kDeviceOperatingMode ? RawFileKind::DeviceWords
                                                         : RawFileKind::Events;
    }

    QByteArray ToBytes(RawFileKind kind) const;
    // False when fewer than kSize bytes are given.
    static bool FromBytes(const QByteArray& bytes, RawFileKind kind, RawDataHeader& header);

    // Why an events file with this header cannot be read (unknown aggregation, or a channel or
    // group number out of range for a per-index file); empty when it can.
    QString EventsFileError() const;
    // Why the run time cannot be analysed with windows spanning `windowSpan` ticks: a run must
    // hold one trigger's windows, or no trigger is counted and the counting time is none. Empty
    // for a run time the data decide (0) and for one that can.
    QString RunTimeError(uint64_t windowSpan) const;
};

// The output file or files of one acquisition: one file for all channels, or one per enabled
// channel or group. Created before the reader starts, appended to by its loop, and patched with
// the final run count when the acquisition was endless.
class RawDataFileWriter {
  public:
    RawDataFileWriter() = default;
    RawDataFileWriter(const RawDataFileWriter&) = delete;
    RawDataFileWriter& operator=(const RawDataFileWriter&) = delete;

    // Removes and recreates the files that settings.aggregationMode asks for, each with its
    // header, and closes them. `channels` is the device's number of inputs; `cycles` (0 =
    // endless) and `cycleTime` go into the header. False when a file could not be created:
    // errorText() names it, it receives nothing, and the others are made as usual.
    bool Create(const QString& name, const AcqSettings& settings, uint32_t channels,
                uint32_t cycles, uint64_t cycleTime);
    // Reopens the created files for appending. False when one could not be opened (errorText).
    bool OpenForAppend();
    // Appends one event to its file: with aggregation ALL every event to the one file; with
    // per-index files a flagged event to every file and a pulse to the file of its index.
    // False only for a pulse that has no file (its index is outside the files, not enabled, or
    // its file could not be made): it is not written.
    bool Write(const Event& event);
    // Closes the files. False when something could not be written (errorText).
    bool Close();
    // Overwrites the run count (bytes 1-4) of every file with runsDone; only for files created
    // with 0 runs, a bounded acquisition keeps its planned count. False when a file could not
    // be patched (errorText).
    bool PatchRunCount(uint32_t runsDone);

    // One entry per channel or group index (empty where the index has no file), or the one
    // name for ALL; empty when the aggregation mode is unknown.
    const std::vector<QString>& fileNames() const { return names_; }
    // "Output files inited, base name " and the last file name made.
    QString InitedMessage() const;
    // The failures so far, one line each.
    QString errorText() const { return errors_.join('\n'); }

    // The output name up to its first ".z44", looked for in the file's own name only.
    static QString BaseName(const QString& name);
    // base_ch01.z44 ... for the 0-based channel index.
    static QString ChannelFileName(const QString& name, uint32_t index);
    // base_G01.z44 ... for the 0-based group index.
    static QString GroupFileName(const QString& name, uint32_t index);

  private:
    // Opens the created files with `mode`; false (and an error line) for each that fails.
    bool OpenAll(QIODevice::OpenMode mode, const char* what);
    void WriteRecord(QFile& file, const Event& event, bool withChannel);

    uint8_t aggregationMode_ = 0;
    ChannelGroups fileIndexes_{1}; // the channels of each file index
    int32_t runs_ = 0;
    QString lastName_;
    std::vector<QString> names_;
    std::vector<std::unique_ptr<QFile>> files_; // null where an index has no usable file
    QStringList errors_;
    bool writeFailed_ = false; // reported once per append session
};

enum class RawReadStatus {
    More,  // records remain
    End,   // the file is read to its end
    Error, // reading stopped at a fault; errorText() says which
};

// Reads back a file of events the program wrote, in batches.
class RawDataFileReader {
  public:
    static constexpr size_t kMaxBatch = size_t{1} << 20;

    explicit RawDataFileReader(const QString& name) : file_(name) {}
    RawDataFileReader(const RawDataFileReader&) = delete;
    RawDataFileReader& operator=(const RawDataFileReader&) = delete;

    // Opens the file and reads its header. False when it cannot be opened, is no regular file,
    // is shorter than a header, or the header names no readable layout (errorText); nothing can
    // be read then.
    bool Open();
    // Appends up to maxRecords events (at most kMaxBatch per call). Per-index files give every
    // event the header's channel or group number; a pulse of channel 0 becomes channel 1. A pulse
    // whose channel is above kRawDataMaxChannels stops the reading before it (Error), as does a
    // last record cut short.
    RawReadStatus Read(std::vector<Event>& events, size_t maxRecords);
    void Close() { file_.close(); }

    const RawDataHeader& header() const { return header_; }
    uint64_t pulsesRead() const { return pulses_; }
    uint64_t recordsRead() const { return records_; }
    // Bytes read from the file, its header included.
    qint64 bytesRead() const { return bytesRead_; }
    const QString& errorText() const { return error_; }
    // The reading stopped at a record that no event of ours can be (errorText names it).
    bool corrupt() const { return corrupt_; }
    // The reading ended at a last record cut short, after all the whole ones (errorText).
    bool endsInsideRecord() const { return endsInsideRecord_; }

  private:
    QFile file_;
    RawDataHeader header_;
    int recordSize_ = 12;
    uint64_t pulses_ = 0;
    uint64_t records_ = 0;
    qint64 bytesRead_ = 0;
    QByteArray buffer_;
    QString error_;
    bool corrupt_ = false;
    bool endsInsideRecord_ = false;
    bool failed_ = false;
};

// Reads the 32-bit words of a file the device recorded, in batches, for the caller to decode.
class DeviceWordFileReader {
  public:
    static constexpr size_t kMaxBatch = size_t{1} << 20;

    explicit DeviceWordFileReader(const QString& name) : file_(name) {}
    DeviceWordFileReader(const DeviceWordFileReader&) = delete;
    DeviceWordFileReader& operator=(const DeviceWordFileReader&) = delete;

    // Opens the file and reads its little-endian header; a run count of 0 reads as 1. False
    // when it cannot be opened, is no regular file or is shorter than a header (errorText).
    bool Open();
    // Appends up to maxWords words (at most kMaxBatch per call) in host order. A last word cut
    // short ends the reading with Error after the whole words.
    RawReadStatus Read(std::vector<uint32_t>& words, size_t maxWords);
    void Close() { file_.close(); }

    const RawDataHeader& header() const { return header_; }
    const QString& errorText() const { return error_; }
    // The reading ended at a last word cut short, after all the whole ones (errorText).
    bool endsInsideRecord() const { return endsInsideRecord_; }
    // Bytes read from the file, its header included.
    qint64 bytesRead() const { return bytesRead_; }

  private:
    QFile file_;
    RawDataHeader header_;
    qint64 bytesRead_ = 0;
    QByteArray buffer_;
    QString error_;
    bool endsInsideRecord_ = false;
    bool failed_ = false;
};
