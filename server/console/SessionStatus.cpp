/*
 * Turns a server's live counters into one line of JSON, stores that line in a file, and prints it
 * again for --status. The writing and the printing side share nothing but that file, so with no
 * path given both must derive the same one from the port and the environment. A reader judges
 * whether the server still runs by the age of the file.
 */
#include "console/SessionStatus.h"

#include "codec/Messages.h"
#include "console/ServerCommandLine.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>
#include <unistd.h>

namespace zanthe::console {

namespace {

// Each count is found through slot(), so this table's order need not match the counters' array;
// type 0 is looked up the same way and reported as "other".
QJsonObject byType(const core::SessionCounters::ByType& counts) {
    static const struct {
        quint8 type;
        const char* key;
    } kinds[] = {
        {codec::PKT_CHAT, "chat"},
        {codec::PKT_ROSTER, "roster"},
        {codec::PKT_PLAYER_LEFT, "player_left"},
        {codec::PKT_SCOREBOARD, "scoreboard"},
        {codec::PKT_COLOUR, "colour"},
        {codec::PKT_PLAYER_STATE, "player_state"},
        {codec::PKT_KILL, "kill"},
        {0, "other"},
    };
    QJsonObject object;
    for (const auto& kind : kinds)
        object.insert(QLatin1String(kind.key),
                      counts[size_t(core::SessionCounters::slot(kind.type))]);
    return object;
}

} // namespace

QByteArray statusLine(const core::ServerCore& core, const core::SessionServerTransport& transport,
                      const transport::SessionServer* session, qint64 uptimeSeconds,
                      const QString& timeUtc) {
    const core::SessionCounters& counters = core.counters();
    // With no session, default counters stand in, so the line keeps the same keys whether or not
    // anything is hosted.
    const transport::TransportCounters wire =
        session ? session->counters() : transport::TransportCounters{};
    // True only with a non-null session, which is what lets the conditionals below dereference it.
    const bool hosting = session && session->isHosting();
    QJsonObject cut{
        {QStringLiteral("refused"), wire.refused},
        {QStringLiteral("handshake_timeout"), wire.handshakeTimeout},
        {QStringLiteral("bad_stream"), wire.badStream},
        {QStringLiteral("backlog"), wire.backlog},
        {QStringLiteral("silent"), wire.silent},
        {QStringLiteral("trickle"), wire.trickle},
        {QStringLiteral("over_budget"), counters.overBudget},
        {QStringLiteral("kicked"), counters.kicked},
        {QStringLiteral("roster_full"), counters.rosterFull},
    };
    const QJsonObject status{
        {QStringLiteral("time"), timeUtc},
        {QStringLiteral("hosting"), hosting},
        {QStringLiteral("port"), hosting ? int(session->port()) : 0},
        {QStringLiteral("players"), qint64(core.roster().size())},
        // Seats for clients: the maximum counts the server's own player.
        {QStringLiteral("seats"), hosting ? qMax(0, session->maxPlayers() - 1) : 0},
        {QStringLiteral("scoreboard_rows"), qint64(core.scoreboard().rowCount())},
        {QStringLiteral("connections"), hosting ? session->connectedClientCount() : 0},
        {QStringLiteral("handshaking"), hosting ? session->pendingConnectionCount() : 0},
        {QStringLiteral("uptime_s"), uptimeSeconds},
        {QStringLiteral("relayed"), byType(transport.relayed())},
        {QStringLiteral("dropped"), byType(counters.dropped)},
        {QStringLiteral("cut"), cut},
        {QStringLiteral("bytes_in"), wire.bytesIn},
        {QStringLiteral("bytes_out"), wire.bytesOut},
    };
    // The compact form holds no line breaks, so the whole status stays on one line; QJsonObject
    // sorts its keys, so they don't come out in the order listed above.
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

// The first match wins: RUNTIME_DIRECTORY, then /run for root, then XDG_RUNTIME_DIR, else an empty
// string that callers must check. RUNTIME_DIRECTORY=/run/a:/run/b gives /run/a/status.json,
// without the port; root without that variable and port 5000 gives
// /run/zanthe-server/5000/status.json.
QString defaultStatusPath(quint16 port) {
    // systemd's RuntimeDirectory=; several folders come separated by colons.
    const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY").section(u':', 0, 0);
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/status.json");
    const QString perPort = QStringLiteral("/zanthe-server/%1/status.json").arg(port);
    if (::geteuid() == 0)
        return QStringLiteral("/run") + perPort;
    const QString user = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return user.isEmpty() ? QString() : user + perPort;
}

// `why` must not be null; it is set only on failure.
bool writeStatusFile(const QString& path, const QByteArray& line, QString* why) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader finds either
    // the previous line or the complete new one, and a failed write leaves the old file in place.
    // The expected size is one more than the line's because of the added newline.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(line + '\n') != line.size() + 1 ||
        !file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}

// The result serves as an exit status: 0 only for a readable, recent status. A stale line is still
// printed, but with 1.
int printStatus(const ServerOptions& options) {
    const QString path =
        options.statusFile.isEmpty() ? defaultStatusPath(options.port) : options.statusFile;
    if (path.isEmpty()) {
        std::fprintf(stderr, "zanthe-server: no status file: give --status-file, or set "
                             "XDG_RUNTIME_DIR as the server had it\n");
        return 1;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr,
                     "zanthe-server: no status in %s (%s): is a headless server running on port "
                     "%u?\n",
                     qUtf8Printable(path), qUtf8Printable(file.errorString()),
                     unsigned(options.port));
        return 1;
    }
    // Reading one byte past the limit tells an oversized file from one that just fits, without
    // loading all of it. A line of exactly the limit plus its newline still passes, since trimming
    // comes before the size check.
    const QByteArray line = file.read(kMaxStatusFileBytes + 1).trimmed();
    if (line.size() > kMaxStatusFileBytes || !QJsonDocument::fromJson(line).isObject()) {
        std::fprintf(stderr, "zanthe-server: %s holds no status line\n", qUtf8Printable(path));
        return 1;
    }
    std::printf("%s\n", line.constData());
    // Flushed first so that the status comes out ahead of a staleness message on stderr.
    std::fflush(stdout);
    // The age comes from the file's modification time, not from the "time" field inside the line;
    // an age of exactly kStatusStaleSeconds still counts as running.
    const qint64 age = QFileInfo(file).lastModified().secsTo(QDateTime::currentDateTime());
    if (age > kStatusStaleSeconds) {
        // The server writes it every few seconds while it runs: this one stopped.
        std::fprintf(stderr,
                     "zanthe-server: the status in %s is %lld s old: the server is not "
                     "running\n",
                     qUtf8Printable(path), static_cast<long long>(age));
        return 1;
    }
    return 0;
}

} // namespace zanthe::console
