/*
 * Writes timestamped, level-tagged lines to one file under a mutex. Open points the stream at a
 * freshly emptied file, Write appends and flushes each line, and the destructor detaches the
 * stream before it closes the file.
 */
#include "device/logfile.h"

#include <QFile>
#include <QMutexLocker>

LogFile::LogFile() {
    clock.start();
}

LogFile::~LogFile() {
    QMutexLocker lock(&mutex);
    stream.setDevice(nullptr);
    if (file)
        file->close();
}

void LogFile::Open(const QString& fileName) {
    QMutexLocker lock(&mutex);
    name = fileName;
    file = std::make_unique<QFile>(name);
    file->open(QIODevice::ReadWrite | QIODevice::Truncate);
    stream.setDevice(file.get());
}

QString LogFile::LevelTag(int level) {
    switch (level) {
    case INFO:
        return QStringLiteral("[INFO]");
    case ERROR:
        return QStringLiteral("[ERROR]");
    case WARNING:
        return QStringLiteral("[WARNING]");
    // Any level outside the enum, such as 7, is tagged as DEBUG.
    default:
        return QStringLiteral("[DEBUG]");
    }
}

void LogFile::Write(const QString& message, int level, const QString& source) {
    QMutexLocker lock(&mutex);
    if (!file || !file->isOpen())
        return;
    // Whole seconds, written as a number in the stream's default notation.
    const double seconds = static_cast<double>(clock.elapsed() / 1000);
    stream << "( " << seconds << " s)" << LevelTag(level) << ": [" << source << "] " << message
           << '\n';
    stream.flush();
    file->flush();
}
