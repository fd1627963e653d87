// Hostile peers against the real server (core on the session transport) over 127.0.0.1, with
// honest players on the real client transport beside them. Every test is bounded in messages,
// connections and time, and stops by itself.

#include "HostileSupport.h"
#include "TestSupport.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <QtEndian>
#include <csignal>
#include <gtest/gtest.h>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zanthe::hostile {
namespace {

using namespace transport::wire;
using test::pumpFor;
using test::waitUntil;

// Honest players, each with the messages it must receive, in order.
class Table {
public:
    explicit Table(Server& server, transport::Limits limits) : m_server(server), m_limits(limits) {}

    Honest& join(const QString& name) {
        m_players.push_back(std::make_unique<Honest>(name, m_limits));
        m_expected.emplace_back();
        m_somewhere.emplace_back();
        Honest& p = *m_players.back();
        EXPECT_TRUE(p.join(m_server.port())) << name.toStdString();
        expectRoster();
        return p;
    }
    // The roster every player gets when somebody joins: everybody the transport welcomed
    // whose connection has not ended (an ended connection is a departure).
    void expectRoster() {
        EXPECT_TRUE(waitUntil([&] {
            return m_server.created.size() - m_server.ended.size() == m_server.core.roster().size();
        }));
        std::vector<codec::RosterEntryWire> roster;
        for (const auto& [id, name] : m_server.created)
            if (!m_server.hasEnded(id))
                roster.push_back({id, name});
        expectAll(codec::buildRoster(roster));
    }
    // A message that comes once to every player at a moment the test cannot know, between the
    // others (the departure of a connection the server cuts on its own).
    void expectSomewhere(const QByteArray& message) {
        for (auto& s : m_somewhere)
            s.push_back(message);
    }
    bool allSomewhereSeen() const {
        return std::all_of(m_somewhere.begin(), m_somewhere.end(),
                           [](const auto& s) { return s.empty(); });
    }
    void registerColour(Honest& p, qint32 colour) {
        p.link.send(codec::buildColour(codec::signedForm(p.id()), codec::signedForm(colour)));
        m_board.ids << codec::plainForm(p.id());
        m_board.colours << codec::signedForm(colour);
        m_board.kills << QStringLiteral("0");
        m_board.deaths << QStringLiteral("0");
        expectAll(codec::buildScoreboard(m_board));
        settle();
    }
    void send(Honest& from, const QByteArray& message) {
        from.link.send(message);
        expectAll(message);
    }
    void expectAll(const QByteArray& message) {
        for (auto& e : m_expected)
            e.push_back(message);
    }
    // Waits until every player has all it must have, then checks it has exactly that.
    void settle(int timeoutMs = 20000) {
        for (size_t i = 0; i < m_players.size(); ++i)
            EXPECT_TRUE(waitUntil(
                [&] { return m_players[i]->received.size() >= m_expected[i].size(); }, timeoutMs))
                << m_players[i]->name.toStdString() << " has " << m_players[i]->received.size()
                << " of " << m_expected[i].size();
        pumpFor(20); // nothing more may come
        for (size_t i = 0; i < m_players.size(); ++i) {
            std::vector<QByteArray>& received = m_players[i]->received;
            for (auto s = m_somewhere[i].begin(); s != m_somewhere[i].end();) {
                const auto at = std::find(received.begin(), received.end(), *s);
                if (at == received.end()) {
                    ++s;
                    continue;
                }
                received.erase(at);
                s = m_somewhere[i].erase(s);
            }
            EXPECT_EQ(m_players[i]->received, m_expected[i]) << m_players[i]->name.toStdString();
            EXPECT_FALSE(m_players[i]->terminated) << m_players[i]->name.toStdString();
        }
    }
    // Forgets what was checked, so long runs do not hold every message twice.
    void clearChecked() {
        for (size_t i = 0; i < m_players.size(); ++i) {
            m_players[i]->received.clear();
            m_expected[i].clear();
        }
    }
    codec::ScoreboardMessage& board() { return m_board; }
    Honest& operator[](size_t i) { return *m_players[i]; }
    size_t size() const { return m_players.size(); }

private:
    Server& m_server;
    transport::Limits m_limits;
    std::vector<std::unique_ptr<Honest>> m_players;
    std::vector<std::vector<QByteArray>> m_expected;
    std::vector<std::vector<QByteArray>> m_somewhere;
    codec::ScoreboardMessage m_board;
};

// Frames no server may accept, each breaking the framing another way.
std::vector<QByteArray> brokenFrames(const transport::Limits& limits, QRandomGenerator& rng) {
    auto header = [](quint32 length, quint8 kind) {
        QByteArray h(5, '\0');
        qToLittleEndian<quint32>(length, h.data());
        h[4] = char(kind);
        return h;
    };
    QByteArray junk(64, '\0');
    for (char& c : junk)
        c = char(rng.bounded(256u));
    junk[4] = 0; // never a valid kind, whatever the length says
    return {
        header(0, 4),
        header(quint32(limits.maxClientFrameBytes) + 1, 4),
        header(0xffffffffu, 4),
        header(1, 0),
        header(9, 7) + QByteArray(8, 'k'),
        header(1, 0xff),
        header(2, 5) + "x",
        header(3, 6) + "xy",
        encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"again")),
        encodeFrame(FrameKind::Welcome, welcomePayload(7, u"me")),
        encodeFrame(FrameKind::Refuse, refusePayload(RefuseReason::SessionFull, u"no")),
        junk,
    };
}

TEST(Hostile, AFloodOfBadFramesAndMessagesNeitherStopsTheServerNorReachesHonestPlayers) {
    const transport::Limits limits = testLimits();
    Server server(limits);
    Table table(server, limits);
    QRandomGenerator rng(20240605);

    Honest& ann = table.join(QStringLiteral("Ann"));
    table.registerColour(ann, 0x0000ff);
    Honest& bob = table.join(QStringLiteral("Bob"));
    table.registerColour(bob, 0x00ff00);

    RawPeer mallory;
    ASSERT_TRUE(mallory.connectTo(server.port()));
    const qint32 malloryId = mallory.handshake(QStringLiteral("Mallory"));
    ASSERT_NE(malloryId, 0);
    table.expectRoster();
    table.settle();

    std::vector<QByteArray> templates = {
        snapshotFrom(ann.id(), 1),
        codec::buildChat(ann.chat(QStringLiteral("hello"))),
        codec::buildKill(codec::plainForm(bob.id()), codec::plainForm(ann.id()),
                         QStringLiteral(" 2")),
        codec::buildColour(codec::signedForm(ann.id()), codec::signedForm(0xff)),
        codec::buildPlayerLeft(bob.id()),
        codec::buildRoster({{ann.id(), ann.name}, {bob.id(), bob.name}}),
        codec::buildScoreboard(table.board()),
    };
    std::vector<qint32> victims = {ann.id(), bob.id(), 0, -1};
    std::vector<QString> victimNames = {ann.name, bob.name, QString()};
    BadMessages bad(1, malloryId, QStringLiteral("Mallory"), templates, victims, victimNames);

    // Phase 1: 100,000 well-framed bad messages on one connection, in 100 batches, while the
    // honest players chat, send snapshots, a third one joins and registers, and a kill counts.
    // The batches are two seconds apart on the server's clock: each goes far over Mallory's
    // budget for bad messages, but never in two seconds in a row, which would cut Mallory off
    // (that rule has tests of its own), so every message is read and dropped.
    qint64 serverTime = 0;
    server.core.setClock([&] { return serverTime; });
    // Mallory never picks a colour; its 200 s on the server's clock must not end its seat.
    core::SeatLimits seats;
    seats.registrationDeadlineMs = std::numeric_limits<qint64>::max() / 2;
    server.core.setSeatLimits(seats);
    qint64 frames = 0;
    qint64 drops = server.core.droppedMessages();
    Honest* cid = nullptr;
    int serial = 0;
    for (int batch = 0; batch < 100; ++batch) {
        serverTime += 2000;
        QByteArray burst;
        for (int i = 0; i < 1000; ++i)
            burst += dataFrame(bad.next());
        mallory.send(burst);
        frames += 1000;
        drops += 1000;

        Honest& speaker = table[size_t(batch) % table.size()];
        table.send(speaker, snapshotFrom(speaker.id(), ++serial));
        if (batch % 10 == 0)
            table.send(speaker,
                       codec::buildChat(speaker.chat(QStringLiteral("batch %1").arg(batch))));
        if (batch == 30) {
            cid = &table.join(QStringLiteral("Cid"));
            table.registerColour(*cid, 0xff0000);
        }
        if (batch == 60) {
            // Bob was hit by Ann's shot 4.
            table.send(bob, codec::buildKill(codec::plainForm(bob.id()), codec::plainForm(ann.id()),
                                             QStringLiteral(" 4")));
            table.board().kills[0] = QStringLiteral("1");
            table.board().deaths[1] = QStringLiteral("1");
        }
        ASSERT_TRUE(mallory.flush()) << "the server stopped reading at batch " << batch;
        // Every bad message is dropped, none is acted on: the drop count says the server read them.
        ASSERT_TRUE(waitUntil([&] { return server.core.droppedMessages() == drops; }, 30000))
            << server.core.droppedMessages() << " of " << drops << " dropped by batch " << batch;
        table.settle();
        table.clearChecked();
        mallory.discardInput();
    }
    ASSERT_FALSE(mallory.closed()) << "well-framed messages alone must not cost the connection";

    // Phase 2: one broken frame ends Mallory's connection, and with it Mallory's stay.
    mallory.send(brokenFrames(limits, rng)[3]);
    ++frames;
    EXPECT_TRUE(mallory.waitClosed(5000));
    EXPECT_TRUE(waitUntil([&] { return server.hasEnded(malloryId); }));
    EXPECT_FALSE(server.inRoster(malloryId));
    table.expectAll(codec::buildPlayerLeft(malloryId));

    // Phase 3: a hundred more connections, each cut for its own kind of broken frame, some
    // after joining and sending bad messages, some with bytes that are not frames at all.
    const std::vector<QByteArray> broken = brokenFrames(limits, rng);
    for (int k = 0; k < 100; ++k) {
        RawPeer peer;
        ASSERT_TRUE(peer.connectTo(server.port()));
        if (k % 4 == 0) {
            QByteArray noise(qsizetype(5 + rng.bounded(200u)), '\0');
            for (char& c : noise)
                c = char(rng.bounded(256u));
            noise[3] = char(0x80 | rng.bounded(128u)); // a length far past the hello limit
            peer.send(noise);
        } else {
            const QString name = QStringLiteral("Mallet %1").arg(k);
            const qint32 id = peer.handshake(name);
            ASSERT_NE(id, 0);
            table.expectRoster();
            BadMessages more(quint32(100 + k), id, name, templates, victims, victimNames);
            const int count = int(rng.bounded(9u));
            QByteArray burst;
            for (int i = 0; i < count; ++i)
                burst += dataFrame(more.next());
            burst += broken[size_t(k) % broken.size()];
            drops += count;
            frames += count + 1;
            peer.send(burst);
            EXPECT_TRUE(peer.waitClosed(5000)) << "connection " << k;
            EXPECT_TRUE(waitUntil([&] { return server.hasEnded(id); }));
            table.expectAll(codec::buildPlayerLeft(id));
        }
        EXPECT_TRUE(peer.waitClosed(5000)) << "connection " << k;
        EXPECT_TRUE(waitUntil([&] { return server.core.droppedMessages() == drops; }));
    }
    EXPECT_GE(frames, 100000);

    // The server still serves: the honest players saw exactly what they should, and still play.
    table.send(ann, codec::buildChat(ann.chat(QStringLiteral("still here"))));
    table.send(*cid, snapshotFrom(cid->id(), ++serial));
    table.settle();
    EXPECT_TRUE(server.session.isHosting());
    EXPECT_EQ(server.session.connectedClientCount(), 3);
    EXPECT_EQ(server.session.pendingConnectionCount(), 0);
    const core::Scoreboard& b = server.core.scoreboard();
    EXPECT_EQ(b.ids, table.board().ids);
    EXPECT_EQ(b.colours, table.board().colours);
    EXPECT_EQ(b.kills, table.board().kills);
    EXPECT_EQ(b.deaths, table.board().deaths);
}

TEST(Hostile, AClientThatStopsReadingIsCutAtTheBacklogLimitAndTheOthersPlayOn) {
    transport::Limits limits = testLimits();
    limits.maxBacklogBytes = 256 * 1024;
    limits.deadPeerTimeoutMs = 60000; // only the backlog may end the sleeper
    Server server(limits);
    Table table(server, limits);
    Honest& ann = table.join(QStringLiteral("Ann"));
    table.registerColour(ann, 0x0000ff);
    Honest& bob = table.join(QStringLiteral("Bob"));
    table.registerColour(bob, 0x00ff00);

    RawPeer sleeper;
    ASSERT_TRUE(sleeper.connectTo(server.port(), 4096));
    const qint32 sleeperId = sleeper.handshake(QStringLiteral("Sleeper"));
    ASSERT_NE(sleeperId, 0);
    table.expectRoster();
    table.settle();
    table.clearChecked();

    // From here on the sleeper reads nothing. Ann's long chat lines fill its backlog; Bob's
    // snapshots must keep reaching everybody else, and so must the sleeper's departure.
    table.expectSomewhere(codec::buildPlayerLeft(sleeperId));
    const qint64 before = allocatedBytes();
    qint64 peak = before;
    const QString filler(core::kMaxChatTextUnits, QChar(u'z'));
    // A round is two seconds on the server's clock, so Ann's line at the chat cap stays inside
    // her chat budget in bytes.
    qint64 serverTime = 0;
    server.core.setClock([&] { return serverTime; });
    int rounds = 0;
    while (!server.hasEnded(sleeperId) && rounds < 400) {
        serverTime += 2000;
        for (int line = 0; line < 1; ++line)
            table.send(ann, codec::buildChat(ann.chat(filler)));
        table.settle(); // Ann's and Bob's messages come on two connections, in either order
        table.send(bob, snapshotFrom(bob.id(), rounds));
        table.settle();
        table.clearChecked();
        peak = std::max(peak, allocatedBytes());
        ++rounds;
    }
    EXPECT_TRUE(server.hasEnded(sleeperId)) << "not cut after " << rounds << " rounds";
    // Its unsent copies never grew much past the limit (the honest players' own buffers and
    // the allocator's slack account for the rest).
    EXPECT_LT(peak - before, limits.maxBacklogBytes + 8 * 1024 * 1024)
        << "peak growth " << (peak - before) << " bytes after " << rounds << " rounds";
    EXPECT_FALSE(server.inRoster(sleeperId)) << "a connection that ended is a departure";
    table.settle();
    EXPECT_TRUE(table.allSomewhereSeen()) << "the sleeper's departure was announced";

    for (int i = 0; i < 50; ++i) {
        serverTime += 200; // Bob's honest pace, each snapshot handled before the next
        table.send(bob, snapshotFrom(bob.id(), 1000 + i));
        table.settle();
    }
    table.settle();
    pumpFor(50);
    EXPECT_LT(allocatedBytes() - before, 2 * 1024 * 1024) << "the cut connection's buffers stay";
    EXPECT_EQ(server.session.connectedClientCount(), 2);
}

TEST(Hostile, FiveHundredUnfinishedHandshakesAreClosedOnTimeAndTakeNoSeat) {
    constexpr int kPeers = 500;
    // Both ends of every connection live in this process.
    ASSERT_TRUE(raiseFileLimit(2 * kPeers + 256)) << "cannot open enough files";
    transport::Limits limits = testLimits();
    limits.handshakeTimeoutMs = 3000; // room to open all 500 before the first one times out
    Server server(limits, 4);         // the own player and three clients
    Table table(server, limits);

    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<qint64> openedAt;
    QElapsedTimer clock;
    clock.start();
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"Never"));
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->connectTo(server.port())) << "connection " << i;
        openedAt.push_back(clock.elapsed());
        // Silent, a hello cut short, or a single byte: none of them a whole hello.
        if (i % 3 == 1)
            peers.back()->send(hello.first(hello.size() - 1 - i % 20));
        else if (i % 3 == 2)
            peers.back()->send(QByteArray(1, char(hello[0])));
    }
    ASSERT_TRUE(waitUntil([&] { return server.session.pendingConnectionCount() == kPeers; }));

    // Meanwhile every seat is still free for the honest players, and only for as many as fit.
    Honest& ann = table.join(QStringLiteral("Ann"));
    table.registerColour(ann, 0x0000ff);
    table.join(QStringLiteral("Bob"));
    table.join(QStringLiteral("Cid"));
    Honest extra(QStringLiteral("Dan"), limits);
    EXPECT_FALSE(extra.join(server.port())) << "the session holds three clients";
    table.settle();

    std::vector<qint64> closedAt(kPeers, -1);
    const bool allClosed = waitUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < kPeers; ++i) {
                if (closedAt[size_t(i)] < 0 && !peers[size_t(i)]->poll())
                    closedAt[size_t(i)] = clock.elapsed();
                all = all && closedAt[size_t(i)] >= 0;
            }
            return all;
        },
        limits.handshakeTimeoutMs + 8000);
    EXPECT_TRUE(allClosed);
    for (int i = 0; i < kPeers; ++i) {
        const qint64 lived = closedAt[size_t(i)] - openedAt[size_t(i)];
        // Not before the time-out (a little slack for the accept), and not long after it.
        EXPECT_GE(lived, limits.handshakeTimeoutMs - 50) << "connection " << i;
        EXPECT_LE(lived, limits.handshakeTimeoutMs + 6000) << "connection " << i;
        EXPECT_TRUE(peers[size_t(i)]->input().isEmpty()) << "connection " << i << " got an answer";
    }
    EXPECT_EQ(server.created.size(), 3u);
    EXPECT_EQ(server.core.roster().size(), 3u);
    EXPECT_EQ(server.session.pendingConnectionCount(), 0);
    EXPECT_EQ(server.session.connectedClientCount(), 3);
    table.send(ann, codec::buildChat(ann.chat(QStringLiteral("made it"))));
    table.settle();
}

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool start(quint16 port, const char* name) {
        const std::string portText = std::to_string(port);
        const std::string guid = kGuid.toStdString();
        char* argv[] = {const_cast<char*>(HOSTILE_CHILD_PATH), const_cast<char*>(portText.c_str()),
                        const_cast<char*>(name), const_cast<char*>(guid.c_str()), nullptr};
        return ::posix_spawn(&pid, HOSTILE_CHILD_PATH, nullptr, nullptr, argv, environ) == 0;
    }
};

TEST(Hostile, APlayerProcessKilledOrFrozenIsNoticedWithinTheDeadPeerTimeOutAndLeaves) {
    transport::Limits limits = testLimits();
    limits.deadPeerTimeoutMs = 1500;
    Server server(limits);
    Table table(server, limits);
    Honest& ann = table.join(QStringLiteral("Ann"));
    table.registerColour(ann, 0x0000ff);

    Child killed, frozen;
    ASSERT_TRUE(killed.start(server.port(), "Killed"));
    ASSERT_TRUE(waitUntil([&] { return server.core.scoreboard().rowCount() == 2; }, 10000));
    ASSERT_TRUE(frozen.start(server.port(), "Frozen"));
    ASSERT_TRUE(waitUntil([&] { return server.core.scoreboard().rowCount() == 3; }, 10000));
    ASSERT_EQ(server.created.size(), 3u);
    const qint32 killedId = server.created[1].first;
    const qint32 frozenId = server.created[2].first;
    // Ann's own two, then a roster and a scoreboard for each child.
    ASSERT_TRUE(waitUntil([&] { return ann.received.size() == 6; }));
    ann.received.clear();

    // One dies at once (the kernel closes its socket); the other stops dead with its socket
    // open, which only the silence gives away.
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    ASSERT_EQ(::kill(frozen.pid, SIGSTOP), 0);
    qint64 killedSeen = -1, frozenSeen = -1;
    waitUntil(
        [&] {
            if (killedSeen < 0 && server.hasEnded(killedId))
                killedSeen = clock.elapsed();
            if (frozenSeen < 0 && server.hasEnded(frozenId))
                frozenSeen = clock.elapsed();
            return killedSeen >= 0 && frozenSeen >= 0;
        },
        limits.deadPeerTimeoutMs + 5000);
    ASSERT_GE(killedSeen, 0);
    ASSERT_GE(frozenSeen, 0);
    EXPECT_LE(killedSeen, limits.deadPeerTimeoutMs);
    // The frozen one sent its last heartbeat shortly before the stop (100 ms apart, more on a
    // loaded machine); it must not be judged dead before the silence lasted that long.
    EXPECT_GE(frozenSeen, limits.deadPeerTimeoutMs - 500);
    EXPECT_LE(frozenSeen, limits.deadPeerTimeoutMs + 1000);

    // A connection that ends is a departure: entry and row go, and Ann is told of each, the
    // killed one first.
    EXPECT_FALSE(server.inRoster(killedId));
    EXPECT_FALSE(server.inRoster(frozenId));
    EXPECT_EQ(server.core.scoreboard().rowCount(), 1);
    EXPECT_TRUE(waitUntil([&] { return ann.received.size() == 2; }));
    EXPECT_EQ(ann.received, (std::vector<QByteArray>{codec::buildPlayerLeft(killedId),
                                                     codec::buildPlayerLeft(frozenId)}));
    EXPECT_FALSE(ann.terminated);
    EXPECT_FALSE(server.core.kick(killedId)) << "nothing is left to kick";
}

} // namespace
} // namespace zanthe::hostile
