// The input files an operator's walk analyses: small raw data files of every kind the reader
// meets, PTR-32 run sets (whole, with an empty or a broken run file), a file large enough to be
// cut while it is read, and named pipes where a file is expected, with a watch that tells when
// the program waits on one.
#pragma once

#include "pipeline/rawdatafile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace walker_inputs {

// A small events file: `runs` runs of `pulses` pulses on channels 1..4 with run markers; `order`
// shapes the time stamps (0 rising, 1 one going backwards, 2 two the same) or, with 3, puts one
// pulse of each run on channel 12, which no device has.
inline QByteArray EventsFile(int runs, int order, int32_t headerRuns, uint8_t aggregation,
                             uint32_t channelMask = 0xFF, int pulses = 2000) {
    // Longer than the run's pulses take (420 ticks apart on average).
    const uint64_t runTicks = std::max<uint64_t>(1000000, uint64_t(pulses) * 500);
    RawDataHeader header;
    header.runs = headerRuns;
    header.runDuration = runTicks;
    header.aggregationMode = aggregation;
    header.channelMask = channelMask;
    QByteArray bytes = header.ToBytes(RawFileKind::Events);
    bytes.reserve(bytes.size() + (runs * (pulses + 1)) * 12);
    auto put = [&bytes](uint64_t t, uint16_t channel, uint16_t flags) {
        // Big-endian, as the program writes its records.
        char record[12];
        for (int i = 0; i < 8; ++i)
            record[i] = static_cast<char>(t >> (8 * (7 - i)));
        record[8] = static_cast<char>(channel >> 8);
        record[9] = static_cast<char>(channel & 0xFF);
        record[10] = static_cast<char>(flags >> 8);
        record[11] = static_cast<char>(flags & 0xFF);
        bytes.append(record, sizeof record);
    };
    uint64_t t = 0;
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < pulses; ++i) {
            t += 300 + (i % 7) * 40;
            uint64_t stamp = t;
            if (order == 1 && i == pulses / 2)
                stamp = t - 5000;
            if (order == 2 && i == pulses / 2)
                stamp = t - 300;
            const bool odd = order == 3 && i == pulses / 2;
            put(stamp, static_cast<uint16_t>(odd ? 12 : 1 + i % 4), 0);
        }
        t = (run + 1) * runTicks;
        put(t, 0, kEventEndOfRun);
    }
    return bytes;
}

// One PTR-32 run file: the 4,096-byte header (the at sign, aggregation ALL, group size 1, the
// channel mask) and a time difference per pulse; its channel file one byte per pulse.
struct Ptr32Run {
    int pulses = 2000;
    int channelBytes = -1;    // how many channel bytes the .chn holds; -1 one per pulse
    int badChannelAt = -1;    // the pulse (from 1) whose channel byte is 40
    bool channelPipe = false; // the .chn is a named pipe, not a file
};

constexpr int kPtr32HeaderBytes = 4096;

inline void WritePtr32Run(const QString& binName, const Ptr32Run& run, uint32_t channelMask) {
    QByteArray bin(kPtr32HeaderBytes, '\0');
    bin[0] = '@';
    bin[1] = '0';
    bin[3676] = 0; // aggregation ALL
    bin[3677] = 1; // group size
    for (int i = 0; i < 4; ++i)
        bin[3678 + i] = static_cast<char>(channelMask >> (8 * i));
    QByteArray chn;
    for (int i = 0; i < run.pulses; ++i) {
        const uint32_t delta = 300 + static_cast<uint32_t>(i % 7) * 40;
        for (int b = 0; b < 4; ++b)
            bin.append(static_cast<char>(delta >> (8 * b)));
        chn.append(static_cast<char>(i + 1 == run.badChannelAt ? 40 : i % 4));
    }
    if (run.channelBytes >= 0)
        chn.truncate(run.channelBytes);
    QFile binFile(binName);
    if (binFile.open(QIODevice::WriteOnly))
        binFile.write(bin);
    const QString chnName = binName.left(binName.size() - 3) + QStringLiteral("chn");
    if (run.channelPipe) {
        mkfifo(chnName.toLocal8Bit().constData(), 0600);
        return;
    }
    QFile chnFile(chnName);
    if (chnFile.open(QIODevice::WriteOnly))
        chnFile.write(chn);
}

// A set of run files in `folder`, named as the program's writer names them: PTR_00.bin,
// PTR_000001.bin, ... Returns the first file's name, the one an operator selects.
inline QString WritePtr32Set(const QString& folder, const std::vector<Ptr32Run>& runs,
                             uint32_t channelMask = 0x0F) {
    QDir().mkpath(folder);
    QString first;
    for (size_t r = 0; r < runs.size(); ++r) {
        const QString name = r == 0
                                 ? folder + QStringLiteral("/PTR_00.bin")
                                 : folder + QStringLiteral("/PTR_%1.bin")
                                                .arg(static_cast<int>(r), 6, 10, QLatin1Char('0'));
        WritePtr32Run(name, runs[r], channelMask);
        if (r == 0)
            first = name;
    }
    return first;
}

// Named pipes given to the program where files are expected. A program that opens one to read
// waits for a writer for good: the watch looks for such a reader, and when it finds one it opens
// and closes the writing end (the reader then meets an empty file) and remembers the pipe, so
// that the walk reports the wait instead of hanging.
class PipeWatch {
  public:
    PipeWatch() : thread_([this] { Run(); }) {}
    ~PipeWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    void Watch(const QString& path) {
        std::lock_guard lock(mutex_);
        if (std::find(paths_.begin(), paths_.end(), path.toStdString()) == paths_.end())
            paths_.push_back(path.toStdString());
    }
    // The pipes a reader was found waiting on since the last call.
    QStringList TakeWaitedOn() {
        std::lock_guard lock(mutex_);
        QStringList taken;
        for (const std::string& path : waitedOn_)
            taken << QString::fromStdString(path);
        waitedOn_.clear();
        return taken;
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            changed_.wait_for(lock, std::chrono::milliseconds(200));
            for (const std::string& path : paths_) {
                // Opening the writing end without waiting succeeds only while a reader is there.
                const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    continue;
                close(fd);
                waitedOn_.push_back(path);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> paths_;
    std::vector<std::string> waitedOn_;
    std::thread thread_;
};

} // namespace walker_inputs
