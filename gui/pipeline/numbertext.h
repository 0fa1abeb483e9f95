// Number forms of the result texts and reports.
#pragma once

#include <QString>

// The shortest general ('g') form that reads back as exactly the same double: of the forms of
// every precision, the shortest text, without exponent on a tie ("10", "1200", "1e+08",
// "0.0005"); "nan" and "inf" for values that are not finite.
QString ShortestText(double value);

// The shortest fixed-point form, cut (not rounded) three digits after the decimal point; a text
// without a decimal point is left whole.
QString ThreeDecimalsText(double value);
