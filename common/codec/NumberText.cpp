#include "codec/NumberText.h"

#include <QVarLengthArray>
#include <charconv>
#include <cmath>
#include <limits>

namespace zanthe::codec {

namespace {

QString integerText(qint64 value, bool blankBeforePositive) {
    char buf[24];
    char* first = buf;
    if (blankBeforePositive && value >= 0)
        *first++ = ' ';
    const auto res = std::to_chars(first, buf + sizeof buf, value);
    return QString::fromLatin1(buf, res.ptr - buf);
}

// Real values use the rule of printf's %G: plain notation while the decimal exponent X of the
// rounded value satisfies -4 <= X < precision, exponent form otherwise. So a float shows up to
// 9999999 and down to 0.0001 plainly (1E+07, 1E-05 switch over), a double up to 15 digits.
// std::to_chars is locale-independent and already drops trailing zeros and the point.
template <typename Real> QString realText(Real value, int precision) {
    char buf[64];
    buf[0] = (value < 0) ? '-' : ' '; // -0.0 and NaN get the blank
    Real magnitude = std::fabs(value);
    const auto res =
        std::to_chars(buf + 1, buf + sizeof buf, magnitude, std::chars_format::general, precision);
    if (res.ec != std::errc())
        return QString::fromLatin1(buf, 1) + QLatin1Char('0');
    for (char* p = buf + 1; p != res.ptr; ++p) {
        if (*p == 'e')
            *p = 'E';
    }
    return QString::fromLatin1(buf, res.ptr - buf);
}

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool isDigit(QChar c) {
    return c.unicode() >= '0' && c.unicode() <= '9';
}

struct LeadingNumber {
    double value = 0;
    qsizetype end = 0; // index behind the last character that belongs to the number
    bool found = false;
};

// Past this the exponent only decides between infinity and zero; capping it keeps the
// arithmetic below and the text handed to from_chars bounded.
constexpr int kExponentCap = 100000;

LeadingNumber leadingNumber(QStringView text) {
    LeadingNumber out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && isBlank(text[i]))
        ++i;

    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }

    // The mantissa is rewritten into plain ASCII for from_chars: sign, digits, point.
    QVarLengthArray<char, 64> ascii;
    if (negative)
        ascii.append('-');
    qsizetype intDigits = 0, fracDigits = 0;
    qsizetype firstSignificant = -1; // position of the first non-zero digit among all digits
    while (i < n && isDigit(text[i])) {
        if (firstSignificant < 0 && text[i] != QLatin1Char('0'))
            firstSignificant = intDigits;
        ascii.append(char(text[i].unicode()));
        ++intDigits;
        ++i;
    }
    if (intDigits == 0)
        ascii.append('0');
    if (i < n && text[i] == QLatin1Char('.')) {
        qsizetype j = i + 1;
        ascii.append('.');
        while (j < n && isDigit(text[j])) {
            if (firstSignificant < 0 && text[j] != QLatin1Char('0'))
                firstSignificant = intDigits + fracDigits;
            ascii.append(char(text[j].unicode()));
            ++fracDigits;
            ++j;
        }
        if (fracDigits == 0)
            ascii.removeLast();
        // A lone point with no digit on either side is not a number; otherwise it belongs to it.
        if (intDigits + fracDigits > 0)
            i = j;
    }
    if (intDigits + fracDigits == 0)
        return out;
    out.found = true;

    // Exponent: taken only when at least one digit follows the E and its sign.
    int exponent = 0;
    if (i < n && (text[i] == QLatin1Char('E') || text[i] == QLatin1Char('e'))) {
        qsizetype j = i + 1;
        bool expNegative = false;
        if (j < n && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-'))) {
            expNegative = text[j] == QLatin1Char('-');
            ++j;
        }
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j])) {
                if (exponent < kExponentCap)
                    exponent = exponent * 10 + (text[j].unicode() - '0');
                ++j;
            }
            exponent = qMin(exponent, kExponentCap);
            if (expNegative)
                exponent = -exponent;
            i = j;
        }
    }
    out.end = i;

    if (firstSignificant < 0) {
        out.value = negative ? -0.0 : 0.0;
        return out;
    }
    if (exponent != 0) {
        char expText[16];
        expText[0] = 'e';
        const auto res = std::to_chars(expText + 1, expText + sizeof expText, exponent);
        ascii.append(expText, res.ptr - expText);
    }
    double value = 0;
    const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; pick the limit by
        // where the first significant digit lands after the exponent is applied.
        const qint64 magnitude = qint64(intDigits) - firstSignificant + exponent;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative)
            value = -value;
    }
    out.value = value;
    return out;
}

template <typename Int> std::optional<Int> toInt(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    const double r = roundHalfEven(value);
    // Both limits are exact in a double, so the comparison decides before any conversion.
    if (r < double(std::numeric_limits<Int>::min()) || r > double(std::numeric_limits<Int>::max()))
        return std::nullopt;
    return static_cast<Int>(r);
}

} // namespace

QString signedForm(qint64 value) {
    return integerText(value, true);
}

QString plainForm(qint64 value) {
    return integerText(value, false);
}

QString floatText(float value) {
    return realText(value, 7);
}

QString doubleText(double value) {
    return realText(value, 15);
}

double numericValue(QStringView text) {
    return leadingNumber(text).value;
}

std::optional<double> strictNumber(QStringView text) {
    const LeadingNumber number = leadingNumber(text);
    if (!number.found)
        return std::nullopt;
    for (qsizetype i = number.end; i < text.size(); ++i) {
        if (!isBlank(text[i]))
            return std::nullopt;
    }
    return number.value;
}

double roundHalfEven(double value) {
    if (!std::isfinite(value))
        return value;
    // Explicit rather than nearbyint, which follows whatever rounding mode is current.
    const double below = std::floor(value);
    const double fraction = value - below; // exact: the fraction of a double is representable
    if (fraction < 0.5)
        return below;
    if (fraction > 0.5)
        return below + 1;
    return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

std::optional<qint16> toInt16(double value) {
    return toInt<qint16>(value);
}

std::optional<qint32> toInt32(double value) {
    return toInt<qint32>(value);
}

} // namespace zanthe::codec
