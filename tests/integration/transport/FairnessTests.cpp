// Peers that send faster or slower than an honest one, against a real SessionServer on
// 127.0.0.1: the server must go on serving everybody else in turn.

#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport::test;

namespace {

Limits relaxedLimits() {
    Limits l;
    l.ioThreads = testIoThreads();
    l.heartbeatIntervalMs = 100;
    l.deadPeerTimeoutMs = 30000; // a starved peer must not be cut for silence: it is measured
    return l;
}

// A peer on its own thread with a blocking socket: it says hello, waits for the welcome, then
// writes a stream of small data frames as fast as the kernel takes them, and reads (and
// throws away) whatever the server sends, so that it is never cut for not reading.
class Flooder {
public:
    explicit Flooder(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"flood"));
        m_connected = m_connected && ::send(m_fd, hello.constData(), size_t(hello.size()),
                                            MSG_NOSIGNAL) == hello.size();
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // Many short frames: the most work per byte for the server.
        for (int i = 0; i < 4096; ++i)
            appendFrame(m_burst, FrameKind::Data, QByteArray("flood"));
        m_thread = std::thread([this] { run(); });
    }
    ~Flooder() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool connected() const { return m_connected; }
    qint64 bytesSent() const { return m_sent; }

private:
    void run() {
        char sink[65536];
        qsizetype at = 0;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (p.revents & POLLIN) {
                const ssize_t got = ::recv(m_fd, sink, sizeof sink, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    return;
            }
            if (p.revents & POLLOUT) {
                const ssize_t put = ::send(m_fd, m_burst.constData() + at,
                                           size_t(m_burst.size() - at), MSG_NOSIGNAL);
                if (put < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                if (put > 0) {
                    m_sent += put;
                    at = (at + put) % m_burst.size();
                }
            }
        }
    }

    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_burst;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::thread m_thread;
};

} // namespace

// Several peers flood the server with short frames while an honest player pings through it.
// Every flood frame costs the server some work, as a real message does; the honest player's
// round trip must stay in the order of one turn of every peer, not of everything the
// flooders have buffered.
TEST(Fairness, AnHonestRoundTripStaysShortWhileOtherPeersFlood) {
    const Limits limits = relaxedLimits();
    SessionServer server(limits);
    ASSERT_TRUE(server.host(0, kGuid, 16, QStringLiteral("fair")).ok());
    qint64 floodFrames = 0;
    QObject::connect(&server, &SessionServer::receive, [&](qint32, const QByteArray& m) {
        if (m.startsWith("ping")) {
            server.sendToAll(m);
            return;
        }
        ++floodFrames;
        // About a microsecond of work, like decoding and checking a small message.
        volatile quint32 h = 0;
        for (char c : m)
            for (int i = 0; i < 40; ++i)
                h = h * 31 + quint32(c);
    });

    std::vector<QByteArray> echoes;
    SessionClient honest(limits);
    QObject::connect(&honest, &SessionClient::receive,
                     [&](const QByteArray& m) { echoes.push_back(m); });
    bool connected = false;
    QObject::connect(&honest, &SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { connected = o.connected(); });
    ASSERT_TRUE(honest.setClientInfo(QStringLiteral("honest")).ok());
    ASSERT_TRUE(honest.connectToSession(QStringLiteral("127.0.0.1"), server.port(), kGuid).ok());
    ASSERT_TRUE(waitUntil([&] { return connected; }));

    constexpr int kFlooders = 3;
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<Flooder>(server.port()));
        ASSERT_TRUE(flooders.back()->connected());
    }
    ASSERT_TRUE(waitUntil([&] { return server.connectedClientCount() == 1 + kFlooders; }));
    // Let the flood fill every buffer on the way before measuring.
    ASSERT_TRUE(waitUntil([&] { return floodFrames > 200000; }, 60000));

    std::vector<qint64> rtts;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < 40 && total.elapsed() < 30000; ++i) {
        const QByteArray ping = "ping" + QByteArray::number(i);
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(honest.send(ping));
        ASSERT_TRUE(waitUntil(
            [&] { return std::find(echoes.begin(), echoes.end(), ping) != echoes.end(); }, 60000))
            << "ping " << i;
        rtts.push_back(t.elapsed());
    }
    std::sort(rtts.begin(), rtts.end());
    const qint64 median = rtts[rtts.size() / 2], worst = rtts.back();
    std::printf("honest round trip while %d peers flood: %zu pings, median %lld ms, max %lld "
                "ms; %lld flood frames handled\n",
                kFlooders, rtts.size(), static_cast<long long>(median),
                static_cast<long long>(worst), static_cast<long long>(floodFrames));
    // Without turns a round trip took seconds (each flooder's whole kernel buffer first).
    EXPECT_LT(median, 200);
    EXPECT_LT(worst, 1500);
    EXPECT_TRUE(honest.isConnected());
    EXPECT_EQ(server.connectedClientCount(), 1 + kFlooders) << "nobody was cut";
}
