// The program's log: one line per entry, "( <seconds since start> s)<level tag>: [<source>]
// <text>", flushed to the file before Write returns. Lines never interleave, from whatever thread.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <memory>

class QFile;

class LogFile {
  public:
    enum Level { INFO = 0, ERROR = 1, WARNING = 2, DEBUG = 3 };

    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (and empties) the log file; a relative name lies in the working directory. A file
    // that cannot be opened is not reported: its lines are lost and the program runs on.
    void Open(const QString& fileName);
    void Write(const QString& message, int level, const QString& source);
    static QString LevelTag(int level);

  private:
    QString name;
    std::unique_ptr<QFile> file;
    QTextStream stream;
    QMutex mutex;
    QElapsedTimer clock;
};
