#pragma once

// The real server (core on the session transport) on 127.0.0.1, honest players on the real
// client transport, and raw sockets for peers that do not follow the protocol. Everything runs
// on the test's one event loop; raw sockets are non-blocking, and whoever waits for one pumps
// the loop so the server keeps working meanwhile.

#include "codec/Messages.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <vector>

namespace zanthe::hostile {

inline const QString kGuid = QStringLiteral("{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}");

// Short enough that the tests take seconds, long enough for a sanitized build under load.
transport::Limits testLimits();

struct Server {
    explicit Server(const transport::Limits& limits, qint32 maxPlayers = 64);
    ~Server();

    transport::SessionServer session;
    core::SessionServerTransport transport{&session};
    qint64 logLines = 0;
    qint64 logBytes = 0;
    qsizetype longestLogLine = 0;
    core::ServerCore core{transport, [this](const QString& line) {
                              ++logLines;
                              logBytes += line.toUtf8().size() + 1;
                              longestLogLine = std::max(longestLogLine, line.size());
                          }};
    // In the order the transport reported them; the server's own player is not listed.
    std::vector<std::pair<qint32, QString>> created;
    std::vector<qint32> ended;
    quint16 port() const { return session.port(); }
    bool hasEnded(qint32 id) const;
    bool inRoster(qint32 id) const;
};

struct Honest {
    explicit Honest(QString playerName, const transport::Limits& limits);
    ~Honest();
    bool join(quint16 port);
    qint32 id() const { return link.playerId(); }
    QString chat(const QString& text) const { return name + QStringLiteral(":>") + text; }

    QString name;
    transport::SessionClient link;
    std::vector<QByteArray> received;
    bool terminated = false;
};

// A peer on a plain socket: it says and reads exactly what the test tells it to.
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // `source` picks the loopback address the peer comes from (127.0.0.x; 0 for 127.0.0.1).
    bool connectTo(quint16 port, int receiveBuffer = 0, quint8 source = 0,
                   quint32 destination = 0x7f000001);
    // Writes what the kernel takes now; the rest waits for flush().
    void send(const QByteArray& bytes);
    // Writes until everything is out (pumping the event loop), the peer is cut, or time is up.
    bool flush(int timeoutMs = 10000);
    // Little enough is unsent that the test may queue more before it flushes.
    bool flushedEnough() const { return m_out.size() < (4 << 20); }
    // Reads what has arrived; false once the server has closed the connection.
    bool poll();
    // The hello, then the welcome; the player ID, or 0 when there was none.
    qint32 handshake(const QString& name, int timeoutMs = 5000);
    bool waitClosed(int timeoutMs);
    // The reason code of the refuse frame at the head of the input, or 0.
    int refusalReason() const;
    bool closed() const { return m_closed; }
    int fd() const { return m_fd; }
    const QByteArray& input() const { return m_in; }
    void discardInput() { m_in.clear(); }
    void close();

private:
    int m_fd = -1;
    QByteArray m_out;
    QByteArray m_in;
    bool m_closed = false;
};

// Valid data frame around a message.
QByteArray dataFrame(const QByteArray& message);
QByteArray snapshotFrom(qint32 id, int serial);

// Bad messages of every kind for a player who must not get any of them through: random bytes,
// honest messages mutated, and well-formed messages that speak for somebody else. None names
// `self` (as int32 or as text) or starts a line with `selfName`, so the server must drop every
// one of them.
class BadMessages {
public:
    BadMessages(quint32 seed, qint32 self, QString selfName, std::vector<QByteArray> templates,
                std::vector<qint32> victims, std::vector<QString> victimNames);
    QByteArray next();

private:
    QByteArray candidate();
    QByteArray mutate(QByteArray message);
    bool namesSelf(const QByteArray& message) const;

    QRandomGenerator m_rng;
    QString m_selfName;
    std::vector<QByteArray> m_templates;
    std::vector<qint32> m_victims;
    std::vector<QString> m_victimNames;
    QByteArray m_selfInt, m_selfText, m_selfNameBytes;
};

// Raises the soft limit on open files to the hard one (hundreds of sockets on both ends).
bool raiseFileLimit(int wanted);

// Bytes the process has allocated and not freed (the sanitizer's count when it runs).
qint64 allocatedBytes();

} // namespace zanthe::hostile
