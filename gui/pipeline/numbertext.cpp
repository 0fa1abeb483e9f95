#include "numbertext.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Tries every precision from `firstPrecision` on: the reference form of ShortestText, kept for
// the values whose digits are too many for the quick form below to be sure of the rounding.
QString ShortestTextByPrecision(double value, int firstPrecision) {
    // 17 significant digits always read back exactly. The fewest digits that do can still give
    // a longer text than more digits would ("1e+01" against "10"), since the general form turns
    // to an exponent once the digits end before the decimal point. So every precision that reads
    // back is a candidate, the shortest text wins, and a tie goes to the form without exponent.
    constexpr int kMaxPrecision = 17;
    QString shortest;
    for (int precision = firstPrecision; precision <= kMaxPrecision; ++precision) {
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

// "d.ddde+XX": the exponent has two digits at least.
std::string ExponentForm(const std::string& digits, int exponent) {
    std::string text(1, digits[0]);
    if (digits.size() > 1)
        text += '.' + digits.substr(1);
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10)
        text += '0';
    return text + std::to_string(magnitude);
}

// The digits with the decimal point after exponent + 1 of them, zeros added where needed.
std::string FixedForm(const std::string& digits, int exponent) {
    if (exponent < 0)
        return "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole)
        return digits + std::string(whole - digits.size(), '0');
    return digits.substr(0, whole) + '.' + digits.substr(whole);
}

} // namespace

QString ShortestText(double value) {
    // The shortest digits that read back (n of them, leading digit at 10^x) are the nearest of
    // n digits while n is at most 15: a double is within 1.2e-16 of its shortest digits, and
    // no other decimal of 15 digits lies that near. No precision below n reads back, else its
    // digits would be shorter. Up to 15 digits every precision from n on gives those digits,
    // zeros aside, and more digits give no shorter form with exponent. So the candidates are
    // the exponent form of the digits and, once the precision passes x, the form without
    // exponent. With 16 or 17 digits, the nearest may be a tie that the precisions round
    // otherwise, and where the form without exponent needs 15 or more digits, the rounding at
    // 16 and 17 digits may differ from the shortest digits: there, every precision from n on
    // is asked.
    if (!std::isfinite(value) || value == 0)
        return ShortestTextByPrecision(value, 1);
    char buffer[32];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return ShortestTextByPrecision(value, 1);
    const std::string scientific(buffer, end);
    const size_t e = scientific.find('e');
    const bool negative = scientific[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (scientific[i] != '.')
            digits += scientific[i];
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    const int n = static_cast<int>(digits.size());
    if (n > 15 || (exponent >= n && exponent >= 14))
        return ShortestTextByPrecision(value, n);
    std::string text;
    if (exponent >= -4 && exponent < n) {
        text = FixedForm(digits, exponent);
    } else {
        text = ExponentForm(digits, exponent);
        // With exponent + 1 digits the form has none; it wins a tie.
        if (exponent >= n) {
            std::string fixed = FixedForm(digits, exponent);
            if (fixed.size() <= text.size())
                text = std::move(fixed);
        }
    }
    if (negative)
        text.insert(text.begin(), '-');
    return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
}

QString ThreeDecimalsText(double value) {
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    const int point = text.indexOf(QLatin1Char('.'));
    if (point >= 0)
        text.truncate(point + 4);
    return text;
}
