#pragma once

// Helpers shared by the server and the client side of the transport.

#include "transport/TransportTypes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <utility>

class QTcpSocket;

namespace zanthe::transport {

// How much one read takes from a socket before the frames in it are handled.
inline constexpr qint64 kReadChunkBytes = 64 * 1024;
// How much a socket takes from the kernel ahead of what has been handled.
inline constexpr qint64 kReadBufferBytes = 4 * kReadChunkBytes;

// The period of the one housekeeping timer: fine enough for the shortest limit.
int housekeepingIntervalMs(const Limits& limits);

// The peer's address, an IPv4-mapped IPv6 address as plain IPv4.
QHostAddress peerAddress(const QTcpSocket* socket);
// "127.0.0.1 port 50312": IPv4-mapped IPv6 addresses are shown as plain IPv4.
QString peerLabel(const QTcpSocket* socket);
// Both for a connected socket's descriptor.
std::pair<QHostAddress, QString> peerOf(int descriptor);

// A flood of refused or cut connections must not flood the log: this many lines a second are
// written, the rest counted into one line.
inline constexpr int kLogLinesPerSecond = 20;

// The one stderr line for a peer that is cut off or refused (while the second's share lasts).
void logDrop(const QString& line);
// The line about a welcomed player's connection, written whatever the share: an honest
// player's cut must not vanish among a flood of refusals. Welcomes are budgeted, so these are
// too.
void logPlayerLine(const QString& line);
// Writes the count of lines left out once their second is over; the housekeeping tick calls it.
void flushLogDrops();

const QByteArray& heartbeatFrame();
const QByteArray& goodbyeFrame();

} // namespace zanthe::transport
