// Number forms of the result texts and reports.
#pragma once

#include <QString>

// The shortest general ('g') form that reads back as exactly the same double; "nan" and "inf"
// for values that are not finite.
QString ShortestText(double value);

// The shortest fixed-point form, cut (not rounded) three digits after the decimal point; a text
// without a decimal point is left whole.
QString ThreeDecimalsText(double value);
