// Analyses a recorded file without a window, with the reader and analysis threads in their file
// modes exactly as the program runs them, and prints one line per run with the pulses counted,
// the triggers and the singles, doubles and triples rates, then the events analysed and the
// events per second.
//
//   file_analysis INPUT [--counting-mode COUNTING|COINCIDENCE|MULTIPLICITY] [--pre-delay TICKS]
//                 [--gate TICKS] [--long-delay TICKS] [--bins N] [--rossi-alpha WINDOW,STEP]
//                 [--aggregation ALL|INDIVIDUAL|GROUPED] [--group-size N] [--results DIR]
//                 [--deltat]
//   file_analysis --make-raw OUTPUT PULSES [RATE]   writes a synthetic raw data file
//
// Times are in ticks of 10 ns. Every value must be one the window's boxes take (the usage text
// names the ranges): any other text is refused with the usage text and exit status 2. INPUT is
// the program's own ".z44", a device-made ".z44" or the first PTR-32 ".bin" of a run sequence.
// The results files go to DIR (the current directory): Analysis.txt, RossiAlpha.txt with
// --rossi-alpha and DeltaT.txt with --deltat. What the window reports as an error (a file it
// refuses, corrupt data, an input not read whole, an analysis that stopped itself) goes to the
// standard error with exit status 1; its warnings and the device error values in the data go
// there too, with exit status 0.
#include "pipeline/acqsettings.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/devicesession.h"
#include "pipeline/fileanalysisinput.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

namespace {

struct Options {
    QString input;
    QString resultsDirectory = QDir::currentPath();
    AcqSettings settings;
    uint8_t aggregation = 0;
    uint32_t groupSize = 1;
};

int Usage() {
    std::fprintf(
        stderr,
        "usage: file_analysis INPUT [--counting-mode COUNTING|COINCIDENCE|MULTIPLICITY]\n"
        "                     [--pre-delay TICKS] [--gate TICKS] [--long-delay TICKS] [--bins N]\n"
        "                     [--rossi-alpha WINDOW,STEP] [--aggregation ALL|INDIVIDUAL|GROUPED]\n"
        "                     [--group-size N] [--results DIR] [--deltat]\n"
        "       file_analysis --make-raw OUTPUT PULSES [RATE]\n"
        "Times are in ticks of 10 ns: --pre-delay 0 to 10000, --gate 5 to 130000, --long-delay 0\n"
        "to 500000, --rossi-alpha WINDOW 1000 to 1000000 and STEP 1 to 100000. --bins 1 to 512;\n"
        "--group-size 1, 2, 4, 8 or 16. PULSES at least 1; RATE in pulses per second, above 0\n"
        "(100000 when not given).\n");
    return 2;
}

// The whole text as a decimal number from `low` to `high` into `field`: no sign, blank or
// fraction, and nothing that wraps. False, leaving `field`, for any other text.
template <typename Field>
bool TakeNumber(const QString& text, uint64_t low, uint64_t high, Field& field) {
    if (text.isEmpty() ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
        return false;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok || value < low || value > high)
        return false;
    field = static_cast<Field>(value);
    return true;
}

// The index of `text` among `names` into `field`; false, leaving it, for any other text.
template <typename Field>
bool TakeChoice(const QString& text, const QStringList& names, Field& field) {
    const int index = names.indexOf(text);
    if (index < 0)
        return false;
    field = static_cast<Field>(index);
    return true;
}

// The ranges of the window's boxes, in ticks where they are times: what the program analyses.
constexpr uint64_t kMaxPreDelay = 10000;
constexpr uint64_t kMinGate = 5, kMaxGate = 130000;
constexpr uint64_t kMaxLongDelay = 500000;
constexpr uint64_t kMinRossiAlphaWindow = 1000, kMaxRossiAlphaWindow = 1000000;
constexpr uint64_t kMaxRossiAlphaStep = 100000;

// Takes the value of option `name`; false when it is none of the option's values, or the
// option is none of the tool's.
bool TakeOption(const QString& name, const QString& value, Options& options) {
    AcqSettings& s = options.settings;
    if (name == "--counting-mode") // in the order of their values
        return TakeChoice(value, {"COUNTING", "COINCIDENCE", "MULTIPLICITY"}, s.countingMode);
    if (name == "--pre-delay")
        return TakeNumber(value, 0, kMaxPreDelay, s.preDelay);
    if (name == "--gate")
        return TakeNumber(value, kMinGate, kMaxGate, s.gate);
    if (name == "--long-delay")
        return TakeNumber(value, 0, kMaxLongDelay, s.longDelay);
    if (name == "--bins")
        return TakeNumber(value, 1, kMultiplicityBins, s.multiplicityBins);
    if (name == "--rossi-alpha") {
        const QStringList parts = value.split(',');
        s.rossiAlphaOn = 1;
        return parts.size() == 2 &&
               TakeNumber(parts[0], kMinRossiAlphaWindow, kMaxRossiAlphaWindow,
                          s.rossiAlphaWindow) &&
               TakeNumber(parts[1], 1, kMaxRossiAlphaStep, s.rossiAlphaStep);
    }
    if (name == "--aggregation")
        return TakeChoice(value, {"ALL", "INDIVIDUAL", "GROUPED"}, options.aggregation);
    if (name == "--group-size")
        return TakeNumber(value, 1, 16, options.groupSize) &&
               KnownGroupSize(static_cast<uint8_t>(options.groupSize));
    if (name == "--results") {
        options.resultsDirectory = value;
        return !value.isEmpty();
    }
    return false;
}

bool ParseOptions(const QStringList& arguments, Options& options) {
    AcqSettings& s = options.settings;
    s.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    s.multiplicityBins = 512;
    s.longDelay = 400000;
    s.saveAnalysisResults = 1;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (!a.startsWith("--")) {
            if (!options.input.isEmpty())
                return false; // one input at a time
            options.input = a;
            continue;
        }
        if (a == "--deltat") {
            s.saveDeltaTResults = 1;
            continue;
        }
        if (i + 1 >= arguments.size() || !TakeOption(a, arguments[++i], options))
            return false;
    }
    s.UpdateGateWindows();
    // Cut as the window cuts it.
    const QString cut = CutRossiAlphaWindowToBins(s);
    if (!cut.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(cut));
    return !options.input.isEmpty();
}

// What the main window takes from the input file's header before a file analysis, read and
// decided by the same rules; false, told on the standard error with the window's words, when
// the file cannot be analysed. A PTR-32 sequence is taken whole: the tool has no one to ask how
// many of its run files to analyse.
bool ReadInputHeader(const QString& name, const AcqSettings& settings, RunResults& results,
                     DeviceSession& session) {
    InputFileHeader input = ReadInputFileHeader(name, settings.windowSpan);
    if (input.refusal.Refused()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(input.refusal.text));
        return false;
    }
    if (input.runFiles.size() >= 2) {
        TakePtr32Runs(input, static_cast<uint32_t>(input.runFiles.size()));
        if (input.refusal.Refused()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(input.refusal.text));
            return false;
        }
    }
    results.inputFileName = name;
    session.devInfo.channels = StoreInputFileHeader(input, results);
    return true;
}

// Plays the main window's part: the pause rule, and the end of the analysis once the reader
// has finished and the analysis has caught up. The errors and warnings of both threads go to
// the standard error; an error of either makes the exit status 1.
int Analyse(Options& options) {
    AcqSettings& settings = options.settings;
    auto results = std::make_unique<RunResults>();
    results->AllocHistograms();
    auto session = std::make_unique<DeviceSession>();
    RingBuffer ring;
    ring.Init(kEventsRingBytes);
    ring.InitSignals();
    if (!ReadInputHeader(options.input, settings, *results, *session))
        return 1;
    if (results->aggregationMode == 0 && options.aggregation != 0) {
        results->aggregationMode = options.aggregation;
        results->groupSize = static_cast<uint8_t>(options.groupSize);
        results->aggregatedAnalysis = 1;
    }
    const QString noChannel = AggregationRefusal(*results, session->devInfo.channels);
    if (!noChannel.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(options.input), qPrintable(noChannel));
        return 1;
    }
    results->groupStats = results->aggregationMode != 0;
    settings.aggregationMode = results->aggregationMode;
    settings.groupSize = results->groupSize;

    const AnalysisMode analysisMode = results->aggregatedAnalysis
                                          ? AnalysisMode::ANALYSE_FILE_COMPLEX
                                          : AnalysisMode::ANALYSE_FILE;
    const ReaderMode readerMode = results->fileOperatingMode != 0
                                      ? ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF
                                      : ReaderMode::BIN_FILE_TO_EVTS_BUFF;
    auto* analysis =
        new Analysis_thread(analysisMode, session.get(), &settings, results.get(), &ring);
    const QString directory = options.resultsDirectory;
    analysis->SetOutputFilename(directory + "/Analysis.txt", 0);
    if (settings.rossiAlphaOn)
        analysis->SetOutputFilename(directory + "/RossiAlpha.txt", 1);
    if (settings.saveDeltaTResults)
        analysis->SetOutputFilename(directory + "/DeltaT.txt", 2);
    analysis->SetInputFile(options.input);
    auto* reader = new DataReaderThread(readerMode, session.get(), &settings, results.get(), &ring);
    reader->SetInputFile(options.input);

    QObject window;
    QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &window, [&] {
        if (reader != nullptr)
            reader->pause = results->readEvents - results->analysedEvents > kReaderPauseLead &&
                            results->analysisAwaitsData.load() == 0;
    });
    bool failed = false;
    auto printer = [&failed](const char* source) {
        return [&failed, source](int, int type, const QString& text) {
            if (type == 0)
                return;
            failed = failed || type == 1;
            std::fprintf(stderr, "%s: %s\n", source, qPrintable(text));
        };
    };
    QObject::connect(reader, &DataReaderThread::InfoMessage, &window, printer("reader"));
    QObject::connect(analysis, &Analysis_thread::InfoMessage, &window, printer("analysis"));
    // As the window logs them.
    QObject::connect(analysis, &Analysis_thread::ErrorDecode, &window, [](int errorValue) {
        const QString text = QString::fromLatin1(kAnalysisErrorLogPrefix) +
                             DeviceSession::AnalysisErrorText(static_cast<uint32_t>(errorValue));
        std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    // Taken on the analysis thread at each run's end, before the counts are reset for the next.
    struct RunCounts {
        uint64_t pulses, triggers;
    };
    std::mutex runCountsMutex;
    std::vector<RunCounts> runCounts;
    QObject::connect(
        analysis, &Analysis_thread::ShowResultsOfRun, &window,
        [&](int) {
            std::lock_guard<std::mutex> lock(runCountsMutex);
            runCounts.push_back({results->eventsCount.load(), results->triggers});
        },
        Qt::DirectConnection);
    QPointer<DataReaderThread> readerAlive(reader);
    QPointer<Analysis_thread> analysisAlive(analysis);
    QObject::connect(reader, &QObject::destroyed, &window, [&] { reader = nullptr; });

    QElapsedTimer timer;
    timer.start();
    analysis->start();
    reader->start();
    // Waits for the threads' events instead of spinning a core beside them; the timer bounds
    // each wait.
    QTimer wake;
    wake.start(20);
    while (readerAlive || analysisAlive) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::processEvents(); // the last messages of the threads
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;

    QTextStream out(stdout);
    std::lock_guard<std::mutex> lock(runCountsMutex);
    const size_t runs = std::max(runCounts.size(), results->singlesHistory.size());
    for (size_t run = 0; run < runs; ++run) {
        auto at = [run](const std::vector<double>& history) {
            return run < history.size() ? history[run] : 0.0;
        };
        const RunCounts counts = run < runCounts.size() ? runCounts[run] : RunCounts{0, 0};
        out << "run " << run + 1 << ": pulses " << counts.pulses << "  triggers " << counts.triggers
            << "  S " << at(results->singlesHistory) << " +- " << at(results->singlesSigmaHistory)
            << "  D " << at(results->doublesHistory) << " +- " << at(results->doublesSigmaHistory)
            << "  T " << at(results->triplesHistory) << " +- " << at(results->triplesSigmaHistory)
            << " cps\n";
    }
    const uint64_t analysed = results->analysedEvents;
    out << "events analysed " << analysed << ", " << static_cast<double>(analysed) / seconds
        << " events per second\n";
    return failed ? 1 : 0;
}

// A synthetic pulse train as the program writes it: Poisson singles with correlated bursts
// over eight channels, one run.
int MakeRaw(const QString& name, uint64_t pulses, double rate) {
    // The masks of a recording of all its channels, so that any analysis the window could make
    // of such a recording can be made of it.
    constexpr int kChannels = 8;
    AcqSettings settings;
    settings.channelEnableMask = (1u << kChannels) - 1;
    settings.groupMask = 0xFFFF;
    RawDataFileWriter writer;
    if (!writer.Create(name, settings, kChannels, 1, 0) || !writer.OpenForAppend()) {
        std::fprintf(stderr, "%s\n", qPrintable(writer.errorText()));
        return 1;
    }
    std::mt19937_64 random(1);
    std::exponential_distribution<double> gap(rate * 0.85 / 1e8);
    std::exponential_distribution<double> dieAway(1.0 / 5000.0);
    std::uniform_int_distribution<int> channel(1, kChannels), burst(0, 16);
    std::vector<Event> window;
    double time = 0;
    uint64_t written = 0;
    while (written < pulses) {
        time += gap(random);
        window.push_back({static_cast<uint64_t>(time), static_cast<uint16_t>(channel(random)), 0});
        if (burst(random) == 0)
            for (int k = 0; k < 3; ++k)
                window.push_back({static_cast<uint64_t>(time + dieAway(random)),
                                  static_cast<uint16_t>(channel(random)), 0});
        // Bursts reach at most a few die-away times ahead: write what can no longer move.
        if (window.size() > 4096) {
            std::sort(window.begin(), window.end(),
                      [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
            const size_t keep = 64;
            for (size_t k = 0; k + keep < window.size() && written < pulses; ++k, ++written)
                writer.Write(window[k]);
            window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }
    writer.Write({static_cast<uint64_t>(time) + 100000, 0, kEventEndOfRun});
    return writer.Close() ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() >= 2 && arguments[1] == "--make-raw") {
        uint64_t pulses = 0;
        double rate = 100000.0;
        bool rateOk = true;
        if (arguments.size() == 5) {
            const QString& text = arguments[4];
            rate = text.toDouble(&rateOk);
            rateOk = rateOk && text == text.trimmed() && std::isfinite(rate) && rate > 0;
        }
        if (arguments.size() < 4 || arguments.size() > 5 || arguments[2].isEmpty() ||
            !TakeNumber(arguments[3], 1, UINT64_MAX, pulses) || !rateOk)
            return Usage();
        return MakeRaw(arguments[2], pulses, rate);
    }
    Options options;
    if (!ParseOptions(arguments, options))
        return Usage();
    return Analyse(options);
}
