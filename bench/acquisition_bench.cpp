// An ATTENDED acquisition through the main window with online analysis and raw data saving,
// against the simulator streaming as fast as the data connection takes it: the events per second
// that pass the window's pipeline (reader, ring, analysis, raw data file), whether the analysis
// kept up with the reader, and the share of one core the window's own (GUI) thread used.
//
//   acquisition_bench [RUNS] [SECONDS_PER_RUN]     (default 5 runs of 1 s of device time)
//
// Runs headless, the simulator on a loopback address of its own.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "pipeline/runresults.h"
#include "shiftregister.h"
#include "support/loopbackaddress.h"
#include "ui_shiftregister.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Seconds of CPU used by the calling thread alone; main runs the window's event loop on this
// thread, so the difference taken around the acquisition is what the GUI thread used.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds of CPU used by every thread of the process, so the difference also covers the reader and
// analysis threads and can exceed the wall time.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char* argv[]) {
    // Set before QApplication is built, because the platform is chosen when it is constructed;
    // offscreen lets the window exist with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // std::stoul and std::stod throw on text that is not a number, which ends the program; seconds
    // become tenths by truncation, so "2.5" gives 25 and "0.05" gives 0.
    const uint32_t runs = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 5;
    const uint32_t tenths = argc > 2 ? static_cast<uint32_t>(std::stod(argv[2]) * 10) : 10;

    // The scratch directory becomes the working directory and HOME, so whatever the window writes
    // lands there and is removed with it when main returns.
    QTemporaryDir scratch;
    QDir::setCurrent(scratch.path());
    qputenv("HOME", scratch.path().toLocal8Bit());

    devsim::Options options;
    options.address = FreeLoopbackAddress();
    devsim::Simulator simulator(options);
    devsim::Identity identity = simulator.GetIdentity();
    // The simulator reports ATTENDED in its identity, the same mode the window's settings ask for
    // below.
    identity.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    simulator.SetIdentity(identity);
    devsim::PulseTrain train;
    train.singlesRate = 400000.0;
    train.burstRate = 40000.0;
    simulator.SetPulseTrain(train);
    simulator.SetPace(0);
    if (!simulator.Start()) {
        std::fprintf(stderr, "the simulator did not start on %s\n", options.address.c_str());
        return 1;
    }
    std::string path = "eth:" + options.address;
    char password[] = "admin-pass";
    int handle = -1;
    // Any nonzero status ends the bench before a window exists.
    if (QUORSR_OpenDeviceSecure(path.data(), 2, password, 1, nullptr, &handle) != 0) {
        std::fprintf(stderr, "the device could not be opened\n");
        return 1;
    }

    // The window's session is filled in by hand with the handle opened above, its access level and
    // the device info read from it, so the acquisition runs on that connection.
    ShiftRegister window;
    window.deviceConnected = 1;
    window.liveSession.handle = handle;
    window.liveSession.accessLevel = 2;
    QUORSR_GetDevInfo(handle, &window.liveSession.devInfo);
    window.settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    window.SetNumberOfCycles(runs);
    window.SetMeasurementTime(tenths);
    window.settings.onlineAnalysis = true;
    window.settings.saveRawData = 1;
    window.settings.manualRawFileName = 1;
    window.ui->lineEdit_RawFile->setText(scratch.filePath("bench.z44"));
    window.ui->lineEdit_OutFile->setText(scratch.filePath("Analysis.txt"));

    QElapsedTimer wall;
    wall.start();
    const double guiStart = ThreadCpuSeconds();
    const double processStart = ProcessCpuSeconds();
    // The loop pumps the window's events until its status box reads COMPLETE, or until 600000 ms
    // have passed so that a stalled acquisition still ends; WaitForMoreEvents sleeps between
    // events, so the GUI CPU measured is only what the window needed.
    window.Start_Acq();
    while (window.ui->lineEdit_Astatus->text() != QLatin1String("COMPLETE") &&
           wall.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double guiCpu = ThreadCpuSeconds() - guiStart;
    const double processCpu = ProcessCpuSeconds() - processStart;

    // The analysis counts as having kept up when it is at most one event short: with 1000 events
    // read, 999 analysed still passes.
    const uint64_t read = window.results.readEvents.load();
    const uint64_t analysed = window.results.analysedEvents.load();
    std::printf("runs %u of %.1f s device time, %u completed\n", runs, tenths / 10.0,
                window.results.runsDone.load());
    std::printf("events read %llu, analysed %llu%s\n", static_cast<unsigned long long>(read),
                static_cast<unsigned long long>(analysed),
                analysed + 1 >= read ? " (kept up)" : " (fell behind)");
    std::printf("wall %.2f s, %.0f events per second through the pipeline\n", seconds,
                static_cast<double>(read) / seconds);
    // The CPU is shown as a share of one core: 0.5 s of CPU over 2 s of wall time gives 25 %.
    std::printf("GUI thread CPU %.2f s = %.1f %% of one core; whole process %.2f s = %.1f %%\n",
                guiCpu, 100.0 * guiCpu / seconds, processCpu, 100.0 * processCpu / seconds);
    std::printf("raw data file %lld bytes\n",
                static_cast<long long>(QFileInfo(scratch.filePath("bench.z44")).size()));
    // The device is disconnected and the worker threads are stopped before the window is destroyed
    // at return.
    window.DisconnectDevice();
    window.StopWorkerThreads();
    return 0;
}
