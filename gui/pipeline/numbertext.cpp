#include "numbertext.h"

#include <QLocale>

QString ShortestText(double value) {
    // 17 significant digits always read back exactly. The fewest digits that do can still give
    // a longer text than more digits would ("1e+01" against "10"), since the general form turns
    // to an exponent once the digits end before the decimal point. So every precision that reads
    // back is a candidate, the shortest text wins, and a tie goes to the form without exponent.
    constexpr int kMaxPrecision = 17;
    QString shortest;
    for (int precision = 1; precision <= kMaxPrecision; ++precision) {
        const QString text = QString::number(value, 'g', precision);
        if (text.toDouble() != value)
            continue;
        const bool exponent = text.contains(QLatin1Char('e'));
        if (shortest.isEmpty() || text.size() < shortest.size() ||
            (text.size() == shortest.size() && !exponent))
            shortest = text;
        // More digits only lengthen a text without exponent.
        if (!exponent)
            break;
    }
    return shortest.isEmpty() ? QString::number(value, 'g', kMaxPrecision) : shortest;
}

QString ThreeDecimalsText(double value) {
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    const int point = text.indexOf(QLatin1Char('.'));
    if (point >= 0)
        text.truncate(point + 4);
    return text;
}
