// A frame must be whole within the frame deadline after its first byte: a peer that trickles
// one (and so never falls silent) is cut and its seat freed, on either end; a slow but steady
// sender whose every frame makes the deadline is not.

#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"
#include "transport/internal/TransportInternal.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport::test;

namespace {

Limits trickleLimits() {
    Limits l = quickLimits();
    l.handshakeTimeoutMs = 2000;
    // Longer than the dead-peer time-out: only the trickle keeps a peer alive.
    l.frameDeadlineMs = 1000;
    return l;
}

// Everything written to stderr (the transport's log) while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(m_file);
    }
    QString text() {
        restore();
        std::rewind(m_file);
        QByteArray all;
        char buffer[4096];
        while (const size_t n = std::fread(buffer, 1, sizeof buffer, m_file))
            all.append(buffer, qsizetype(n));
        return QString::fromUtf8(all);
    }

private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

// A frame's bytes, dealt out a few at a time on a timer.
class Dribbler {
public:
    Dribbler(QTcpSocket& socket, QByteArray bytes, int piece, int everyMs)
        : m_socket(socket), m_bytes(std::move(bytes)), m_piece(piece) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_at >= m_bytes.size() || m_socket.state() != QAbstractSocket::ConnectedState) {
                m_timer.stop();
                return;
            }
            m_socket.write(m_bytes.mid(m_at, m_piece));
            m_at += m_piece;
        });
        m_timer.start(everyMs);
    }
    bool done() const { return m_at >= m_bytes.size(); }

private:
    QTcpSocket& m_socket;
    QByteArray m_bytes;
    qsizetype m_piece;
    qsizetype m_at = 0;
    QTimer m_timer;
};

struct Welcomed {
    QTcpSocket socket;
    bool open(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
            return false;
        socket.write(encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"slow")));
        QByteArray in;
        return waitUntil([&] {
            in += socket.readAll();
            return in.size() >= kHeaderBytes && in[4] == char(FrameKind::Welcome);
        });
    }
};

} // namespace

TEST(FrameDeadline, APeerTricklingAFrameIsCutAndItsSeatFreed) {
    const Limits limits = trickleLimits();
    SessionServer server(limits);
    std::vector<qint32> created, destroyed;
    QObject::connect(&server, &SessionServer::createPlayer,
                     [&](qint32 id) { created.push_back(id); });
    QObject::connect(&server, &SessionServer::destroyPlayer,
                     [&](qint32 id, const QString&) { destroyed.push_back(id); });
    ASSERT_TRUE(server.host(0, kGuid, 2, QStringLiteral("one seat")).ok());

    StderrCapture log;
    Welcomed slow;
    ASSERT_TRUE(slow.open(server.port()));
    ASSERT_TRUE(waitUntil([&] { return created.size() == 2; }));
    // A 1000-byte message at a byte every 100 ms: alive all the time, whole after 100 s.
    Dribbler trickle(slow.socket, encodeFrame(FrameKind::Data, QByteArray(1000, 'x')), 1, 100);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil([&] { return !destroyed.empty(); }, limits.frameDeadlineMs + 3000));
    const qint64 took = since.elapsed();
    EXPECT_GE(took, limits.frameDeadlineMs - 100) << "cut before its deadline";
    EXPECT_EQ(destroyed[0], created[1]);
    EXPECT_TRUE(
        waitUntil([&] { return slow.socket.state() == QAbstractSocket::UnconnectedState; }));
    const QString text = log.text();
    EXPECT_EQ(text.count(QStringLiteral("sent a frame too slowly")), 1) << text.toStdString();

    // The seat is free again.
    SessionClient next(limits);
    bool joined = false;
    QObject::connect(&next, &SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { joined = o.connected(); });
    ASSERT_TRUE(next.connectToSession(QStringLiteral("127.0.0.1"), server.port(), kGuid).ok());
    EXPECT_TRUE(waitUntil([&] { return joined; }));
}

// The deadline is per frame: four frames each taking most of it, one after the other, last
// far longer than the deadline together and all arrive.
TEST(FrameDeadline, SlowFramesThatEachMakeTheDeadlineArriveWhole) {
    const Limits limits = trickleLimits();
    SessionServer server(limits);
    std::vector<QByteArray> received;
    std::vector<qint32> destroyed;
    QObject::connect(&server, &SessionServer::receive,
                     [&](qint32, const QByteArray& m) { received.push_back(m); });
    QObject::connect(&server, &SessionServer::destroyPlayer,
                     [&](qint32 id, const QString&) { destroyed.push_back(id); });
    ASSERT_TRUE(server.host(0, kGuid, 2, QStringLiteral("slow")).ok());
    Welcomed slow;
    ASSERT_TRUE(slow.open(server.port()));

    QByteArray stream;
    for (char c : {'a', 'b', 'c', 'd'})
        appendFrame(stream, FrameKind::Data, QByteArray(7000, c));
    // 28 020 bytes in pieces of 500 every 50 ms: each frame takes about 700 ms of the 1000.
    Dribbler steady(slow.socket, stream, 500, 50);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 4 || !destroyed.empty(); }, 10000));
    EXPECT_TRUE(destroyed.empty());
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3], QByteArray(7000, 'd'));
}

TEST(FrameDeadline, AClientLeavesAServerThatTricklesAFrame) {
    const Limits limits = trickleLimits();
    QTcpServer fake;
    ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<Dribbler> trickle;
    QObject::connect(&fake, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = fake.nextPendingConnection();
        peer->write(encodeFrame(FrameKind::Welcome, welcomePayload(7, u"slow")));
        trickle = std::make_unique<Dribbler>(
            *peer, encodeFrame(FrameKind::Data, QByteArray(1000, 'x')), 1, 100);
    });
    SessionClient client(limits);
    bool connected = false;
    std::vector<QString> terminated;
    QObject::connect(&client, &SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { connected = o.connected(); });
    QObject::connect(&client, &SessionClient::terminateSession,
                     [&](const QString& why) { terminated.push_back(why); });
    ASSERT_TRUE(
        client.connectToSession(QStringLiteral("127.0.0.1"), fake.serverPort(), kGuid).ok());
    ASSERT_TRUE(waitUntil([&] { return connected; }));
    ASSERT_TRUE(waitUntil([&] { return !terminated.empty(); }, limits.frameDeadlineMs + 3000));
    EXPECT_TRUE(terminated[0].startsWith(u"the server sent a frame too slowly"))
        << terminated[0].toStdString();
    trickle.reset();
}

// A crowd of connections that are all refused writes a bounded log: a share of lines a second
// and a count for the rest, not one line each.
TEST(TransportLog, RefusalsPastTheSecondsShareAreCounted) {
    Limits limits = trickleLimits();
    SessionServer server(limits);
    ASSERT_TRUE(server.host(0, kGuid, 4, QStringLiteral("log")).ok());
    StderrCapture log;
    QElapsedTimer since;
    since.start();
    constexpr int kPeers = 300;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, server.port());
    }
    for (auto& peer : peers) {
        ASSERT_TRUE(waitUntil([&] { return peer->state() == QAbstractSocket::ConnectedState; }));
        peer->write(encodeFrame(FrameKind::Hello, helloPayload(u"{not the game}", u"x")));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(peers.begin(), peers.end(), [](const auto& peer) {
                return peer->state() == QAbstractSocket::UnconnectedState;
            });
        },
        30000));
    // The count of the last second reaches the log with the next housekeeping tick.
    pumpFor(1500);
    const qint64 seconds = since.elapsed() / 1000 + 1;
    const QString text = log.text();
    const qsizetype lines = text.count(u'\n');
    EXPECT_LE(lines, seconds * (kLogLinesPerSecond + 1)) << text.toStdString();
    qint64 counted = 0;
    static const QRegularExpression more(QStringLiteral("(\\d+) more lines like the above"));
    for (auto it = more.globalMatch(text); it.hasNext();)
        counted += it.next().captured(1).toLongLong();
    EXPECT_EQ(text.count(QStringLiteral("refused")) + counted, kPeers) << text.toStdString();
}

// The share of lines a second folds the crowd's refusals, never the line about a welcomed
// player's cut: a player trickling a frame is cut while refusals pour in, and its line is there.
TEST(TransportLog, AWelcomedPlayersCutIsWrittenAmidAFloodOfRefusals) {
    Limits limits = trickleLimits();
    SessionServer server(limits);
    std::vector<qint32> created, destroyed;
    QObject::connect(&server, &SessionServer::createPlayer,
                     [&](qint32 id) { created.push_back(id); });
    QObject::connect(&server, &SessionServer::destroyPlayer,
                     [&](qint32 id, const QString&) { destroyed.push_back(id); });
    ASSERT_TRUE(server.host(0, kGuid, 4, QStringLiteral("log")).ok());
    StderrCapture log;
    Welcomed slow;
    ASSERT_TRUE(slow.open(server.port()));
    ASSERT_TRUE(waitUntil([&] { return created.size() == 2; }));
    Dribbler trickle(slow.socket, encodeFrame(FrameKind::Data, QByteArray(1000, 'x')), 1, 100);

    // Refusals, batch after batch, until the trickling player is cut.
    int refused = 0;
    QElapsedTimer since;
    since.start();
    while (destroyed.empty() && since.elapsed() < limits.frameDeadlineMs + 20000) {
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int i = 0; i < 40; ++i) {
            peers.push_back(std::make_unique<QTcpSocket>());
            peers.back()->connectToHost(QHostAddress::LocalHost, server.port());
        }
        for (auto& peer : peers) {
            if (waitUntil([&] { return peer->state() == QAbstractSocket::ConnectedState; }))
                peer->write(encodeFrame(FrameKind::Hello, helloPayload(u"{not the game}", u"x")));
        }
        waitUntil([&] {
            return std::all_of(peers.begin(), peers.end(), [](const auto& peer) {
                return peer->state() == QAbstractSocket::UnconnectedState;
            });
        });
        refused += int(peers.size());
    }
    ASSERT_EQ(destroyed, std::vector<qint32>{created[1]});
    pumpFor(1500);
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("more lines like the above")))
        << "the refusals should have gone past the share: " << refused;
    EXPECT_EQ(text.count(QStringLiteral("(player %1): ").arg(created[1])), 1) << text.toStdString();
}
