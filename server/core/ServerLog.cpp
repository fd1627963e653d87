/*
 * Turns server events into log lines and folds bursts of them into counted summaries. Drops and
 * hits are counted per player ID in m_pending, while session events share one window across
 * players. Each path compares the caller's `now` with the time of its last line or window start,
 * so those times must come from one clock. A count that no later event flushes waits for
 * housekeeping(), which therefore has to be called regularly, or for connectionEnded(). Player
 * names from the records pass through loggable() before they reach the sink.
 */
#include "core/ServerLog.h"

#include "codec/Messages.h"
#include "core/Budgets.h"

#include <QLocale>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zanthe::core {

// Player names come from the network: control characters would let a name forge log lines.
QString printable(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // A newline becomes the four characters \x0a. The backslash is escaped as well, so a name
        // that literally spells \x0a comes out as \x5cx0a and cannot pass for an escaped newline.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'"' || c == u'\\')
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString loggable(QStringView text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const QString piece = c == 0x85 || c == 0x2028 || c == 0x2029
                                  ? QStringLiteral("\\u%1").arg(quint32(c), 4, 16, QLatin1Char('0'))
                                  : printable(text.sliced(i, 1));
        // Checked before appending, so an escape is never cut in half; the three dots come on top
        // of the limit.
        if (out.size() + piece.size() > kMaxLoggedTextUnits)
            return out + QStringLiteral("...");
        out += piece;
    }
    return out;
}

namespace {

// The short names of the drop reasons, for the lines that count drops.
struct DropLabel {
    const char* reason;
    const char* label;
};
constexpr DropLabel kDropLabels[] = {
    {"empty message", "empty"},
    {"the sender has no roster entry", "after leaving"},
    {"not a type the server acts on", "of no type the server takes"},
    {"over its budget", "over its budget"},
    {"the message ends before its last field", "truncated"},
    {"the player already has a scoreboard row", "repeated"},
    {"the victim text matches no scoreboard row", "for a victim without a row"},
    {"the colour is not the number text of a colour 0 to 16777215", "not a colour"},
    {"the line holds a line break, a tab or another control character", "with a control character"},
};

// Compares the text, since equal literals need not share an address. A reason without a row in the
// table takes the last line's label, so a new kind of drop needs its own row to be counted under
// the right words.
const char* dropLabel(const char* reason) {
    for (const DropLabel& l : kDropLabels) {
        if (std::strcmp(l.reason, reason) == 0)
            return l.label;
    }
    // The rest are the caps and the checks that the message speaks for its sender.
    return std::strstr(reason, "longer than") ? "over a length cap" : "naming another player";
}

QString count(qint64 n) {
    return QLocale(QLocale::English).toString(n);
}

void writeToStderr(const QString& line) {
    std::fprintf(stderr, "zanthe-server: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

QString typeName(quint8 type) {
    switch (type) {
    case codec::PKT_CHAT:
        return QStringLiteral("PKT_CHAT");
    case codec::PKT_ROSTER:
        return QStringLiteral("PKT_ROSTER");
    case codec::PKT_PLAYER_LEFT:
        return QStringLiteral("PKT_PLAYER_LEFT");
    case codec::PKT_SCOREBOARD:
        return QStringLiteral("PKT_SCOREBOARD");
    case codec::PKT_COLOUR:
        return QStringLiteral("PKT_COLOUR");
    case codec::PKT_PLAYER_STATE:
        return QStringLiteral("PKT_PLAYER_STATE");
    case codec::PKT_KILL:
        return QStringLiteral("PKT_KILL");
    default:
        return QStringLiteral("message of type %1").arg(type);
    }
}

} // namespace

ServerLog::ServerLog(const SessionRecords& records, Sink sink)
    : m_records(records), m_sink(sink ? std::move(sink) : writeToStderr) {}

QString ServerLog::describe(qint32 id) const {
    const QString* name = m_records.nameOf(id);
    if (!name)
        return QStringLiteral("player %1").arg(id);
    return QStringLiteral("player %1 \"%2\"").arg(QString::number(id), loggable(*name));
}

void ServerLog::dropped(qint32 id, quint8 type, const char* reason, qint64 now) {
    Pending& pending = m_pending[id];
    // One line per player per interval: the first drop as it is, later ones counted.
    if (pending.drops == 0) {
        pending.firstDrop = QStringLiteral("dropped %1 from player %2: %3")
                                .arg(typeName(type), QString::number(id), QLatin1String(reason));
        pending.dropsSince = now;
    }
    ++pending.drops;
    // The key joins a type name and a fixed label, as in "PKT_CHAT truncated". It holds no peer
    // text, so a flood cannot grow the map beyond the type and label pairs.
    ++pending.dropCounts[typeName(type) + u' ' + QLatin1String(dropLabel(reason))];
    // lastDropLine starts far in the past, so a player's first drop is written at once with its
    // full reason. Drops inside the interval stay counted until a later drop or housekeeping()
    // finds it over.
    if (now - pending.lastDropLine >= kDropLogIntervalMs)
        writeDrops(id, pending, now);
}

void ServerLog::writeDrops(qint32 id, qint64 now) {
    writeDrops(id, m_pending[id], now);
}

void ServerLog::writeDrops(qint32 id, Pending& pending, qint64 now) {
    if (pending.drops == 0)
        return;
    if (pending.drops == 1) {
        write(pending.firstDrop);
    } else {
        std::vector<std::pair<qint64, QString>> kinds;
        for (auto it = pending.dropCounts.cbegin(); it != pending.dropCounts.cend(); ++it)
            kinds.emplace_back(it.value(), it.key());
        std::sort(kinds.begin(), kinds.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        QStringList parts;
        qint64 others = 0;
        // The four largest kinds are named and the rest summed: counts of 9, 5, 3, 2, 1 and 1 give
        // four parts and "2 of other kinds".
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (k < 4)
                parts << count(kinds[k].first) + u' ' + kinds[k].second;
            else
                others += kinds[k].first;
        }
        if (others > 0)
            parts << QStringLiteral("%1 of other kinds").arg(count(others));
        // Rounds up and never shows zero: 1200 ms reads as 2 seconds, 0 ms as "second".
        const qint64 seconds = std::max<qint64>(1, (now - pending.dropsSince + 999) / 1000);
        // One arg() call fills all the places. With chained calls, a player name containing %3
        // would have that marker replaced by a later argument.
        write(QStringLiteral("dropped %1 messages from %2 in the last %3: %4")
                  .arg(count(pending.drops), describe(id),
                       seconds == 1 ? QStringLiteral("second")
                                    : QStringLiteral("%1 seconds").arg(seconds),
                       parts.join(QStringLiteral(", "))));
    }
    pending.drops = 0;
    pending.dropCounts.clear();
    pending.lastDropLine = now;
}

bool ServerLog::hitLineDue(qint32 id, qint64 now) {
    // One line per victim per second; a hail of hits is counted in the next one.
    Pending& pending = m_pending[id];
    if (now - pending.lastHitLine < kDropLogIntervalMs) {
        ++pending.hits;
        return false;
    }
    // The counted hits go out before the caller's own line, which keeps the log in order.
    // writeHits() returns early when nothing was counted, so lastHitLine has to be set here too.
    writeHits(id, pending, now);
    pending.lastHitLine = now;
    return true;
}

void ServerLog::writeHits(qint32 id, Pending& pending, qint64 now) {
    if (pending.hits == 0)
        return;
    write(QStringLiteral("%1 was hit %2 more times in the last second")
              .arg(describe(id), count(pending.hits)));
    pending.hits = 0;
    pending.lastHitLine = now;
}

void ServerLog::sessionEvent(SessionEvent event, const QString& line, qint64 now) {
    // A window opens with the first event after the previous one ran out. The summary of the old
    // window comes before the new event's line and takes nothing from the new share.
    if (now - m_eventSecondStart >= kDropLogIntervalMs) {
        writeSessionEventsLeftOut();
        m_eventSecondStart = now;
        m_eventLines = 0;
    }
    if (m_eventLines < kSessionEventLinesPerSecond) {
        ++m_eventLines;
        write(line);
    } else {
        // The enumerator's value is the index, and m_leftOut has four slots: a new SessionEvent
        // needs a larger array and a place in the summary.
        ++m_leftOut[int(event)];
    }
}

void ServerLog::writeSessionEventsLeftOut() {
    qint64& joins = m_leftOut[int(SessionEvent::Join)];
    qint64& registrations = m_leftOut[int(SessionEvent::Registration)];
    qint64& departures = m_leftOut[int(SessionEvent::Departure)];
    qint64& ends = m_leftOut[int(SessionEvent::ConnectionEnd)];
    if (joins == 0 && registrations == 0 && departures == 0 && ends == 0)
        return;
    const QLocale c = QLocale::c();
    write(QStringLiteral("%1 more joins, %2 more colour registrations, %3 more departures and %4 "
                         "more ends of connections that had left in the last second, not logged "
                         "one by one (%5 in the roster)")
              .arg(c.toString(joins), c.toString(registrations), c.toString(departures),
                   c.toString(ends), QString::number(m_records.rosterSize())));
    joins = registrations = departures = ends = 0;
}

void ServerLog::housekeeping(qint64 now) {
    // Only the counts are flushed; the window stays as it is until the next sessionEvent()
    // restarts it, which then finds nothing left to write.
    if (now - m_eventSecondStart >= kDropLogIntervalMs)
        writeSessionEventsLeftOut();
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (now - it->lastDropLine >= kDropLogIntervalMs)
            writeDrops(it.key(), *it, now);
        if (now - it->lastHitLine >= kDropLogIntervalMs)
            writeHits(it.key(), *it, now);
    }
}

void ServerLog::connectionEnded(qint32 id, qint64 now) {
    if (const auto pending = m_pending.find(id); pending != m_pending.end()) {
        // Written without waiting for the interval, and before the erase that ends the entry's
        // life. A later drop under the same ID starts afresh and gets its line at once.
        writeDrops(id, *pending, now);
        writeHits(id, *pending, now);
        m_pending.erase(pending);
    }
}

} // namespace zanthe::core
