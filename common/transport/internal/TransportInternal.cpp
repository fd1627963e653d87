/*
 * Small helpers shared by the transport code: the housekeeping interval, readable peer addresses,
 * a log to stderr with a limit per second, and two ready-made frames. The log functions share one
 * window for the whole process and hold its mutex while they count and write. The window turns
 * only when one of them is called, as no timer drives it.
 */
#include "transport/internal/TransportInternal.h"

#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QLocale>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zanthe::transport {

int housekeepingIntervalMs(const Limits& limits) {
    const int shortest =
        std::min({limits.heartbeatIntervalMs, limits.handshakeTimeoutMs, limits.deadPeerTimeoutMs,
                  limits.closeGraceMs, limits.frameDeadlineMs});
    // A quarter of the shortest limit, kept between 5 and 250 ms: 200 gives 50, 12 gives 3 and is
    // raised to 5, and 4000 gives 1000 and is lowered to 250.
    return std::clamp(shortest / 4, 5, 250);
}

QHostAddress peerAddress(const QTcpSocket* socket) {
    QHostAddress address = socket->peerAddress();
    // A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses; these are turned into
    // plain IPv4, so that one host has one form.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return address;
}

QString peerLabel(const QTcpSocket* socket) {
    return QStringLiteral("%1 port %2").arg(peerAddress(socket).toString()).arg(socket->peerPort());
}

std::pair<QHostAddress, QString> peerOf(int descriptor) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    QHostAddress address;
    quint16 port = 0;
    // Works on a bare descriptor, with no QTcpSocket needed. If the call fails, the address stays
    // null and the port 0.
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &size) == 0) {
        address.setAddress(reinterpret_cast<const sockaddr*>(&storage));
        if (storage.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
        else if (storage.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return {address, QStringLiteral("%1 port %2").arg(address.toString()).arg(port)};
}

namespace {

// Shared by every transport object of the process (a test or a benchmark may run clients on
// threads of their own).
struct LogWindow {
    std::mutex mutex;
    QElapsedTimer clock;
    // Far enough in the past that the first call opens a new window. Half the minimum is used
    // because subtracting the minimum itself would overflow.
    qint64 start = std::numeric_limits<qint64>::min() / 2;
    int lines = 0;
    qint64 leftOut = 0;
};
LogWindow& logWindow() {
    static LogWindow window;
    return window;
}

void writeLine(const QString& line) {
    // Straight to stderr: a message handler installed by the program must not swallow it.
    std::fprintf(stderr, "zanthe transport: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

// With the window's mutex held: a new second once the last one is over.
void turnWindow(LogWindow& w) {
    if (!w.clock.isValid())
        w.clock.start();
    const qint64 now = w.clock.elapsed();
    if (now - w.start < 1000)
        return;
    // The summary of the finished window is written before its count is reset, and does not count
    // as one of the new window's lines.
    if (w.leftOut > 0)
        writeLine(QStringLiteral("%1 more lines like the above in the last second, not written "
                                 "one by one")
                      .arg(QLocale::c().toString(w.leftOut)));
    // The new window starts at this call, not on a multiple of a second: after a pause until 2500
    // ms it runs to 3500.
    w.start = now;
    w.lines = 0;
    w.leftOut = 0;
}

} // namespace

void logDrop(const QString& line) {
    LogWindow& w = logWindow();
    const std::lock_guard lock(w.mutex);
    turnWindow(w);
    if (w.lines < kLogLinesPerSecond) {
        ++w.lines;
        writeLine(line);
    } else {
        // Lines over the limit are only counted; the next window's turn reports how many there
        // were.
        ++w.leftOut;
    }
}

void logPlayerLine(const QString& line) {
    LogWindow& w = logWindow();
    const std::lock_guard lock(w.mutex);
    // These lines are neither limited nor counted, but turning the window first puts an overdue
    // summary ahead of them.
    turnWindow(w);
    writeLine(line);
}

void flushLogDrops() {
    LogWindow& w = logWindow();
    const std::lock_guard lock(w.mutex);
    // Writes the summary only if the window's second is over; before that the count is kept for a
    // later call.
    if (w.leftOut > 0)
        turnWindow(w);
}

const QByteArray& heartbeatFrame() {
    // Encoded once, on the first call. Copies of a QByteArray share their data, so handing it to
    // many peers does not duplicate the bytes.
    static const QByteArray frame = wire::encodeFrame(wire::FrameKind::Heartbeat);
    return frame;
}

const QByteArray& goodbyeFrame() {
    static const QByteArray frame = wire::encodeFrame(wire::FrameKind::Goodbye);
    return frame;
}

} // namespace zanthe::transport
