// The worker thread of one analysis: online analysis of an attended acquisition, analysis of
// recorded files with or without channel aggregation, or of a device results file. A new one
// is made for every analysis; it deletes itself when its run ends.
#pragma once

#include "analysisloop.h"
#include "resultsfiles.h"
#include "systemenums.h"
#include "workerthread.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

class AcqSettings;
class DeviceSession;
class RingBuffer;
class RunResults;

class Analysis_thread : public WorkerThread {
    Q_OBJECT

  public:
    // Borrows the records and the events ring. The thread object has no parent; the main window
    // ties its signals to its own slots (ConnectWorker).
    Analysis_thread(AnalysisMode mode, DeviceSession* deviceSession, AcqSettings* settings,
                    RunResults* results, RingBuffer* eventsRing);
    ~Analysis_thread() override;

    // Names a results file kind (0 Analysis, 1 RossiAlpha, 2 DeltaT) and creates its files.
    void SetOutputFilename(const QString& name, int kind);
    void SetInputFile(const QString& name);
    // Asks the analysis to end; called on the GUI thread.
    void Quit();

    QString InputFileName() const { return inputFileName; }
    AnalysisMode Mode() const { return mode; }
    ResultsFiles& Files() { return resultsFiles; }

  signals:
    void ErrorDecode(int errorcode);
    void InfoMessage(int sender, int type, QString message);
    void ShowResultsOfRun(int run);
    void UpdateTotalNRuns();
    // At the end: the results files this analysis wrote whole, the ones to read runs back from.
    void ResultsFilesWritten(QString names);

  protected:
    void run() override;

  private:
    class SignalSink;

    void ResetResults();
    void RunLoop(AnalysisLoop::Variant variant);
    // The device results file named by the input file, read here without a reader thread.
    void AnalyseDatazFile();

    DeviceSession* deviceSession;
    RingBuffer* eventsRing;
    AcqSettings* settings;
    RunResults* results;
    std::atomic<bool> quitRequested{false};
    ResultsFiles resultsFiles;
    std::unique_ptr<QFile> inputFile;
    QString inputFileName;
    std::atomic<uint64_t> analysedCount{0};
    AnalysisMode mode;
    // A point of an HV plateau writes no results files, also when the plateau ends while its
    // analysis runs: decided as the analysis is made.
    const bool plateauPoint;
};
