/*
 * Creates, writes and reads back PTR-32 run pairs. Ptr32Writer gets the decoded stream event by
 * event through Take and buffers four-byte time differences and channel bytes. It writes them out
 * once 64 KiB of differences are held, and at each end-of-run marker closes its pair and creates
 * the next with CreatePtr32OutputFiles and Ptr32NextName. Ptr32Reader is driven as NextRun, then
 * ReadPulses until false, then EndRun: opening a run first sums all its differences, so the run's
 * end enters the shared RunEndTable before any of its pulses.
 */
#include "ptr32files.h"

#include "filenames.h"
#include "regularfile.h"

#include <QChar>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

namespace {

// Records read or written per file call, so the files are not touched once per pulse.
constexpr qint64 kChunkRecords = 16384;
// 65,536 bytes are 16,384 records of four bytes; the channel buffer needs a quarter of that, since
// each pulse adds one channel byte against four bytes of difference.
constexpr int kWriteBufferBytes = 4 * 16384;

constexpr char kRecorderText[] = "PulseTrainRecorder X7.18.032";
constexpr char kCounterText[] = "MultiNumber32HV X2.12 N023";
constexpr char kTicksPerSecondText[] = "100000000";
constexpr int kDurationOffset = 70;
constexpr int kDurationEnd = 3664; // the duration text must stay below the tick rate
constexpr int kTicksOffset = 3664;
constexpr int kAggregationOffset = 3676;

// The caller keeps offset plus text length within the header; the bytes after the text keep the
// zeros the header was made with.
void PutText(QByteArray& bytes, int offset, const QByteArray& text) {
    std::memcpy(bytes.data() + offset, text.constData(), static_cast<size_t>(text.size()));
}

// Writes the low `size` bytes of `value`, least significant first: 0x1234 with size 2 gives 0x34
// then 0x12, and any higher bytes are dropped.
void PutLittle(QByteArray& bytes, int offset, uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void AppendLittle32(QByteArray& bytes, uint32_t value) {
    const char record[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                            static_cast<char>((value >> 16) & 0xFF),
                            static_cast<char>((value >> 24) & 0xFF)};
    bytes.append(record, 4);
}

uint32_t ReadLittle32(const char* in) {
    const auto* b = reinterpret_cast<const unsigned char*>(in);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Where the file's own name starts: names are cut there, never in a directory.
} // namespace

QByteArray Ptr32Header(const Ptr32HeaderInfo& info, const QDateTime& created) {
    QByteArray header(static_cast<int>(kPtr32HeaderSize), '\0');
    header[0] = 0x40;
    header[1] = 0x30;
    PutText(header, 2, kRecorderText);
    PutText(header, 32, kCounterText);
    const QDate date = created.date();
    const QTime time = created.time();
    header[62] = static_cast<char>(date.month());
    header[63] = static_cast<char>(date.day());
    PutLittle(header, 64, static_cast<uint32_t>(date.year()), 2);
    header[66] = static_cast<char>(time.hour());
    header[67] = static_cast<char>(time.minute());
    header[68] = static_cast<char>(time.second());
    // cycleTime divided by 1e8, in six significant digits: a cycleTime of 150,000,000 gives "1.5".
    const QByteArray duration =
        QByteArray::number(static_cast<double>(info.cycleTime) / 1e8, 'g', 6)
            .left(kDurationEnd - kDurationOffset);
    PutText(header, kDurationOffset, duration);
    PutText(header, kTicksOffset, kTicksPerSecondText);
    header[kAggregationOffset] = 0;     // ALL
    header[kAggregationOffset + 1] = 1; // group size
    PutLittle(header, kAggregationOffset + 2, info.channelMask, 4);
    PutLittle(header, kAggregationOffset + 6, info.groupMask, 2);
    return header;
}

Ptr32Aggregation ReadPtr32Aggregation(const QByteArray& header) {
    Ptr32Aggregation fields;
    // A header cut short gives the defaults: mode 0, group size 1, both masks 0.
    if (header.size() < kPtr32HeaderSize)
        return fields;
    const char* in = header.constData() + kAggregationOffset;
    fields.aggregationMode = static_cast<uint8_t>(in[0]);
    fields.groupSize = static_cast<uint8_t>(in[1]);
    fields.channelMask = ReadLittle32(in + 2);
    // Each byte goes through uint8_t before the shift, so a byte of 0x80 or above spreads no sign
    // bits into the mask.
    fields.groupMask =
        static_cast<uint16_t>(static_cast<uint8_t>(in[6]) | static_cast<uint8_t>(in[7]) << 8);
    return fields;
}

QString Ptr32ChannelName(const QString& binName) {
    const int start = FileNameStart(binName);
    // The cut never reaches into the directory: "/d/ab" has only two name characters, both
    // replaced, giving "/d/chn"; "x.dat" gives "x.chn", since the extension itself is not checked.
    const int cut = std::min(3, static_cast<int>(binName.size()) - start);
    return binName.left(binName.size() - cut) + QStringLiteral("chn");
}

QString Ptr32NextName(const QString& binName, uint32_t runsCompleted) {
    const int start = FileNameStart(binName);
    QString stem = binName.mid(start);
    const int bin = stem.indexOf(QLatin1String(".bin"));
    if (bin >= 0)
        stem.truncate(bin);
    const int underscore = stem.lastIndexOf(QLatin1Char('_'));
    // Dropping everything after the last '_' removes the previous run number, so "r_000003.bin"
    // with 7 gives "r_000007.bin"; a base with its own '_', such as "my_run.bin" with 1, gives
    // "my_000001.bin".
    if (underscore >= 0)
        stem.truncate(underscore);
    return binName.left(start) + stem + QLatin1Char('_') +
           QStringLiteral("%1").arg(runsCompleted, 6, 10, QLatin1Char('0')) +
           QStringLiteral(".bin");
}

bool CreatePtr32OutputFiles(const QString& binName, const Ptr32HeaderInfo& info, QString* error) {
    QFile bin(binName);
    if (bin.exists())
        bin.remove();
    if (!bin.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("Cannot create PTR-32 file %1: %2").arg(binName, bin.errorString());
        return false;
    }
    const QByteArray header = Ptr32Header(info, QDateTime::currentDateTime());
    if (bin.write(header) != header.size() || !bin.flush()) {
        *error = QStringLiteral("Cannot write PTR-32 file %1: %2").arg(binName, bin.errorString());
        return false;
    }
    // The header is on disk before the channel file is made; if the channel file then fails, the
    // ".bin" with its header stays.
    bin.close();
    QFile chn(Ptr32ChannelName(binName));
    // The ".chn" stays empty, and the QFile closes it when it goes out of scope; Ptr32Writer::Open
    // reopens both files for appending.
    if (!chn.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("Cannot create PTR-32 file %1: %2")
                     .arg(chn.fileName(), chn.errorString());
        return false;
    }
    return true;
}

Ptr32Writer::Ptr32Writer(const Ptr32HeaderInfo& info) : info_(info) {
    binBuffer_.reserve(kWriteBufferBytes);
    chnBuffer_.reserve(kWriteBufferBytes / 4);
}

Ptr32Writer::~Ptr32Writer() {
    Close();
}

bool Ptr32Writer::Open(const QString& binName) {
    // Close first writes any buffered data to the previous pair before the names change.
    Close();
    binName_ = binName;
    channelName_ = Ptr32ChannelName(binName);
    bin_.setFileName(binName_);
    chn_.setFileName(channelName_);
    for (QFile* file : {&bin_, &chn_}) {
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            errors_ << QStringLiteral("Cannot open PTR-32 file %1: %2")
                           .arg(file->fileName(), file->errorString());
            // When only the ".chn" fails, the ".bin" opened in the first pass is closed again;
            // writing_ stays false from Close, so Take then tracks times but buffers nothing.
            bin_.close();
            return false;
        }
    }
    writing_ = true;
    return true;
}

bool Ptr32Writer::Take(const Event& event, uint32_t runsDone, uint32_t cycles) {
    // Flags of 0 mark a pulse; every other event only moves previousTime_ and may end a run.
    if (event.flags == 0) {
        if (writing_) {
            // Differences span from the previous event of any kind and are cut to their low 32
            // bits: previous 5 and timestamp 2^32 + 8 store 3.
            const uint64_t difference =
                firstPulse_ ? event.timestamp : event.timestamp - previousTime_;
            AppendLittle32(binBuffer_, static_cast<uint32_t>(difference));
            chnBuffer_.append(static_cast<char>(static_cast<int8_t>(event.channel - 1)));
            if (binBuffer_.size() >= kWriteBufferBytes)
                Flush();
        }
        // Cleared even when nothing is written, so only the stream's first pulse counts from time
        // 0, not the first of each pair.
        firstPulse_ = false;
    }
    previousTime_ = event.timestamp;
    // With cycles 3, markers passed runsDone 1 and 2 start new pairs and runsDone 3 does not; with
    // cycles 0 every marker starts one.
    if ((event.flags & kEventEndOfRun) && (runsDone < cycles || cycles == 0)) {
        StartNextPair(runsDone);
        // True only when the new pair was created and opened; a failed pair leaves writing_ false.
        return writing_;
    }
    return false;
}

void Ptr32Writer::StartNextPair(uint32_t runsDone) {
    Close();
    const QString name = Ptr32NextName(binName_, runsDone);
    QString error;
    if (!CreatePtr32OutputFiles(name, info_, &error)) {
        errors_ << error;
        // The failed name stays current, so the pair after it is still numbered from it.
        binName_ = name;
        channelName_ = Ptr32ChannelName(name);
        return;
    }
    Open(name);
}

void Ptr32Writer::Flush() {
    if (writing_) {
        // The channel bytes are written only when the ".bin" write succeeded, and after any
        // failure writing_ is false for the rest of the pair.
        if (bin_.write(binBuffer_) != binBuffer_.size()) {
            errors_ << QStringLiteral("Cannot write PTR-32 file %1: %2")
                           .arg(bin_.fileName(), bin_.errorString());
            writing_ = false;
        } else if (chn_.write(chnBuffer_) != chnBuffer_.size()) {
            errors_ << QStringLiteral("Cannot write PTR-32 file %1: %2")
                           .arg(chn_.fileName(), chn_.errorString());
            writing_ = false;
        }
    }
    // Cleared in every case, so data whose write failed is dropped rather than carried into the
    // next pair.
    binBuffer_.clear();
    chnBuffer_.clear();
}

bool Ptr32Writer::Close() {
    const bool wasWriting = writing_;
    Flush();
    for (QFile* file : {&bin_, &chn_}) {
        if (writing_ && file->isOpen() && !file->flush()) {
            errors_ << QStringLiteral("Cannot write PTR-32 file %1: %2")
                           .arg(file->fileName(), file->errorString());
            writing_ = false;
        }
        file->close();
    }
    // True when this call caused no failure: a writer that was not writing returns true, and one
    // whose flush failed here returns false.
    const bool written = wasWriting == writing_;
    writing_ = false;
    return written;
}

QStringList Ptr32Writer::TakeErrors() {
    QStringList errors;
    // Swapping hands the texts over and leaves the list empty, so each text is reported once.
    errors.swap(errors_);
    return errors;
}

Ptr32Reader::Ptr32Reader(const QString& firstBinName, uint32_t runsPlanned, bool directoryScan,
                         RunEndTable& runEnds)
    : firstName_(firstBinName), runsPlanned_(runsPlanned), directoryScan_(directoryScan),
      runEnds_(runEnds) {
    // Cleared here so the table holds only this reader's run ends, one per run opened.
    runEnds_.Clear();
}

Ptr32Reader::~Ptr32Reader() = default;

QStringList Ptr32DirectoryRunFiles(const QString& binName) {
    const QDir dir(QFileInfo(binName).path());
    QStringList names;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::NoSort)) {
        if (entry.fileName().contains(QLatin1String(".bin")))
            names << entry.fileName();
    }
    // Name order follows the writer's numbering whatever order the file system lists.
    std::sort(names.begin(), names.end());
    // The sort compares code units: zero-padded numbers like the writer's follow run order, but
    // "r_10.bin" would come before "r_9.bin".
    QStringList paths;
    for (const QString& name : names)
        paths << dir.filePath(name);
    return paths;
}

void Ptr32Reader::ScanDirectory() {
    scanned_ = true;
    scannedNames_ = Ptr32DirectoryRunFiles(firstName_);
}

QString Ptr32Reader::RunFileName(uint32_t run) {
    if (runsPlanned_ <= 1)
        return firstName_;
    if (directoryScan_) {
        if (!scanned_)
            ScanDirectory();
        return run < static_cast<uint32_t>(scannedNames_.size()) ? scannedNames_[run] : QString();
    }
    // Run 0 is the name as given; run 2 of "PTR_00.bin" is "PTR_000002.bin".
    return run == 0 ? firstName_ : Ptr32NextName(firstName_, run);
}

bool Ptr32Reader::NextRun() {
    if (stopped_ || nextRun_ >= runsPlanned_)
        return false;
    // The run counts as used even when its name is not found.
    const uint32_t run = nextRun_++;
    const QString name = RunFileName(run);
    if (name.isEmpty()) {
        // Files gone since the runs were counted: the runs after the last one found are not read.
        unread_ << QStringLiteral("Only %1 of %2 planned PTR-32 run files found in %3.")
                       .arg(scannedNames_.size())
                       .arg(runsPlanned_)
                       .arg(QFileInfo(firstName_).path());
        stopped_ = true;
        return false;
    }
    OpenRun(name);
    return true;
}

void Ptr32Reader::OpenRun(const QString& name) {
    binName_ = name;
    channelName_ = Ptr32ChannelName(name);
    runOpen_ = true;
    pulsesInRun_ = 0;
    uint64_t length = 0;
    // On failure the run stays open with no records, so ReadPulses returns false at once and
    // EndRun still gives it a marker.
    if (!OpenRunFiles(length)) {
        bin_.close();
        chn_.close();
        recordsLeft_ = 0;
        trailingBytes_ = 0;
    }
    recordsInRun_ = recordsLeft_;
    // The analysis needs the run's end before the run's first pulse: otherwise its decisions
    // near the run end would depend on how far the reader had got.
    runEnds_.Append(runningTime_ + length);
}

bool Ptr32Reader::OpenRunFiles(uint64_t& length) {
    const QString empty = QStringLiteral("; its run is empty.");
    QString reason;
    bin_.setFileName(binName_);
    switch (OpenRegularFile(bin_, &reason)) {
    case RegularFileOpen::Opened:
        break;
    case RegularFileOpen::Missing:
        unread_ << QStringLiteral("PTR-32 run file %1 not found").arg(binName_) + empty;
        return false;
    default:
        unread_ << QStringLiteral("Cannot open PTR-32 run file %1: %2").arg(binName_, reason) +
                       empty;
        return false;
    }
    const qint64 size = bin_.size();
    if (size < kPtr32HeaderSize) {
        unread_ << QStringLiteral("PTR-32 run file %1 is shorter than its header").arg(binName_) +
                       empty;
        return false;
    }
    // A file of 4,107 bytes holds 11 bytes after its header: two records and three trailing bytes.
    // Records appended later are not read.
    recordsLeft_ = (size - kPtr32HeaderSize) / 4;
    trailingBytes_ = (size - kPtr32HeaderSize) % 4;
    if (channelFilesUsed_) {
        chn_.setFileName(channelName_);
        switch (OpenRegularFile(chn_, &reason)) {
        case RegularFileOpen::Opened:
            // The size at open, against which ReadPulses tells a channel file that shrank from one
            // that was short from the start.
            channelsAtOpen_ = chn_.size();
            break;
        case RegularFileOpen::Missing:
            channelFilesUsed_ = false;
            break;
        default:
            unread_ << QStringLiteral("Cannot open PTR-32 channel file %1: %2")
                               .arg(channelName_, reason) +
                           empty;
            return false;
        }
    }
    const std::optional<uint64_t> scanned = ScanRunLength();
    if (!scanned) {
        unread_ << QStringLiteral("Cannot read PTR-32 run file %1: %2")
                           .arg(binName_, bin_.errorString()) +
                       empty;
        return false;
    }
    length = *scanned;
    return true;
}

std::optional<uint64_t> Ptr32Reader::ScanRunLength() {
    uint64_t length = 0;
    if (!bin_.seek(kPtr32HeaderSize))
        return std::nullopt;
    for (qint64 left = recordsLeft_; left > 0;) {
        const qint64 count = std::min<qint64>(left, kChunkRecords);
        binBuffer_.resize(static_cast<int>(count * 4));
        if (bin_.read(binBuffer_.data(), count * 4) != count * 4)
            return std::nullopt;
        for (qint64 i = 0; i < count * 4; i += 4)
            length += ReadLittle32(binBuffer_.constData() + i);
        left -= count;
    }
    if (!bin_.seek(kPtr32HeaderSize))
        return std::nullopt;
    return length;
}

void Ptr32Reader::StopReading(bool corruptData) {
    // Zeroing recordsLeft_ ends the ReadPulses loop, and zeroing trailingBytes_ keeps the
    // cut-record warning from being given; corrupt_, once true, stays true.
    stopped_ = true;
    corrupt_ = corrupt_ || corruptData;
    recordsLeft_ = 0;
    trailingBytes_ = 0;
}

bool Ptr32Reader::ReadPulses(std::vector<Event>& events, size_t limit) {
    if (!runOpen_ || stopped_)
        return false;
    while (events.size() < limit && recordsLeft_ > 0) {
        // With limit 100, 90 events held and 50 records left, count is 10.
        const qint64 count = std::min<qint64>(
            {recordsLeft_, static_cast<qint64>(limit - events.size()), kChunkRecords});
        binBuffer_.resize(static_cast<int>(count * 4));
        const qint64 got = bin_.read(binBuffer_.data(), count * 4);
        if (got != count * 4) {
            // Shortened or failing since the run's length was taken from it.
            unread_ << (got < 0 ? QStringLiteral("Cannot read PTR-32 run file %1: %2")
                                      .arg(binName_, bin_.errorString())
                                : QStringLiteral("PTR-32 run file %1 ends after %2 of the %3 "
                                                 "records it held when its run began.")
                                      .arg(binName_)
                                      .arg(pulsesInRun_ + static_cast<uint64_t>(got / 4))
                                      .arg(recordsInRun_));
            StopReading(false);
            return false;
        }
        recordsLeft_ -= count;

        // Without a channel file every pulse keeps the channel before.
        qint64 channelBytes = count;
        if (chn_.isOpen()) {
            chnBuffer_.resize(static_cast<int>(count));
            channelBytes = chn_.read(chnBuffer_.data(), count);
            const qint64 channelsHeld = channelsAtOpen_ - static_cast<qint64>(pulsesInRun_);
            // A short read fails here only when the file held more at open than was read now. A
            // file short from the start passes, and the loop below stops at the first pulse
            // without a byte: channelsAtOpen_ 5, no pulses read, count 8 and 5 bytes read pass,
            // and record 6 is named.
            if (channelBytes < 0 || (channelBytes < count && channelsHeld > channelBytes)) {
                unread_ << QStringLiteral("Cannot read PTR-32 channel file %1 to the end it had "
                                          "when its run began.")
                               .arg(channelName_);
                StopReading(false);
                return false;
            }
        }
        for (qint64 i = 0; i < count; ++i) {
            ++pulsesInRun_;
            if (i >= channelBytes) {
                errors_ << QStringLiteral("PTR-32 channel file %1 ends before its pulse file: "
                                          "record %2 of PTR-32 run file %3 has no channel.")
                               .arg(channelName_)
                               .arg(pulsesInRun_)
                               .arg(binName_);
                StopReading(true);
                return false;
            }
            if (chn_.isOpen()) {
                const auto byte = static_cast<uint8_t>(chnBuffer_[static_cast<int>(i)]);
                if (byte >= kPtr32Channels) {
                    // As in a raw data file: no channel of the mask can have recorded the pulse.
                    errors_ << QStringLiteral("Invalid channel byte %1 in record %2 of PTR-32 "
                                              "run file %3.")
                                   .arg(byte)
                                   .arg(pulsesInRun_)
                                   .arg(binName_);
                    StopReading(true);
                    return false;
                }
                lastChannelByte_ = byte;
            }
            // Times run on across files: a run's first pulse adds its difference to the previous
            // run's last time.
            runningTime_ += ReadLittle32(binBuffer_.constData() + 4 * i);
            events.push_back(Event{runningTime_, static_cast<uint16_t>(lastChannelByte_ + 1), 0});
            ++pulsesRead_;
        }
    }
    // Warned only once every whole record is read, and only once, since trailingBytes_ is then
    // zeroed.
    if (recordsLeft_ == 0 && trailingBytes_ != 0) {
        warnings_ << QStringLiteral("PTR-32 run file %1 ends inside a record; its last %2 bytes "
                                    "are ignored.")
                         .arg(binName_)
                         .arg(trailingBytes_);
        trailingBytes_ = 0;
    }
    // True only while records remain, so a full `events` with records left asks for another call.
    return recordsLeft_ > 0;
}

void Ptr32Reader::EndRun(std::vector<Event>& events) {
    if (!runOpen_)
        return;
    runOpen_ = false;
    bin_.close();
    chn_.close();
    recordsLeft_ = 0;
    trailingBytes_ = 0;
    // A stopped run gets neither a marker nor a count in runsRead_; an empty run whose files
    // failed to open still gets both, at the previous run's end time.
    if (stopped_)
        return;
    events.push_back(Event{runningTime_, 0, kEventEndOfRun});
    ++runsRead_;
}

QStringList Ptr32Reader::TakeErrors() {
    QStringList errors;
    errors.swap(errors_);
    return errors;
}

QStringList Ptr32Reader::TakeUnread() {
    QStringList unread;
    unread.swap(unread_);
    return unread;
}

QStringList Ptr32Reader::TakeWarnings() {
    QStringList warnings;
    warnings.swap(warnings_);
    return warnings;
}
