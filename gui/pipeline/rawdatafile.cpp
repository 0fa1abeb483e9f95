/*
 * Reads and writes ".z44" raw data files: a 22-byte header encoded by RawDataHeader, then either
 * fixed-size event records or 32-bit device words. The byte-order helpers at the top convert each
 * field between host order and the file's order. Event files are big-endian throughout. Device
 * files keep runs, run duration and channel mask little-endian and the group mask big-endian.
 * RawDataFileWriter::Create must run first: it makes each file with its header and closes it;
 * OpenForAppend reopens them, Write routes events, Close flushes, and PatchRunCount rewrites bytes
 * 1-4 afterwards when the acquisition had no planned run count. Both readers open through
 * OpenWithHeader and then return batches from Read until End or Error.
 */
#include "rawdatafile.h"

#include "filenames.h"

#include "acqsettings.h"
#include "byteorder.h"
#include "regularfile.h"
#include "systemenums.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr const char* kExtension = ".z44";

// True only when index is below `bits`, so a shift by 32 or more, undefined for uint32_t, never
// happens. For example, mask 0b101 with index 2 gives true, while index 40 returns false without
// shifting.
bool Bit(uint32_t mask, uint32_t index, uint32_t bits) {
    return index < bits && ((mask >> index) & 1u) != 0;
}

// Fixed-size fields in either byte order; the host order is little-endian or big-endian.
template <typename T> T Swapped(T value) {
    // The swap is chosen by the field's size; anything that is not 2 or 4 bytes goes through the
    // 64-bit swap, which covers the int64_t and uint64_t fields used here.
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(SwapBytes16(static_cast<uint16_t>(value)));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(SwapBytes32(static_cast<uint32_t>(value)));
    else
        return static_cast<T>(SwapBytes64(static_cast<uint64_t>(value)));
}

template <typename T> void Put(char* out, T value, bool bigEndian) {
    // Swaps only when the requested order differs from the host's. On a little-endian host,
    // writing uint16_t 0x1234 big-endian stores the bytes 12 34.
    if (bigEndian != (std::endian::native == std::endian::big))
        value = Swapped(value);
    // memcpy allows odd offsets such as header byte 1, where a direct typed store could be
    // misaligned.
    std::memcpy(out, &value, sizeof(T));
}

template <typename T> T Get(const char* in, bool bigEndian) {
    T value;
    std::memcpy(&value, in, sizeof(T));
    // Reading uses the same rule as Put, so Get undoes Put for the same bigEndian flag.
    return bigEndian != (std::endian::native == std::endian::big) ? Swapped(value) : value;
}

// Unlike Put, the value comes first and the destination second.
template <typename T> void PutBig(T value, char* out) {
    Put(out, value, true);
}
template <typename T> T GetBig(const char* in) {
    return Get<T>(in, true);
}

// The device records its multi-byte fields little-endian.
template <typename T> void PutField(char* out, T value, RawFileKind kind) {
    // Events selects big-endian and DeviceWords selects little-endian.
    Put(out, value, kind != RawFileKind::DeviceWords);
}
template <typename T> T GetField(const char* in, RawFileKind kind) {
    return Get<T>(in, kind != RawFileKind::DeviceWords);
}

// Reads until `size` bytes are in or the file ends; -1 on a read error.
qint64 ReadFully(QFile& file, char* out, qint64 size) {
    // QFile::read may return fewer bytes than asked, so the loop repeats. A result below `size`
    // tells the caller the file ended.
    qint64 got = 0;
    while (got < size) {
        const qint64 n = file.read(out + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

} // namespace

// Fields are packed at fixed offsets with no padding, and unused bytes stay zero. The group mask
// is big-endian whatever the kind.
QByteArray RawDataHeader::ToBytes(RawFileKind kind) const {
    QByteArray bytes(kSize, '\0');
    char* out = bytes.data();
    out[0] = static_cast<char>(operatingMode);
    PutField<int32_t>(out + 1, runs, kind);
    PutField<int64_t>(out + 5, runDuration, kind);
    out[13] = static_cast<char>(aggregationMode);
    out[14] = static_cast<char>(channelOrGroup);
    PutField<uint32_t>(out + 15, channelMask, kind);
    PutBig<uint16_t>(groupMask, out + 19);
    out[21] = static_cast<char>(groupSize);
    return bytes;
}

// On a short input the header is left untouched; bytes past kSize are ignored.
bool RawDataHeader::FromBytes(const QByteArray& bytes, RawFileKind kind, RawDataHeader& header) {
    if (bytes.size() < kSize)
        return false;
    const char* in = bytes.constData();
    header.operatingMode = static_cast<uint8_t>(in[0]);
    header.runs = GetField<int32_t>(in + 1, kind);
    header.runDuration = GetField<int64_t>(in + 5, kind);
    header.aggregationMode = static_cast<uint8_t>(in[13]);
    header.channelOrGroup = static_cast<uint8_t>(in[14]);
    header.channelMask = GetField<uint32_t>(in + 15, kind);
    header.groupMask = GetBig<uint16_t>(in + 19);
    header.groupSize = static_cast<uint8_t>(in[21]);
    return true;
}

QString RawDataHeader::EventsFileError() const {
    uint32_t limit = 0;
    const char* what = "";
    switch (static_cast<AggregationMode>(aggregationMode)) {
    case AggregationMode::ALL:
        return {};
    case AggregationMode::INDIVIDUAL:
        limit = kRawDataMaxChannels;
        what = "channel";
        break;
    case AggregationMode::GROUPED:
        limit = kRawDataMaxGroups;
        what = "group";
        break;
    default:
        return QString("Unknown aggregation mode %1 in the raw data file header.")
            .arg(aggregationMode);
    }
    // Per-index numbers are 1-based, so 0 is rejected. For example, GROUPED with 17 gives "Invalid
    // group 17 ... (1 to 16)".
    if (channelOrGroup < 1 || channelOrGroup > limit)
        return QString("Invalid %1 %2 in the raw data file header (1 to %3).")
            .arg(what)
            .arg(channelOrGroup)
            .arg(limit);
    return {};
}

QString RawDataHeader::RunTimeError(uint64_t windowSpan) const {
    // 0 lets the data decide. A positive value must be strictly longer than windowSpan, and a
    // negative value always fails. With windowSpan 1000, a run of 1000 fails and 1001 passes.
    if (runDuration == 0 || (runDuration > 0 && static_cast<uint64_t>(runDuration) > windowSpan))
        return {};
    return QString("Invalid run time %1 ticks in the raw data file header: a run must be longer "
                   "than the %2 ticks of one trigger's windows.")
        .arg(runDuration)
        .arg(windowSpan);
}

// ---- writer ----

QString RawDataFileWriter::BaseName(const QString& name) {
    return BaseBeforeExtension(name, kExtension);
}

QString RawDataFileWriter::ChannelFileName(const QString& name, uint32_t index) {
    return NumberedFileName(name, kExtension, QStringLiteral("_ch"), index);
}

QString RawDataFileWriter::GroupFileName(const QString& name, uint32_t index) {
    return NumberedFileName(name, kExtension, QStringLiteral("_G"), index);
}

bool RawDataFileWriter::Create(const QString& name, const AcqSettings& settings, uint32_t channels,
                               uint32_t cycles, uint64_t cycleTime) {
    // Files from an earlier Create are closed before the vectors are cleared, so the writer can be
    // reused.
    for (auto& file : files_) {
        if (file)
            file->close();
    }
    files_.clear();
    names_.clear();
    errors_.clear();
    aggregationMode_ = settings.aggregationMode;
    // runs_ of 0 is what later makes PatchRunCount act.
    runs_ = static_cast<int32_t>(cycles);
    lastName_ = name;

    RawDataHeader header;
    header.operatingMode = settings.operatingMode;
    header.runs = runs_;
    header.runDuration = static_cast<int64_t>(cycleTime);
    header.aggregationMode = settings.aggregationMode;
    header.channelMask = settings.channelEnableMask;
    header.groupMask = settings.groupMask;

    // Each call appends exactly one name and one file entry, and skip does the same, so both
    // vectors stay indexed by channel or group index. A failed file leaves a null entry, so later
    // indexes do not shift.
    auto make = [&](const QString& fileName) {
        lastName_ = fileName;
        names_.push_back(fileName);
        auto file = std::make_unique<QFile>(fileName);
        if (file->exists())
            file->remove();
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            errors_
                << QString("Cannot create raw data file %1: %2").arg(fileName, file->errorString());
            files_.push_back(nullptr);
            return;
        }
        // The header carries whatever channelOrGroup the loop set just before this call; for ALL
        // it stays 0.
        const QByteArray bytes = header.ToBytes(RawFileKind::Events);
        if (file->write(bytes) != bytes.size() || !file->flush()) {
            errors_ << QString("Cannot write the header of raw data file %1: %2")
                           .arg(fileName, file->errorString());
            file->close();
            files_.push_back(nullptr);
            return;
        }
        // The file is closed after its header is written and kept so OpenForAppend can reopen it
        // by name.
        file->close();
        files_.push_back(std::move(file));
    };
    auto skip = [&] {
        names_.emplace_back();
        files_.push_back(nullptr);
    };

    switch (static_cast<AggregationMode>(aggregationMode_)) {
    case AggregationMode::ALL:
        fileIndexes_ = ChannelGroups(1);
        make(name);
        break;
    case AggregationMode::INDIVIDUAL:
        // One file per channel whatever the group size says.
        fileIndexes_ = ChannelGroups(1);
        // Bit caps indexes at 32, so inputs beyond the channel mask get skip entries.
        for (uint32_t i = 0; i < channels; ++i) {
            if (!Bit(settings.channelEnableMask, i, kRawDataMaxChannels)) {
                skip();
                continue;
            }
            header.channelOrGroup = static_cast<uint8_t>(i + 1);
            make(ChannelFileName(name, i));
        }
        break;
    case AggregationMode::GROUPED: {
        fileIndexes_ = ChannelGroups(settings.groupSize);
        header.groupSize = static_cast<uint8_t>(settings.groupSize);
        // Each index up to the count fileIndexes_ gives for `channels` inputs gets either a file
        // or a skip entry, decided by its group mask bit.
        const uint32_t groups = fileIndexes_.Among(channels);
        for (uint32_t g = 0; g < groups; ++g) {
            if (!Bit(settings.groupMask, g, kRawDataMaxGroups)) {
                skip();
                continue;
            }
            header.channelOrGroup = static_cast<uint8_t>(g + 1);
            make(GroupFileName(name, g));
        }
        break;
    }
    default:
        // An unknown mode makes no files and no names. Create still returns true, and later pulses
        // find no file.
        fileIndexes_ = ChannelGroups(1);
        break;
    }
    // False when any file failed, though the others were still made.
    return errors_.isEmpty();
}

QString RawDataFileWriter::InitedMessage() const {
    return "Output files inited, base name " + lastName_;
}

// Each file is closed before reopening so a new mode takes effect. A file that fails stays closed,
// and Write and PatchRunCount skip it through isOpen. Null entries are skipped.
bool RawDataFileWriter::OpenAll(QIODevice::OpenMode mode, const char* what) {
    bool ok = true;
    for (auto& file : files_) {
        if (!file)
            continue;
        file->close();
        if (!file->open(mode)) {
            errors_ << QString("Cannot open raw data file %1 for %2: %3")
                           .arg(file->fileName(), what, file->errorString());
            ok = false;
        }
    }
    return ok;
}

bool RawDataFileWriter::OpenForAppend() {
    // Clearing writeFailed_ lets each append session report its first write failure.
    writeFailed_ = false;
    return OpenAll(QIODevice::WriteOnly | QIODevice::Append, "appending");
}

// The record is timestamp (8 bytes), the optional channel (2) and flags (2), i.e. 12 or 10 bytes,
// matching EventRecordSize.
void RawDataFileWriter::WriteRecord(QFile& file, const Event& event, bool withChannel) {
    char record[RawDataHeader::kAllRecordSize];
    PutBig<uint64_t>(event.timestamp, record);
    int size = 8;
    if (withChannel) {
        PutBig<uint16_t>(event.channel, record + size);
        size += 2;
    }
    PutBig<uint16_t>(event.flags, record + size);
    size += 2;
    // Only the first failure of a session adds an error line; later writes are still tried.
    if (file.write(record, size) != size && !writeFailed_) {
        errors_ << QString("Cannot write raw data file %1: %2")
                       .arg(file.fileName(), file.errorString());
        writeFailed_ = true;
    }
}

bool RawDataFileWriter::Write(const Event& event) {
    // With ALL every event, flagged or not, goes to file 0 with its channel. The call returns true
    // even when that file is missing or closed.
    if (aggregationMode_ == static_cast<uint8_t>(AggregationMode::ALL)) {
        if (!files_.empty() && files_[0] && files_[0]->isOpen())
            WriteRecord(*files_[0], event, true);
        return true;
    }
    // Flagged events go to every open per-index file so each file carries the device errors, run
    // ends and end of data.
    if (event.flags != 0) {
        for (auto& file : files_) {
            if (file && file->isOpen())
                WriteRecord(*file, event, false);
        }
        return true;
    }
    // Channel 0 finds no file.
    const uint32_t index = fileIndexes_.Of(event.channel);
    // False when the index has no entry, its file could not be made, or it failed to reopen.
    if (index >= files_.size() || !files_[index] || !files_[index]->isOpen())
        return false;
    WriteRecord(*files_[index], event, false);
    return true;
}

bool RawDataFileWriter::Close() {
    // A write failure during appending makes Close fail even when every flush succeeds.
    bool ok = !writeFailed_;
    for (auto& file : files_) {
        if (!file || !file->isOpen())
            continue;
        if (!file->flush()) {
            errors_ << QString("Cannot write raw data file %1: %2")
                           .arg(file->fileName(), file->errorString());
            ok = false;
        }
        file->close();
    }
    return ok;
}

bool RawDataFileWriter::PatchRunCount(uint32_t runsDone) {
    if (runs_ != 0)
        return true;
    // ReadWrite rather than Append, because Append would force the four bytes to the end of the
    // file instead of overwriting them.
    bool ok = OpenAll(QIODevice::ReadWrite, "patching");
    char count[4];
    // Big-endian, as in the Events header. For example, runsDone 3 becomes the bytes 00 00 00 03.
    PutBig<int32_t>(static_cast<int32_t>(runsDone), count);
    for (auto& file : files_) {
        if (!file || !file->isOpen())
            continue;
        // Offset 1 skips the operating mode byte and lands on the run count.
        if (!file->seek(1) || file->write(count, 4) != 4 || !file->flush()) {
            errors_ << QString("Cannot patch the run count of raw data file %1: %2")
                           .arg(file->fileName(), file->errorString());
            ok = false;
        }
        file->close();
    }
    return ok;
}

// ---- readers ----

namespace {

// Opens `file` and reads a header of `kind`; on failure `error` says why.
bool OpenWithHeader(QFile& file, RawFileKind kind, RawDataHeader& header, QString& error) {
    QString reason;
    // `reason` receives OpenRegularFile's explanation.
    if (OpenRegularFile(file, &reason) != RegularFileOpen::Opened) {
        error = QString("Cannot open raw data file %1: %2").arg(file.fileName(), reason);
        return false;
    }
    // A short file yields fewer than kSize bytes, which FromBytes rejects.
    if (!RawDataHeader::FromBytes(file.read(RawDataHeader::kSize), kind, header)) {
        error = QString("Raw data file %1 is shorter than its header.").arg(file.fileName());
        file.close();
        return false;
    }
    return true;
}

// The flags an event is written with: a pulse (0), a device error (bit 0, also at the end of
// the data), the end of the data and a run's end.
bool KnownFlags(uint16_t flags) {
    // Only these five exact values pass; any other combination of bits fails.
    return flags == 0 || flags == kEventDeviceError || flags == kEventEndOfData ||
           flags == (kEventDeviceError | kEventEndOfData) || flags == kEventEndOfRun;
}

QString CutShortText(const QFile& file, qint64 bytes) {
    return QString("Raw data file %1 ends inside a record; its last %2 bytes are ignored.")
        .arg(file.fileName())
        .arg(bytes);
}

} // namespace

bool RawDataFileReader::Open() {
    // The counters restart so a reopened reader counts from the file's start.
    pulses_ = 0;
    records_ = 0;
    error_.clear();
    failed_ = !OpenWithHeader(file_, RawFileKind::Events, header_, error_);
    // On success bytesRead_ starts at the header size, so it tracks the file position.
    bytesRead_ = failed_ ? 0 : RawDataHeader::kSize;
    if (!failed_) {
        const QString headerError = header_.EventsFileError();
        if (!headerError.isEmpty()) {
            error_ = file_.fileName() + ": " + headerError;
            file_.close();
            failed_ = true;
        }
    }
    // 12 bytes per record for ALL, 10 for the per-index modes.
    recordSize_ = RawDataHeader::EventRecordSize(header_.aggregationMode);
    return !failed_;
}

RawReadStatus RawDataFileReader::Read(std::vector<Event>& events, size_t maxRecords) {
    // Once an error is met, every later call returns Error.
    if (failed_)
        return RawReadStatus::Error;
    if (!file_.isOpen())
        return RawReadStatus::End;
    // For example, 5 records of an ALL file ask for 60 bytes. With maxRecords 0 nothing is read,
    // and the result is More unless the file is at its end.
    const qint64 want = static_cast<qint64>(std::min(maxRecords, kMaxBatch)) * recordSize_;
    buffer_.resize(static_cast<int>(want));
    const qint64 got = ReadFully(file_, buffer_.data(), want);
    if (got < 0) {
        error_ =
            QString("Cannot read raw data file %1: %2").arg(file_.fileName(), file_.errorString());
        failed_ = true;
        return RawReadStatus::Error;
    }
    bytesRead_ += got;
    const bool all = header_.aggregationMode == 0;
    const qint64 whole = got / recordSize_;
    events.reserve(events.size() + static_cast<size_t>(whole));
    const char* in = buffer_.constData();
    for (qint64 r = 0; r < whole; ++r, in += recordSize_) {
        Event event;
        event.timestamp = GetBig<uint64_t>(in);
        // A per-index file takes its number from the header; in GROUPED files that is the group
        // number.
        event.channel = all ? GetBig<uint16_t>(in + 8) : header_.channelOrGroup;
        event.flags = GetBig<uint16_t>(in + (all ? 10 : 8));
        // The events before the bad record stay appended. The bad one is not appended or counted,
        // so records_ + 1 is its 1-based position in the whole file.
        if (!KnownFlags(event.flags)) {
            error_ = QString("Corrupt data: record %1 of raw data file %2 has flags %3, which no "
                             "event has.")
                         .arg(records_ + 1)
                         .arg(file_.fileName())
                         .arg(event.flags);
            failed_ = corrupt_ = true;
            return RawReadStatus::Error;
        }
        if (event.flags == 0) {
            // Only pulses are renumbered or range-checked; flagged records keep their channel.
            if (event.channel == 0) {
                event.channel = 1;
            } else if (event.channel > kRawDataMaxChannels) {
                error_ = QString("Invalid channel %1 in record %2 of raw data file %3.")
                             .arg(event.channel)
                             .arg(records_ + 1)
                             .arg(file_.fileName());
                failed_ = corrupt_ = true;
                return RawReadStatus::Error;
            }
            ++pulses_;
        }
        events.push_back(event);
        ++records_;
    }
    // The whole records are already appended. For example, 25 bytes of an ALL file give two events
    // and a report of 1 ignored byte.
    if (got % recordSize_ != 0) {
        error_ = CutShortText(file_, got % recordSize_);
        failed_ = endsInsideRecord_ = true;
        return RawReadStatus::Error;
    }
    // End when the read came up short or nothing is left; a file ending exactly at a batch
    // boundary also gives End through atEnd.
    return got < want || file_.atEnd() ? RawReadStatus::End : RawReadStatus::More;
}

bool DeviceWordFileReader::Open() {
    error_.clear();
    failed_ = !OpenWithHeader(file_, RawFileKind::DeviceWords, header_, error_);
    bytesRead_ = failed_ ? 0 : RawDataHeader::kSize;
    // A run count of 0 is read as 1, so callers always see at least one run.
    if (!failed_ && header_.runs == 0)
        header_.runs = 1;
    return !failed_;
}

RawReadStatus DeviceWordFileReader::Read(std::vector<uint32_t>& words, size_t maxWords) {
    if (failed_)
        return RawReadStatus::Error;
    if (!file_.isOpen())
        return RawReadStatus::End;
    // Device words are 4 bytes each.
    const qint64 want = static_cast<qint64>(std::min(maxWords, kMaxBatch)) * 4;
    buffer_.resize(static_cast<int>(want));
    const qint64 got = ReadFully(file_, buffer_.data(), want);
    if (got < 0) {
        error_ =
            QString("Cannot read raw data file %1: %2").arg(file_.fileName(), file_.errorString());
        failed_ = true;
        return RawReadStatus::Error;
    }
    bytesRead_ += got;
    const qint64 whole = got / 4;
    words.reserve(words.size() + static_cast<size_t>(whole));
    for (qint64 w = 0; w < whole; ++w)
        words.push_back(Get<uint32_t>(buffer_.constData() + 4 * w, false));
    if (got % 4 != 0) {
        error_ = CutShortText(file_, got % 4);
        failed_ = endsInsideRecord_ = true;
        return RawReadStatus::Error;
    }
    return got < want || file_.atEnd() ? RawReadStatus::End : RawReadStatus::More;
}
