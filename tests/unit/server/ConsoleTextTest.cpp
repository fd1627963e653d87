#include "console/ConsoleText.h"

#include <gtest/gtest.h>

namespace zanthe::server {
namespace {

TEST(ConsoleText, UptimeShowsHoursMinutesSecondsAndDropsWholeDays) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "Uptime: 00:00:00"},     {59, "Uptime: 00:00:59"},        {3723, "Uptime: 01:02:03"},
        {86399, "Uptime: 23:59:59"}, {25 * 3600, "Uptime: 01:00:00"}, {-5, "Uptime: 00:00:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(uptimeText(seconds), QLatin1String(text)) << seconds;
}

TEST(ConsoleText, AddressIsWhatLiesBetweenTheFirstTwoSemicolons) {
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

} // namespace
} // namespace zanthe::server
