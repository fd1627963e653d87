/*
 * Pins down how numbers become text and how text becomes numbers again. signedForm, floatText and
 * doubleText put a blank where a minus would stand, while plainForm leaves it out. In the other
 * direction numericValue takes the leading number and falls back to 0, whereas strictNumber
 * rejects a text that is not a number as a whole. toInt16 and toInt32 round halves to the even
 * neighbour and return nothing when the result does not fit. Most tests are tables of an input and
 * its exact result.
 */
#include "codec/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

using namespace zanthe::codec;

TEST(NumberText, IntegerForms) {
    struct Case {
        qint64 value;
        const char* signedText;
        const char* plainText;
    };
    const Case cases[] = {
        {42, " 42", "42"},
        {-42, "-42", "-42"},
        {0, " 0", "0"},
        {2147483647, " 2147483647", "2147483647"},
        {-2147483648LL, "-2147483648", "-2147483648"},
        {std::numeric_limits<qint64>::min(), "-9223372036854775808", "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(signedForm(c.value), QLatin1String(c.signedText)) << c.value;
        EXPECT_EQ(plainForm(c.value), QLatin1String(c.plainText)) << c.value;
        // Reading back must ignore the leading blank. Comparing as double is exact for these
        // values, even for the smallest 64-bit one, which is a power of two.
        EXPECT_EQ(numericValue(signedForm(c.value)), double(c.value));
        EXPECT_EQ(numericValue(plainForm(c.value)), double(c.value));
    }
}

TEST(NumberText, FloatForm) {
    struct Case {
        float value;
        const char* text;
    };
    // At most seven significant digits are kept and trailing zeros dropped. The fixed form holds
    // from 0.0001 up to seven whole digits; outside that an exponent of at least two digits is
    // used. Negative zero loses its sign and gets the blank.
    const Case cases[] = {
        {2280.0f, " 2280"},
        {1.5f, " 1.5"},
        {-0.25f, "-0.25"},
        {0.0f, " 0"},
        {-0.0f, " 0"},
        {-150.0f, "-150"},
        {1234567.0f, " 1234567"},
        {12345678.0f, " 1.234568E+07"}, // 8 digits do not fit in 7
        {0.1f, " 0.1"},                 // not 0.100000001
        {1.0f / 3.0f, " 0.3333333"},
        {0.0001f, " 0.0001"},
        {0.00001f, " 1E-05"},
        {2.5e-7f, " 2.5E-07"},
        {-1.5e16f, "-1.5E+16"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(floatText(c.value), QLatin1String(c.text)) << c.text;
}

TEST(NumberText, DoubleForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The same form with 15 significant digits: a 15-digit whole number stays as it is, and
    // 1234567890123456 is rounded to 1.23456789012346E+15. Exponents grow to three digits where
    // needed.
    const Case cases[] = {
        {0.0, " 0"},
        {-0.0, " 0"},
        {1.5, " 1.5"},
        {-2.0, "-2"},
        {0.1, " 0.1"},
        {1.0 / 3.0, " 0.333333333333333"},
        {-2.0 / 3.0, "-0.666666666666667"},
        {123456789012345.0, " 123456789012345"},
        {1234567890123456.0, " 1.23456789012346E+15"},
        {1.5e16, " 1.5E+16"},
        {2.5e-7, " 2.5E-07"},
        {-1e100, "-1E+100"},
        {1e-300, " 1E-300"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(doubleText(c.value), QLatin1String(c.text)) << c.text;
}

TEST(NumberText, RealsReadBackThroughTheirText) {
    // Whole and quarter twips come back exactly; anything else to within the 7 digits sent.
    for (float f : {2280.0f, -1.5f, 12240.0f, -7440.25f, 0.1f})
        EXPECT_EQ(float(numericValue(floatText(f))), f) << floatText(f).toStdString();
    for (float f : {3.1415927f, 1e-20f, -3e38f})
        EXPECT_NEAR(numericValue(floatText(f)), f, std::fabs(f) * 5e-7);
    // Rounding to 15 digits is off by at most 5 parts in 10^15, so a relative tolerance of 1e-14
    // leaves room for it.
    for (double d : {0.1, -2.0 / 3.0, 1.5e16, 2.5e-7, 1e300})
        EXPECT_NEAR(numericValue(doubleText(d)), d, std::fabs(d) * 1e-14);
}

TEST(NumberText, NonFiniteDoesNotCrash) {
    const double inf = std::numeric_limits<double>::infinity();
    // The exact texts are left open; only that there is one, and that negative infinity keeps its
    // minus.
    for (double d : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(doubleText(d).isEmpty());
        EXPECT_FALSE(floatText(float(d)).isEmpty());
    }
    EXPECT_TRUE(doubleText(-inf).startsWith(QLatin1Char('-')));
}

TEST(NumberText, NumericValueOfTheLeadingNumber) {
    struct Case {
        const char* text;
        double value;
    };
    // An exponent counts only when digits follow it, so "1E+" is 1, and parsing stops at the first
    // character that cannot continue the number, so "1.2.3" is 1.2. A zero mantissa stays 0 under
    // any exponent. The "-1E-400" case also accepts negative zero, since that compares equal to 0.
    const Case cases[] = {
        {" 42", 42},
        {"0042", 42},
        {"-3.5E2x", -350},
        {"abc", 0},
        {"", 0},
        {"1E", 1},
        {"1E+", 1},
        {"2e3", 2000},
        {"1.5E-1", 0.15},
        {".5", 0.5},
        {"5.", 5},
        {"+7", 7},
        {"-", 0},
        {".", 0},
        {" - 5", 0}, // the blank after the sign ends it
        {"\t 12 34", 12},
        {"1.2.3", 1.2},
        {"12abc", 12},
        {"1E5E5", 100000},
        {"0E999999999999", 0},
        {"1E-99999999999999999999", 0},
        {"-1E-400", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(numericValue(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';

    // Too large an exponent gives infinity with the sign of the number, not 0 and not a failure.
    EXPECT_EQ(numericValue(u"1E999999999999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(numericValue(u"-1E400"), -std::numeric_limits<double>::infinity());
    // Digits of other scripts are not decimal digits here.
    EXPECT_EQ(numericValue(u"\u0664\u0662"), 0);
}

TEST(NumberText, NumericValueIgnoresTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string the pointer refers to. The
    // locale belongs to the whole process, so it is put back at the end; the checks in between use
    // EXPECT, which does not leave the test early.
    const std::string saved = old ? old : "C";
    // Any comma-decimal locale the machine has; the test still checks the C locale without one.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"}) {
        if (!std::setlocale(LC_NUMERIC, name))
            continue;
        EXPECT_EQ(numericValue(u"1.5"), 1.5) << name;
        // The comma ends the number even where the locale uses it as the decimal sign.
        EXPECT_EQ(numericValue(u"1,5"), 1) << name;
        EXPECT_EQ(doubleText(1.5), QLatin1String(" 1.5")) << name;
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumberText, StrictNumberWantsTheWholeText) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Blanks and tabs around the number are allowed, anything else is not: "42 x" gives 42 with
    // numericValue but nothing here, and an empty text is no number rather than 0.
    const Case cases[] = {
        {" 42 ", 42},          {" 2280", 2280},        {"-1.5E+16\t", -1.5e16},
        {"42x", std::nullopt}, {"42 x", std::nullopt}, {"1E", std::nullopt},
        {"", std::nullopt},    {" ", std::nullopt},    {"-", std::nullopt},
        {".", std::nullopt},   {"nan", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strictNumber(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';
}

TEST(NumberText, HalfEvenRoundingIntoSixteenBits) {
    struct Case {
        double value;
        std::optional<qint16> result;
    };
    // The range is tested after rounding: 32767.4 fits although it is above the maximum, 32767.5
    // becomes 32768 and does not, and -32769.5 becomes -32770.
    const Case cases[] = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {-0.5, 0},
        {-1.5, -2},
        {-2.5, -2},
        {2.4999999, 2},
        {2.5000001, 3},
        {-150, -150},
        {32767, 32767},
        {32767.4, 32767},
        {32767.5, std::nullopt}, // goes to 32768
        {32766.5, 32766},
        {-32768, -32768},
        {-32768.5, -32768}, // the even neighbour still fits
        {-32769.5, std::nullopt},
        {40000, std::nullopt},
        {-1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toInt16(c.value), c.result) << c.value;
}

TEST(NumberText, HalfEvenRoundingIntoThirtyTwoBits) {
    EXPECT_EQ(toInt32(2147483646.5), 2147483646);
    EXPECT_EQ(toInt32(2147483647.0), 2147483647);
    EXPECT_EQ(toInt32(2147483647.5), std::nullopt);
    EXPECT_EQ(toInt32(-2147483648.5), -2147483648);
    EXPECT_EQ(toInt32(-2147483649.0), std::nullopt);
    EXPECT_EQ(toInt32(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    // Adding a half and cutting off would fail here: the sum is a tie between two doubles and
    // becomes 4503599627370498.
    EXPECT_EQ(roundHalfEven(4503599627370497.0), 4503599627370497.0); // above 2^52, already whole
}
