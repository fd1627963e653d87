#pragma once

// The server without a window: the same core and transport as the operator's window, the
// start-up lines and every log line on stderr, and the operator's commands one a line
// (list, kick <ID>, ban, unban, bans, uptime, address, quit, help). Qt Core and Network only:
// nothing here needs or opens a display.

#include "console/JoinGate.h"
#include "console/ServerCommandLine.h"
#include "console/SessionAnnouncer.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::console {

class HeadlessConsole : public QObject {
    Q_OBJECT
public:
    // Milliseconds on a monotonic clock, for the uptime (a step of the wall clock must not
    // move it).
    using Clock = std::function<qint64()>;
    // Where a command's reply goes, one line at a time (the program: standard output).
    using Reply = std::function<void(const QString& line)>;

    struct Options {
        quint16 port = transport::kSessionPort;
        qint32 maxPlayers = kDefaultMaxPlayers;
        transport::Limits limits;       // the transport's, seats per address among them
        Reply reply;                    // empty: standard output
        Clock clock;                    // empty: the system's monotonic clock
        core::ServerCore::LogSink log;  // empty: standard error
        QString statusFile;             // rewritten every few seconds while hosting; empty: none
        bool defaultStatusFile = false; // no statusFile: the default path for the port hosted
        JoinGate::Options join;         // the ban file, the password; the clocks for tests
        bool discovery = true;          // answer LAN discovery queries
    };

    explicit HeadlessConsole(Options options, QObject* parent = nullptr);
    ~HeadlessConsole() override;

    // Hosts the session and logs the start-up lines; false (after logging why) when hosting
    // failed.
    bool start();
    // One line of operator input.
    void execute(QStringView line);
    // Shuts the transport down as closing the window does; `why` goes into the log line.
    void close(const QString& why);

    // Re-reads the ban file (SIGHUP).
    void reloadBans();

    core::ServerCore& core() { return m_core; }
    JoinGate& joinGate() { return m_gate; }
    // Null before start() and after close().
    transport::SessionServer* sessionServer() const { return m_session.get(); }

signals:
    // The operator typed quit: the session is closed, the program should end.
    void quitRequested();

private:
    void reply(const QString& line) const;
    void list() const;
    qint64 uptimeSeconds() const;
    void kick(QStringView argument);
    void ban(QStringView argument);
    void help() const;
    QByteArray status() const;
    void writeStatus();

    Options m_options;
    core::SessionServerTransport m_transport;
    core::ServerCore m_core;
    JoinGate m_gate;
    QTimer m_gateHousekeeping;
    std::unique_ptr<transport::SessionServer> m_session;
    std::optional<qint64> m_startTime;
    std::unique_ptr<discovery::DiscoveryResponder> m_discovery;
    QTimer* m_statusTimer;
    bool m_statusFailed = false; // logged once until a write succeeds again
};

// Operator input from a file descriptor, split into lines. An over-long line is dropped whole;
// at the end of the input (as under a service manager, whose standard input is /dev/null) it
// simply stops reading and the session goes on.
class CommandReader : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLineBytes = 1024;

    explicit CommandReader(int fd, QObject* parent = nullptr);
    ~CommandReader() override;

signals:
    void lineRead(const QString& line);
    void lineTooLong();

private:
    void readAvailable();

    int m_fd;
    QSocketNotifier* m_notifier;
    QByteArray m_pending;
    bool m_skipping = false;
};

// Runs the headless server in the QCoreApplication that main() created; returns the exit
// status: 0 after quit, SIGINT or SIGTERM, 1 when hosting failed.
int runHeadless(const ServerOptions& options);

} // namespace zanthe::console
