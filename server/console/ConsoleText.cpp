#include "console/ConsoleText.h"

#include "codec/NumberText.h"

#include <cmath>

namespace zanthe::server {

QString uptimeText(qint64 elapsedSeconds) {
    // A clock set back would give a negative span; show the start instead of garbage.
    const qint64 s = qMax<qint64>(0, elapsedSeconds);
    return QStringLiteral("Uptime: %1:%2:%3")
        .arg((s / 3600) % 24, 2, 10, QLatin1Char('0'))
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> addressFromUrl(QStringView url) {
    const qsizetype first = url.indexOf(u';');
    if (first < 0)
        return std::nullopt;
    const qsizetype second = url.indexOf(u';', first + 1);
    if (second < 0)
        return std::nullopt;
    return url.sliced(first + 1, second - first - 1).toString();
}

std::optional<qint32> parseClientCount(QStringView answer) {
    const std::optional<double> number = codec::strictNumber(answer);
    if (!number || std::floor(*number) != *number || *number < 1 || *number > 2147483647.0)
        return std::nullopt;
    return static_cast<qint32>(*number);
}

} // namespace zanthe::server
