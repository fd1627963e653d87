#pragma once

// The server's two records, `ServerRoster` and the five scoreboard columns, and the handlers
// that keep them and relay chat lines, snapshots and kill reports to all players. No widgets:
// the console mirrors the columns through the row signals, and every byte goes out through
// ServerTransport.

#include "codec/MessageBuffer.h"
#include "core/Budgets.h"
#include "core/SeatLedger.h"
#include "core/ServerTransport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <limits>
#include <vector>

namespace zanthe::server {

struct ServerRosterEntry {
    QString name;
    qint32 id = 0;
    bool operator==(const ServerRosterEntry&) const = default;
};

// Row r of every column belongs to the same player; the columns always have the same length.
struct Scoreboard {
    QStringList PlayerIndex;  // player ID, plain form
    QStringList PlayerName;   // name from ServerRoster
    QStringList PlayerColour; // colour text exactly as the player sent it
    QStringList PlayerWins;   // kills, plain form
    QStringList PlayerLosses; // deaths, plain form
    qsizetype rowCount() const { return PlayerIndex.size(); }
    bool hasRow(qsizetype row) const { return row >= 0 && row < rowCount(); }
    bool operator==(const Scoreboard&) const = default;
};

// The wire carries the roster's last index and the scoreboard's row count as int16.
inline constexpr qsizetype kMaxRosterEntries = 32768;
inline constexpr qsizetype kMaxScoreboardRows = 32767;

class ServerCore : public QObject {
    Q_OBJECT
public:
    // One line per event worth an operator's attention; the default writes to stderr.
    using LogSink = std::function<void(const QString& line)>;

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
    void CreatePlayer(qint32 playerId);
    void Receive(qint32 senderId, const QByteArray& message);
    // The transport noticed that a connection ended (goodbye, reset, dead peer, a broken limit):
    // a player still in the roster leaves as if it had sent PKT_PLAYER_LEFT. One that already
    // left or was kicked is not announced twice.
    void ConnectionEnded(qint32 playerId, const QString& reason);

    void AddPlayer(const QString& name, qint32 id);
    // Removes every entry holding `id`, each with its first scoreboard row, and announces each
    // removal. Returns the number of entries removed; 0 changes nothing and sends nothing.
    int DropPlayer(qint32 id);
    // Removes the first row of `id`; false when it has none.
    bool RemoveScoreboardRow(qint32 id);
    void BroadcastPlayerLeft(qint32 id);
    // Appends the row of the player the ID text names and broadcasts the scoreboard; a player
    // that already has a row keeps it, and nothing is sent.
    void RegisterColour(QStringView idText, QStringView colourText);
    void BroadcastScoreboard();
    // Each reads the rest of `message` at `reader` and sends the relayed copy: the type byte and
    // the fields exactly as received, nothing behind the last field. False when it was dropped.
    // `senderId` is the transport's sender, already checked to be the player the message names.
    bool RelayChat(qint32 senderId, const QByteArray& message, MessageReader& reader);
    bool RelayPlayerState(qint32 senderId, const QByteArray& message, MessageReader& reader);
    bool RelayKill(qint32 senderId, const QByteArray& message, MessageReader& reader);

    // The operator's kick: DropPlayer, then the connection is closed behind the PKT_PLAYER_LEFT
    // so the kicked player reads nothing more of the session. A welcomed connection without an
    // entry (it left but stays connected) is closed too. False when no connection holds `id`.
    bool Kick(qint32 id);

    qint32 ServerPlayerID() const { return m_serverPlayerId; }
    const std::vector<ServerRosterEntry>& ServerRoster() const { return m_roster; }
    const Scoreboard& scoreboard() const { return m_board; }
    qint64 droppedMessages() const { return m_dropped; }
    // Every welcomed connection, with or without a roster entry.
    const SeatLedger& seats() const { return m_seats; }
    // The name a welcomed connection gave in its handshake (also after it left the roster).
    std::optional<QString> connectionName(qint32 id) const { return m_transport.clientName(id); }

    // Writes one line to the log sink (the console logs hosting through it too).
    void log(const QString& line) const;

signals:
    void rowAppended(int row);
    void rowRemoved(int row);
    void rowChanged(int row);

private:
    // How a message names the player it speaks for, checked against its transport sender.
    enum class Speaker {
        ChatPrefix,      // the line begins with the sender's name and ":>"
        Int32Field,      // field 1 is the sender's ID as int32
        NumberTextField, // field 1 is a number text whose value is the sender's ID
    };
    using Action = bool (ServerCore::*)(qint32 senderId, const QByteArray& message,
                                        MessageReader& reader);
    // One budget's tokens: a message takes one, and they come back at the budget's rate.
    struct Bucket {
        double tokens = -1; // below 0 until first used, then full
        qint64 at = 0;
        bool take(const Budget& budget, qint64 now, qint64 amount = 1);
    };
    // What the server keeps of a connection while it lasts (after its player left, too).
    struct Peer {
        Bucket colour, chat, chatBytes, snapshot, snapshotBytes, kill, bad;
        qint64 lastSecondOver = -2; // the last whole second in which it went over a budget
        int secondsOver = 0;        // consecutive seconds over a budget, up to that one
        bool cut = false;           // disconnected for its budgets; the rest of it is ignored
        // Dropped messages not yet in the log: the first one's line and counts by kind.
        qint64 dropsPending = 0;
        QString firstDrop;
        QMap<QString, qint64> dropCounts;
        qint64 dropsSince = 0;
        qint64 lastDropLine = std::numeric_limits<qint64>::min() / 2;
        // Hits this player reported that have no line of their own.
        qint64 hitsPending = 0;
        qint64 lastHitLine = std::numeric_limits<qint64>::min() / 2;
    };
    using BucketOf = Bucket Peer::*;
    struct Route {
        quint8 type;
        Speaker speaker;
        const char* mismatch; // why a message naming another speaker is dropped
        Action act;           // reads from field 1 on
        BucketOf bucket;
        const Budget* budget;
        BucketOf byteBucket; // what the messages may take in bytes, when that is budgeted too
        const Budget* byteBudget;
    };
    static const Route* routeFor(quint8 type);
    // nullptr when the message speaks for its sender, else the reason to drop it.
    static const char* speakerMismatch(const Route& route, qint32 senderId,
                                       const QString& senderName, MessageReader reader);
    bool Leave(qint32 senderId, const QByteArray& message, MessageReader& reader);
    bool Colour(qint32 senderId, const QByteArray& message, MessageReader& reader);

    // How a dropped message counts against its sender: honest clients repeat a colour, and an
    // over-budget message was not looked at.
    enum class Counts { Bad, Repeat, OverBudget };
    void drop(qint32 senderId, quint8 type, const char* reason, Counts counts = Counts::Bad);
    void wentOverBudget(qint32 id, Peer& peer, qint64 now);
    void logDrops(qint32 id, Peer& peer, qint64 now);
    void logHits(qint32 id, Peer& peer, qint64 now);
    // A join, a registration or a departure: its own line while the second's share lasts, else
    // counted. Lines about an established player (kEstablishedAfterMs) are never counted away:
    // an honest player's departure or cut must stay in the log whatever churn goes on beside it.
    enum class SessionEvent { Join, Registration, Departure, ConnectionEnd };
    void logSessionEvent(SessionEvent event, const QString& line);
    void logSessionEventsLeftOut();
    bool isEstablished(qint32 id) const;
    // A departure's line: always written for a player with a row, else folded with the joins.
    void logDeparture(bool established, const QString& line);
    QString describe(qint32 id) const;
    void closeConnection(qint32 id);
    void closeOverdueSeats(qint64 now);
    int firstRowWithText(const QString& idText) const;
    void raiseCount(QStringList& column, int row);

    ServerTransport& m_transport;
    LogSink m_log;
    qint32 m_serverPlayerId = 0;
    std::vector<ServerRosterEntry> m_roster;
    // The name of the first entry of each ID in m_roster: the per-message sender check is a
    // lookup, not a walk of the roster.
    QHash<qint32, QString> m_names;
    Scoreboard m_board;
    qint64 m_dropped = 0;
    QElapsedTimer m_elapsed;
    Clock m_clock;
    QHash<qint32, Peer> m_peers;
    SeatLedger m_seats;
    SeatLimits m_seatLimits;
    QTimer m_housekeeping;
    qint64 m_eventSecondStart = std::numeric_limits<qint64>::min() / 2;
    int m_eventLines = 0;     // lines of their own in the current second
    qint64 m_leftOut[4] = {}; // by SessionEvent
};

} // namespace zanthe::server
