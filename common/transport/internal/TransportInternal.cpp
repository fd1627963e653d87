#include "transport/internal/TransportInternal.h"

#include "transport/internal/Framing.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>

namespace zanthe::transport {

int housekeepingIntervalMs(const Limits& limits) {
    const int shortest =
        std::min({limits.heartbeatIntervalMs, limits.handshakeTimeoutMs, limits.deadPeerTimeoutMs,
                  limits.closeGraceMs, limits.frameDeadlineMs});
    return std::clamp(shortest / 4, 5, 250);
}

QString peerLabel(const QTcpSocket* socket) {
    QHostAddress address = socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return QStringLiteral("%1 port %2").arg(address.toString()).arg(socket->peerPort());
}

void logDrop(const QString& line) {
    // Straight to stderr: a message handler installed by the program must not swallow it.
    std::fprintf(stderr, "zanthe transport: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

const QByteArray& heartbeatFrame() {
    static const QByteArray frame = wire::encodeFrame(wire::FrameKind::Heartbeat);
    return frame;
}

const QByteArray& goodbyeFrame() {
    static const QByteArray frame = wire::encodeFrame(wire::FrameKind::Goodbye);
    return frame;
}

} // namespace zanthe::transport
