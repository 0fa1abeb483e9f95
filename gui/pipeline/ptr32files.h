// PTR-32 recorder files: per run a ".bin" file of 32-bit little-endian time differences behind a
// 4,096-byte header, and a ".chn" file of one channel byte (channel - 1) per pulse. End-of-run
// markers are not stored; the run boundaries are the file boundaries.
//
// Plain classes without a thread: the reader thread calls them from its loops and turns their
// results into signals. Errors come back as texts (TakeErrors, and the reader's TakeUnread) that
// the caller reports as InfoMessage(2, 1, text); nothing here is silently dropped.
#pragma once

#include "event.h"
#include "runendtable.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr qint64 kPtr32HeaderSize = 4096;
// Channel bytes 0 to 31: the 32 inputs of the channel mask; any other byte is invalid.
inline constexpr uint32_t kPtr32Channels = 32;

// What the ".bin" header records besides its creation time.
struct Ptr32HeaderInfo {
    uint64_t cycleTime = 0; // ticks of one run
    uint32_t channelMask = 0;
    uint16_t groupMask = 0;
};

// The 4,096 header bytes of a ".bin" file made at `created` (local time).
QByteArray Ptr32Header(const Ptr32HeaderInfo& info, const QDateTime& created);

// The aggregation fields of a ".bin" header (at least the 4,096 header bytes), as recorded: a
// mask of 0 stands for all channels or groups.
struct Ptr32Aggregation {
    uint8_t aggregationMode = 0;
    uint8_t groupSize = 1;
    uint32_t channelMask = 0;
    uint16_t groupMask = 0;
};
Ptr32Aggregation ReadPtr32Aggregation(const QByteArray& header);

// The ".chn" name of a pair: the ".bin" name with the last 3 characters of the file's own name
// replaced by "chn" (a directory name is never cut).
QString Ptr32ChannelName(const QString& binName);

// The ".bin" name of the pair after `runsCompleted` runs: in the file's own name, the part
// before its first ".bin", cut before its last "_" (kept whole without one), then "_", the
// number with at least 6 digits, ".bin". PTR_00.bin and 1 give PTR_000001.bin.
QString Ptr32NextName(const QString& binName, uint32_t runsCompleted);

// Replaces any file of that name by a new ".bin" holding only the header (stamped now) and
// creates the empty ".chn" companion. False with the reason in `error` when either file cannot
// be made.
bool CreatePtr32OutputFiles(const QString& binName, const Ptr32HeaderInfo& info, QString* error);

// The run files of a PTR-32 sequence found by scanning the folder of `binName`: every plain file
// whose name contains ".bin", as full paths in name order (the writer's numbering), whatever
// order the file system lists them in.
QStringList Ptr32DirectoryRunFiles(const QString& binName);

// Appends the decoded event stream of an acquisition to PTR-32 pairs, one pair per run.
class Ptr32Writer {
  public:
    // `info` goes into the header of every pair that the writer creates itself.
    explicit Ptr32Writer(const Ptr32HeaderInfo& info);
    ~Ptr32Writer();
    Ptr32Writer(const Ptr32Writer&) = delete;
    Ptr32Writer& operator=(const Ptr32Writer&) = delete;

    // Opens the existing pair of `binName` (made by CreatePtr32OutputFiles) for appending.
    // False, with an error text, when either file cannot be opened.
    bool Open(const QString& binName);

    // Takes the next event of the stream. A pulse appends its time difference to the event
    // before it (of any kind; the first pulse its own time) and its channel byte. An end-of-run
    // marker starts the next pair when `runsDone` is below `cycles` or `cycles` is 0, named
    // after `runsDone`; returns true when that pair was created, so the caller can announce
    // binName(). Differences are kept modulo 2^32, as the format stores them.
    bool Take(const Event& event, uint32_t runsDone, uint32_t cycles);

    // Writes out what is buffered and closes the pair. False with an error text when the data
    // could not all be written.
    bool Close();

    const QString& binName() const { return binName_; }
    const QString& channelName() const { return channelName_; }
    uint64_t previousTime() const { return previousTime_; }
    bool hasErrors() const { return !errors_.isEmpty(); }
    QStringList TakeErrors();

  private:
    void Flush();
    void StartNextPair(uint32_t runsDone);

    Ptr32HeaderInfo info_;
    QString binName_;
    QString channelName_;
    QFile bin_;
    QFile chn_;
    bool writing_ = false; // the current pair is open and has not failed
    bool firstPulse_ = true;
    uint64_t previousTime_ = 0;
    QByteArray binBuffer_;
    QByteArray chnBuffer_;
    QStringList errors_;
};

// Reads a sequence of PTR-32 run files back into events, one run per ".bin" file, the times
// running on from file to file. Run files are named as the writer numbers them from the first
// name, or, with `directoryScan`, are the ".bin" files of its folder in name order. Every run
// file is a run: one holding its header alone is an empty run, and so is one whose files cannot
// be read (missing, no regular file, shorter than a header), which is told (TakeUnread).
// Content no recording can hold (a channel byte beyond the 32 inputs of the channel mask, a
// ".chn" file ending before its ".bin" file) ends the whole reading before the pulse it concerns
// (corrupt), as does a run file that cannot be read to the end it had when its run began.
class Ptr32Reader {
  public:
    // Clears `runEnds`, which must outlive the reader and which it appends to at each run end.
    Ptr32Reader(const QString& firstBinName, uint32_t runsPlanned, bool directoryScan,
                RunEndTable& runEnds);
    ~Ptr32Reader();
    Ptr32Reader(const Ptr32Reader&) = delete;
    Ptr32Reader& operator=(const Ptr32Reader&) = delete;

    // Opens the files of the next run. False when no run is left, or the reading was stopped.
    bool NextRun();

    // Appends pulses of the current run until `events` holds `limit` events or the run's file
    // ends; false once the file has ended or the reading stopped (at a pulse it names). A file
    // that ends inside a record is warned of once its whole records are read: they are the run,
    // complete.
    bool ReadPulses(std::vector<Event>& events, size_t limit);

    // Closes the run's files. A run read to its end gets its end-of-run marker; one whose
    // reading stopped gets none: it is no run.
    void EndRun(std::vector<Event>& events);

    // The current run file; the caller announces it after NextRun when announceFileName().
    const QString& binName() const { return binName_; }
    const QString& channelName() const { return channelName_; }
    // Name updates only for sequences of 2 to 99 runs.
    bool announceFileName() const { return runsPlanned_ > 1 && runsPlanned_ <= 99; }
    uint64_t runningTime() const { return runningTime_; }
    uint64_t pulsesRead() const { return pulsesRead_; }
    uint32_t runsRead() const { return runsRead_; }
    // Runs of the sequence not yet opened.
    bool RunsLeft() const { return !stopped_ && nextRun_ < runsPlanned_; }
    // The reading stopped at content no recording can hold (TakeErrors names it).
    bool corrupt() const { return corrupt_; }
    // Corrupt content found.
    QStringList TakeErrors();
    // What of the run files could not be read: runs left empty, or a reading stopped.
    QStringList TakeUnread();
    // What was left out of runs that are still read whole (a last record cut short).
    QStringList TakeWarnings();

  private:
    QString RunFileName(uint32_t run);
    void ScanDirectory();
    void OpenRun(const QString& name);
    // Opens the run's files and finds the run's length; false, with the reason told, when they
    // cannot be read: the run is then empty.
    bool OpenRunFiles(uint64_t& length);
    // The sum of the open run file's time differences, the file left at its first record;
    // nothing when its records cannot all be read.
    std::optional<uint64_t> ScanRunLength();
    // Ends the reading before the pulse just met.
    void StopReading(bool corruptData);

    const QString firstName_;
    const uint32_t runsPlanned_;
    const bool directoryScan_;
    RunEndTable& runEnds_;
    bool scanned_ = false;
    QStringList scannedNames_;
    uint32_t nextRun_ = 0;
    QString binName_;
    QString channelName_;
    QFile bin_;
    QFile chn_;
    bool runOpen_ = false;
    bool stopped_ = false; // corrupt content, or a run file not read to its end
    bool corrupt_ = false;
    qint64 recordsLeft_ = 0;
    qint64 recordsInRun_ = 0;
    qint64 trailingBytes_ = 0; // of a last record cut short
    // Once a ".chn" file is missing, no later one is read and pulses keep the last channel.
    bool channelFilesUsed_ = true;
    qint64 channelsAtOpen_ = 0; // bytes of the run's ".chn" file when its run began
    uint8_t lastChannelByte_ = 0;
    uint64_t pulsesInRun_ = 0;
    uint64_t runningTime_ = 0;
    uint64_t pulsesRead_ = 0;
    uint32_t runsRead_ = 0;
    QByteArray binBuffer_;
    QByteArray chnBuffer_;
    QStringList errors_;
    QStringList unread_;
    QStringList warnings_;
};
