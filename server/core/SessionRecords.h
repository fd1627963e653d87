#pragma once

// The session's records: the roster, the five scoreboard columns and the count of dropped
// messages. Plain data with the operations that keep it consistent; it sends nothing and logs
// nothing, so the route table decides what goes out and what the log says.

#include "core/SessionCounters.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <vector>

namespace zanthe::core {

struct ServerRosterEntry {
    QString name;
    qint32 id = 0;
    bool operator==(const ServerRosterEntry&) const = default;
};

// Row r of every column belongs to the same player; the columns always have the same length.
struct Scoreboard {
    QStringList ids;     // player ID, plain form
    QStringList names;   // name from the roster
    QStringList colours; // colour text exactly as the player sent it
    QStringList kills;   // kills, plain form
    QStringList deaths;  // deaths, plain form
    qsizetype rowCount() const { return ids.size(); }
    bool hasRow(qsizetype row) const { return row >= 0 && row < rowCount(); }
    bool operator==(const Scoreboard&) const = default;
};

// The wire carries the roster's last index and the scoreboard's row count as int16.
inline constexpr qsizetype kMaxRosterEntries = 32768;
inline constexpr qsizetype kMaxScoreboardRows = 32767;

class SessionRecords {
public:
    qint32 serverPlayerId() const { return m_serverPlayerId; }
    void setServerPlayerId(qint32 id) { m_serverPlayerId = id; }

    const std::vector<ServerRosterEntry>& roster() const { return m_roster; }
    qsizetype rosterSize() const { return qsizetype(m_roster.size()); }
    bool rosterFull() const { return rosterSize() >= kMaxRosterEntries; }
    // Appends an entry; the caller checked rosterFull().
    void addEntry(const QString& name, qint32 id);
    // The name of the first entry holding `id`; nullptr when no entry does.
    const QString* nameOf(qint32 id) const;
    bool inRoster(qint32 id) const { return m_names.contains(id); }
    // Every entry holding `id`, counted and then removed.
    int entriesOf(qint32 id) const;
    void removeEntries(qint32 id);
    // PKT_ROSTER with every entry in order.
    QByteArray rosterMessage() const;

    const Scoreboard& scoreboard() const { return m_board; }
    bool boardFull() const { return m_board.rowCount() >= kMaxScoreboardRows; }
    bool hasRowOf(qint32 id) const;
    // Removes the first row of `id` and returns its index; -1 when it has none.
    int removeFirstRowOf(qint32 id);
    // Appends the player's row with no kills and deaths and returns its index.
    int appendRow(qint32 id, const QString& name, QStringView colourText);
    int firstRowWithText(const QString& idText) const;
    void raiseKills(int row) { raiseCount(m_board.kills, row); }
    void raiseDeaths(int row) { raiseCount(m_board.deaths, row); }
    // PKT_SCOREBOARD with every row in order.
    QByteArray scoreboardMessage() const;

    qint64 droppedMessages() const { return m_dropped; }
    void countDrop(quint8 type) {
        ++m_dropped;
        ++m_counters.dropped[size_t(SessionCounters::slot(type))];
    }
    // Drops by kind and the connections the core ended, for the status.
    const SessionCounters& counters() const { return m_counters; }
    SessionCounters& counters() { return m_counters; }

private:
    static void raiseCount(QStringList& column, int row);

    qint32 m_serverPlayerId = 0;
    std::vector<ServerRosterEntry> m_roster;
    // The name of the first entry of each ID in m_roster: the per-message sender check is a
    // lookup, not a walk of the roster.
    QHash<qint32, QString> m_names;
    Scoreboard m_board;
    qint64 m_dropped = 0;
    SessionCounters m_counters;
};

} // namespace zanthe::core
