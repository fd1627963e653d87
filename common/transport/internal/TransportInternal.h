#pragma once

// Helpers shared by the server and the client side of the transport.

#include "transport/TransportTypes.h"

#include <QByteArray>
#include <QString>

class QTcpSocket;

namespace zanthe::transport {

// How much one read takes from a socket before the frames in it are handled.
inline constexpr qint64 kReadChunkBytes = 64 * 1024;
// How much a socket takes from the kernel ahead of what has been handled.
inline constexpr qint64 kReadBufferBytes = 4 * kReadChunkBytes;

// The period of the one housekeeping timer: fine enough for the shortest limit.
int housekeepingIntervalMs(const Limits& limits);

// "127.0.0.1 port 50312": IPv4-mapped IPv6 addresses are shown as plain IPv4.
QString peerLabel(const QTcpSocket* socket);

// The one stderr line for a peer that is cut off or refused.
void logDrop(const QString& line);

const QByteArray& heartbeatFrame();
const QByteArray& goodbyeFrame();

} // namespace zanthe::transport
