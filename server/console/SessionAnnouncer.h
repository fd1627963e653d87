#pragma once

// Answers LAN discovery for a hosted session: its name, the players in the roster, the seats,
// the TCP port and whether a password is asked (never the password), on the session's port
// over UDP. Both consoles start one after hosting
// unless the operator said --no-discovery.

#include "discovery/DiscoveryResponder.h"

#include <memory>

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::core {
class ServerCore;
}

namespace zanthe::console {

// Logs through the core what it does ("answering LAN discovery ...", or why it cannot); null
// when it could not listen. `session` must be hosting and outlive the responder.
std::unique_ptr<discovery::DiscoveryResponder>
announceSession(core::ServerCore& core, const transport::SessionServer& session, bool isPrivate,
                discovery::ResponderLimits limits = {});

} // namespace zanthe::console
