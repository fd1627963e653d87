#pragma once

// The server's status as one line of JSON, for a monitoring system: players and seats, uptime,
// messages relayed and dropped by kind, connections cut by reason, bytes in and out. The
// headless server answers its `status` command with it and writes it to a status file every
// few seconds, which `zanthe-server --status` prints.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::core {
class ServerCore;
class SessionServerTransport;
} // namespace zanthe::core

namespace zanthe::console {

struct ServerOptions;

// How often the running server rewrites its status file, and when a reader takes it as stale.
inline constexpr int kStatusIntervalMs = 5000;
inline constexpr qint64 kStatusStaleSeconds = 3 * kStatusIntervalMs / 1000;
// A status file longer than this is not the server's.
inline constexpr qint64 kMaxStatusFileBytes = 64 * 1024;

// `session` may be null (not hosting): the counts of the session are then 0.
QByteArray statusLine(const core::ServerCore& core, const core::SessionServerTransport& transport,
                      const transport::SessionServer* session, qint64 uptimeSeconds,
                      const QString& timeUtc);

// Where the server on `port` keeps its status file when no --status-file says otherwise: the
// service manager's runtime folder (the systemd unit's), else /run/zanthe-server/<port>/ for
// root, else $XDG_RUNTIME_DIR/zanthe-server/<port>/; empty when there is none of them.
QString defaultStatusPath(quint16 port);

// Writes `line` to `path` whole or not at all (a reader never sees half a line), creating its
// folder; false, with the reason, when it could not.
bool writeStatusFile(const QString& path, const QByteArray& line, QString* why);

// zanthe-server --status: prints the status line of the server on options.port; 0 when it is
// there and fresh, 1 (after a line on stderr saying why) when it is missing or stale.
int printStatus(const ServerOptions& options);

} // namespace zanthe::console
