#include "core/ServerCore.h"

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"
#include "core/ConsoleText.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace zanthe::server {

namespace {

constexpr const char* kEndsEarly = "the message ends before its last field";
constexpr const char* kChatControlCharacters =
    "the line holds a line break, a tab or another control character";

// What would let one line show as two, or as another player's: C0 and C1 controls, DEL, and the
// line and paragraph separators.
bool breaksTheLine(QStringView line) {
    return std::any_of(line.begin(), line.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029;
    });
}

// A peer's text as a log line shows it: escaped, and cut to kMaxLoggedTextUnits characters so
// that a long text costs the log no more than a short one.
QString loggable(QStringView text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const QString piece = c == 0x85 || c == 0x2028 || c == 0x2029
                                  ? QStringLiteral("\\u%1").arg(quint32(c), 4, 16, QLatin1Char('0'))
                                  : printable(text.sliced(i, 1));
        if (out.size() + piece.size() > kMaxLoggedTextUnits)
            return out + QStringLiteral("...");
        out += piece;
    }
    return out;
}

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
    {kEndsEarly, "truncated"},
    {"the player already has a scoreboard row", "repeated"},
    {"the victim text matches no scoreboard row", "for a victim without a row"},
    {"the colour is not the number text of a colour 0 to 16777215", "not a colour"},
    {kChatControlCharacters, "with a control character"},
};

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
    case PKT_CHAT:
        return QStringLiteral("PKT_CHAT");
    case PKT_ROSTER:
        return QStringLiteral("PKT_ROSTER");
    case PKT_PLAYER_LEFT:
        return QStringLiteral("PKT_PLAYER_LEFT");
    case PKT_SCOREBOARD:
        return QStringLiteral("PKT_SCOREBOARD");
    case PKT_COLOUR:
        return QStringLiteral("PKT_COLOUR");
    case PKT_PLAYER_STATE:
        return QStringLiteral("PKT_PLAYER_STATE");
    case PKT_KILL:
        return QStringLiteral("PKT_KILL");
    default:
        return QStringLiteral("message of type %1").arg(type);
    }
}

// The player ID a number text stands for, when its numeric value is one exactly.
std::optional<qint32> exactId(double value) {
    if (!(value >= -2147483648.0 && value <= 2147483647.0))
        return std::nullopt;
    const auto id = static_cast<qint32>(value);
    if (static_cast<double>(id) != value)
        return std::nullopt;
    return id;
}

bool namesSender(QStringView idText, qint32 senderId) {
    return numericValue(idText) == static_cast<double>(senderId);
}

enum class Field { Read, EndsEarly, TooLong };

// Reads one string field of at most `cap` units; a longer one is stepped over undecoded.
Field readCapped(MessageReader& reader, qsizetype cap, QString& out) {
    MessageReader count = reader;
    const std::optional<qint32> units = count.readInt32();
    if (!units)
        return Field::EndsEarly;
    if (quint32(*units) > quint64(cap))
        return reader.skipString() ? Field::TooLong : Field::EndsEarly;
    std::optional<QString> text = reader.readString();
    if (!text)
        return Field::EndsEarly;
    out = std::move(*text);
    return Field::Read;
}

// What an honest client writes for a colour: the signed form of 0 to kMaxColour, so " 255" but
// not "255", " 0255", " 255.0" or " 16777216".
bool isColourText(QStringView text) {
    if (text.size() < 2 || text.size() > 9 || text[0] != u' ')
        return false;
    const std::optional<qint32> value = exactId(numericValue(text));
    return value && *value >= 0 && *value <= kMaxColour && signedForm(*value) == text;
}

} // namespace

ServerCore::ServerCore(ServerTransport& transport, LogSink log, QObject* parent)
    : QObject(parent), m_transport(transport), m_log(log ? std::move(log) : writeToStderr) {
    m_elapsed.start();
    setClock({});
    m_housekeeping.setInterval(kDropLogIntervalMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &ServerCore::housekeeping);
    // Without an event loop (a fuzz run) nobody could fire it; housekeeping() is public.
    if (QCoreApplication::instance())
        m_housekeeping.start();
}

void ServerCore::setClock(Clock clock) {
    m_clock = clock ? std::move(clock) : Clock([this] { return m_elapsed.elapsed(); });
}

bool ServerCore::Bucket::take(const Budget& budget, qint64 now, qint64 amount) {
    const double capacity = budget.burst;
    if (tokens < 0) {
        tokens = capacity;
        at = now;
    }
    if (now > at)
        tokens = std::min(capacity, tokens + double(now - at) * budget.perSecond / 1000);
    at = std::max(at, now);
    if (tokens < double(amount))
        return false;
    tokens -= double(amount);
    return true;
}

void ServerCore::wentOverBudget(qint32 id, Peer& peer, qint64 now) {
    const qint64 second = now / 1000;
    if (second == peer.lastSecondOver)
        return;
    peer.secondsOver = second == peer.lastSecondOver + 1 ? peer.secondsOver + 1 : 1;
    peer.lastSecondOver = second;
    if (peer.secondsOver < kOverBudgetSecondsToDisconnect || peer.cut)
        return;
    // A flood, not a burst: the player leaves like any other, and its connection is closed.
    peer.cut = true;
    logDrops(id, peer, now);
    const QString who = describe(id);
    DropPlayer(id);
    closeConnection(id);
    log(QStringLiteral("disconnected %1: over its budget in %2 seconds in a row (%3 in the roster)")
            .arg(who, QString::number(peer.secondsOver), QString::number(m_roster.size())));
}

void ServerCore::log(const QString& line) const {
    m_log(line);
}

void ServerCore::drop(qint32 senderId, quint8 type, const char* reason, Counts counts) {
    ++m_dropped;
    Peer& peer = m_peers[senderId];
    if (peer.cut)
        return;
    const qint64 now = m_clock();
    if (counts == Counts::OverBudget ||
        (counts == Counts::Bad && !peer.bad.take(kBadMessageBudget, now))) {
        wentOverBudget(senderId, peer, now);
        if (peer.cut)
            return;
    }
    // One line per player per interval: the first drop as it is, later ones counted.
    if (peer.dropsPending == 0) {
        peer.firstDrop = QStringLiteral("dropped %1 from player %2: %3")
                             .arg(typeName(type), QString::number(senderId), QLatin1String(reason));
        peer.dropsSince = now;
    }
    ++peer.dropsPending;
    ++peer.dropCounts[typeName(type) + u' ' + QLatin1String(dropLabel(reason))];
    if (now - peer.lastDropLine >= kDropLogIntervalMs)
        logDrops(senderId, peer, now);
}

void ServerCore::logDrops(qint32 id, Peer& peer, qint64 now) {
    if (peer.dropsPending == 0)
        return;
    if (peer.dropsPending == 1) {
        log(peer.firstDrop);
    } else {
        std::vector<std::pair<qint64, QString>> kinds;
        for (auto it = peer.dropCounts.cbegin(); it != peer.dropCounts.cend(); ++it)
            kinds.emplace_back(it.value(), it.key());
        std::sort(kinds.begin(), kinds.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        QStringList parts;
        qint64 others = 0;
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (k < 4)
                parts << count(kinds[k].first) + u' ' + kinds[k].second;
            else
                others += kinds[k].first;
        }
        if (others > 0)
            parts << QStringLiteral("%1 of other kinds").arg(count(others));
        const qint64 seconds = std::max<qint64>(1, (now - peer.dropsSince + 999) / 1000);
        log(QStringLiteral("dropped %1 messages from %2 in the last %3: %4")
                .arg(count(peer.dropsPending), describe(id),
                     seconds == 1 ? QStringLiteral("second")
                                  : QStringLiteral("%1 seconds").arg(seconds),
                     parts.join(QStringLiteral(", "))));
    }
    peer.dropsPending = 0;
    peer.dropCounts.clear();
    peer.lastDropLine = now;
}

void ServerCore::logHits(qint32 id, Peer& peer, qint64 now) {
    if (peer.hitsPending == 0)
        return;
    log(QStringLiteral("%1 was hit %2 more times in the last second")
            .arg(describe(id), count(peer.hitsPending)));
    peer.hitsPending = 0;
    peer.lastHitLine = now;
}

void ServerCore::logSessionEvent(SessionEvent event, const QString& line) {
    const qint64 now = m_clock();
    if (now - m_eventSecondStart >= kDropLogIntervalMs) {
        logSessionEventsLeftOut();
        m_eventSecondStart = now;
        m_eventLines = 0;
    }
    if (m_eventLines < kSessionEventLinesPerSecond) {
        ++m_eventLines;
        log(line);
    } else {
        ++m_leftOut[int(event)];
    }
}

void ServerCore::logSessionEventsLeftOut() {
    qint64& joins = m_leftOut[int(SessionEvent::Join)];
    qint64& registrations = m_leftOut[int(SessionEvent::Registration)];
    qint64& departures = m_leftOut[int(SessionEvent::Departure)];
    qint64& ends = m_leftOut[int(SessionEvent::ConnectionEnd)];
    if (joins == 0 && registrations == 0 && departures == 0 && ends == 0)
        return;
    const QLocale c = QLocale::c();
    log(QStringLiteral("%1 more joins, %2 more colour registrations, %3 more departures and %4 "
                       "more ends of connections that had left in the last second, not logged "
                       "one by one (%5 in the roster)")
            .arg(c.toString(joins), c.toString(registrations), c.toString(departures),
                 c.toString(ends), QString::number(m_roster.size())));
    joins = registrations = departures = ends = 0;
}

void ServerCore::housekeeping() {
    const qint64 now = m_clock();
    if (now - m_eventSecondStart >= kDropLogIntervalMs)
        logSessionEventsLeftOut();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (now - it->lastDropLine >= kDropLogIntervalMs)
            logDrops(it.key(), *it, now);
        if (now - it->lastHitLine >= kDropLogIntervalMs)
            logHits(it.key(), *it, now);
    }
    closeOverdueSeats(now);
}

void ServerCore::closeConnection(qint32 id) {
    m_transport.disconnectPlayer(id);
    m_seats.closing(id);
}

void ServerCore::closeOverdueSeats(qint64 now) {
    for (const SeatLedger::Due& due : m_seats.overdue(now, m_seatLimits)) {
        const QString who = describe(due.id);
        const QString seconds = QString::number(double(due.heldMs) / 1000, 'f', 1);
        if (due.why == SeatLedger::Overdue::NoColour) {
            DropPlayer(due.id);
            closeConnection(due.id);
            log(QStringLiteral("disconnected %1: no colour %2 s after its welcome (%3 in the "
                               "roster)")
                    .arg(who, seconds, QString::number(m_roster.size())));
        } else {
            closeConnection(due.id);
            log(QStringLiteral("closed the connection of %1: still open %2 s after it left")
                    .arg(who, seconds));
        }
    }
}

QString ServerCore::describe(qint32 id) const {
    const auto name = m_names.constFind(id);
    if (name == m_names.cend())
        return QStringLiteral("player %1").arg(id);
    return QStringLiteral("player %1 \"%2\"").arg(QString::number(id), loggable(*name));
}

void ServerCore::CreatePlayer(qint32 playerId) {
    if (m_serverPlayerId == 0) {
        // The transport creates the server's own player first; it never joins the roster.
        m_serverPlayerId = playerId;
        log(QStringLiteral("hosting; the server's own player is %1").arg(playerId));
        return;
    }
    const std::optional<QString> name = m_transport.clientName(playerId);
    if (!name) {
        // Gone before it could be named: an entry now would stay in every roster for good,
        // since only players with a scoreboard row can be kicked.
        log(QStringLiteral("player %1 joined but its name is unknown to the transport; not added")
                .arg(playerId));
        return;
    }
    m_seats.welcomed(playerId, m_clock());
    AddPlayer(*name, playerId);
}

void ServerCore::AddPlayer(const QString& name, qint32 id) {
    if (qsizetype(m_roster.size()) >= kMaxRosterEntries) {
        log(QStringLiteral("refused player %1: the roster is full").arg(id));
        m_transport.disconnectPlayer(id);
        return;
    }
    m_roster.push_back({name, id});
    if (!m_names.contains(id))
        m_names.insert(id, name);

    std::vector<RosterEntryWire> wire;
    wire.reserve(m_roster.size());
    for (const ServerRosterEntry& entry : m_roster)
        wire.push_back({entry.id, entry.name});
    m_transport.sendToAll(buildRoster(wire));
    logSessionEvent(SessionEvent::Join, QStringLiteral("%1 joined (%2 in the roster)")
                                            .arg(describe(id), QString::number(m_roster.size())));
}

int ServerCore::DropPlayer(qint32 id) {
    if (!m_names.contains(id))
        return 0;
    int removed = 0;
    std::vector<ServerRosterEntry> stay;
    stay.reserve(m_roster.size());
    for (ServerRosterEntry& entry : m_roster) {
        if (entry.id == id) {
            RemoveScoreboardRow(id);
            BroadcastPlayerLeft(id);
            ++removed;
        } else {
            stay.push_back(std::move(entry));
        }
    }
    // A player that registered twice holds a second row; left behind it would stay on every
    // scoreboard for good and could never be kicked. Each further row goes with its own
    // PKT_PLAYER_LEFT so that every client drops its copy of that row too.
    if (removed > 0) {
        while (RemoveScoreboardRow(id))
            BroadcastPlayerLeft(id);
        m_seats.left(id, m_clock());
    }
    m_roster = std::move(stay);
    m_names.remove(id);
    return removed;
}

bool ServerCore::RemoveScoreboardRow(qint32 id) {
    for (int row = 0; row < m_board.rowCount(); ++row) {
        if (numericValue(m_board.PlayerIndex[row]) != static_cast<double>(id))
            continue;
        for (QStringList* column :
             {&m_board.PlayerIndex, &m_board.PlayerName, &m_board.PlayerColour, &m_board.PlayerWins,
              &m_board.PlayerLosses})
            column->removeAt(row);
        emit rowRemoved(row);
        return true;
    }
    return false;
}

void ServerCore::BroadcastPlayerLeft(qint32 id) {
    m_transport.sendToAll(buildPlayerLeft(id));
}

void ServerCore::RegisterColour(QStringView idText, QStringView colourText) {
    const std::optional<qint32> id = exactId(numericValue(idText));
    const auto entry = id ? m_names.constFind(*id) : m_names.cend();
    if (entry == m_names.cend()) {
        log(QStringLiteral("colour for an ID with no roster entry ignored"));
        return;
    }
    // One row per player: a client sends its colour after every roster until its row reaches
    // it, so repeats are normal when players join within one round trip.
    if (m_board.PlayerIndex.contains(plainForm(*id))) {
        drop(*id, PKT_COLOUR, "the player already has a scoreboard row", Counts::Repeat);
        return;
    }
    if (m_board.rowCount() >= kMaxScoreboardRows) {
        log(QStringLiteral("colour of %1 refused: the scoreboard is full").arg(describe(*id)));
        return;
    }
    // The ID column is made from the entry, so it carries no blank or zeros of the client's text.
    m_board.PlayerIndex.append(plainForm(*id));
    m_board.PlayerName.append(*entry);
    m_board.PlayerColour.append(colourText.toString());
    m_board.PlayerWins.append(QStringLiteral("0"));
    m_board.PlayerLosses.append(QStringLiteral("0"));
    m_seats.registered(*id);
    emit rowAppended(int(m_board.rowCount() - 1));
    logSessionEvent(SessionEvent::Registration, QStringLiteral("%1 registered colour %2 (row %3)")
                                                    .arg(describe(*id), loggable(colourText),
                                                         QString::number(m_board.rowCount() - 1)));
    BroadcastScoreboard();
}

void ServerCore::BroadcastScoreboard() {
    ScoreboardMessage board;
    board.ids = m_board.PlayerIndex;
    board.colours = m_board.PlayerColour;
    board.kills = m_board.PlayerWins;
    board.deaths = m_board.PlayerLosses;
    m_transport.sendToAll(buildScoreboard(board));
}

namespace {

// The relayed copy is the received type byte and fields; only bytes behind the last field differ.
QByteArray relayedBytes(const QByteArray& message, qsizetype end) {
    return end == message.size() ? message : message.first(end);
}

} // namespace

bool ServerCore::RelayChat(qint32 senderId, const QByteArray& message, MessageReader& reader) {
    if (!reader.skipString()) {
        drop(senderId, PKT_CHAT, kEndsEarly);
        return false;
    }
    m_transport.sendToAll(relayedBytes(message, reader.offset()));
    return true;
}

bool ServerCore::RelayPlayerState(qint32 senderId, const QByteArray& message,
                                  MessageReader& reader) {
    if (!skipStrings(reader, kPlayerStateFields)) {
        drop(senderId, PKT_PLAYER_STATE, kEndsEarly);
        return false;
    }
    if (reader.offset() > kMaxPlayerStateBytes) {
        drop(senderId, PKT_PLAYER_STATE, "the snapshot is longer than 2048 bytes");
        return false;
    }
    m_transport.sendSnapshotToAll(senderId, relayedBytes(message, reader.offset()));
    return true;
}

bool ServerCore::RelayKill(qint32 senderId, const QByteArray& message, MessageReader& reader) {
    // Every field is an ID or a shot number; longer texts are not even decoded.
    KillMessage report;
    Field field = Field::Read;
    for (QString* text : {&report.victim, &report.shooter, &report.shot}) {
        if (field == Field::Read)
            field = readCapped(reader, kMaxNumberTextUnits, *text);
    }
    if (field == Field::EndsEarly) {
        drop(senderId, PKT_KILL, kEndsEarly);
        return false;
    }
    if (field == Field::TooLong) {
        drop(senderId, PKT_KILL, "a field is longer than any player ID");
        return false;
    }
    const KillMessage* kill = &report;
    const int victimRow = firstRowWithText(kill->victim);
    if (victimRow < 0) {
        drop(senderId, PKT_KILL, "the victim text matches no scoreboard row");
        return false;
    }
    raiseCount(m_board.PlayerLosses, victimRow);
    const int shooterRow = firstRowWithText(kill->shooter);
    if (shooterRow >= 0)
        raiseCount(m_board.PlayerWins, shooterRow);
    emit rowChanged(victimRow);
    if (shooterRow >= 0 && shooterRow != victimRow)
        emit rowChanged(shooterRow);
    // One line per victim per second; a hail of hits is counted in the next one.
    Peer& victim = m_peers[senderId];
    const qint64 now = m_clock();
    if (now - victim.lastHitLine >= kDropLogIntervalMs) {
        logHits(senderId, victim, now);
        log(QStringLiteral("%1 was hit by player %2%3 (shot %4)")
                .arg(describe(senderId), loggable(kill->shooter),
                     shooterRow >= 0 ? QString() : QStringLiteral(", who has no row"),
                     loggable(kill->shot)));
        victim.lastHitLine = now;
    } else {
        ++victim.hitsPending;
    }
    m_transport.sendToAll(relayedBytes(message, reader.offset()));
    return true;
}

int ServerCore::firstRowWithText(const QString& idText) const {
    return int(m_board.PlayerIndex.indexOf(idText));
}

void ServerCore::raiseCount(QStringList& column, int row) {
    column[row] = plainForm(static_cast<qint64>(numericValue(column[row])) + 1);
}

// Per type: how the message names its speaker, the reason logged when it names another, and
// what the server does with it. Types without a route are dropped.
const ServerCore::Route* ServerCore::routeFor(quint8 type) {
    static const Route routes[] = {
        // The hot path: only field 1 is decoded (for the check); the relay steps over the 60.
        {PKT_PLAYER_STATE, Speaker::NumberTextField, "field 1 names another player",
         &ServerCore::RelayPlayerState, &Peer::snapshot, &kSnapshotBudget, &Peer::snapshotBytes,
         &kSnapshotBytesBudget},
        // The line names its speaker; nobody may speak under another player's name.
        {PKT_CHAT, Speaker::ChatPrefix, "the line does not begin with the sender's name and \":>\"",
         &ServerCore::RelayChat, &Peer::chat, &kChatBudget, &Peer::chatBytes, &kChatBytesBudget},
        // Once per player: the bad messages' budget is enough.
        {PKT_PLAYER_LEFT, Speaker::Int32Field, "it names another player", &ServerCore::Leave,
         nullptr, nullptr, nullptr, nullptr},
        {PKT_COLOUR, Speaker::NumberTextField, "it names another player", &ServerCore::Colour,
         &Peer::colour, &kColourBudget, nullptr, nullptr},
        {PKT_KILL, Speaker::NumberTextField, "the victim is not the sender", &ServerCore::RelayKill,
         &Peer::kill, &kKillBudget, nullptr, nullptr},
    };
    for (const Route& route : routes) {
        if (route.type == type)
            return &route;
    }
    return nullptr;
}

const char* ServerCore::speakerMismatch(const Route& route, qint32 senderId,
                                        const QString& senderName, MessageReader reader) {
    switch (route.speaker) {
    case Speaker::Int32Field: {
        const std::optional<qint32> id = reader.readInt32();
        if (!id)
            return kEndsEarly;
        return *id == senderId ? nullptr : route.mismatch;
    }
    case Speaker::NumberTextField: {
        QString first;
        switch (readCapped(reader, kMaxNumberTextUnits, first)) {
        case Field::EndsEarly:
            return kEndsEarly;
        case Field::TooLong:
            return "field 1 is longer than any player ID";
        case Field::Read:
            break;
        }
        return namesSender(first, senderId) ? nullptr : route.mismatch;
    }
    case Speaker::ChatPrefix: {
        QString line;
        switch (readCapped(reader, senderName.size() + 2 + kMaxChatTextUnits, line)) {
        case Field::EndsEarly:
            return kEndsEarly;
        case Field::TooLong:
            return "the line is longer than 1000 units behind its prefix";
        case Field::Read:
            break;
        }
        if (!line.startsWith(senderName) ||
            !QStringView(line).sliced(senderName.size()).startsWith(u":>"))
            return route.mismatch;
        if (breaksTheLine(line))
            return kChatControlCharacters;
        return nullptr;
    }
    }
    return route.mismatch;
}

void ServerCore::Receive(qint32 senderId, const QByteArray& message) {
    const std::optional<quint8> type = messageType(message);
    if (!type) {
        drop(senderId, 0, "empty message");
        return;
    }
    // Leaving or being kicked ends a player's right to speak in the session.
    const auto sender = m_names.constFind(senderId);
    if (sender == m_names.cend()) {
        drop(senderId, *type, "the sender has no roster entry");
        return;
    }
    const Route* route = routeFor(*type);
    if (!route)
        return drop(senderId, *type, "not a type the server acts on");
    if (route->bucket) {
        // Judged before anything is read, so a flood costs a lookup per message. A message the
        // line count lets through but the bytes do not takes its line token all the same.
        Peer& peer = m_peers[senderId];
        const qint64 now = m_clock();
        if (!(peer.*route->bucket).take(*route->budget, now) ||
            (route->byteBucket &&
             !(peer.*route->byteBucket).take(*route->byteBudget, now, message.size())))
            return drop(senderId, *type, "over its budget", Counts::OverBudget);
    }
    MessageReader reader(message, 1);
    if (const char* reason = speakerMismatch(*route, senderId, *sender, reader))
        return drop(senderId, *type, reason);
    (this->*route->act)(senderId, message, reader);
}

bool ServerCore::isEstablished(qint32 id) const {
    const SeatLedger::Seat* seat = m_seats.find(id);
    return seat && m_clock() - seat->welcomedAt >= kEstablishedAfterMs &&
           m_board.PlayerIndex.contains(plainForm(id));
}

void ServerCore::logDeparture(bool established, const QString& line) {
    if (established)
        log(line);
    else
        logSessionEvent(SessionEvent::Departure, line);
}

bool ServerCore::Leave(qint32 senderId, const QByteArray&, MessageReader&) {
    const QString who = describe(senderId);
    const bool established = isEstablished(senderId);
    DropPlayer(senderId);
    logDeparture(
        established,
        QStringLiteral("%1 left (%2 in the roster)").arg(who, QString::number(m_roster.size())));
    return true;
}

bool ServerCore::Colour(qint32 senderId, const QByteArray&, MessageReader& reader) {
    // Field 1 passed the speaker check, so it is short.
    const std::optional<QString> idText = reader.readString();
    QString colourText;
    const Field colour =
        idText ? readCapped(reader, kMaxNumberTextUnits, colourText) : Field::EndsEarly;
    if (colour == Field::EndsEarly) {
        drop(senderId, PKT_COLOUR, kEndsEarly);
        return false;
    }
    if (colour == Field::TooLong || !isColourText(colourText)) {
        drop(senderId, PKT_COLOUR, "the colour is not the number text of a colour 0 to 16777215");
        return false;
    }
    RegisterColour(*idText, colourText);
    return true;
}

bool ServerCore::Kick(qint32 id) {
    const QString who = describe(id);
    if (DropPlayer(id) == 0) {
        const SeatLedger::Seat* seat = m_seats.find(id);
        if (!seat || seat->closing) {
            log(QStringLiteral("kick of %1 ignored: no open connection holds that ID").arg(id));
            return false;
        }
        closeConnection(id);
        log(QStringLiteral("kicked the connection of player %1, which had left").arg(id));
        return true;
    }
    // After the PKT_PLAYER_LEFT above, so the kicked player still learns it was removed.
    closeConnection(id);
    log(QStringLiteral("kicked %1 (%2 in the roster)").arg(who, QString::number(m_roster.size())));
    return true;
}

void ServerCore::ConnectionEnded(qint32 playerId, const QString& reason) {
    if (const auto peer = m_peers.find(playerId); peer != m_peers.end()) {
        logDrops(playerId, *peer, m_clock());
        logHits(playerId, *peer, m_clock());
        m_peers.erase(peer);
    }
    const bool established = isEstablished(playerId);
    m_seats.ended(playerId);
    if (!m_names.contains(playerId)) {
        // It left or was kicked before its connection ended: that departure was announced.
        logSessionEvent(SessionEvent::ConnectionEnd,
                        QStringLiteral("the connection of player %1 ended (%2)")
                            .arg(QString::number(playerId), loggable(reason)));
        return;
    }
    // A crash, a dropped link or a cut connection is a departure like any other, so nobody
    // keeps a ghost of it and its seat and name are free for a reconnect.
    const QString who = describe(playerId);
    DropPlayer(playerId);
    logDeparture(established,
                 QStringLiteral("the connection of %1 ended (%2); it left (%3 in the roster)")
                     .arg(who, loggable(reason), QString::number(m_roster.size())));
}

} // namespace zanthe::server
