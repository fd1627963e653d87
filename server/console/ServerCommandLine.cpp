/*
 * Turns the program's arguments into checked server options, or into an exit when the program
 * should end instead of hosting. The options are declared and registered first, then parsed, and
 * after that the values are checked one after another; the first bad one ends the parsing with a
 * usage error. The two functions at the end work out defaults from the machine and its
 * environment: the number of I/O threads and the place of the window's ban file.
 */
#include "console/ServerCommandLine.h"

#include "console/ConsoleText.h"
#include "core/PasswordGate.h"

#include <QDir>
#include <QThread>
#include <algorithm>

namespace zanthe::console {

std::variant<ServerOptions, cli::Exit> parseServerCommandLine(const QStringList& arguments) {
    cli::ProgramCommandLine commandLine(
        QStringLiteral("zanthe-server"),
        QStringLiteral("Hosts a Zanthe session: the roster, the scoreboard and the relay.\n"
                       "Without options it opens the operator's window and asks for the number "
                       "of players.\nWith --headless it needs no display and takes the "
                       "operator's commands on standard input\n(list, kick <ID>, ban, unban, "
                       "bans, uptime, address, quit, help)."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Host without a window or display; commands on standard input."));
    const QCommandLineOption players(
        QStringLiteral("players"),
        QStringLiteral("Maximum number of players, the server included (default %1, which "
                       "admits %2 clients); answers the window's prompt.")
            .arg(kDefaultMaxPlayers)
            .arg(kDefaultMaxPlayers - 1),
        QStringLiteral("N"));
    const QCommandLineOption status(
        QStringLiteral("status"),
        QStringLiteral("Print the status of the headless server running on the port (--port) as "
                       "one line of JSON, and exit: 1 when none is running."));
    const QCommandLineOption statusFile(
        QStringLiteral("status-file"),
        QStringLiteral("Where the headless server writes its status every few seconds and "
                       "--status reads it (default: $RUNTIME_DIRECTORY/status.json, else "
                       "/run/zanthe-server/<port>/status.json as root, else "
                       "$XDG_RUNTIME_DIR/zanthe-server/<port>/status.json)."),
        QStringLiteral("path"));
    // The default comes from a default-constructed AdmissionLimits, so the help text follows the
    // transport's value. One arg() fills both places marked %1.
    const QCommandLineOption seatsPerAddress(
        QStringLiteral("seats-per-address"),
        QStringLiteral("Most seats players from one address may hold at once (default %1: a LAN "
                       "party of %1 behind one router; 0 for no cap).")
            .arg(transport::AdmissionLimits{}.maxSeatsPerAddress),
        QStringLiteral("N"));
    const QCommandLineOption ioThreads(
        QStringLiteral("io-threads"),
        QStringLiteral("Threads that read and write the players' connections beside the session's "
                       "own (default %1 on this machine: up to 4, one fewer than its cores; 0 "
                       "keeps them on the session's thread).")
            .arg(defaultIoThreads()),
        QStringLiteral("N"));
    const QCommandLineOption banFile(
        QStringLiteral("ban-file"),
        QStringLiteral("Keep the bans in this file (one a line; re-read on SIGHUP). The window's "
                       "default is $XDG_STATE_HOME/zanthe-server/bans; without it a headless "
                       "server keeps them in memory only."),
        QStringLiteral("PATH"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("Make the session private: its password is the first line of this file."),
        QStringLiteral("PATH"));
    const QCommandLineOption password(
        QStringLiteral("password"),
        QStringLiteral("Make the session private with this password (visible to every user of "
                       "the machine in the process list: prefer --password-file)."),
        QStringLiteral("TEXT"));
    // The same option objects are registered here and handed to isSet() and value() below, so each
    // name is spelled once. An option must be registered before parse() to be recognised.
    commandLine.addOption(headless);
    commandLine.addOption(players);
    const QCommandLineOption noDiscovery(
        QStringLiteral("no-discovery"),
        QStringLiteral("Do not answer LAN discovery: players on the network do not see the "
                       "session in their list and must type the address."));
    commandLine.addOption(noDiscovery);
    commandLine.addOption(seatsPerAddress);
    commandLine.addOption(ioThreads);
    commandLine.addOption(status);
    commandLine.addOption(statusFile);
    commandLine.addOption(banFile);
    commandLine.addOption(passwordFile);
    commandLine.addOption(password);
    commandLine.addPortOption(true);

    // The values below may be read only once parse() has returned without an exit.
    if (std::optional<cli::Exit> exit = commandLine.parse(arguments))
        return *exit;

    ServerOptions options;
    options.headless = commandLine.parser().isSet(headless);
    options.port = commandLine.port();
    options.status = commandLine.parser().isSet(status);
    options.discovery = !commandLine.parser().isSet(noDiscovery);
    // Without the option this is an empty string, which leaves the choice of path to the code that
    // uses it.
    options.statusFile = commandLine.parser().value(statusFile);
    // Without the option players stays unset, which later code can tell apart from a number the
    // operator gave.
    if (commandLine.parser().isSet(players)) {
        const QString text = commandLine.parser().value(players);
        options.players = parseClientCount(text);
        if (!options.players)
            return commandLine.usageError(
                QStringLiteral("bad number of players '%1': give a whole number of 1 or more, "
                               "the server included")
                    .arg(text));
    }
    if (commandLine.parser().isSet(seatsPerAddress)) {
        const QString text = commandLine.parser().value(seatsPerAddress);
        bool ok = false;
        // toInt() clears ok for empty text, for anything that is not a whole number and for a
        // value too large for an int. "-1" does parse, so the sign needs its own test; " 4 " is
        // accepted as 4, and 0 stands for no cap.
        const int seats = text.trimmed().toInt(&ok);
        if (!ok || seats < 0)
            return commandLine.usageError(
                QStringLiteral("bad number of seats per address '%1': give a whole number of 0 "
                               "(no cap) or more")
                    .arg(text));
        options.seatsPerAddress = seats;
    }
    if (commandLine.parser().isSet(ioThreads)) {
        const QString text = commandLine.parser().value(ioThreads);
        bool ok = false;
        const int threads = text.trimmed().toInt(&ok);
        // Both ends of the range are allowed: 0 keeps the connections on the session's thread, and
        // kMaxIoThreads itself still passes.
        if (!ok || threads < 0 || threads > kMaxIoThreads)
            return commandLine.usageError(
                QStringLiteral("bad number of I/O threads '%1': give a whole number from 0 to %2")
                    .arg(text)
                    .arg(kMaxIoThreads));
        options.ioThreads = threads;
    }
    if (commandLine.parser().isSet(banFile)) {
        options.banFile = commandLine.parser().value(banFile);
        // An empty path is what JoinGate takes as "no ban file". Refusing it here keeps an empty
        // shell variable in a start script from quietly turning a file the operator asked for into
        // bans held in memory.
        if (options.banFile->isEmpty())
            return commandLine.usageError(QStringLiteral("--ban-file needs a path"));
    }
    // Checked before either is read, so neither source has to take precedence over the other.
    if (commandLine.parser().isSet(passwordFile) && commandLine.parser().isSet(password))
        return commandLine.usageError(
            QStringLiteral("give the password once: --password or --password-file"));
    if (commandLine.parser().isSet(password)) {
        options.password = commandLine.parser().value(password);
        // JoinGate treats an empty password as a public session, so accepting one would open a
        // session that was meant to be private.
        if (options.password->isEmpty())
            return commandLine.usageError(QStringLiteral("the password may not be empty"));
    }
    if (commandLine.parser().isSet(passwordFile)) {
        QString error;
        options.password = core::readPasswordFile(commandLine.parser().value(passwordFile), &error);
        if (!options.password)
            return commandLine.usageError(error);
    }
    // This covers both sources of the password and allows exactly the limit. size() counts UTF-16
    // units, so a character outside the basic plane, such as an emoji, counts as two.
    if (options.password && options.password->size() > transport::Limits{}.maxPasswordChars)
        return commandLine.usageError(QStringLiteral("the password is longer than %1 characters")
                                          .arg(transport::Limits{}.maxPasswordChars));
    return options;
}

int defaultIoThreads() {
    // One core is left for the session's own thread: 1 core gives 0 threads, 4 give 3, and 16 give
    // 4 because of the cap. The lower bound keeps the result from going negative.
    return std::clamp(QThread::idealThreadCount() - 1, 0, 4);
}

QString defaultWindowBanFile() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable reads as empty, and a relative path is ignored because it would depend on
    // the directory the server was started from. With the home directory /home/op the result is
    // /home/op/.local/state/zanthe-server/bans; the path is only put together here, and no
    // directory is created.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/zanthe-server/bans");
}

} // namespace zanthe::console
