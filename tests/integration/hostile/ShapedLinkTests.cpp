// Readers behind a slow link: the server in one network namespace, the reader in another, the
// two joined by a veth pair whose server end tc shapes to the reader's bandwidth. Loopback
// readers drain at once and hide what a real link suffers; these do not. Needs root (to make
// namespaces); skipped with a message where they cannot be made.

#include "HostileSupport.h"
#include "TestSupport.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace zanthe::hostile {
namespace {

using namespace transport::wire;
using test::waitUntil;

constexpr quint32 kServerAddress = 0x0a4d0001; // 10.77.0.1, the server's end of the veth

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces and the shaped veth between them; the calling thread enters either to open
// sockets there (a socket stays in the namespace it was made in).
class ShapedLink {
public:
    explicit ShapedLink(int bytesPerSecond) {
        const std::string tag = std::to_string(::getpid());
        m_server = "zs" + tag;
        m_reader = "zr" + tag;
        const std::string rate = std::to_string(bytesPerSecond * 8 / 1000) + "kbit";
        m_ok = run("ip netns add " + m_server) && run("ip netns add " + m_reader) &&
               run("ip -n " + m_server + " link set lo up") &&
               run("ip -n " + m_reader + " link set lo up") &&
               run("ip -n " + m_server + " link add vs type veth peer name vr netns " + m_reader) &&
               run("ip -n " + m_server + " addr add 10.77.0.1/24 dev vs") &&
               run("ip -n " + m_reader + " addr add 10.77.0.2/24 dev vr") &&
               run("ip -n " + m_server + " link set vs up") &&
               run("ip -n " + m_reader + " link set vr up") &&
               // What the server sends the reader goes through the bucket at `rate`.
               run("ip netns exec " + m_server + " tc qdisc add dev vs root tbf rate " + rate +
                   " burst 16kb latency 500ms");
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    ~ShapedLink() {
        leave();
        if (m_home >= 0)
            ::close(m_home);
        run("ip netns del " + m_server);
        run("ip netns del " + m_reader);
    }
    bool ok() const { return m_ok && m_home >= 0; }
    bool enterServer() { return enter(m_server); }
    bool enterReader() { return enter(m_reader); }
    void leave() { ::setns(m_home, CLONE_NEWNET); }

private:
    bool enter(const std::string& name) {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return entered;
    }

    std::string m_server, m_reader;
    int m_home = -1;
    bool m_ok = false;
};

// Keeps a reader reading and alive: it drains what arrived and sends a heartbeat now and then.
void tend(RawPeer& reader, QElapsedTimer& sinceHeartbeat) {
    reader.poll();
    reader.discardInput();
    if (sinceHeartbeat.elapsed() >= 200) {
        reader.send(encodeFrame(FrameKind::Heartbeat, {}));
        sinceHeartbeat.restart();
    }
}

// Join churn from many addresses, each churner with a name at the name limit, while a reader
// behind a 200 KB/s link keeps reading. With the join budgets every join still sends every
// player a roster, but no more of them than the link carries.
TEST(ShapedLink, AReaderAt200KBPerSecondStaysThroughJoinChurn) {
    ShapedLink link(200 * 1000);
    if (!link.ok())
        GTEST_SKIP() << "cannot make network namespaces and a shaped veth here (needs root, ip "
                        "and tc)";
    transport::Limits limits = testLimits();
    limits.admission = transport::AdmissionLimits{};
    ASSERT_TRUE(link.enterServer());
    Server server(limits);
    RawPeer ann;
    ASSERT_TRUE(ann.connectTo(server.port()));
    ASSERT_NE(ann.handshake(QStringLiteral("Ann")), 0);
    ASSERT_TRUE(link.enterReader());
    RawPeer reader;
    ASSERT_TRUE(reader.connectTo(server.port(), 0, 0, kServerAddress));
    const qint32 readerId = reader.handshake(QStringLiteral("Reader"));
    ASSERT_NE(readerId, 0);
    ASSERT_TRUE(link.enterServer());

    const QString longName(limits.maxNameChars, QChar(u'c'));
    QElapsedTimer churn, heartbeat;
    churn.start();
    heartbeat.start();
    int joins = 0, refused = 0;
    quint8 source = 2;
    qint64 cutAfter = -1;
    constexpr qint64 kChurnMs = 8000;
    while (churn.elapsed() < kChurnMs) {
        RawPeer churner;
        ASSERT_TRUE(churner.connectTo(server.port(), 0, source));
        source = quint8(source == 250 ? 2 : source + 1);
        if (churner.handshake(longName) != 0)
            ++joins;
        else
            ++refused;
        churner.close();
        tend(reader, heartbeat);
        tend(ann, heartbeat);
        if (server.hasEnded(readerId) || reader.closed()) {
            cutAfter = churn.elapsed();
            break;
        }
    }
    link.leave();
    std::cerr << joins << " joins and " << refused << " refusals in " << churn.elapsed()
              << " ms; the 200 KB/s reader "
              << (cutAfter < 0 ? std::string("stayed connected")
                               : "was cut after " + std::to_string(cutAfter) + " ms")
              << "\n";
    EXPECT_LT(cutAfter, 0) << "the reader was cut after " << cutAfter << " ms";
    EXPECT_GT(refused, 0) << "the churn never reached the join budget";
}

// A full session chatting at its budget in bytes (every player's pasted paragraph, a line at
// the cap, at once, then a line at the cap every two seconds) reaches a reader behind 200 KB/s
// whole.
TEST(ShapedLink, AReaderAt200KBPerSecondStaysWhileAFullSessionChatsAtItsBudget) {
    ShapedLink link(200 * 1000);
    if (!link.ok())
        GTEST_SKIP() << "cannot make network namespaces and a shaped veth here (needs root, ip "
                        "and tc)";
    const transport::Limits limits = testLimits();
    ASSERT_TRUE(link.enterServer());
    Server server(limits);
    // Nobody here picks a colour; only the link may end the reader's stay.
    core::SeatLimits seats;
    seats.registrationDeadlineMs = 600000;
    server.core.setSeatLimits(seats);
    ASSERT_TRUE(link.enterReader());
    RawPeer reader;
    ASSERT_TRUE(reader.connectTo(server.port(), 0, 0, kServerAddress));
    const qint32 readerId = reader.handshake(QStringLiteral("Reader"));
    ASSERT_NE(readerId, 0);
    ASSERT_TRUE(link.enterServer());

    QElapsedTimer heartbeat;
    heartbeat.start();
    constexpr int kChatters = 62; // with the reader and the server's own player, 64
    std::vector<std::unique_ptr<RawPeer>> chatters;
    std::vector<QByteArray> lines;
    for (int i = 0; i < kChatters; ++i) {
        const QString name = QStringLiteral("Chatter%1").arg(i);
        // Joins beyond the budget of the whole server wait their turn, as a client would.
        for (;;) {
            auto chatter = std::make_unique<RawPeer>();
            ASSERT_TRUE(chatter->connectTo(server.port(), 0, quint8(2 + i)));
            if (chatter->handshake(name) != 0) {
                chatters.push_back(std::move(chatter));
                break;
            }
            ASSERT_EQ(chatter->refusalReason(), int(RefuseReason::JoiningTooFast)) << i;
            waitUntil([] { return false; }, 100);
        }
        lines.push_back(dataFrame(codec::buildChat(name + QStringLiteral(":>") +
                                                   QString(core::kMaxChatTextUnits, u'p'))));
        tend(reader, heartbeat);
    }
    link.leave();
    QElapsedTimer chat;
    chat.start();
    qint64 sent = 0;
    int rounds = 0;
    constexpr int kRounds = 8; // the paste, then a line each two seconds
    while (rounds < kRounds && !server.hasEnded(readerId)) {
        const qint64 due = rounds == 0 ? 0 : 2000LL * rounds;
        if (chat.elapsed() >= due) {
            const int perChatter = 1;
            for (int i = 0; i < kChatters; ++i) {
                for (int k = 0; k < perChatter; ++k)
                    chatters[size_t(i)]->send(lines[size_t(i)]);
                sent += perChatter;
            }
            ++rounds;
        }
        for (auto& chatter : chatters) {
            chatter->poll();
            chatter->discardInput();
            chatter->send(encodeFrame(FrameKind::Heartbeat, {}));
        }
        tend(reader, heartbeat);
        waitUntil([] { return false; }, 50);
    }
    // What is still on its way drains at the link's rate.
    const qint64 relayedBefore = server.core.droppedMessages();
    waitUntil(
        [&] {
            tend(reader, heartbeat);
            return server.hasEnded(readerId);
        },
        3000);
    std::cerr << sent << " chat lines from " << kChatters << " players in " << chat.elapsed()
              << " ms, " << relayedBefore << " dropped; the 200 KB/s reader "
              << (server.hasEnded(readerId) ? "was cut" : "stayed connected") << "\n";
    EXPECT_FALSE(server.hasEnded(readerId));
    EXPECT_EQ(server.core.droppedMessages(), 0) << "the chat stayed inside its budget";
}

// One player sending what the line budget alone allowed (40 lines a second at the 1,000-unit
// cap, 80 KB a second that must reach everybody) no longer reaches a reader behind 30 KB/s: the
// byte budget drops what passes 1 KiB a second, and the sender is cut for its flood.
TEST(ShapedLink, AReaderAt30KBPerSecondOutlastsAChatFloodAtTheLineBudget) {
    ShapedLink link(30 * 1000);
    if (!link.ok())
        GTEST_SKIP() << "cannot make network namespaces and a shaped veth here (needs root, ip "
                        "and tc)";
    const transport::Limits limits = testLimits();
    ASSERT_TRUE(link.enterServer());
    Server server(limits);
    core::SeatLimits seats;
    seats.registrationDeadlineMs = 600000;
    server.core.setSeatLimits(seats);
    ASSERT_TRUE(link.enterReader());
    RawPeer reader;
    ASSERT_TRUE(reader.connectTo(server.port(), 0, 0, kServerAddress));
    const qint32 readerId = reader.handshake(QStringLiteral("Reader"));
    ASSERT_NE(readerId, 0);
    ASSERT_TRUE(link.enterServer());
    RawPeer flooder;
    ASSERT_TRUE(flooder.connectTo(server.port(), 0, 2));
    const qint32 flooderId = flooder.handshake(QStringLiteral("Flood"));
    ASSERT_NE(flooderId, 0);
    link.leave();

    const QByteArray line = dataFrame(
        codec::buildChat(QStringLiteral("Flood:>") + QString(core::kMaxChatTextUnits, u'f')));
    QElapsedTimer flood, heartbeat;
    flood.start();
    heartbeat.start();
    int sent = 0;
    // 15 s, the reader's cut came after 11 s when these lines all went through.
    while (flood.elapsed() < 15000 && !server.hasEnded(readerId) && !server.hasEnded(flooderId)) {
        while (sent < flood.elapsed() * 40 / 1000 && !server.hasEnded(flooderId)) {
            flooder.send(line);
            ++sent;
        }
        flooder.poll();
        flooder.discardInput();
        tend(reader, heartbeat);
        waitUntil([] { return false; }, 10);
    }
    // What already passed drains at the link's rate.
    waitUntil(
        [&] {
            tend(reader, heartbeat);
            return server.hasEnded(readerId);
        },
        3000);
    std::cerr << sent << " lines of the flood in " << flood.elapsed() << " ms; the flooder "
              << (server.hasEnded(flooderId) ? "was cut" : "stayed") << "; the 30 KB/s reader "
              << (server.hasEnded(readerId) ? "was cut" : "stayed connected") << "\n";
    EXPECT_FALSE(server.hasEnded(readerId));
    EXPECT_TRUE(server.hasEnded(flooderId)) << "a flood past the budget for 5 s is cut";
}

} // namespace
} // namespace zanthe::hostile
