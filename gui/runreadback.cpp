// Plot run read-back: the histograms of one run of a finished analysis, read again from the
// results text files the analysis wrote, for the plot to draw. Runs in the GUI thread while no
// worker runs, so the histograms of `results` are written directly.
//
// A run is read whole into temporaries before anything is stored: a file that ends early or
// does not keep to its format leaves the histograms and the count fields as they were.
#include "operatorprompts.h"
#include "pipeline/resultsfiles.h"
#include "shiftregister.h"
#include "ui_shiftregister.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Far longer than any line the writers make: a longer one is not a results file.
constexpr int kMaxLineBytes = 4096;
constexpr qint64 kChunkBytes = 1 << 16;

// Reads a text file line by line; a line ends with LF or CR LF, the last one may end without.
class LineReader {
  public:
    enum class Status { Line, End, Fault };

    explicit LineReader(QIODevice& device) : device_(device) {}

    Status Next(QByteArray& line) {
        for (;;) {
            const int end = buffer_.indexOf('\n', pos_);
            if (end >= 0) {
                if (end - pos_ > kMaxLineBytes)
                    return Status::Fault;
                line = buffer_.mid(pos_, end - pos_);
                pos_ = end + 1;
                return Taken(line);
            }
            if (buffer_.size() - pos_ > kMaxLineBytes)
                return Status::Fault;
            buffer_.remove(0, pos_);
            pos_ = 0;
            if (!Fill()) {
                if (failed_)
                    return Status::Fault;
                if (buffer_.isEmpty())
                    return Status::End;
                line = buffer_;
                buffer_.clear();
                return Taken(line);
            }
        }
    }

    // Passes over `count` lines; false when the file ends first.
    bool Skip(uint64_t count) {
        bool partial = false; // the start of the current line went with an earlier chunk
        while (count > 0) {
            const char* begin = buffer_.constData() + pos_;
            const char* end = buffer_.constData() + buffer_.size();
            if (const void* found = std::memchr(begin, '\n', static_cast<size_t>(end - begin))) {
                pos_ = static_cast<int>(static_cast<const char*>(found) - buffer_.constData()) + 1;
                --count;
                ++lines_;
                partial = false;
                continue;
            }
            partial = partial || begin != end;
            buffer_.clear();
            pos_ = 0;
            if (!Fill()) {
                if (partial && !failed_) {
                    --count;
                    ++lines_;
                }
                return count == 0 && !failed_;
            }
        }
        return true;
    }

    // All the lines of the file, once it has been read to its end from here.
    uint64_t CountAll() {
        Skip(std::numeric_limits<uint64_t>::max());
        return lines_;
    }

  private:
    Status Taken(QByteArray& line) {
        ++lines_;
        if (line.endsWith('\r'))
            line.chop(1);
        return Status::Line;
    }

    bool Fill() {
        if (failed_)
            return false;
        const int kept = buffer_.size();
        buffer_.resize(kept + static_cast<int>(kChunkBytes));
        const qint64 got = device_.read(buffer_.data() + kept, kChunkBytes);
        buffer_.resize(kept + static_cast<int>(std::max<qint64>(got, 0)));
        failed_ = got < 0;
        return got > 0;
    }

    QIODevice& device_;
    QByteArray buffer_;
    int pos_ = 0;
    uint64_t lines_ = 0;
    bool failed_ = false;
};

// How reading one run of a file went.
struct RunRead {
    enum Status { Read, BeyondRuns, Malformed } status = Read;
    uint64_t runs = 0; // BeyondRuns: the runs the file holds
};

// Reads the lines of one results file, telling a file that ends early (an analysis that was
// stopped) from one that does not keep to the format.
class RunFileReader {
  public:
    RunFileReader(QIODevice& device, uint64_t headerLines)
        : in_(device), headerLines_(headerLines) {}

    // Line 1: false when the file is not a results file; an empty one holds no runs.
    bool RunCount(uint64_t& runs) {
        QByteArray line;
        const LineReader::Status status = in_.Next(line);
        if (status == LineReader::Status::End) {
            runs = 0;
            return true;
        }
        bool ok = false;
        runs = line.toUInt(&ok);
        return status == LineReader::Status::Line && ok;
    }

    // The next line; false when there is none (Failed then tells an early end from a fault).
    bool Line(QByteArray& line) {
        const LineReader::Status status = in_.Next(line);
        ended_ = status == LineReader::Status::End;
        return status == LineReader::Status::Line;
    }

    bool Skip(uint64_t lines) {
        ended_ = !in_.Skip(lines);
        return !ended_;
    }

    // A failure to report: the file ended within or before the run's block, or it is faulty.
    RunRead Failed(uint64_t blockLines) {
        RunRead read;
        if (!ended_) {
            read.status = RunRead::Malformed;
            return read;
        }
        const uint64_t lines = in_.CountAll();
        read.status = RunRead::BeyondRuns;
        read.runs =
            lines > headerLines_ && blockLines > 0 ? (lines - headerLines_) / blockLines : 0;
        return read;
    }

  private:
    LineReader in_;
    uint64_t headerLines_;
    bool ended_ = false;
};

bool ParseCount(const QByteArray& text, uint32_t& value) {
    bool ok = false;
    value = text.toUInt(&ok, 10);
    return ok;
}

// The counts line of a run: five unsigned numbers separated by single spaces.
bool ParseSummary(const QByteArray& line, QList<QByteArray>& pieces) {
    pieces = line.split(' ');
    if (pieces.size() < 5)
        return false;
    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        pieces[i].toULongLong(&ok, 10);
        if (!ok)
            return false;
    }
    return true;
}

struct AnalysisRun {
    QList<QByteArray> summary;
    std::vector<uint32_t> ra, a; // the bins that fit the target
};

// Analysis file: R, the run duration, then per run a counts line, and with multiplicities the
// bin count m and m lines "R+A A". `room` bins fit the target histograms.
RunRead ReadAnalysisRun(QIODevice& file, uint64_t run, bool multiplicity, size_t room,
                        AnalysisRun& out) {
    constexpr uint64_t kHeaderLines = 2;
    RunFileReader in(file, kHeaderLines);
    uint64_t runs = 0;
    if (!in.RunCount(runs))
        return {RunRead::Malformed, 0};
    if (run >= runs)
        return {RunRead::BeyondRuns, runs};
    QByteArray line;
    // Line 2, the counting time of a run, is not shown; it only has to be a number.
    if (!in.Line(line))
        return in.Failed(0);
    bool ok = false;
    line.toDouble(&ok);
    if (!ok)
        return {RunRead::Malformed, 0};
    if (!multiplicity) {
        if (!in.Skip(run) || !in.Line(line))
            return in.Failed(1);
        if (!ParseSummary(line, out.summary))
            return {RunRead::Malformed, 0};
        return {};
    }

    uint32_t bins = 0;
    if (!in.Line(line))
        return in.Failed(0);
    if (!ParseSummary(line, out.summary))
        return {RunRead::Malformed, 0};
    if (!in.Line(line))
        return in.Failed(0);
    if (!ParseCount(line, bins))
        return {RunRead::Malformed, 0};
    const uint64_t block = uint64_t{bins} + 2;
    if (run > 0) {
        if (!in.Skip(bins + (run - 1) * block) || !in.Line(line))
            return in.Failed(block);
        if (!ParseSummary(line, out.summary))
            return {RunRead::Malformed, 0};
        // Every run of a file has the bin count of the first: another one breaks the layout.
        uint32_t runBins = 0;
        if (!in.Line(line))
            return in.Failed(block);
        if (!ParseCount(line, runBins) || runBins != bins)
            return {RunRead::Malformed, 0};
    }
    const size_t kept = std::min<size_t>(bins, room);
    out.ra.resize(kept);
    out.a.resize(kept);
    for (uint32_t k = 0; k < bins; ++k) {
        if (!in.Line(line))
            return in.Failed(block);
        const QList<QByteArray> pieces = line.split(' ');
        uint32_t ra = 0, a = 0;
        if (pieces.size() < 2 || !ParseCount(pieces[0], ra) || !ParseCount(pieces[1], a))
            return {RunRead::Malformed, 0};
        if (k < kept) {
            out.ra[k] = ra;
            out.a[k] = a;
        }
    }
    return {};
}

// RossiAlpha and DeltaT files: R, the bin count N (and for RossiAlpha the bin width), then R
// blocks of N values. `room` values fit the target block.
RunRead ReadValuesRun(QIODevice& file, uint64_t run, bool withBinWidth, size_t room,
                      std::vector<double>& values) {
    const uint64_t headerLines = withBinWidth ? 3 : 2;
    RunFileReader in(file, headerLines);
    uint64_t runs = 0;
    if (!in.RunCount(runs))
        return {RunRead::Malformed, 0};
    if (run >= runs)
        return {RunRead::BeyondRuns, runs};
    QByteArray line;
    uint32_t bins = 0;
    if (!in.Line(line))
        return in.Failed(0);
    if (!ParseCount(line, bins))
        return {RunRead::Malformed, 0};
    if (withBinWidth) {
        if (!in.Line(line))
            return in.Failed(0);
        bool ok = false;
        line.toDouble(&ok);
        if (!ok)
            return {RunRead::Malformed, 0};
    }
    if (!in.Skip(run * bins))
        return in.Failed(bins);
    values.resize(std::min<size_t>(bins, room));
    for (uint32_t k = 0; k < bins; ++k) {
        if (!in.Line(line))
            return in.Failed(bins);
        bool ok = false;
        const double value = line.toDouble(&ok);
        if (!ok)
            return {RunRead::Malformed, 0};
        if (k < values.size())
            values[k] = value;
    }
    return {};
}

// Bins of a histogram of `size` bins that a block of `perBlock` bins from `offset` can take.
size_t Room(size_t size, size_t offset, size_t perBlock) {
    return offset >= size ? 0 : std::min(perBlock, size - offset);
}

// The 0-based histogram block of a 1-based channel or group, or -1 when the histograms hold
// none for it.
int BlockOf(int groupOrChannel) {
    return groupOrChannel >= 1 && groupOrChannel <= static_cast<int>(kGroups) ? groupOrChannel - 1
                                                                              : -1;
}

bool MaskBit(uint32_t mask, uint32_t width, int number) {
    return number >= 1 && static_cast<uint32_t>(number) <= width &&
           ((mask >> (number - 1)) & 1u) != 0;
}

} // namespace

int ShiftRegister::LoadRunData(int run, int groupOrChannel) {
    return ReadRunBack(run, groupOrChannel, true);
}

int ShiftRegister::ReadRunBack(int run, int groupOrChannel, bool report) {
    if (analysisRunning || updatingWidgets)
        return 0;
    if (deviceConnected && groupOrChannel > 0 &&
        static_cast<uint32_t>(groupOrChannel) > ResultsSession().devInfo.channels)
        return -1;
    auto fail = [this, report](const QString& text) {
        if (report)
            OperatorPrompts::Current().Critical(this, tr("Plot error"), text);
        return -1;
    };

    const bool grouped = results.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
    const QString noData =
        QString(grouped ? "No data for group %1 found!" : "No data for channel %1 found!")
            .arg(groupOrChannel);
    // The names this analysis gave its files, whatever the fields show now.
    const QString& analysisBase = analysisFiles.names[ResultsFiles::kAnalysis];
    const QString& rossiAlphaBase = analysisFiles.names[ResultsFiles::kRossiAlpha];
    const QString& deltaTBase = analysisFiles.names[ResultsFiles::kDeltaT];
    QString analysisName = analysisBase;
    QString rossiAlphaName = rossiAlphaBase;
    QString deltaTName = deltaTBase;
    if (groupOrChannel != -1) {
        const bool perChannel =
            results.aggregationMode == static_cast<uint8_t>(AggregationMode::INDIVIDUAL) ||
            (results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL) &&
             results.groupStats);
        if (grouped || perChannel) {
            const bool held = grouped ? MaskBit(results.groupMask, 16, groupOrChannel)
                                      : MaskBit(results.channelMask, 32, groupOrChannel);
            if (!held)
                return fail(noData);
            // The names by the writers' own rule.
            const auto index = static_cast<uint32_t>(groupOrChannel - 1);
            auto perIndex = [grouped, index](const QString& name) {
                return grouped ? ResultsFiles::GroupFileName(name, index)
                               : ResultsFiles::ChannelFileName(name, index);
            };
            analysisName = perIndex(analysisName);
            rossiAlphaName = perIndex(rossiAlphaName);
            if (!deltaTName.isEmpty())
                deltaTName = perIndex(deltaTName);
        }
    }

    QString name, typedName;
    switch (plotType) {
    case PLOT_MULTIPLICITY:
        name = analysisName;
        typedName = analysisBase;
        break;
    case PLOT_ROSSI_ALPHA:
        // Whether the analysis had the kind counts, not only the box as it is now.
        if (!analysisFiles.rossiAlpha && !settings.rossiAlphaOn)
            return 0;
        name = rossiAlphaName;
        typedName = rossiAlphaBase;
        break;
    case PLOT_TIME_INTERVAL:
        if (!analysisFiles.deltaT && !settings.saveDeltaTResults)
            return 0;
        name = deltaTName;
        typedName = deltaTBase;
        break;
    default:
        return 0;
    }
    if (run < 0)
        return 0; // no run chosen

    // Where the run's values go. A time-interval run goes to the block its plot draws, which is
    // the channel's or group's own whenever per-channel statistics are kept.
    int block = 0;
    bool ownBlock = false;
    switch (plotType) {
    case PLOT_MULTIPLICITY:
        ownBlock = groupOrChannel != -1 &&
                   (results.aggregatedAnalysis || (settings.onlineAnalysis && results.groupStats));
        break;
    case PLOT_ROSSI_ALPHA:
        ownBlock = groupOrChannel != -1 && results.aggregatedAnalysis;
        break;
    default:
        ownBlock = groupOrChannel != -1 && (results.groupStats || results.aggregatedAnalysis ||
                                            liveSession.acquisitionActive);
        break;
    }
    if (ownBlock) {
        block = BlockOf(groupOrChannel);
        if (block < 0)
            return fail(noData);
    }

    const QString noFiles = QStringLiteral("No results files exist for this analysis.");
    if (name.isEmpty())
        return fail(noFiles);
    QFile file(name);
    if (!file.exists())
        return fail("File " + name + " does not exist!");
    // A file of the same name that this analysis did not write whole holds other results.
    if (!analysisFiles.written.contains(name))
        return fail(noFiles);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Error loading run data"));
    const auto runIndex = static_cast<uint64_t>(run);
    auto failed = [&](const RunRead& read) {
        // The window made this file itself: an analysis that completed no run has no run to
        // plot, which is what the operator needs to hear, not a count of 0 runs.
        if (read.status == RunRead::BeyondRuns && read.runs == 0)
            return fail(QStringLiteral("The analysis completed no run: there is no run to plot."));
        if (read.status == RunRead::BeyondRuns)
            return fail("File " + typedName + " contains only " + QString::number(read.runs) +
                        " runs!");
        return fail(QStringLiteral("Error loading run data"));
    };

    if (plotType == PLOT_MULTIPLICITY) {
        std::vector<uint32_t>& ra = ownBlock ? results.groupHistRA : results.histRA;
        std::vector<uint32_t>& a = ownBlock ? results.groupHistA : results.histA;
        const size_t offset = static_cast<size_t>(block) * kMultiplicityBins;
        const size_t room = Room(std::min(ra.size(), a.size()), offset, kMultiplicityBins);
        // The layout the analysis wrote, whatever the counting mode is now.
        const uint32_t countingMode =
            datazResultsShown ? datazSettings.countingMode : analysisFiles.countingMode;
        const bool multiplicity = countingMode >= static_cast<uint32_t>(CountingMode::MULTIPLICITY);
        AnalysisRun read;
        const RunRead outcome = ReadAnalysisRun(file, runIndex, multiplicity, room, read);
        if (outcome.status != RunRead::Read)
            return failed(outcome);
        std::copy(read.ra.begin(), read.ra.end(), ra.begin() + static_cast<ptrdiff_t>(offset));
        std::copy(read.a.begin(), read.a.end(), a.begin() + static_cast<ptrdiff_t>(offset));
        ui->lineEdit_counts->clear();
        ui->lineEdit_ReA->setText(QString::fromLatin1(read.summary[3]));
        ui->lineEdit_A->setText(QString::fromLatin1(read.summary[4]));
        return 0;
    }

    const bool rossiAlpha = plotType == PLOT_ROSSI_ALPHA;
    std::vector<double>& histogram =
        rossiAlpha ? results.rossiAlphaHistogram : results.deltaTHistogram;
    const size_t perBlock = rossiAlpha ? kRossiAlphaBinsPerGroup : kDeltaTBinsPerGroup;
    const size_t offset = static_cast<size_t>(block) * perBlock;
    std::vector<double> values;
    const RunRead outcome =
        ReadValuesRun(file, runIndex, rossiAlpha, Room(histogram.size(), offset, perBlock), values);
    if (outcome.status != RunRead::Read)
        return failed(outcome);
    std::copy(values.begin(), values.end(), histogram.begin() + static_cast<ptrdiff_t>(offset));
    return 0;
}
