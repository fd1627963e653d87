/*
 * Checks the console's text helpers through tables of input and expected result: formatting
 * uptime, cutting the address out of a URL, parsing a client count and fitting text into columns.
 * Each table includes the edges where a helper clamps, refuses or truncates. The last test instead
 * compares the uptime clock with the system's monotonic clock over a short sleep.
 */
#include "console/ConsoleText.h"

#include <QThread>
#include <ctime>
#include <gtest/gtest.h>

namespace zanthe::console {
namespace {

TEST(ConsoleText, UptimeShowsHoursMinutesSecondsAndDropsWholeDays) {
    // 25 hours leave 1 hour once the whole day is dropped, and a negative uptime is shown as zero.
    const std::pair<qint64, const char*> cases[] = {
        {0, "Uptime: 00:00:00"},     {59, "Uptime: 00:00:59"},        {3723, "Uptime: 01:02:03"},
        {86399, "Uptime: 23:59:59"}, {25 * 3600, "Uptime: 01:00:00"}, {-5, "Uptime: 00:00:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(uptimeText(seconds), QLatin1String(text)) << seconds;
}

TEST(ConsoleText, AddressIsWhatLiesBetweenTheFirstTwoSemicolons) {
    // Without a second semicolon there is no address at all, whereas two adjacent semicolons give
    // one that is present but empty.
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"x-zanthe:/provider=tcp", std::nullopt},
        {"x-zanthe:/provider=tcp;hostname=10.0.0.5", std::nullopt},
        {"", std::nullopt},
        {"a;;b", QString()},
        {";;", QString()},
        {"x-zanthe:/provider=tcp;hostname=10.0.0.5;port=4000", "hostname=10.0.0.5"},
        {"x;a;b;c", "a"},
    };
    for (const auto& [url, address] : cases)
        EXPECT_EQ(addressFromUrl(QString::fromLatin1(url)), address) << url;
}

TEST(ConsoleText, ClientCountMustBeAWholeNumberOfOneOrMore) {
    // Exponent form passes when its value is whole, so "1e1" is 10. 2147483648 is one past the
    // largest qint32 and is refused rather than wrapped.
    const std::pair<const char*, std::optional<qint32>> cases[] = {
        {"11", 11},
        {"  11 ", 11},
        {"1", 1},
        {"2147483647", 2147483647},
        {"1e1", 10},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"2.5", std::nullopt},
        {"11 players", std::nullopt},
        {"abc", std::nullopt},
        {"2147483648", std::nullopt},
    };
    for (const auto& [answer, count] : cases)
        EXPECT_EQ(parseClientCount(QString::fromLatin1(answer)), count) << '"' << answer << '"';
}

TEST(ConsoleText, ListColumnsCountWideCharactersAsTwo) {
    // Cutting reserves three columns for the dots. With 6 columns, 3 remain: one wide character
    // takes 2 and a blank fills the last. With 4 columns only 1 remains, too narrow for a wide
    // character, so the blank follows the dots.
    const struct {
        const char16_t* text;
        int width;
        int columns;
        const char16_t* fitted;
    } cases[] = {
        {u"Ann", 3, 6, u"Ann   "},
        {u"\u4f60\u597d", 4, 6, u"\u4f60\u597d  "},         // CJK: two columns each
        {u"\U0001F600x", 3, 4, u"\U0001F600x "},            // an emoji too
        {u"e\u0301", 1, 2, u"e\u0301 "},                    // a combining accent takes none
        {u"\uac00\uac00\uac00\uac00", 8, 6, u"\uac00... "}, // cut: "..." fits behind one
        {u"\uac00\uac00\uac00", 6, 4, u"... "},             // a wide one never straddles
        {u"abcdefgh", 8, 6, u"abc..."},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(displayWidth(text), c.width) << text.toStdString();
        const QString fitted = fitToColumns(text, c.columns);
        EXPECT_EQ(fitted, QString::fromUtf16(c.fitted)) << text.toStdString();
        EXPECT_EQ(displayWidth(fitted), c.columns) << text.toStdString();
    }
}

TEST(ConsoleText, UptimeClockRunsWithTheMonotonicClock) {
    const std::function<qint64()> clock = monotonicClock();
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const qint64 start = clock();
    EXPECT_GE(start, 0);
    // The clock counts milliseconds from about its creation, not from boot.
    EXPECT_LT(start, 1000);
    QThread::msleep(50);
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const qint64 elapsed = clock() - start;
    // The nanosecond part may be negative across a second boundary: 1 s and -950000000 ns give
    // 1000 - 950 = 50 ms.
    const qint64 monotonic =
        (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    EXPECT_GE(elapsed, 50);
    // Readings cut to whole milliseconds can differ by one more than the time that passed.
    EXPECT_LE(elapsed, monotonic + 1);
}

} // namespace
} // namespace zanthe::console
