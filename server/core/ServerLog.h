#pragma once

// The server's log: one line per event worth an operator's attention, with the rate limits that
// keep it bounded whatever peers send. Dropped messages and hits fold into one line per player
// per interval, joins and departures beyond kSessionEventLinesPerSecond into one line a second.
// Every peer text in a line is escaped and cut short.

#include "core/SessionRecords.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringView>
#include <functional>
#include <limits>

namespace zanthe::core {

// The text with control characters, quotes and backslashes as \xNN escapes: names and texts
// from the network must not forge or break the operator's lines.
QString printable(QStringView text);

// A peer's text as a log line shows it: escaped, and cut to kMaxLoggedTextUnits characters so
// that a long text costs the log no more than a short one.
QString loggable(QStringView text);

class ServerLog {
public:
    // Where the lines go; the default writes to stderr.
    using Sink = std::function<void(const QString& line)>;

    // A join, a registration or a departure: its own line while the second's share lasts, else
    // counted. Lines about an established player (kEstablishedAfterMs) do not come here: an
    // honest player's departure or cut must stay in the log whatever churn goes on beside it.
    enum class SessionEvent { Join, Registration, Departure, ConnectionEnd };

    // The records name the players in the lines.
    ServerLog(const SessionRecords& records, Sink sink);

    void write(const QString& line) const { m_sink(line); }
    // "player 42 \"Ann\"", or "player 42" for an ID without a roster entry.
    QString describe(qint32 id) const;

    // A dropped message: its own line at most once per interval and player, else counted.
    void dropped(qint32 id, quint8 type, const char* reason, qint64 now);
    // Writes the player's counted drops now (before a line that must follow them).
    void writeDrops(qint32 id, qint64 now);
    // A hit reported by `id`: true when its own line is due (the caller writes it), after the
    // hits counted since the last one were written; false when it was counted instead.
    bool hitLineDue(qint32 id, qint64 now);
    void sessionEvent(SessionEvent event, const QString& line, qint64 now);
    // Writes what waited for its interval: counted drops, hits and session events.
    void housekeeping(qint64 now);
    // Writes what the connection's player still had counted and forgets it.
    void connectionEnded(qint32 id, qint64 now);

private:
    // What is counted for one player and not yet written.
    struct Pending {
        // Dropped messages: the first one's line and counts by kind.
        qint64 drops = 0;
        QString firstDrop;
        QMap<QString, qint64> dropCounts;
        qint64 dropsSince = 0;
        qint64 lastDropLine = std::numeric_limits<qint64>::min() / 2;
        // Hits this player reported that have no line of their own.
        qint64 hits = 0;
        qint64 lastHitLine = std::numeric_limits<qint64>::min() / 2;
    };
    void writeDrops(qint32 id, Pending& pending, qint64 now);
    void writeHits(qint32 id, Pending& pending, qint64 now);
    void writeSessionEventsLeftOut();

    const SessionRecords& m_records;
    Sink m_sink;
    QHash<qint32, Pending> m_pending;
    qint64 m_eventSecondStart = std::numeric_limits<qint64>::min() / 2;
    int m_eventLines = 0;     // lines of their own in the current second
    qint64 m_leftOut[4] = {}; // by SessionEvent
};

} // namespace zanthe::core
