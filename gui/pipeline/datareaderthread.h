// The producer of the event pipeline: reads list-mode data from the device or the program's
// files, turns it into events and hands them to the analysis through the events ring, writes
// them to raw data or PTR-32 files, or both.
// A new one is made for every acquisition or file analysis; it runs once and deletes itself.
#pragma once

#include "event.h"
#include "systemenums.h"
#include "workerthread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class AcqSettings;
class DeviceSession;
class RawDataFileWriter;
enum class RawReadStatus;
struct Ptr32HeaderInfo;
class RingBuffer;
class RunResults;

class DataReaderThread : public WorkerThread {
    Q_OBJECT

  public:
    // Events pending before a device loop pushes them in the middle of a block.
    static constexpr size_t kDevicePushThreshold = 10000;
    // Events pending before a file reader pushes them.
    static constexpr size_t kFilePushThreshold = 30000;
    // Sleep of one step of the pause handshake.
    static constexpr int kPauseStepMs = 5;
    // Pause after the stop request of a device error word, before decoding on.
    static constexpr int kErrorStopPauseMs = 300;
    // This long without raw words before the device's last block, the window asks the device
    // whether it still acquires: a quiet source sends nothing, a device gone sends nothing too.
    static constexpr int kDeviceSilenceMs = 3000;

    // Borrows the records and the events ring. The thread object has no parent; the main window
    // ties its signals to its own slots (ConnectWorker).
    DataReaderThread(ReaderMode readerMode, DeviceSession* deviceSession, AcqSettings* acqSettings,
                     RunResults* runResults, RingBuffer* ring);
    ~DataReaderThread() override;

    // Names the input file (and, for PTR-32 run files, its ".chn" companion); opened later.
    void SetInputFile(const QString& name);
    // Creates the raw data output file or files of the acquisition's aggregation mode with their
    // headers (making missing folders). Called on the GUI thread before the start. True when all
    // were made; otherwise one message names the files that could not be, which receive nothing.
    bool InitOutputFiles(const QString& name);
    // Creates a PTR-32 ".bin" file with its header and its empty ".chn" companion. True when both
    // were made; otherwise the failure is reported.
    bool InitPTR32OutputFile(const QString& name);
    // Asks the reader to stop, waking it when it waits for room in the ring; returns at once.
    // Called on the GUI thread.
    void Quit();
    // Hands the events to the ring, honouring the pause handshake. The vector is emptied when
    // its events went into the ring, and when the analysis has ended: nothing would take them.
    void PushEvents(std::vector<Event>& events);
    // Decodes one device word into the vector, with an end-of-run marker when the word ends a
    // run. Returns the library's result code (0 success).
    int DecodeWord(uint32_t word, std::vector<Event>& events);

    std::atomic<uint8_t> pause{0}; // written by the GUI thread, read before every push
    // Set by the GUI thread when the device, asked after a silence, still acquires: the reader
    // restarts its silence clock, and the next silence is reported again.
    std::atomic<uint8_t> silenceAnswered{0};
    // Blocks that carried words, for the GUI thread: data coming is the device acquiring.
    std::atomic<uint64_t> blocksWithWords{0};
    AcqSettings* settings;
    RunResults* results;
    DeviceSession* device;
    const ReaderMode mode;
    RingBuffer* eventsRing;
    std::atomic<uint8_t> quit{0};
    std::atomic<uint8_t> saveToFile{1};
    std::atomic<uint8_t> precisionReached{0};
    std::atomic<uint8_t> runLimitReached{0};
    std::atomic<uint8_t> stopWriting{0};
    uint64_t wordsDecoded = 0;
    uint64_t runningTime = 0; // ticks
    uint64_t previousTime = 0;
    uint32_t runsDone = 0;
    QString outputName;
    std::unique_ptr<QFile> outputFile;
    std::vector<std::unique_ptr<QFile>> perFileOutputs;
    QString inputName;
    std::unique_ptr<QFile> inputFile;
    QString outputChannelName;
    std::unique_ptr<QFile> outputChannelFile;
    QString inputChannelName;
    std::unique_ptr<QFile> inputChannelFile;

  signals:
    void SWAcqSTOP();
    // No raw word came for kDeviceSilenceMs before the device's last block; `dataCame` tells
    // whether any came since the start, `readsFail` whether the data connection's reads fail.
    // Sent once per silence.
    void DeviceSilent(bool dataCame, bool readsFail);
    void CheckAnalysisStatus();
    void PrintError();
    void InfoMessage(int sender, int type, QString message);
    void UpdateInFilename(QString new_filename);
    void UpdateOutFilename(QString new_filename);

  protected:
    void run() override;

    // Reads one data block into the device record; the library's result code. Tests replace
    // the device here.
    virtual int ReadDataBlock(uint32_t& bytes);

    // Latest pulse times of the time-interval histogram of a loop without analysis.
    struct PulseTimes {
        std::array<uint64_t, 8> latestOfIndex{};
        uint64_t latestOfAny = 0;
    };
    // Counts a pulse at `time` on `channel` and bins its interval to the previous pulse.
    void TimeIntervalStep(uint64_t time, uint16_t channel, PulseTimes& times);

  private:
    void RunModeLoop();
    // Loops of the device modes.
    void DeviceToRing();
    void DeviceToFile();
    void DeviceToRingAndFile();
    void DeviceToPTR32Files();
    // Loops of the file modes.
    void ReadRawDataFile();
    void ReadDeviceWordFile();
    void ReadPTR32Files();

    // What happened to an event taken by a writing loop.
    enum class Taken { Pulse, Done, ErrorQuit };
    Taken TakeForFile(const Event& event);
    Ptr32HeaderInfo Ptr32Info() const;

    // The raw data writer: opening for appending, writing one event, closing, the run-count
    // patch; each reports the writer's new failures.
    void OpenOutputs();
    // False for a pulse that has no file: it skips the after-write steps.
    bool WriteEvent(const Event& event);
    void CloseOutputs();
    void PatchRunCount();
    void ReportWriterErrors();
    void ReportErrors(const QStringList& errors);
    // Tells what of the input could not be read, which keeps the analysis from ending as a
    // complete one (RunResults::inputNotReadWhole).
    void ReportNotReadWhole(const QStringList& texts);
    // How a file reader's input ended: read whole, read whole from a file that records no end of
    // data of its own (device words: one is added after the last event), corrupt, or not read
    // whole (it could not be read on, or ended before the size it had when the analysis began).
    enum class InputEnd { Whole, WholeWithoutEndOfData, Corrupt, NotReadWhole };
    // How a raw data file's reading that met no corrupt record and was not stopped ended: `whole`
    // when it reached the end the input had when the analysis began (a last record cut short is
    // a warning: the whole records before it are analysed to a complete end), else not read
    // whole. Tells which.
    InputEnd RawInputEnd(RawReadStatus status, const QString& errorText, bool endsInsideRecord,
                         qint64 bytesRead, InputEnd whole);
    // The end of a file reader once its input is closed: the events still pending go to the
    // ring, then the closing marker (an input that is corrupt or not read whole ends the run in
    // progress with none, and a corrupt one is marked), the report of what the analysis left
    // unread, the count read, and the reader's own quit.
    void FinishFileInput(std::vector<Event>& pending, InputEnd end, bool inputLeft);
    // The analysis taking the ring's events has ended; a file reader then stops reading.
    bool AnalysisEnded() const;
    // After an analysis that ended before the reader: how many pulses read it never analysed,
    // and whether the reading stopped before the end of the input.
    void ReportUnanalysed(bool inputLeft);

    // Shared by the device loops.
    void ResetBlockHeader();
    // Fetches one data block; returns its raw byte count (0: no block came).
    uint32_t FetchBlock();
    uint32_t WordOfBlock(uint32_t index) const;
    // Decodes the block's words in order and hands each word's events to `take`, which returns
    // false to stop; a word that does not decode is reported and ends the block.
    template <typename Take> void ForEachDecodedWord(uint32_t bytes, Take&& take);
    void ReportDecodeError(uint32_t word, int result);
    // The reader, not an analysis, owns the run and group counts of the shared results.
    bool CountsRuns() const;
    bool StopAllowed() const;
    // Decodes the block's words into `pending`, pushing on the way. Quit ends the block early
    // unless `whole` is set.
    void DecodeBlockToRing(uint32_t bytes, std::vector<Event>& pending, bool whole);
    // Pushes; with `evenAfterQuit` a quit does not hold the events back.
    bool Push(std::vector<Event>& events, bool evenAfterQuit);
    void CheckPrecisionStop();
    // The loops without an analysis fill the drawn arrays themselves: they hand the window a
    // copy now and then.
    void PublishIfDue();
    std::chrono::steady_clock::time_point lastPublish{};
    // The reads fail since the last one reported: the next failures are not reported again.
    bool readFailing = false;
    // Since the last raw word (or the start): the device's silence.
    QElapsedTimer silenceClock;
    bool dataCame = false;
    bool silenceReported = false;
    // A device loop that leaves without the device's last block (a quit, a device lost) closes
    // the analysis's data as a stop would: the events decoded so far and an end of data.
    void CloseDataWithoutLastBlock(std::vector<Event>& pending);

    // Events of one word, reused from word to word.
    std::vector<Event> wordEvents;
    // What of a file analysis's input could not be read (ReportNotReadWhole).
    QStringList notReadWhole;
    // The raw data output files (outputFile and perFileOutputs stay unused: the writer owns the
    // files); made by InitOutputFiles.
    std::unique_ptr<RawDataFileWriter> rawWriter;
    int writerErrorsReported = 0;
};
