#pragma once

#include "transport/TransportCounters.h"
#include "transport/TransportTypes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zanthe::transport {

// What the server knows of a client when its hello arrives, for the admission check.
struct JoinRequest {
    QHostAddress address; // an IPv4-mapped IPv6 peer as its IPv4 address
    QString name;
    std::optional<QString> password; // what a version 2 hello carries; nullopt for version 1
};

struct Refusal {
    RefuseReason reason = RefuseReason::BadHandshake;
    QString description; // English, shown to the player
};

// Where a newer whole (sendWholeToAll) goes while an older copy still waits for a client.
enum class Supersede { InPlace, AtEnd };
inline constexpr int kWholeKinds = 2;

// Consulted for every hello that passed the transport's own checks, before a seat is given:
// nullopt admits the client.
using AdmissionCheck = std::function<std::optional<Refusal>(const JoinRequest& request)>;

// The hosting side of a session over TCP. Every event is a signal emitted on the thread that
// runs the event loop the server lives in.
class SessionServer : public QObject {
    Q_OBJECT
public:
    explicit SessionServer(Limits limits = {}, QObject* parent = nullptr);
    ~SessionServer() override;

    // Listens on `port` (0 picks a free one) on IPv4 and IPv6. Emits createPlayer for the
    // server's own player before returning. maxPlayers counts that own player.
    TransportError host(quint16 port, const QString& applicationGuid, qint32 maxPlayers,
                        const QString& sessionName);
    bool isHosting() const;
    quint16 port() const;
    qint32 serverPlayerId() const;

    // Consulted for every hello before a seat is given (bans, the session password); set it
    // before hosting.
    void setAdmissionCheck(AdmissionCheck check);
    // The address a connected client came from (IPv4-mapped as IPv4), nullopt for an unknown
    // player.
    std::optional<QHostAddress> clientAddress(qint32 playerId) const;
    // The name a connected client registered, or nullopt for an unknown player.
    std::optional<QString> clientName(qint32 playerId) const;
    // Queues `message` to every connected client (never the server's own player), guaranteed
    // and in order. The frame is encoded once and shared by all clients.
    void sendToAll(const QByteArray& message);
    // The same for a message that makes the previous one with the same `key`, a connected
    // client's player ID, worthless (its snapshot); any other key sends it like sendToAll. A client
    // that is behind gets only the newest: a snapshot still waiting for it is replaced in its place
    // among the waiting snapshots, so it never comes later than the one it replaced would have.
    void sendLatestToAll(qint32 key, const QByteArray& message);
    // A message that must arrive and must not overtake `key`'s snapshot still waiting for a
    // client (its sender's departure): that snapshot goes first. Every other message that must
    // arrive goes ahead of waiting snapshots.
    void sendToAllAfterLatest(qint32 key, const QByteArray& message);
    // A message that must arrive and that makes the copy of the same `kind` (0 to
    // kWholeKinds - 1) still waiting for a client worthless, a whole list or state (the roster,
    // the scoreboard): a client that is behind gets only the newest. Supersede::InPlace puts it
    // where the older copy stands, for a list that later messages refer to (they still find
    // their entries in it); Supersede::AtEnd drops the older copy and queues the newer one at
    // the end, for a state that later messages change (what changed it meanwhile is in the
    // newer copy). A message sent with sendToAllAfterLatest() leaves the copies waiting before
    // it as they are, and so do the messages sent in reaction to a client's createPlayer for
    // that client.
    void sendWholeToAll(int kind, Supersede where, const QByteArray& message);
    // "<scheme>:/provider=<name>;hostname=<address>;port=<port>" for local address `index`
    // (only 0 exists), or nullopt when not hosting.
    std::optional<QString> localAddressUrl(int index = 0) const;
    // Closes one player's connection after what was already queued for it has been written.
    void disconnectPlayer(qint32 playerId);
    // Cancels everything, stops the events, closes every connection and the listener. No signal
    // is emitted after it.
    void shutdown();

    int connectedClientCount() const;
    // Connections that have not finished the handshake yet (they hold no seat).
    int pendingConnectionCount() const;
    const Limits& limits() const;
    QString sessionName() const;
    qint32 maxPlayers() const;
    const TransportCounters& counters() const;

signals:
    void createPlayer(qint32 playerId);
    void receive(qint32 senderId, const QByteArray& message);
    // A client's connection ended (goodbye, closed, dead, or broke a limit).
    void destroyPlayer(qint32 playerId, const QString& reason);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace zanthe::transport
