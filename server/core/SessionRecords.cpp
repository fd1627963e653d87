/*
 * Keeps three records in step: the roster's entries, a name lookup by ID, and the scoreboard's
 * parallel columns, and builds the roster and scoreboard messages from them. The roster may hold
 * several entries with one ID, so adding and removing touch both the entries and the lookup.
 * Scoreboard rows are added and removed across all five columns in one call, so one index means
 * the same player in each.
 */
#include "core/SessionRecords.h"

#include "codec/Messages.h"
#include "codec/NumberText.h"

#include <algorithm>

namespace zanthe::core {

void SessionRecords::addEntry(const QString& name, qint32 id) {
    m_roster.push_back({name, id});
    // A repeated ID keeps its first name: after Ann and then Bob are added with ID 5, nameOf(5)
    // gives Ann.
    if (!m_names.contains(id))
        m_names.insert(id, name);
}

// The pointer reaches into m_names, so use it before the next addEntry() or removeEntries().
const QString* SessionRecords::nameOf(qint32 id) const {
    const auto name = m_names.constFind(id);
    return name == m_names.cend() ? nullptr : &*name;
}

int SessionRecords::entriesOf(qint32 id) const {
    return int(std::count_if(m_roster.cbegin(), m_roster.cend(),
                             [id](const ServerRosterEntry& entry) { return entry.id == id; }));
}

void SessionRecords::removeEntries(qint32 id) {
    std::erase_if(m_roster, [id](const ServerRosterEntry& entry) { return entry.id == id; });
    m_names.remove(id);
}

QByteArray SessionRecords::rosterMessage() const {
    std::vector<codec::RosterEntryWire> wire;
    wire.reserve(m_roster.size());
    for (const ServerRosterEntry& entry : m_roster)
        wire.push_back({entry.id, entry.name});
    return codec::buildRoster(wire);
}

bool SessionRecords::hasRowOf(qint32 id) const {
    return m_board.ids.contains(codec::plainForm(id));
}

int SessionRecords::removeFirstRowOf(qint32 id) {
    for (int row = 0; row < m_board.rowCount(); ++row) {
        // Compares by number, where hasRowOf() compares text; a double holds each qint32 exactly.
        if (codec::numericValue(m_board.ids[row]) != static_cast<double>(id))
            continue;
        for (QStringList* column :
             {&m_board.ids, &m_board.names, &m_board.colours, &m_board.kills, &m_board.deaths})
            column->removeAt(row);
        return row;
    }
    return -1;
}

int SessionRecords::appendRow(qint32 id, const QString& name, QStringView colourText) {
    // The ID column is made from the entry, so it carries no blank or zeros of the client's text.
    m_board.ids.append(codec::plainForm(id));
    m_board.names.append(name);
    m_board.colours.append(colourText.toString());
    m_board.kills.append(QStringLiteral("0"));
    m_board.deaths.append(QStringLiteral("0"));
    return int(m_board.rowCount() - 1);
}

int SessionRecords::firstRowWithText(const QString& idText) const {
    return int(m_board.ids.indexOf(idText));
}

QByteArray SessionRecords::scoreboardMessage() const {
    codec::ScoreboardMessage board;
    board.ids = m_board.ids;
    board.colours = m_board.colours;
    board.kills = m_board.kills;
    board.deaths = m_board.deaths;
    return codec::buildScoreboard(board);
}

void SessionRecords::raiseCount(QStringList& column, int row) {
    // Counts are kept as text, so "7" is read, raised and written back as "8"; the row must exist.
    column[row] = codec::plainForm(static_cast<qint64>(codec::numericValue(column[row])) + 1);
}

} // namespace zanthe::core
