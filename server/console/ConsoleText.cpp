/*
 * Turns text and numbers into what the consoles show, and what the operator types into values.
 * Width is counted per code point: a table of wide ranges and a zero-width check feed both the
 * measuring and the cutting of text, so the two agree. The parsers answer nullopt for input they
 * reject, and only the clock keeps state between calls.
 */
#include "console/ConsoleText.h"

#include "codec/NumberText.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace zanthe::console {

namespace {

// East Asian Wide and Fullwidth, and the emoji blocks that terminals draw two columns wide.
bool isWide(char32_t c) {
    // Ranges must stay in ascending order without overlap: the search below stops at the first one
    // that starts beyond the character.
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
        {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
        {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
        {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
        {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
        {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
    };
    for (const auto& [first, last] : kWide) {
        // "A" (U+0041) lies before the first range and ends the search at once; U+4E2D walks on to
        // 0x4E00-0x9FFF and is wide.
        if (c < first)
            return false;
        if (c <= last)
            return true;
    }
    return false;
}

// Zero width is decided before wide, because some combining marks, such as U+3099, lie inside the
// wide ranges. The characters listed by hand include format characters like U+200B, which the mark
// categories do not cover.
int charWidth(char32_t c) {
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF ||
        (c >= 0xFE00 && c <= 0xFE0F))
        return 0;
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
        return 0;
    return isWide(c) ? 2 : 1;
}

} // namespace

int displayWidth(QStringView text) {
    int width = 0;
    for (char32_t c : text.toUcs4())
        width += charWidth(c);
    return width;
}

// "abcdefgh" in 6 columns has room for 3, giving "abc...". Four wide characters in 6 columns keep
// only one, since a second would need column 4; with the dots that is 5 columns, and one blank
// follows.
QString fitToColumns(QStringView text, int columns) {
    const QList<uint> codePoints = text.toUcs4();
    int width = 0;
    for (uint c : codePoints)
        width += charWidth(c);
    QString out;
    if (width <= columns) {
        out = text.toString();
    } else {
        // Room for "..." behind what is kept; a wide character that would straddle the edge
        // is left out, and a blank fills its column.
        const int room = std::max(0, columns - 3);
        width = 0;
        for (uint c : codePoints) {
            const int w = charWidth(c);
            if (width + w > room)
                break;
            width += w;
            const char32_t point = c;
            out += QString::fromUcs4(&point, 1);
        }
        // Below 3 columns the dots are cut too: with 2 columns nothing visible is kept and ".."
        // remains.
        out += QStringLiteral("...").left(columns - width);
        width += int(std::min(3, columns - width));
    }
    return out + QString(std::max(0, columns - width), u' ');
}

// Copies of the returned function share one timer, so all of them count from the same start.
std::function<qint64()> monotonicClock() {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    return [started] { return started->elapsed(); };
}

// 90061 seconds are 25 h 1 min 1 s and read "Uptime: 01:01:01".
QString uptimeText(qint64 elapsedSeconds) {
    // A clock set back would give a negative span; show the start instead of garbage.
    const qint64 s = qMax<qint64>(0, elapsedSeconds);
    return QStringLiteral("Uptime: %1:%2:%3")
        .arg((s / 3600) % 24, 2, 10, QLatin1Char('0'))
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// "a;b;c" gives "b", while "a;;c" gives an empty string, not nullopt.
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
    // The range is checked before the cast, which is undefined for a double that does not fit. NaN
    // fails the floor comparison and infinity the upper bound.
    if (!number || std::floor(*number) != *number || *number < 1 || *number > 2147483647.0)
        return std::nullopt;
    return static_cast<qint32>(*number);
}

} // namespace zanthe::console
