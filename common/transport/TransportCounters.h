#pragma once

#include <QtGlobal>

namespace zanthe::transport {

// What a hosting SessionServer has counted since it started hosting, for the server's status.
struct TransportCounters {
    qint64 bytesIn = 0;  // of whole frames received, headers included
    qint64 bytesOut = 0; // handed to the kernel for sending
    // Connections the transport ended against the peer's will, by reason.
    qint64 refused = 0;          // turned away in the handshake (full, wrong program, bad name)
    qint64 handshakeTimeout = 0; // no handshake in time
    qint64 badStream = 0;        // bytes that are no frame, a frame over the limit, out of turn
    qint64 backlog = 0;          // did not read what it must
    qint64 silent = 0;           // went silent past the dead-peer limit
    qint64 trickle = 0;          // a frame not whole in time
};

} // namespace zanthe::transport
