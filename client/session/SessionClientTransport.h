#pragma once

// The real transport behind the session: a SessionClient over TCP.

#include "session/Session.h"

namespace zanthe::session {

std::unique_ptr<Transport> makeSessionClientTransport(transport::Limits limits = {});
// A factory for ClientSession::Options that never fails.
TransportFactory sessionClientFactory(transport::Limits limits = {});

} // namespace zanthe::session
