// The last run block of a results file, which the displays show once an analysis has ended.
#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// The last block of an Analysis results file of the MULTIPLICITY layout: its run count, the R+A
// and A sums of its counts line, and its multiplicity bins. No runs: runs 0 and nothing else.
struct AnalysisRunBlock {
    int runs = -1; // -1: not a results file of that layout
    QString sumRA, sumA;
    std::vector<uint32_t> binsRA, binsA;
};

inline QStringList ResultsFileLines(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline AnalysisRunBlock LastAnalysisBlock(const QString& name) {
    AnalysisRunBlock block;
    const QStringList lines = ResultsFileLines(name);
    if (lines.size() < 2)
        return block;
    const int runs = lines[0].toInt();
    if (runs == 0) {
        block.runs = 0;
        return block;
    }
    if (lines.size() < 4)
        return block;
    const int bins = lines[3].toInt();
    const int start = 2 + (runs - 1) * (2 + bins);
    if (lines.size() != 2 + runs * (2 + bins))
        return block;
    const QStringList sums = lines[start].split(' ');
    if (sums.size() != 5)
        return block;
    block.runs = runs;
    block.sumRA = sums[3];
    block.sumA = sums[4];
    for (int k = 0; k < bins; ++k) {
        const QStringList pair = lines[start + 2 + k].split(' ');
        block.binsRA.push_back(pair.value(0).toUInt());
        block.binsA.push_back(pair.value(1).toUInt());
    }
    return block;
}

// The bins of the last block of a DeltaT results file; empty without runs.
inline std::vector<double> LastDeltaTBlock(const QString& name) {
    const QStringList lines = ResultsFileLines(name);
    if (lines.size() < 2)
        return {};
    const int runs = lines[0].toInt();
    const int bins = lines[1].toInt();
    if (runs == 0 || lines.size() != 2 + runs * bins)
        return {};
    std::vector<double> values;
    for (int k = 0; k < bins; ++k)
        values.push_back(lines[2 + (runs - 1) * bins + k].toDouble());
    return values;
}
