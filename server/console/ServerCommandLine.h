#pragma once

// zanthe-server's command line: the window by default, or --headless for a machine without a
// display; --players answers the players prompt, --port picks the session's port,
// --seats-per-address caps the seats one address may hold, --io-threads the threads its
// connections are read and written on.

#include "cli/CommandLine.h"
#include "transport/TransportTypes.h"

#include <optional>
#include <variant>

namespace zanthe::console {

// The players prompt's default, also the headless server's when --players is not given.
inline constexpr qint32 kDefaultMaxPlayers = 11;
// More I/O threads than this only take turns with each other.
inline constexpr int kMaxIoThreads = 64;

struct ServerOptions {
    bool headless = false;
    quint16 port = transport::kSessionPort;
    // The maximum number of players, the server included; nullopt: ask (window) or the default.
    std::optional<qint32> players;
    // --status: print the running headless server's status line instead of hosting.
    bool status = false;
    // Where the headless server writes its status and --status reads it; empty: the default.
    QString statusFile;
    // How many seats one address may hold (0: no cap).
    int seatsPerAddress = transport::AdmissionLimits{}.maxSeatsPerAddress;
    // Where the bans are kept; nullopt: the window's default under the user's state folder, and
    // for the headless server no file at all.
    std::optional<QString> banFile;
    // The session password, from --password or the first line of --password-file; nullopt:
    // anybody may join.
    std::optional<QString> password;
    // --no-discovery: the session does not answer LAN discovery queries.
    bool discovery = true;
    // The threads the connections are read and written on; nullopt: defaultIoThreads().
    std::optional<int> ioThreads;
};

// Beside the session's own thread, up to four I/O threads on a machine with the cores for them;
// none on one core, where a thread of its own would only take turns with the session's.
int defaultIoThreads();

// The window's ban file: $XDG_STATE_HOME/zanthe-server/bans (~/.local/state by default).
QString defaultWindowBanFile();

std::variant<ServerOptions, cli::Exit> parseServerCommandLine(const QStringList& arguments);

} // namespace zanthe::console
