/*
 * Builds the LAN discovery responder for a session that is already hosting: a callback reads the
 * roster and the session each time it runs, and the responder listens on the session's own port
 * number.
 */
#include "console/SessionAnnouncer.h"

#include "core/ServerCore.h"
#include "transport/SessionServer.h"

#include <algorithm>
#include <limits>

namespace zanthe::console {

std::unique_ptr<discovery::DiscoveryResponder>
announceSession(core::ServerCore& core, const transport::SessionServer& session, bool isPrivate,
                discovery::ResponderLimits limits) {
    // The callback keeps bare pointers, so the core, like the session, has to outlive the
    // responder.
    const core::ServerCore* records = &core;
    const transport::SessionServer* hosted = &session;
    auto announce = [records, hosted, isPrivate] {
        constexpr qsizetype kMost = std::numeric_limits<quint16>::max();
        discovery::Announcement a;
        a.sessionName = hosted->sessionName();
        a.players = quint16(qMin<qsizetype>(kMost, qsizetype(records->roster().size())));
        // The server's own player takes one seat: a maximum of 11 announces 10. The lower clamp
        // keeps a maximum of 0 from wrapping to 65535.
        a.seats = quint16(std::clamp<qsizetype>(qsizetype(hosted->maxPlayers()) - 1, 0, kMost));
        a.tcpPort = hosted->port();
        a.isPrivate = isPrivate;
        return a;
    };
    auto responder = std::make_unique<discovery::DiscoveryResponder>(announce, limits);
    QString why;
    if (!responder->start(session.port(), &why)) {
        core.log(QStringLiteral("LAN discovery is off: cannot listen on UDP port %1 (%2)")
                     .arg(QString::number(session.port()), why));
        return nullptr;
    }
    core.log(QStringLiteral("answering LAN discovery on UDP port %1 (--no-discovery: silent)")
                 .arg(responder->port()));
    return responder;
}

} // namespace zanthe::console
