// The program log: line format, levels, truncation at open, and whole lines from many threads.
#include "device/logfile.h"
#include "support/scratchdirectory.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
// Reads the whole file, requires every line to end with a bare line feed, and splits on it. The
// split leaves an empty last piece after the final feed, which is removed, so an empty file gives
// no lines.
QStringList ReadLines(const QString& name) {
    QFile file(name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    EXPECT_TRUE(text.isEmpty() || text.endsWith('\n')) << "every line ends with a line feed";
    EXPECT_FALSE(text.contains('\r'));
    QStringList lines = text.split('\n');
    lines.removeLast();
    return lines;
}
} // namespace

TEST(LogFileTest, WritesOneFormattedLinePerEntryByLevel) {
    ScratchDirectory scratch;
    struct Case {
        int level;
        QString message;
        QString source;
        QString expected;
    };
    const QString longMessage(100000, QChar('x'));
    // Level 0 is INFO, 1 ERROR, 2 WARNING, and both 3 and −1 give DEBUG. An empty message keeps
    // the space after the source, and 100,000 characters arrive whole on one line. Every entry
    // falls within the first second after construction, hence "( 0 s)".
    const std::vector<Case> cases = {
        {0, "Device disconnected.", "shiftregister",
         "( 0 s)[INFO]: [shiftregister] Device disconnected."},
        {1, "Device returned Error Code -9", "comm_cmds",
         "( 0 s)[ERROR]: [comm_cmds] Device returned Error Code -9"},
        {2, "late", "datareaderthread", "( 0 s)[WARNING]: [datareaderthread] late"},
        {3, "three", "hv_cmds", "( 0 s)[DEBUG]: [hv_cmds] three"},
        {-1, "minus one", "lv_cmds", "( 0 s)[DEBUG]: [lv_cmds] minus one"},
        {0, "", "analysis", "( 0 s)[INFO]: [analysis] "},
        {0, longMessage, "analysis_thread", "( 0 s)[INFO]: [analysis_thread] " + longMessage},
    };
    LogFile log;
    log.Open("ShReg_Log.txt");
    for (const Case& c : cases)
        log.Write(c.message, c.level, c.source);
    // Flushed before Write returns: readable while the log is still open.
    const QStringList lines = ReadLines("ShReg_Log.txt");
    // One line per Write, none merged and none split.
    ASSERT_EQ(lines.size(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[static_cast<int>(i)], cases[i].expected) << "case " << i;
}

TEST(LogFileTest, CountsWholeSecondsSinceConstruction) {
    ScratchDirectory scratch;
    LogFile log;
    log.Open("ShReg_Log.txt");
    // 1.1 s after construction prints as 1 s: the seconds are whole, not rounded up.
    QThread::msleep(1100);
    log.Write("after a second", 0, "shiftregister");
    const QStringList lines = ReadLines("ShReg_Log.txt");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], "( 1 s)[INFO]: [shiftregister] after a second");
}

TEST(LogFileTest, OpeningEmptiesThePreviousLogAndAFailedOpenLosesLinesQuietly) {
    ScratchDirectory scratch;
    {
        LogFile first;
        first.Open("ShReg_Log.txt");
        // The first log is closed when its scope ends, before the second one opens the same name.
        first.Write("from the previous start", 0, "shiftregister");
    }
    {
        LogFile second;
        second.Open("ShReg_Log.txt");
        second.Write("new", 0, "shiftregister");
    }
    const QStringList lines = ReadLines("ShReg_Log.txt");
    // Opening truncates the file: only the second log's line remains.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("new"));

    // Writing without an Open, or after an Open that failed, returns quietly and creates no file.
    LogFile unopened;
    unopened.Write("nowhere", 0, "shiftregister");
    LogFile badPath;
    badPath.Open("no-such-directory/ShReg_Log.txt");
    badPath.Write("nowhere either", 1, "shiftregister");
    EXPECT_FALSE(QFile::exists("no-such-directory/ShReg_Log.txt"));
}

TEST(LogFileThreadsTest, LinesFromManyThreadsNeverInterleave) {
    ScratchDirectory scratch;
    LogFile log;
    log.Open("ShReg_Log.txt");
    // 6 threads × 300 lines give 1800 lines of over 200 characters each, long enough for a torn
    // write to show.
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kLinesEach; ++i)
                log.Write(QStringLiteral("writer %1 line %2 ").arg(t).arg(i) +
                              QString(200, QChar('a' + t)),
                          t % 4, QStringLiteral("thread%1").arg(t));
        });
    for (std::thread& writer : writers)
        writer.join();
    const QStringList lines = ReadLines("ShReg_Log.txt");
    ASSERT_EQ(lines.size(), kThreads * kLinesEach);
    // The regex pins the whole line from start to end, so any mixing of two writes fails to match.
    const QRegularExpression shape(
        R"(^\( \d+ s\)\[(INFO|ERROR|WARNING|DEBUG)\]: \[thread(\d)\] writer (\d) line \d+ ([a-f]{200})$)");
    for (const QString& line : lines) {
        const auto match = shape.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.left(120).toStdString();
        // The thread number in the tag and the letters of the filler must all belong to the writer
        // named in the message, so a line spliced from two writers is caught.
        const int writer = match.captured(3).toInt();
        EXPECT_EQ(match.captured(2).toInt(), writer);
        EXPECT_EQ(match.captured(4), QString(200, QChar('a' + writer)));
    }
}
