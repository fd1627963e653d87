#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace zanthe::codec {

// Signed form: one blank before a value of 0 or more, "-" before a negative one (" 42", "-42").
QString signedForm(qint64 value);
// Plain form: the digits alone, "-" before a negative value ("42", "-42").
QString plainForm(qint64 value);

// Real values in the signed form: at most 7 significant digits for a float and 15 for a
// double, no trailing zeros or point, exponent form "1.5E+16" / "2.5E-07" where plain
// notation would not fit (" 2280", " 1.5", "-0.25").
QString floatText(float value);
QString doubleText(double value);

// The number at the head of a text: leading blanks skipped, an optional sign, digits with at
// most one decimal point, an optional exponent; reading stops at the first character that does
// not fit. A text that does not start with a number is 0.
double numericValue(QStringView text);

// The whole text as a number: blanks around it are allowed, anything else makes it nullopt.
std::optional<double> strictNumber(QStringView text);

// Round to the nearest whole number, ties to the even neighbour.
double roundHalfEven(double value);
// Half-even rounding into a 16-bit / 32-bit field; nullopt when the result does not fit
// (or the value is not finite) instead of wrapping.
std::optional<qint16> toInt16(double value);
std::optional<qint32> toInt32(double value);

} // namespace zanthe::codec
