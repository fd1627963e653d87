#pragma once

// What the server core needs from the session transport. The core only ever speaks to all
// players at once, asks for a joining player's name and closes a kicked player's connection,
// so tests can run it on a recording fake as well as on the real SessionServer.

#include "core/SessionCounters.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::core {

class ServerCore;

class ServerTransport {
public:
    virtual ~ServerTransport() = default;
    // Guaranteed, in order, to every connected client; never to the server's own player.
    virtual void sendToAll(const QByteArray& message) = 0;
    // The same for `senderId`'s snapshot, which makes its earlier one worthless: a client that
    // is behind may get only the newest of a sender's snapshots (never an older one after a
    // newer one, never one after the sender's departure); other messages may overtake it.
    virtual void sendSnapshotToAll(qint32 senderId, const QByteArray& message) {
        (void)senderId;
        sendToAll(message);
    }
    // A message that must arrive about `senderId` (its departure), which its waiting snapshot
    // must not come after.
    virtual void sendAfterSnapshotToAll(qint32 senderId, const QByteArray& message) {
        (void)senderId;
        sendToAll(message);
    }
    // A whole roster, which makes the one still waiting for a client worthless: a client that
    // is behind may get only the newest, in the older one's place (so whatever came after that
    // one still finds its players listed), except a roster still listing a player whose
    // departure (sendAfterSnapshotToAll) came after it, and the first a client gets, which
    // names it last.
    virtual void sendRosterToAll(const QByteArray& message) { sendToAll(message); }
    // A whole scoreboard, which makes the one still waiting for a client worthless: a client
    // that is behind may get only the newest, after everything sent before it (the kills in
    // between are counted in it).
    virtual void sendScoreboardToAll(const QByteArray& message) { sendToAll(message); }
    // The name the player registered with the transport; nullopt for an unknown player.
    virtual std::optional<QString> clientName(qint32 playerId) const = 0;
    // Closes the player's connection once what was queued for it has been written.
    virtual void disconnectPlayer(qint32 playerId) = 0;
};

// The real transport. Without a server (before hosting was set up, after shutdown) every send
// is dropped and no name is known, as the transport itself does when it is not hosting.
class SessionServerTransport : public ServerTransport {
public:
    explicit SessionServerTransport(transport::SessionServer* server = nullptr)
        : m_server(server) {}
    void setServer(transport::SessionServer* server) { m_server = server; }
    transport::SessionServer* server() const { return m_server; }

    void sendToAll(const QByteArray& message) override;
    void sendSnapshotToAll(qint32 senderId, const QByteArray& message) override;
    void sendAfterSnapshotToAll(qint32 senderId, const QByteArray& message) override;
    void sendRosterToAll(const QByteArray& message) override;
    void sendScoreboardToAll(const QByteArray& message) override;
    std::optional<QString> clientName(qint32 playerId) const override;
    void disconnectPlayer(qint32 playerId) override;

    // Messages sent to all since construction, by type byte.
    const SessionCounters::ByType& relayed() const { return m_relayed; }

private:
    transport::SessionServer* m_server;
    SessionCounters::ByType m_relayed{};
};

// Delivers the session's transport events (a player created, a message received, a connection
// ended) to the core. Connect before hosting: the server's own player is created inside host().
void routeEvents(transport::SessionServer& session, ServerCore& core);

} // namespace zanthe::core
