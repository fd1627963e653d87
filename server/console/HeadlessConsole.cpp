/*
 * Hosts a session without a window and lets an operator run it by text commands and signals. Input
 * is split into lines by a reader on a descriptor, each line is executed as one command, and the
 * answers go to a replaceable reply function while events go to the core's log. Starting builds
 * the session and hands the transport a plain pointer to it; closing takes both down in a fixed
 * order and may be repeated. Timers, input and signals are all served by the Qt event loop, so an
 * application object must exist first.
 */
#include "console/HeadlessConsole.h"

#include "codec/SessionConstants.h"
#include "console/ConsoleText.h"
#include "console/LocalAddresses.h"
#include "console/SessionStatus.h"
#include "console/SignalPipe.h"
#include "core/ServerLog.h"
#include "transport/SessionServer.h"
#include "version/Version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanthe::console {

using core::printable;
using core::routeEvents;
using core::Scoreboard;
using core::SeatLedger;

namespace {

// Shown once at start-up. A new command needs its branch in execute(), its name here and its line
// in help().
const QString kCommandList =
    QStringLiteral("list, kick <ID>, uptime, address, status, quit, help, ban "
                   "<ID|address[/prefix]> [minutes], unban <address>, bans");
// An unknown command is echoed back this far at most.
constexpr qsizetype kEchoChars = 40;
// Longer names are cut in the list, so one player cannot push the columns off the screen.
constexpr int kListNameChars = 32;

// Flushed after each line, because standard output into a pipe or file is buffered in blocks and a
// reader would otherwise wait for its answer.
void writeStdout(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The dots count towards the limit: 50 characters cut to 40 keep 37 and add "...". The limit must
// be at least 3.
QString cut(const QString& text, qsizetype chars) {
    return text.size() <= chars ? text : text.left(chars - 3) + QStringLiteral("...");
}

// uptimeText() starts again after 24 hours, so the days are put in front of its clock part: 90061
// seconds become "Uptime: 1 day 01:01:01". Its caption is removed by length and must stay the same
// text as here.
QString uptimeWithDays(qint64 seconds) {
    const qint64 days = qMax<qint64>(0, seconds) / 86400;
    const QString clock = uptimeText(seconds).mid(QStringLiteral("Uptime: ").size());
    if (days == 0)
        return QStringLiteral("Uptime: ") + clock;
    return QStringLiteral("Uptime: %1 %2 %3")
        .arg(QString::number(days), days == 1 ? QStringLiteral("day") : QStringLiteral("days"),
             clock);
}

} // namespace

// Only wires the parts together; the timers are set up here but run from start(), once hosting has
// succeeded. A missing reply or clock gets its default here, so the other methods call both
// without checking.
HeadlessConsole::HeadlessConsole(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_core(m_transport, m_options.log),
      m_gate(m_options.join, m_core), m_statusTimer(new QTimer(this)) {
    m_gateHousekeeping.setInterval(1000);
    connect(&m_gateHousekeeping, &QTimer::timeout, this, [this] { m_gate.housekeeping(); });
    m_statusTimer->setInterval(kStatusIntervalMs);
    connect(m_statusTimer, &QTimer::timeout, this, &HeadlessConsole::writeStatus);
    if (!m_options.reply)
        m_options.reply = writeStdout;
    if (!m_options.clock)
        m_options.clock = monotonicClock();
}

// Closes while the core and the transport are still alive, as close() logs through the one and
// detaches the other.
HeadlessConsole::~HeadlessConsole() {
    if (m_session)
        close(QStringLiteral("the program ends"));
}

// Returns true once the session is hosted. On failure the session is dropped again and no timer,
// discovery or status file has been started, so there is nothing else to undo.
bool HeadlessConsole::start() {
    m_core.log(QStringLiteral("version %1, headless: no window, commands on standard input")
                   .arg(QLatin1String(version::kVersion)));
    m_session = std::make_unique<transport::SessionServer>(m_options.limits);
    transport::SessionServer* session = m_session.get();
    // Connected before hosting: the server's own player is created inside host().
    routeEvents(*session, m_core);
    // The bans and the admission check are in place before host(), so the first connection is
    // already judged by them.
    m_gate.loadBans();
    session->setAdmissionCheck(m_gate.admissionCheck());
    m_transport.setServer(session);
    const transport::TransportError error = session->host(
        m_options.port, codec::kApplicationGuid, m_options.maxPlayers, codec::kSessionName);
    if (!error.ok()) {
        m_core.log(QStringLiteral("InitServer failed: Error #%1: %2")
                       .arg(QString::number(error.number), error.description));
        // The transport holds a plain pointer, so it is cleared before the session it points to is
        // destroyed.
        m_transport.setServer(nullptr);
        m_session.reset();
        return false;
    }
    // Set only after hosting succeeded, so the uptime leaves out the start-up and stays 0 if
    // hosting fails.
    m_startTime = m_options.clock();
    m_core.log(QStringLiteral("hosting on port %1 for at most %2 players, the server included")
                   .arg(QString::number(session->port()), QString::number(m_options.maxPlayers)));
    for (const QString& line : addressLines(session->port()))
        m_core.log(line);
    if (m_gate.isPrivate())
        m_core.log(QStringLiteral("private session: a player needs the password to join"));
    m_gateHousekeeping.start();
    if (m_options.discovery)
        m_discovery = announceSession(m_core, *session, m_gate.isPrivate());
    else
        m_core.log(QStringLiteral("LAN discovery is off (--no-discovery)"));
    // The default path depends on the session's port, so it is chosen only now; a path given in
    // the options wins. It is stored in the options because writeStatus() and close() use it from
    // there.
    if (m_options.statusFile.isEmpty() && m_options.defaultStatusFile)
        m_options.statusFile = defaultStatusPath(session->port());
    if (!m_options.statusFile.isEmpty()) {
        m_core.log(QStringLiteral("status every %1 s in %2")
                       .arg(QString::number(kStatusIntervalMs / 1000), m_options.statusFile));
        // Written once at once, so the file does not have to wait for the timer's first interval.
        writeStatus();
        m_statusTimer->start();
    }
    m_core.log(QStringLiteral("operator commands on standard input: %1").arg(kCommandList));
    return true;
}

// A second call finds no session and does nothing, so quit, a signal and the destructor can all
// end up here.
void HeadlessConsole::close(const QString& why) {
    if (!m_session)
        return;
    m_core.log(QStringLiteral("closing the session (%1)").arg(why));
    // Stopped before the file is removed, so no later tick writes it again.
    m_statusTimer->stop();
    m_discovery.reset();
    // A status left behind would read as a server still running.
    if (!m_options.statusFile.isEmpty())
        QFile::remove(m_options.statusFile);
    // As the window's closeSession: cancel, stop the events, close; nothing is sent first.
    m_session->shutdown();
    m_gateHousekeeping.stop();
    // Cuts the session's signals to the core before the session is destroyed, so its end reaches
    // the core as no further events.
    QObject::disconnect(m_session.get(), nullptr, &m_core, nullptr);
    m_transport.setServer(nullptr);
    m_session.reset();
}

// Only the bans are loaded again; the admission check installed by start() stays in place.
void HeadlessConsole::reloadBans() {
    m_core.log(QStringLiteral("re-reading the ban file"));
    m_gate.loadBans();
}

void HeadlessConsole::reply(const QString& line) const {
    m_options.reply(line);
}

// Splits at the first space: "  KICK  1001 " becomes the command "kick" with the argument "1001".
// Case matters only in the argument. Commands without arguments insist on none, so "list x" ends
// as an unknown command, while kick and ban take whatever follows and print their own usage.
void HeadlessConsole::execute(QStringView line) {
    const QString text = line.trimmed().toString();
    if (text.isEmpty())
        return;
    const qsizetype blank = text.indexOf(u' ');
    const QString command = (blank < 0 ? text : text.left(blank)).toLower();
    // A view into `text`, which therefore has to live until the command is done.
    const QStringView argument =
        blank < 0 ? QStringView() : QStringView(text).sliced(blank + 1).trimmed();

    if (command == u"list" && argument.isEmpty()) {
        list();
    } else if (command == u"kick") {
        kick(argument);
    } else if (command == u"ban") {
        ban(argument);
    } else if (command == u"unban" && !argument.isEmpty() && !argument.contains(u' ')) {
        for (const QString& out : m_gate.unban(argument))
            reply(out);
    } else if (command == u"bans" && argument.isEmpty()) {
        for (const QString& out : m_gate.list())
            reply(out);
    } else if (command == u"uptime" && argument.isEmpty()) {
        reply(uptimeWithDays(uptimeSeconds()));
    } else if (command == u"address" && argument.isEmpty()) {
        // Lines that arrived in one block with "quit" are still executed after it, when the
        // session and its port are gone.
        if (!m_session) {
            reply(QStringLiteral("not hosting"));
            return;
        }
        for (const QString& addressLine : addressLines(m_session->port()))
            reply(addressLine);
    } else if (command == u"status" && argument.isEmpty()) {
        reply(QString::fromUtf8(status()));
    } else if (command == u"quit" && argument.isEmpty()) {
        // The session is closed before the signal goes out, so whoever ends the program on it
        // finds the work done.
        close(QStringLiteral("the operator's quit"));
        emit quitRequested();
    } else if (command == u"help" && argument.isEmpty()) {
        help();
    } else {
        reply(QStringLiteral("unknown command \"%1\"; \"help\" lists the commands")
                  .arg(cut(printable(text), kEchoChars)));
    }
}

// Milliseconds to whole seconds, rounded down: 61500 ms are 61. Before hosting there is no start
// time and the answer is 0; a supplied clock that runs backwards cannot make it negative.
qint64 HeadlessConsole::uptimeSeconds() const {
    return m_startTime ? qMax<qint64>(0, (m_options.clock() - *m_startTime) / 1000) : 0;
}

// Prints the scoreboard first, then the seats that have no row there, then a summary. An ID column
// of 11 holds the longest 32-bit value, -2147483648.
void HeadlessConsole::list() const {
    const Scoreboard& board = m_core.scoreboard();
    // Columns are counted in display columns, so wide names (CJK, emoji) keep the rest lined up.
    auto row = [](const QString& id, const QString& name, const QString& colour,
                  const QString& kills, const QString& deaths) {
        // All five values go into one arg() call: chained calls would replace a "%3" inside a
        // player's name with the next value.
        return QStringLiteral("%1 %2 %3 %4 %5")
            .arg(fitToColumns(id, 11), fitToColumns(name, kListNameChars), fitToColumns(colour, 10),
                 fitToColumns(kills, 6), deaths)
            .trimmed();
    };
    reply(row(QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Colour"),
              QStringLiteral("Kills"), QStringLiteral("Deaths")));
    for (qsizetype r = 0; r < board.rowCount(); ++r)
        reply(row(printable(board.ids.at(r)), printable(board.names.at(r)),
                  printable(board.colours.at(r)), printable(board.kills.at(r)),
                  printable(board.deaths.at(r))));
    // Every other welcomed connection holds a seat too, and can be kicked by its ID.
    qsizetype left = 0;
    for (const SeatLedger::Seat& seat : m_core.seats().seats()) {
        // Registered seats were already printed as scoreboard rows.
        if (seat.stage == SeatLedger::Stage::Registered)
            continue;
        const bool hasLeft = seat.stage == SeatLedger::Stage::Left;
        left += hasLeft ? 1 : 0;
        reply(row(
            QString::number(seat.id), printable(m_core.connectionName(seat.id).value_or(QString())),
            hasLeft ? QStringLiteral("(left)") : QStringLiteral("(none)"), QString(), QString()));
    }
    // Signed, because a player can have more than one row and the difference may then fall below
    // zero; the remark is added only above it. With 5 in the roster and 3 rows it is 2.
    const qsizetype unregistered =
        static_cast<qsizetype>(m_core.roster().size()) - board.rowCount();
    reply(QStringLiteral("%1 on the scoreboard, %2 in the roster")
              .arg(QString::number(board.rowCount()), QString::number(m_core.roster().size())) +
          (left > 0 ? QStringLiteral(", %1 connected after leaving").arg(left) : QString()) +
          (unregistered > 0 ? QStringLiteral(" (not all have chosen a colour yet)") : QString()));
}

void HeadlessConsole::kick(QStringView argument) {
    bool ok = false;
    const qint32 id = argument.toInt(&ok);
    // A missing argument, letters or a number beyond 32 bits all leave `ok` false and give the
    // usage line.
    if (!ok || argument.contains(u' ')) {
        reply(QStringLiteral("usage: kick <ID>, the ID as \"list\" shows it"));
        return;
    }
    if (m_core.kick(id))
        reply(QStringLiteral("kicked player %1").arg(id));
    else
        reply(QStringLiteral("no player has the ID %1").arg(id));
}

// Takes one or two words: the target, then the minutes. The target's form alone decides between a
// player and a network, and the gate's answer lines are passed on as they come.
void HeadlessConsole::ban(QStringView argument) {
    const QList<QStringView> words = argument.split(u' ', Qt::SkipEmptyParts);
    auto usage = [this] {
        reply(QStringLiteral("usage: ban <ID> [minutes] or ban <address>[/prefix] [minutes]; "
                             "no minutes: until unbanned"));
    };
    if (words.isEmpty() || words.size() > 2)
        return usage();
    std::optional<qint64> minutes;
    if (words.size() == 2) {
        bool ok = false;
        const qint64 value = words.at(1).toLongLong(&ok);
        if (!ok || value < 1)
            return usage();
        // A longer time than kMaxBanMinutes leaves `minutes` empty, which is the same as giving
        // none: the ban holds until it is lifted.
        if (value <= kMaxBanMinutes)
            minutes = value;
    }
    const QStringView target = words.at(0);
    const bool isId =
        std::all_of(target.begin(), target.end(), [](QChar c) { return c.isDigit() || c == u'-'; });
    QStringList out;
    if (isId) {
        bool ok = false;
        const qint32 id = target.toInt(&ok);
        if (!ok)
            return usage();
        out = m_gate.banPlayer(id, minutes, m_session.get());
    } else {
        out = m_gate.banNetwork(target, minutes, m_session.get());
    }
    for (const QString& line : out)
        reply(line);
}

void HeadlessConsole::help() const {
    reply(QStringLiteral("list       the scoreboard: ID, name, colour, kills, deaths; then every "
                         "other connection that holds a seat"));
    reply(QStringLiteral("kick <ID>  remove that player (or close that connection)"));
    reply(QStringLiteral("ban <ID> [minutes]"));
    reply(QStringLiteral("           ban that player's address (an IPv6 one by its /64) and "
                         "remove it; no minutes: until unbanned"));
    reply(QStringLiteral("ban <address>[/prefix] [minutes]"));
    reply(QStringLiteral("           ban an address or a network"));
    reply(QStringLiteral("unban <address>[/prefix]"));
    reply(QStringLiteral("           lift the ban on exactly that address or network"));
    reply(QStringLiteral("bans       the bans: address, time left, the name banned under"));
    reply(QStringLiteral("uptime     how long the session has been hosted"));
    reply(QStringLiteral("address    the addresses and the port players connect to"));
    reply(QStringLiteral("status     players, seats, uptime, messages, cuts and bytes as JSON"));
    reply(QStringLiteral("quit       close the session and end the program"));
    reply(QStringLiteral("help       this list"));
}

QByteArray HeadlessConsole::status() const {
    // The uptime by the monotonic clock; the time of day by the wall clock, as a reader of the
    // file expects it.
    return statusLine(m_core, m_transport, m_session.get(), uptimeSeconds(),
                      QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
}

void HeadlessConsole::writeStatus() {
    QString why;
    if (writeStatusFile(m_options.statusFile, status(), &why)) {
        m_statusFailed = false;
        return;
    }
    // Logs only the first failure of a run, so a full disk does not fill the log at every
    // interval. A success resets the flag, and the next failure is logged again.
    if (!m_statusFailed)
        m_core.log(QStringLiteral("cannot write the status to %1: %2; trying again every %3 s")
                       .arg(m_options.statusFile, why, QString::number(kStatusIntervalMs / 1000)));
    m_statusFailed = true;
}

CommandReader::CommandReader(int fd, QObject* parent)
    : QObject(parent), m_fd(fd), m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(m_notifier, &QSocketNotifier::activated, this, &CommandReader::readAvailable);
}

CommandReader::~CommandReader() = default;

// Reads once per activation, since a second read could block on a descriptor with nothing left;
// remaining bytes activate the notifier again. A line may arrive in several pieces, so m_pending
// and m_skipping carry over between calls, and one block may hold several lines.
void CommandReader::readAvailable() {
    char buffer[4096];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    // Nothing was read, but the descriptor is still good: the notifier stays on.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // At end of input the descriptor stays readable, so an enabled notifier would fire without
    // pause.
    if (n <= 0) {
        // End of input or an unreadable descriptor: no more commands, the session goes on.
        m_notifier->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
            // Decoded only as a whole line, so a UTF-8 character split between two reads stays
            // intact.
            if (!m_skipping)
                emit lineRead(QString::fromUtf8(m_pending));
            m_pending.clear();
            m_skipping = false;
        } else if (!m_skipping) {
            m_pending.append(c);
            // A line of exactly kMaxLineBytes still passes. One byte more drops what was
            // collected, reports it once and skips the rest up to the next newline, so the tail is
            // not run as a command.
            if (m_pending.size() > kMaxLineBytes) {
                m_pending.clear();
                m_skipping = true;
                emit lineTooLong();
            }
        }
    }
}

// Needs a QCoreApplication that already exists. Returns 1 when the signals cannot be watched or
// hosting fails, otherwise the event loop's exit code.
int runHeadless(const ServerOptions& options) {
    const std::unique_ptr<SignalPipe> signalPipe = SignalPipe::watch({SIGINT, SIGTERM, SIGHUP});
    if (!signalPipe) {
        std::fprintf(stderr, "zanthe-server: cannot watch for SIGINT and SIGTERM\n");
        return 1;
    }
    // A closed standard output (a pipe whose reader went away) must not end the session.
    std::signal(SIGPIPE, SIG_IGN);

    HeadlessConsole::Options consoleOptions;
    consoleOptions.port = options.port;
    consoleOptions.maxPlayers = options.players.value_or(kDefaultMaxPlayers);
    consoleOptions.limits.admission.maxSeatsPerAddress = options.seatsPerAddress;
    consoleOptions.limits.ioThreads = options.ioThreads.value_or(defaultIoThreads());
    // Without a ban file the path stays empty, unlike the window, which falls back to a default
    // file.
    consoleOptions.join.banFile = options.banFile.value_or(QString());
    consoleOptions.join.password = options.password;
    consoleOptions.statusFile = options.statusFile;
    consoleOptions.defaultStatusFile = true;
    consoleOptions.discovery = options.discovery;
    HeadlessConsole console(consoleOptions);

    // The console is the context object of the connection, so the handler, which refers to it,
    // goes away with it.
    QObject::connect(&signalPipe->notifier(), &QSocketNotifier::activated, &console, [&] {
        const int signo = signalPipe->take();
        // Nothing was pending. One signal is handled per activation.
        if (signo == 0)
            return;
        if (signo == SIGHUP) {
            console.reloadBans();
            return;
        }
        // SIGHUP has returned above, so what is not SIGINT is SIGTERM. The session is closed
        // first, then the event loop is told to end.
        console.close(signo == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
        QCoreApplication::exit(0);
    });
    QObject::connect(&console, &HeadlessConsole::quitRequested, &console,
                     [] { QCoreApplication::exit(0); });

    if (!console.start())
        return 1;

    // Created only after start() has succeeded, so no command is read before the session is
    // hosted. Declared after the console, it is also destroyed before it.
    CommandReader reader(STDIN_FILENO);
    QObject::connect(&reader, &CommandReader::lineRead, &console,
                     [&console](const QString& line) { console.execute(line); });
    QObject::connect(&reader, &CommandReader::lineTooLong, &console, [] {
        writeStdout(QStringLiteral("line too long (over %1 bytes); ignored")
                        .arg(CommandReader::kMaxLineBytes));
    });
    return QCoreApplication::exec();
}

} // namespace zanthe::console
