#pragma once

// The server's route table: for each message type, how its speaker is checked, which budget it
// takes and which handler acts on it. The handlers keep the session's records (SessionRecords),
// ask admission (Admission) whether a connection may speak, write the log (ServerLog) and relay
// chat lines, snapshots and kill reports to all players. No widgets: the console mirrors the
// columns through the row signals, and every byte goes out through ServerTransport.

#include "codec/MessageBuffer.h"
#include "core/Admission.h"
#include "core/Budgets.h"
#include "core/SeatLedger.h"
#include "core/ServerLog.h"
#include "core/ServerTransport.h"
#include "core/SessionRecords.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

namespace zanthe::core {

class ServerCore : public QObject {
    Q_OBJECT
public:
    // One line per event worth an operator's attention; the default writes to stderr.
    using LogSink = ServerLog::Sink;

    // Milliseconds on a monotonic clock: the budgets go by it. The default counts from the
    // core's construction; tests set their own so that time passes without sleeping.
    using Clock = std::function<qint64()>;

    explicit ServerCore(ServerTransport& transport, LogSink log = {}, QObject* parent = nullptr);
    void setClock(Clock clock);
    void setSeatLimits(const SeatLimits& limits) { m_seatLimits = limits; }
    // Writes the log lines that waited for their interval (counted drops and hits) and closes
    // the connections that hold a seat past its limit; the core's own timer calls it every
    // second.
    void housekeeping();

    // Transport events.
    void createPlayer(qint32 playerId);
    void receive(qint32 senderId, const QByteArray& message);
    // The transport noticed that a connection ended (goodbye, reset, dead peer, a broken limit):
    // a player still in the roster leaves as if it had sent PKT_PLAYER_LEFT. One that already
    // left or was kicked is not announced twice.
    void connectionEnded(qint32 playerId, const QString& reason);

    void addPlayer(const QString& name, qint32 id);
    // Removes every entry holding `id`, each with its first scoreboard row, and announces each
    // removal. Returns the number of entries removed; 0 changes nothing and sends nothing.
    int dropPlayer(qint32 id);
    // Removes the first row of `id`; false when it has none.
    bool removeScoreboardRow(qint32 id);
    void broadcastPlayerLeft(qint32 id);
    // Appends the row of the player the ID text names and broadcasts the scoreboard; a player
    // that already has a row keeps it, and nothing is sent.
    void registerColour(QStringView idText, QStringView colourText);
    void broadcastScoreboard();
    // Each reads the rest of `message` at `reader` and sends the relayed copy: the type byte and
    // the fields exactly as received, nothing behind the last field. False when it was dropped.
    // `senderId` is the transport's sender, already checked to be the player the message names.
    bool relayChat(qint32 senderId, const QByteArray& message, codec::MessageReader& reader);
    bool relayPlayerState(qint32 senderId, const QByteArray& message, codec::MessageReader& reader);
    bool relayKill(qint32 senderId, const QByteArray& message, codec::MessageReader& reader);

    // The operator's kick: dropPlayer, then the connection is closed behind the PKT_PLAYER_LEFT
    // so the kicked player reads nothing more of the session. A welcomed connection without an
    // entry (it left but stays connected) is closed too. False when no open connection holds
    // `id`.
    bool kick(qint32 id);

    qint32 serverPlayerId() const { return m_records.serverPlayerId(); }
    const std::vector<ServerRosterEntry>& roster() const { return m_records.roster(); }
    const Scoreboard& scoreboard() const { return m_records.scoreboard(); }
    qint64 droppedMessages() const { return m_records.droppedMessages(); }
    // Drops by kind and the connections the core ended, for the status (relays: the transport's).
    const SessionCounters& counters() const { return m_records.counters(); }
    // Every welcomed connection, with or without a roster entry.
    const SeatLedger& seats() const { return m_seats; }
    // The name a welcomed connection gave in its handshake (also after it left the roster).
    std::optional<QString> connectionName(qint32 id) const { return m_transport.clientName(id); }

    // Writes one line to the log sink (the console logs hosting through it too).
    void log(const QString& line) const { m_log.write(line); }

signals:
    void rowAppended(int row);
    void rowRemoved(int row);
    void rowChanged(int row);

private:
    using Action = bool (ServerCore::*)(qint32 senderId, const QByteArray& message,
                                        codec::MessageReader& reader);
    using SpeakerCheck = const char* (*)(Speaker speaker, const char* mismatch, qint32 senderId,
                                         const QString& senderName, codec::MessageReader reader);
    struct Route {
        quint8 type;
        SpeakerCheck checkSpeaker; // reads the first field of the type's layout
        Speaker speaker;
        const char* mismatch; // why a message naming another speaker is dropped
        Action act;           // reads from field 1 on
        Admission::BucketOf bucket;
        const Budget* budget;
        Admission::BucketOf byteBucket; // the bytes the messages may take, when budgeted too
        const Budget* byteBudget;
    };
    static const Route* routeFor(quint8 type);
    bool leave(qint32 senderId, const QByteArray& message, codec::MessageReader& reader);
    bool takeColour(qint32 senderId, const QByteArray& message, codec::MessageReader& reader);

    using Counts = Admission::Counts;
    void drop(qint32 senderId, quint8 type, const char* reason, Counts counts = Counts::Bad);
    // True when the message's fields were read whole; else it is dropped, as cut short or, when
    // a field or the whole broke its cap, for `tooLong`.
    bool fieldsRead(codec::FieldStatus status, qint32 senderId, quint8 type, const char* tooLong);
    // Admission cut the connection for its budgets: the player leaves, the connection closes.
    void cutOverBudget(qint32 id, qint64 now);
    void closeConnection(qint32 id);
    void closeOverdueSeats(qint64 now);
    // A player with a row that has been in the session kEstablishedAfterMs.
    bool isEstablished(qint32 id) const;
    // A departure's line: always written for an established player, else folded with the joins.
    void logDeparture(bool established, const QString& line);

    ServerTransport& m_transport;
    SessionRecords m_records;
    Admission m_admission;
    SeatLedger m_seats;
    SeatLimits m_seatLimits;
    ServerLog m_log;
    QElapsedTimer m_elapsed;
    Clock m_clock;
    QTimer m_housekeeping;
};

} // namespace zanthe::core
