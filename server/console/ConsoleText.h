#pragma once

// The console's texts that are worth getting right away from any window: the uptime caption,
// the address taken out of the transport's URL, and the operator's answer to the players prompt.

#include <QString>
#include <QStringView>
#include <functional>
#include <optional>

namespace zanthe::console {

// The columns a terminal gives the text: 2 for wide characters (CJK, Hangul, full-width forms,
// emoji), 0 for combining marks and other zero-width characters, 1 for the rest.
int displayWidth(QStringView text);
// The text cut (with "...") to at most `columns` display columns, then padded with blanks to
// exactly that many, so that list columns line up whatever script a name is in.
QString fitToColumns(QStringView text, int columns);

// Milliseconds since the call, on the system's monotonic clock: neither a step of the wall clock
// nor a daylight-saving change moves what it measures.
std::function<qint64()> monotonicClock();

// "Uptime: hh:mm:ss"; whole days are not shown, so the hours start again after 24.
QString uptimeText(qint64 elapsedSeconds);

// The characters strictly between the first and the second ";" of the URL; nullopt when the
// URL holds fewer than two.
std::optional<QString> addressFromUrl(QStringView url);

// The maximum number of players the operator typed: a whole number of 1 or more that fits in
// 32 bits, blanks around it allowed. nullopt for anything else, the empty answer of a cancel
// included.
std::optional<qint32> parseClientCount(QStringView answer);

} // namespace zanthe::console
