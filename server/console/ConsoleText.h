#pragma once

// The console's texts that are worth getting right away from any window: the uptime caption,
// the address taken out of the transport's URL, and the operator's answer to the players prompt.

#include <QString>
#include <QStringView>
#include <optional>

namespace zanthe::server {

// "Uptime: hh:mm:ss"; whole days are not shown, so the hours start again after 24.
QString uptimeText(qint64 elapsedSeconds);

// The characters strictly between the first and the second ";" of the URL; nullopt when the
// URL holds fewer than two.
std::optional<QString> addressFromUrl(QStringView url);

// The maximum number of players the operator typed: a whole number of 1 or more that fits in
// 32 bits, blanks around it allowed. nullopt for anything else, the empty answer of a cancel
// included.
std::optional<qint32> parseClientCount(QStringView answer);

} // namespace zanthe::server
