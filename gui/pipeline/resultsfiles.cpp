#include "resultsfiles.h"

#include "filenames.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "runresults.h"
#include "systemenums.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace {

constexpr const char* kEol = "\r\n";
constexpr const char* kTxt = ".txt";

bool Bit(uint32_t mask, uint32_t index) {
    return index < 32 && ((mask >> index) & 1u) != 0;
}

bool IsAll(const RunResults& runResults) {
    return runResults.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL);
}

// A position past the end reads as an empty bin rather than outside the histogram.
template <typename T> T ValueAt(const std::vector<T>& values, size_t position) {
    return position < values.size() ? values[position] : T{};
}

// Where the Rossi-alpha bins of a per-index file start: only an aggregated analysis keeps one
// block of them per channel or group.
size_t RossiAlphaOffset(const RunResults& runResults, int index) {
    if (index < 0 || !runResults.aggregatedAnalysis) {
        return 0;
    }
    return static_cast<size_t>(index) * kRossiAlphaBinsPerGroup;
}

// Where the time-interval bins of a per-index file start: the analysis keeps one block per
// channel or group whenever the channels are not merged, a file of one channel included.
size_t DeltaTOffset(const RunResults& runResults, int index) {
    const bool merged = runResults.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL);
    if (index < 0 || (merged && !runResults.aggregatedAnalysis)) {
        return 0;
    }
    return static_cast<size_t>(index) * kDeltaTBinsPerGroup;
}

bool WriteLine(QFile& file, QByteArray line) {
    line.append(kEol);
    return file.write(line) == line.size();
}

QByteArray WithoutLineEnd(QByteArray line) {
    if (line.endsWith('\n')) {
        line.chop(1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    return line;
}

} // namespace

// A block's text, built as bytes and written in one piece: a text stream would format each number
// through its locale, which cost more than all else at a run's end. The bytes are those a text
// stream with its default settings writes: decimal digits for integers, and for a count held as
// a double the stream's six significant digits, which show a whole count below a million as its
// digits; any other double is formatted by such a stream.
class ResultsFiles::Lines {
  public:
    // Writes into `storage` from its start; `storage` only grows, so that a buffer kept from
    // block to block is allocated once.
    explicit Lines(std::string& storage) : storage_(storage) {}

    template <typename T> std::enable_if_t<std::is_integral_v<T>, Lines&> operator<<(T value) {
        constexpr size_t kMostDigits = 24;
        char* at = Room(kMostDigits);
        size_ =
            static_cast<size_t>(std::to_chars(at, at + kMostDigits, value).ptr - storage_.data());
        return *this;
    }
    Lines& operator<<(double value) {
        // Below a million, so the conversion is exact whenever the value is whole.
        if (value >= 0 && value < 1e6 && !std::signbit(value)) {
            const auto whole = static_cast<uint32_t>(value);
            if (whole == value)
                return *this << whole;
        }
        QString formatted;
        QTextStream(&formatted) << value;
        const QByteArray bytes = formatted.toLatin1();
        return Append(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    Lines& operator<<(char c) {
        *Room(1) = c;
        ++size_;
        return *this;
    }
    Lines& operator<<(const char* text) { return Append(text, std::strlen(text)); }

    const char* Data() const { return storage_.data(); }
    size_t Size() const { return size_; }

  private:
    // Where the next `bytes` bytes go.
    char* Room(size_t bytes) {
        if (size_ + bytes > storage_.size()) [[unlikely]]
            Grow(size_ + bytes);
        return storage_.data() + size_;
    }
    void Grow(size_t size) { storage_.resize(std::max({size, 2 * storage_.size(), size_t{4096}})); }
    Lines& Append(const char* bytes, size_t n) {
        std::copy_n(bytes, n, Room(n));
        size_ += n;
        return *this;
    }

    std::string& storage_;
    size_t size_ = 0;
};

ResultsFiles::ResultsFiles(DeviceSession* session, AcqSettings* acqSettings, RunResults* runResults,
                           const QString& dataDirectory)
    : analysisFile(dataDirectory + "/Analysis.txt"),
      analysisFileName(dataDirectory + "/Analysis.txt"),
      rossiAlphaFile(dataDirectory + "/RossiAlpha.txt"),
      rossiAlphaFileName(dataDirectory + "/RossiAlpha.txt"),
      deltaTFile(dataDirectory + "/DeltaT.txt"), deltaTFileName(dataDirectory + "/DeltaT.txt"),
      deviceSession(session), settings(acqSettings), results(runResults) {}

void ResultsFiles::SetOutputFilename(const QString& name, int kind) {
    OpenResultsFile(name, kind);
}

void ResultsFiles::OpenResultsFile(const QString& name, int kind) {
    if (kind < kAnalysis || kind > kDeltaT) {
        return;
    }
    NameOf(kind) = name;
    FileOf(kind).setFileName(name);
    if (IsAll(*results)) {
        CreateEmpty(name);
    }
    for (const IndexFile& file : IndexFiles(*results, kind)) {
        CreateEmpty(file.name);
    }
}

void ResultsFiles::CreateEmpty(const QString& name) {
    QFile::remove(name);
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        NoteFailure(name);
        return;
    }
    file.close();
    createdFiles.insert(name);
}

void ResultsFiles::NoteFailure(const QString& name) {
    if (!failedFiles.contains(name)) {
        failedFiles.insert(name);
        unreportedFailures << name;
    }
}

QStringList ResultsFiles::TakeUnreportedFailures() {
    QStringList names;
    names.swap(unreportedFailures);
    return names;
}

QString ResultsFiles::FailureReport(const QStringList& names) {
    if (names.size() == 1) {
        return "Results file " + names.first() + " could not be written.";
    }
    return "Results files could not be written: " + names.join(", ") + ".";
}

QStringList ResultsFiles::CompleteFiles() const {
    QStringList names;
    for (const QString& name : createdFiles + writtenFiles) {
        if (!failedFiles.contains(name)) {
            names << name;
        }
    }
    return names;
}

QString ResultsFiles::BaseName(const QString& name) {
    return BaseBeforeExtension(name, QLatin1String(kTxt));
}

QString ResultsFiles::ChannelFileName(const QString& name, uint32_t index) {
    return NumberedFileName(name, QLatin1String(kTxt), QStringLiteral("_ch"), index);
}

QString ResultsFiles::GroupFileName(const QString& name, uint32_t index) {
    return NumberedFileName(name, QLatin1String(kTxt), QStringLiteral("_G"), index);
}

QFile& ResultsFiles::FileOf(int kind) {
    switch (kind) {
    case kRossiAlpha:
        return rossiAlphaFile;
    case kDeltaT:
        return deltaTFile;
    default:
        return analysisFile;
    }
}

QString& ResultsFiles::NameOf(int kind) {
    return const_cast<QString&>(std::as_const(*this).NameOf(kind));
}

const QString& ResultsFiles::NameOf(int kind) const {
    switch (kind) {
    case kRossiAlpha:
        return rossiAlphaFileName;
    case kDeltaT:
        return deltaTFileName;
    default:
        return analysisFileName;
    }
}

std::vector<ResultsFiles::IndexFile> ResultsFiles::IndexFiles(const RunResults& runResults,
                                                              int kind) const {
    const QString& name = NameOf(kind);
    const uint32_t channels = deviceSession->devInfo.channels;
    std::vector<IndexFile> files;
    switch (static_cast<AggregationMode>(runResults.aggregationMode)) {
    case AggregationMode::ALL:
        if (kind == kAnalysis && runResults.groupStats) {
            AddIndexFiles(files, runResults, name, false, kGroups, false);
        }
        break;
    case AggregationMode::INDIVIDUAL:
        // The Analysis kind walks all eight channel indexes; the per-channel arrays end there.
        AddIndexFiles(files, runResults, name, false,
                      kind == kAnalysis ? kGroups : std::min(channels, kGroups), true);
        break;
    case AggregationMode::GROUPED:
        AddIndexFiles(files, runResults, name, true, GroupCount(channels, runResults.groupSize),
                      true);
        break;
    }
    return files;
}

void ResultsFiles::AddIndexFiles(std::vector<IndexFile>& files, const RunResults& runResults,
                                 const QString& name, bool groups, uint32_t count,
                                 bool selectedOnly) {
    const uint32_t mask = groups ? runResults.groupMask : runResults.channelMask;
    for (uint32_t i = 0; i < count; ++i) {
        // A file holding one channel or group alone has only that one's results.
        const bool selected = !selectedOnly || runResults.fileGroupChannel < 0 ||
                              runResults.fileGroupChannel == static_cast<int>(i) + 1;
        if (Bit(mask, i) && selected) {
            files.push_back({i, groups ? GroupFileName(name, i) : ChannelFileName(name, i)});
        }
    }
}

bool ResultsFiles::AppendToKind(const RunResults& runResults, int kind, const BlockWriter& block) {
    bool written = true;
    if (IsAll(runResults)) {
        written = AppendBlock(FileOf(kind), -1, block);
    }
    for (const IndexFile& indexFile : IndexFiles(runResults, kind)) {
        QFile file(indexFile.name);
        written = AppendBlock(file, static_cast<int>(indexFile.index), block) && written;
    }
    return written;
}

bool ResultsFiles::AppendBlock(QFile& file, int index, const BlockWriter& block) {
    // The block is written in one piece: a buffer in the file would only copy it once more.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        NoteFailure(file.fileName());
        return false;
    }
    writtenFiles.insert(file.fileName());
    Lines out(blockText);
    block(out, index);
    const auto size = static_cast<qint64>(out.Size());
    bool written = file.write(out.Data(), size) == size;
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    if (!written) {
        NoteFailure(file.fileName());
    }
    return written;
}

bool ResultsFiles::WriteAnalysisRunResults(uint64_t t) {
    UpdateRunDuration(t);
    return AppendToKind(*results, kAnalysis,
                        [this](Lines& out, int index) { WriteAnalysisBlock(out, index); });
}

void ResultsFiles::UpdateRunDuration(uint64_t t) {
    RunResults& r = *results;
    const uint32_t done = r.runsDone;
    const bool ptr32 = r.inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
    if (done == 0) {
        if (r.runDuration == 0 || ptr32) {
            r.runDuration = t;
        }
        return;
    }
    if (!ptr32) {
        return;
    }
    // Without the previous run's end time the mean run length is the best estimate.
    if (const auto previousEnd = r.runEnds.EndTime(done - 1)) {
        r.runDuration = t - *previousEnd;
    } else {
        r.runDuration = t / (done + 1);
    }
}

double ResultsFiles::CountingSeconds() const {
    const uint64_t duration = results->runDuration;
    // A run no longer than the window span leaves no counting time.
    if (duration <= settings->windowSpan) {
        return 0.0;
    }
    return static_cast<double>(duration - settings->windowSpan) / 1e8;
}

void ResultsFiles::WriteHeader(Lines& out, int kind, uint32_t runCount) const {
    out << runCount << kEol;
    switch (kind) {
    case kRossiAlpha:
        out << settings->rossiAlphaBins << kEol << settings->rossiAlphaStep / 100.0 << kEol;
        break;
    case kDeltaT:
        out << kDeltaTBinsPerGroup << kEol;
        break;
    default:
        out << CountingSeconds() << kEol;
        break;
    }
}

QStringList ResultsFiles::NamesOf(int kind) const {
    QStringList names;
    if (IsAll(*results)) {
        names << NameOf(kind);
    }
    for (const IndexFile& file : IndexFiles(*results, kind)) {
        names << file.name;
    }
    return names;
}

void ResultsFiles::WriteHeadersOfEmptyFiles() {
    for (const int kind : {kAnalysis, kRossiAlpha, kDeltaT}) {
        const QStringList names = NamesOf(kind);
        for (const QString& name : names) {
            // Only a file made for this analysis that no block and no rewrite has reached.
            if (!createdFiles.contains(name) || writtenFiles.contains(name) ||
                failedFiles.contains(name) || QFileInfo(name).size() != 0) {
                continue;
            }
            QFile file(name);
            AppendBlock(file, -1,
                        [&](Lines& out, int) { WriteHeader(out, kind, results->runsDone.load()); });
        }
    }
}

void ResultsFiles::WriteAnalysisBlock(Lines& out, int index) const {
    const RunResults& r = *results;
    if (r.runsDone == 0) {
        WriteHeader(out, kAnalysis, r.runsPlanned);
    }
    if (index < 0) {
        out << r.triggers << ' ' << r.currentRA << ' ' << r.currentA << ' ' << r.sumRA.load() << ' '
            << r.sumA.load() << kEol;
    } else {
        const auto i = static_cast<size_t>(index);
        out << r.groupTriggers[i] << ' ' << r.groupCurrentRA[i] << ' ' << r.groupCurrentA[i] << ' '
            << r.groupSumRA[i] << ' ' << r.groupSumA[i] << kEol;
    }
    if (settings->countingMode > static_cast<uint32_t>(CountingMode::COINCIDENCE)) {
        WriteMultiplicityLines(out, index);
    }
}

void ResultsFiles::WriteMultiplicityLines(Lines& out, int index) const {
    const RunResults& r = *results;
    const uint16_t bins = settings->multiplicityBins;
    const bool all = index < 0;
    const std::vector<uint32_t>& ra = all ? r.histRA : r.groupHistRA;
    const std::vector<uint32_t>& a = all ? r.histA : r.groupHistA;
    const size_t offset = all ? 0 : static_cast<size_t>(index) * kMultiplicityBins;
    out << bins << kEol;
    for (uint32_t k = 0; k < bins; ++k) {
        // Bins past a histogram's end are empty; reading on would reach the next group's.
        const bool held = k < kMultiplicityBins;
        out << (held ? ValueAt(ra, offset + k) : 0u) << ' ' << (held ? ValueAt(a, offset + k) : 0u)
            << kEol;
    }
}

bool ResultsFiles::WriteRossiAlphaRunResults(RunResults& runResults, uint16_t bins) {
    const double binWidth = settings->rossiAlphaStep / 100.0; // microseconds
    return AppendToKind(runResults, kRossiAlpha, [&](Lines& out, int index) {
        if (runResults.runsDone == 0) {
            out << runResults.runsPlanned << kEol << bins << kEol << binWidth << kEol;
        }
        const size_t offset = RossiAlphaOffset(runResults, index);
        for (uint32_t k = 0; k < bins; ++k) {
            out << ValueAt(runResults.rossiAlphaHistogram, offset + k) << kEol;
        }
    });
}

bool ResultsFiles::WriteDeltaTRunResults(RunResults& runResults) {
    return AppendToKind(runResults, kDeltaT, [&](Lines& out, int index) {
        if (runResults.runsDone == 0) {
            WriteHeader(out, kDeltaT, runResults.runsPlanned);
        }
        const size_t offset = DeltaTOffset(runResults, index);
        for (uint32_t k = 0; k < kDeltaTBinsPerGroup; ++k) {
            out << ValueAt(runResults.deltaTHistogram, offset + k) << kEol;
        }
    });
}

void ResultsFiles::RewriteRunCountLine(const QString& name) {
    const QString tempName = name + "_temp";
    if (!WriteTemporaryWithRunCount(name, tempName)) {
        return;
    }
    // rename() replaces the file in one step: it is never missing or half written.
    if (std::rename(QFile::encodeName(tempName).constData(), QFile::encodeName(name).constData()) !=
        0) {
        QFile::remove(tempName);
    }
}

bool ResultsFiles::WriteTemporaryWithRunCount(const QString& name, const QString& tempName) const {
    QFile source(name);
    if (!source.open(QIODevice::ReadOnly)) {
        return false;
    }
    QFile temp(tempName);
    if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    bool ok = WriteLine(temp, QByteArray::number(results->runsDone.load()));
    source.readLine(); // the old count
    while (ok && !source.atEnd()) {
        ok = WriteLine(temp, WithoutLineEnd(source.readLine()));
    }
    ok = ok && source.error() == QFileDevice::NoError && temp.flush();
    temp.close();
    if (!ok || temp.error() != QFileDevice::NoError) {
        temp.remove();
        return false;
    }
    return true;
}

void ResultsFiles::UpdateRunCountInResultFiles() {
    for (const int kind : {kAnalysis, kDeltaT, kRossiAlpha}) {
        if ((kind == kDeltaT && !settings->saveDeltaTResults) ||
            (kind == kRossiAlpha && !settings->rossiAlphaOn)) {
            continue;
        }
        const QStringList names = NamesOf(kind);
        // Files of earlier analyses that happen to carry these names are left alone.
        for (const QString& name : names) {
            if (writtenFiles.contains(name)) {
                RewriteRunCountLine(name);
            }
        }
    }
}
