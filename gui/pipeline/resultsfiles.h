// The results text files of an analysis: one block of lines per run, in three kinds (Analysis,
// RossiAlpha, DeltaT), each with one file for all channels or one file per channel or channel
// group. Owned by the analysis thread, which forwards its results-file calls here; the main
// window names the files before that thread starts.
//
// Every line ends with CR LF. Each run opens, appends to and closes its files; a file that
// cannot be created or written loses that block, the analysis goes on, and the file is kept for
// the owner to report once (TakeUnreportedFailures).
#pragma once

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class AcqSettings;
class DeviceSession;
class RunResults;

class ResultsFiles {
  public:
    // Kind numbers as the main window passes them.
    enum Kind : int { kAnalysis = 0, kRossiAlpha = 1, kDeltaT = 2 };

    // Borrows the three records for the life of the object. The kinds start with the names
    // "Analysis.txt", "RossiAlpha.txt" and "DeltaT.txt" in dataDirectory.
    ResultsFiles(DeviceSession* deviceSession, AcqSettings* settings, RunResults* results,
                 const QString& dataDirectory);
    ResultsFiles(const ResultsFiles&) = delete;
    ResultsFiles& operator=(const ResultsFiles&) = delete;

    // The same as OpenResultsFile, under the name the analysis thread passes on.
    void SetOutputFilename(const QString& name, int kind);
    // Names the kind and creates empty every file it will have under the results' current
    // aggregation, replacing older files of those names; any other kind does nothing. A file
    // that cannot be made is not told here but noted with the other failures, which the
    // analysis reports as it starts (TakeUnreportedFailures): one report whatever failed.
    void OpenResultsFile(const QString& name, int kind);

    // Appends one run to the Analysis files. `t` is the time in ticks that the analysis has
    // reached at the run end; a first run without a known duration and PTR-32 input take their
    // runDuration from it before the block is written. The writers return false when a file
    // of the kind could not be written.
    bool WriteAnalysisRunResults(uint64_t t);
    // Appends one run of `bins` Rossi-alpha bins to the RossiAlpha files.
    bool WriteRossiAlphaRunResults(RunResults& runResults, uint16_t bins);
    // Appends one run of the time-interval distribution to the DeltaT files.
    bool WriteDeltaTRunResults(RunResults& runResults);

    // Replaces line 1 of the file by runsDone. The new text goes to name + "_temp" first and
    // is then renamed over the file, so the file is either rewritten whole or left unchanged;
    // a missing file stays missing.
    void RewriteRunCountLine(const QString& name);
    // Gives line 1 of every results file written during this analysis the final run count;
    // for analyses whose number of runs was open.
    void UpdateRunCountInResultFiles();
    // Gives every file made for this analysis that no run reached its header, with runsDone on
    // line 1: a reader finds the run count in every results file, 0 included.
    void WriteHeadersOfEmptyFiles();

    // The files that could not be created or written since the last call, each named once for
    // the life of this object; empty when there are none.
    QStringList TakeUnreportedFailures();
    // The operator's message for those files.
    static QString FailureReport(const QStringList& names);
    // The files this analysis made or wrote whole: every block it appended reached them.
    QStringList CompleteFiles() const;

    // The name up to its first ".txt", looked for in the file's own name only.
    static QString BaseName(const QString& name);
    // base_ch01.txt ... for the 0-based channel index; `name` may be a kind's name or a base.
    static QString ChannelFileName(const QString& name, uint32_t index);
    // base_G01.txt ... for the 0-based group index.
    static QString GroupFileName(const QString& name, uint32_t index);

    QFile analysisFile;
    QString analysisFileName;
    QFile rossiAlphaFile;
    QString rossiAlphaFileName;
    QFile deltaTFile;
    QString deltaTFileName;

  private:
    struct IndexFile {
        uint32_t index; // channel or group index
        QString name;
    };
    // The text of one block, built before it is written (defined with the writers).
    class Lines;
    // Writes one block: index -1 for the file of all channels, else the channel or group index.
    using BlockWriter = std::function<void(Lines& out, int index)>;

    QFile& FileOf(int kind);
    QString& NameOf(int kind);
    const QString& NameOf(int kind) const;
    // The per-channel or per-group files the kind has under the record's aggregation.
    std::vector<IndexFile> IndexFiles(const RunResults& runResults, int kind) const;
    // The files of this kind that the current results write: the one file, or one per index.
    QStringList NamesOf(int kind) const;
    // Adds the files of the indexes below `count` whose mask bit is set; `selectedOnly` keeps
    // only the channel or group that an input file holds alone, when it holds one.
    static void AddIndexFiles(std::vector<IndexFile>& files, const RunResults& runResults,
                              const QString& name, bool groups, uint32_t count, bool selectedOnly);
    // Appends a block to the all-channels file (aggregation ALL) and to each per-index file.
    bool AppendToKind(const RunResults& runResults, int kind, const BlockWriter& block);
    bool AppendBlock(QFile& file, int index, const BlockWriter& block);
    // A file that cannot be made is noted as a failure.
    void CreateEmpty(const QString& name);
    void NoteFailure(const QString& name);
    bool WriteTemporaryWithRunCount(const QString& name, const QString& tempName) const;

    void UpdateRunDuration(uint64_t t);
    // Header line 2 of the Analysis kind: the counting time of a run in seconds.
    double CountingSeconds() const;
    // The header lines of a kind's file, with `runCount` on line 1.
    void WriteHeader(Lines& out, int kind, uint32_t runCount) const;
    void WriteAnalysisBlock(Lines& out, int index) const;
    void WriteMultiplicityLines(Lines& out, int index) const;

    DeviceSession* deviceSession;
    AcqSettings* settings;
    RunResults* results;
    QSet<QString> writtenFiles; // files appended to during this analysis
    QSet<QString> createdFiles; // files made empty for this analysis
    QSet<QString> failedFiles;  // files a creation or a block did not reach
    QStringList unreportedFailures;
    std::string blockText; // kept from block to block: a run's end allocates nothing for it
};
