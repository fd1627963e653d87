#include "core/ServerCore.h"

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"

#include <QCoreApplication>

#include <algorithm>
#include <optional>

namespace zanthe::core {

using SessionEvent = ServerLog::SessionEvent;

ServerCore::ServerCore(ServerTransport& transport, LogSink log, QObject* parent)
    : QObject(parent), m_transport(transport), m_log(m_records, std::move(log)) {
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

void ServerCore::cutOverBudget(qint32 id, qint64 now) {
    ++m_records.counters().overBudget;
    m_log.writeDrops(id, now);
    const QString who = m_log.describe(id);
    dropPlayer(id);
    closeConnection(id);
    log(QStringLiteral("disconnected %1: over its budget in %2 seconds in a row (%3 in the roster)")
            .arg(who, QString::number(m_admission.secondsOver(id)),
                 QString::number(m_records.rosterSize())));
}

void ServerCore::drop(qint32 senderId, quint8 type, const char* reason, Counts counts) {
    m_records.countDrop(type);
    const qint64 now = m_clock();
    switch (m_admission.countDrop(senderId, counts, now)) {
    case Admission::Standing::AlreadyCut:
        return;
    case Admission::Standing::CutNow:
        cutOverBudget(senderId, now);
        return;
    case Admission::Standing::Counted:
        break;
    }
    m_log.dropped(senderId, type, reason, now);
}

void ServerCore::housekeeping() {
    const qint64 now = m_clock();
    m_log.housekeeping(now);
    closeOverdueSeats(now);
}

void ServerCore::closeConnection(qint32 id) {
    m_transport.disconnectPlayer(id);
    m_seats.closing(id);
}

void ServerCore::closeOverdueSeats(qint64 now) {
    for (const SeatLedger::Due& due : m_seats.overdue(now, m_seatLimits)) {
        const QString who = m_log.describe(due.id);
        const QString seconds = QString::number(double(due.heldMs) / 1000, 'f', 1);
        if (due.why == SeatLedger::Overdue::NoColour) {
            dropPlayer(due.id);
            closeConnection(due.id);
            log(QStringLiteral("disconnected %1: no colour %2 s after its welcome (%3 in the "
                               "roster)")
                    .arg(who, seconds, QString::number(m_records.rosterSize())));
        } else {
            closeConnection(due.id);
            log(QStringLiteral("closed the connection of %1: still open %2 s after it left")
                    .arg(who, seconds));
        }
    }
}

bool ServerCore::isEstablished(qint32 id) const {
    const SeatLedger::Seat* seat = m_seats.find(id);
    return seat && m_clock() - seat->welcomedAt >= kEstablishedAfterMs && m_records.hasRowOf(id);
}

void ServerCore::logDeparture(bool established, const QString& line) {
    if (established)
        log(line);
    else
        m_log.sessionEvent(SessionEvent::Departure, line, m_clock());
}

void ServerCore::createPlayer(qint32 playerId) {
    if (m_records.serverPlayerId() == 0) {
        // The transport creates the server's own player first; it never joins the roster.
        m_records.setServerPlayerId(playerId);
        log(QStringLiteral("hosting; the server's own player is %1").arg(playerId));
        return;
    }
    m_admission.welcome(playerId);
    const std::optional<QString> name = m_transport.clientName(playerId);
    if (!name) {
        // Gone before it could be named: an entry now would stay in every roster for good,
        // since only players with a scoreboard row can be kicked.
        log(QStringLiteral("player %1 joined but its name is unknown to the transport; not added")
                .arg(playerId));
        return;
    }
    m_seats.welcomed(playerId, m_clock());
    addPlayer(*name, playerId);
}

void ServerCore::addPlayer(const QString& name, qint32 id) {
    if (m_records.rosterFull()) {
        log(QStringLiteral("refused player %1: the roster is full").arg(id));
        ++m_records.counters().rosterFull;
        closeConnection(id);
        return;
    }
    m_records.addEntry(name, id);
    m_transport.sendRosterToAll(m_records.rosterMessage());
    m_log.sessionEvent(SessionEvent::Join,
                       QStringLiteral("%1 joined (%2 in the roster)")
                           .arg(m_log.describe(id), QString::number(m_records.rosterSize())),
                       m_clock());
}

int ServerCore::dropPlayer(qint32 id) {
    if (!m_records.inRoster(id))
        return 0;
    const int removed = m_records.entriesOf(id);
    for (int entry = 0; entry < removed; ++entry) {
        removeScoreboardRow(id);
        broadcastPlayerLeft(id);
    }
    // A player that registered twice holds a second row; left behind it would stay on every
    // scoreboard for good and could never be kicked. Each further row goes with its own
    // PKT_PLAYER_LEFT so that every client drops its copy of that row too.
    while (removeScoreboardRow(id))
        broadcastPlayerLeft(id);
    m_records.removeEntries(id);
    m_seats.left(id, m_clock());
    return removed;
}

bool ServerCore::removeScoreboardRow(qint32 id) {
    const int row = m_records.removeFirstRowOf(id);
    if (row < 0)
        return false;
    emit rowRemoved(row);
    return true;
}

void ServerCore::broadcastPlayerLeft(qint32 id) {
    m_transport.sendAfterSnapshotToAll(id, codec::buildPlayerLeft(id));
}

void ServerCore::registerColour(QStringView idText, QStringView colourText) {
    const std::optional<qint32> id = exactId(codec::numericValue(idText));
    const QString* name = id ? m_records.nameOf(*id) : nullptr;
    if (!name) {
        log(QStringLiteral("colour for an ID with no roster entry ignored"));
        return;
    }
    // One row per player: a client sends its colour after every roster until its row reaches
    // it, so repeats are normal when players join within one round trip.
    if (m_records.hasRowOf(*id)) {
        drop(*id, codec::PKT_COLOUR, "the player already has a scoreboard row", Counts::Repeat);
        return;
    }
    if (m_records.boardFull()) {
        log(QStringLiteral("colour of %1 refused: the scoreboard is full")
                .arg(m_log.describe(*id)));
        return;
    }
    const int row = m_records.appendRow(*id, *name, colourText);
    m_seats.registered(*id);
    emit rowAppended(row);
    m_log.sessionEvent(SessionEvent::Registration,
                       QStringLiteral("%1 registered colour %2 (row %3)")
                           .arg(m_log.describe(*id), loggable(colourText), QString::number(row)),
                       m_clock());
    broadcastScoreboard();
}

void ServerCore::broadcastScoreboard() {
    m_transport.sendScoreboardToAll(m_records.scoreboardMessage());
}

namespace {

// The relayed copy is the received type byte and fields; only bytes behind the last field differ.
QByteArray relayedBytes(const QByteArray& message, qsizetype end) {
    return end == message.size() ? message : message.first(end);
}

} // namespace

bool ServerCore::fieldsRead(codec::FieldStatus status, qint32 senderId, quint8 type,
                            const char* tooLong) {
    switch (status) {
    case codec::FieldStatus::Read:
        return true;
    case codec::FieldStatus::EndsEarly:
        drop(senderId, type, kEndsEarly);
        return false;
    case codec::FieldStatus::TooLong:
        drop(senderId, type, tooLong);
        return false;
    }
    return false;
}

bool ServerCore::relayChat(qint32 senderId, const QByteArray& message,
                           codec::MessageReader& reader) {
    // The speaker check held the line to its cap.
    if (!fieldsRead(codec::skip<codec::ChatMessage>(reader), senderId, codec::PKT_CHAT, ""))
        return false;
    m_transport.sendToAll(relayedBytes(message, reader.offset()));
    return true;
}

bool ServerCore::relayPlayerState(qint32 senderId, const QByteArray& message,
                                  codec::MessageReader& reader) {
    // Stepped over, not decoded: the relay copies the fields it does not interpret.
    if (!fieldsRead(codec::skip<codec::PlayerStateMessage>(reader, codec::Caps::held()), senderId,
                    codec::PKT_PLAYER_STATE, "the snapshot is longer than 2048 bytes"))
        return false;
    m_transport.sendSnapshotToAll(senderId, relayedBytes(message, reader.offset()));
    return true;
}

bool ServerCore::relayKill(qint32 senderId, const QByteArray& message,
                           codec::MessageReader& reader) {
    // Every field is an ID or a shot number; longer texts are not even decoded.
    codec::KillMessage report;
    if (!fieldsRead(codec::read(reader, report, codec::Caps::held()), senderId, codec::PKT_KILL,
                    "a field is longer than any player ID"))
        return false;
    const codec::KillMessage* kill = &report;
    const int victimRow = m_records.firstRowWithText(kill->victim);
    if (victimRow < 0) {
        drop(senderId, codec::PKT_KILL, "the victim text matches no scoreboard row");
        return false;
    }
    m_records.raiseDeaths(victimRow);
    const int shooterRow = m_records.firstRowWithText(kill->shooter);
    if (shooterRow >= 0)
        m_records.raiseKills(shooterRow);
    emit rowChanged(victimRow);
    if (shooterRow >= 0 && shooterRow != victimRow)
        emit rowChanged(shooterRow);
    if (m_log.hitLineDue(senderId, m_clock())) {
        log(QStringLiteral("%1 was hit by player %2%3 (shot %4)")
                .arg(m_log.describe(senderId), loggable(kill->shooter),
                     shooterRow >= 0 ? QString() : QStringLiteral(", who has no row"),
                     loggable(kill->shot)));
    }
    m_transport.sendToAll(relayedBytes(message, reader.offset()));
    return true;
}

// Per type: how the message names its speaker, the reason logged when it names another, and
// what the server does with it. Types without a route are dropped.
const ServerCore::Route* ServerCore::routeFor(quint8 type) {
    using C = Admission::Connection;
    static const Route routes[] = {
        // The hot path: only field 1 is decoded (for the check); the relay steps over the rest.
        {codec::PKT_PLAYER_STATE, &speakerMismatch<codec::PlayerStateMessage>, Speaker::FirstField,
         "field 1 names another player", &ServerCore::relayPlayerState, &C::snapshot,
         &kSnapshotBudget, &C::snapshotBytes, &kSnapshotBytesBudget},
        // The line names its speaker; nobody may speak under another player's name.
        {codec::PKT_CHAT, &speakerMismatch<codec::ChatMessage>, Speaker::ChatPrefix,
         "the line does not begin with the sender's name and \":>\"", &ServerCore::relayChat,
         &C::chat, &kChatBudget, &C::chatBytes, &kChatBytesBudget},
        // Once per player: the bad messages' budget is enough.
        {codec::PKT_PLAYER_LEFT, &speakerMismatch<codec::PlayerLeftMessage>, Speaker::FirstField,
         "it names another player", &ServerCore::leave, nullptr, nullptr, nullptr, nullptr},
        {codec::PKT_COLOUR, &speakerMismatch<codec::ColourMessage>, Speaker::FirstField,
         "it names another player", &ServerCore::takeColour, &C::colour, &kColourBudget, nullptr,
         nullptr},
        {codec::PKT_KILL, &speakerMismatch<codec::KillMessage>, Speaker::FirstField,
         "the victim is not the sender", &ServerCore::relayKill, &C::kill, &kKillBudget, nullptr,
         nullptr},
    };
    for (const Route& route : routes) {
        if (route.type == type)
            return &route;
    }
    return nullptr;
}

void ServerCore::receive(qint32 senderId, const QByteArray& message) {
    const std::optional<quint8> type = codec::messageType(message);
    if (!type) {
        drop(senderId, 0, "empty message");
        return;
    }
    // Leaving or being kicked ends a player's right to speak in the session.
    const QString* sender = m_records.nameOf(senderId);
    if (!sender) {
        drop(senderId, *type, "the sender has no roster entry");
        return;
    }
    const Route* route = routeFor(*type);
    if (!route)
        return drop(senderId, *type, "not a type the server acts on");
    if (route->bucket) {
        // Judged before anything is read, so a flood costs a lookup per message. A message the
        // line count lets through but the bytes do not takes its line token all the same.
        const qint64 now = m_clock();
        if (!m_admission.withinBudget(senderId, route->bucket, *route->budget, now) ||
            (route->byteBucket &&
             !m_admission.withinBudget(senderId, route->byteBucket, *route->byteBudget, now,
                                       message.size())))
            return drop(senderId, *type, "over its budget", Counts::OverBudget);
    }
    codec::MessageReader reader(message, 1);
    if (const char* reason =
            route->checkSpeaker(route->speaker, route->mismatch, senderId, *sender, reader))
        return drop(senderId, *type, reason);
    (this->*route->act)(senderId, message, reader);
}

bool ServerCore::leave(qint32 senderId, const QByteArray&, codec::MessageReader&) {
    const QString who = m_log.describe(senderId);
    const bool established = isEstablished(senderId);
    dropPlayer(senderId);
    logDeparture(established, QStringLiteral("%1 left (%2 in the roster)")
                                  .arg(who, QString::number(m_records.rosterSize())));
    return true;
}

bool ServerCore::takeColour(qint32 senderId, const QByteArray&, codec::MessageReader& reader) {
    constexpr const char* kNotAColour =
        "the colour is not the number text of a colour 0 to 16777215";
    codec::ColourMessage colour;
    if (!fieldsRead(codec::read(reader, colour, codec::Caps::held()), senderId, codec::PKT_COLOUR,
                    kNotAColour))
        return false;
    if (!isColourText(colour.colourText)) {
        drop(senderId, codec::PKT_COLOUR, kNotAColour);
        return false;
    }
    registerColour(colour.idText, colour.colourText);
    return true;
}

bool ServerCore::kick(qint32 id) {
    const QString who = m_log.describe(id);
    if (dropPlayer(id) == 0) {
        const SeatLedger::Seat* seat = m_seats.find(id);
        if (!seat || seat->closing) {
            log(QStringLiteral("kick of %1 ignored: no open connection holds that ID").arg(id));
            return false;
        }
        ++m_records.counters().kicked;
        closeConnection(id);
        log(QStringLiteral("kicked the connection of player %1, which had left").arg(id));
        return true;
    }
    // After the PKT_PLAYER_LEFT above, so the kicked player still learns it was removed.
    ++m_records.counters().kicked;
    closeConnection(id);
    log(QStringLiteral("kicked %1 (%2 in the roster)")
            .arg(who, QString::number(m_records.rosterSize())));
    return true;
}

void ServerCore::connectionEnded(qint32 playerId, const QString& reason) {
    m_log.connectionEnded(playerId, m_clock());
    m_admission.forget(playerId);
    const bool established = isEstablished(playerId);
    m_seats.ended(playerId);
    if (!m_records.inRoster(playerId)) {
        // It left or was kicked before its connection ended: that departure was announced.
        m_log.sessionEvent(SessionEvent::ConnectionEnd,
                           QStringLiteral("the connection of player %1 ended (%2)")
                               .arg(QString::number(playerId), loggable(reason)),
                           m_clock());
        return;
    }
    // A crash, a dropped link or a cut connection is a departure like any other, so nobody
    // keeps a ghost of it and its seat and name are free for a reconnect.
    const QString who = m_log.describe(playerId);
    dropPlayer(playerId);
    logDeparture(established,
                 QStringLiteral("the connection of %1 ended (%2); it left (%3 in the roster)")
                     .arg(who, loggable(reason), QString::number(m_records.rosterSize())));
}

} // namespace zanthe::core
