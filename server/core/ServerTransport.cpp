/*
 * Adapts the core's sends to the SessionServer and carries the session's signals back to the core.
 * Each send first checks m_server and does nothing without one, then counts the message by its
 * type byte and hands it to the queueing call that suits its kind. The counts are thus per message
 * sent to all, not per client reached.
 */
#include "core/ServerTransport.h"

#include "core/ServerCore.h"
#include "transport/SessionServer.h"

namespace zanthe::core {

void SessionServerTransport::sendToAll(const QByteArray& message) {
    if (!m_server)
        return;
    // An empty message has no front() to read, so it is counted under type 0. Messages dropped for
    // want of a server are not counted.
    ++m_relayed[SessionCounters::slot(message.isEmpty() ? 0 : quint8(message.front()))];
    m_server->sendToAll(message);
}

void SessionServerTransport::sendSnapshotToAll(qint32 senderId, const QByteArray& message) {
    if (!m_server)
        return;
    ++m_relayed[SessionCounters::slot(message.isEmpty() ? 0 : quint8(message.front()))];
    m_server->sendLatestToAll(senderId, message);
}

void SessionServerTransport::sendAfterSnapshotToAll(qint32 senderId, const QByteArray& message) {
    if (!m_server)
        return;
    ++m_relayed[SessionCounters::slot(message.isEmpty() ? 0 : quint8(message.front()))];
    m_server->sendToAllAfterLatest(senderId, message);
}

namespace {
// The two wholes the transport replaces while they wait.
constexpr int kRosterWhole = 0;
// The numbers keep the two apart, so a new scoreboard never replaces a waiting roster.
constexpr int kScoreboardWhole = 1;
} // namespace

void SessionServerTransport::sendRosterToAll(const QByteArray& message) {
    if (!m_server)
        return;
    ++m_relayed[SessionCounters::slot(message.isEmpty() ? 0 : quint8(message.front()))];
    m_server->sendWholeToAll(kRosterWhole, transport::Supersede::InPlace, message);
}

void SessionServerTransport::sendScoreboardToAll(const QByteArray& message) {
    if (!m_server)
        return;
    ++m_relayed[SessionCounters::slot(message.isEmpty() ? 0 : quint8(message.front()))];
    m_server->sendWholeToAll(kScoreboardWhole, transport::Supersede::AtEnd, message);
}

std::optional<QString> SessionServerTransport::clientName(qint32 playerId) const {
    if (!m_server)
        return std::nullopt;
    return m_server->clientName(playerId);
}

// Call once per pair: Qt does not merge repeated connections, so a second call would deliver every
// event twice.
void routeEvents(transport::SessionServer& session, ServerCore& core) {
    QObject::connect(&session, &transport::SessionServer::createPlayer, &core,
                     &ServerCore::createPlayer);
    QObject::connect(&session, &transport::SessionServer::receive, &core, &ServerCore::receive);
    QObject::connect(&session, &transport::SessionServer::destroyPlayer, &core,
                     &ServerCore::connectionEnded);
}

void SessionServerTransport::disconnectPlayer(qint32 playerId) {
    if (m_server)
        m_server->disconnectPlayer(playerId);
}

} // namespace zanthe::core
