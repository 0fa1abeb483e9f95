#include "numbertext.h"

#include <QLocale>

QString ShortestText(double value) {
    // 17 significant digits always read back exactly; fewer often do.
    constexpr int kMaxPrecision = 17;
    for (int precision = 1; precision < kMaxPrecision; ++precision) {
        const QString text = QString::number(value, 'g', precision);
        if (text.toDouble() == value)
            return text;
    }
    return QString::number(value, 'g', kMaxPrecision);
}

QString ThreeDecimalsText(double value) {
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    const int point = text.indexOf(QLatin1Char('.'));
    if (point >= 0)
        text.truncate(point + 4);
    return text;
}
