// A client that stops reading, over 127.0.0.1 against the real server core and transport: what
// it gets when it reads again. The sleeper is a plain socket with a small receive buffer, so the
// server's queue, not the kernel, holds what it has not taken.

#include "RawPeer.h"
#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace zanthe::core {
namespace {

using test::waitUntil;
namespace wire = transport::wire;

const QString kGuid = QStringLiteral("{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}");

transport::Limits limits() {
    transport::Limits l;
    l.deadPeerTimeoutMs = 60000; // the sleeper sends nothing while it sleeps
    l.admission = transport::AdmissionLimits::unlimited(); // every player comes from 127.0.0.1
    return l;
}

struct Server {
    transport::SessionServer session{limits()};
    SessionServerTransport transport{&session};
    ServerCore core{transport, [](const QString&) {}};
    std::vector<qint32> ended;

    // The core's clock runs with the real one, plus whatever a test skips ahead.
    QElapsedTimer elapsed;
    qint64 skipped = 0;

    Server() {
        elapsed.start();
        core.setClock([this] { return elapsed.elapsed() + skipped; });
        routeEvents(session, core);
        QObject::connect(&session, &transport::SessionServer::destroyPlayer,
                         [this](qint32 id, const QString&) { ended.push_back(id); });
    }
    ~Server() { session.shutdown(); }
};

struct Player {
    QString name;
    transport::SessionClient link;
    QStringList lines; // chat received

    explicit Player(QString playerName) : name(std::move(playerName)) {
        QObject::connect(&link, &transport::SessionClient::receive, [this](const QByteArray& m) {
            codec::MessageReader reader(m, 1);
            if (codec::messageType(m) == codec::PKT_CHAT)
                lines << codec::readChat(reader).value_or(codec::ChatMessage{}).line;
        });
    }
    ~Player() { link.shutdown(); }
    qint32 id() const { return link.playerId(); }
    QByteArray chat(const QString& text) const {
        return codec::buildChat(name + QStringLiteral(":>") + text);
    }
};

using test::Got;

// Reads only when told to.
struct Sleeper : test::RawPeer {
    bool join(quint16 port) { return RawPeer::join(port, kGuid, QStringLiteral("Sleeper"), 4096); }
};

// A snapshot about twice the usual size (an honest client can write up to 1,319 bytes), so that
// a few dozen fill what the kernel and the socket hold for the sleeper. Field 2 is its serial.
QByteArray snapshot(qint32 id, int serial) {
    std::array<QString, codec::kPlayerStateFields> fields;
    fields.fill(QStringLiteral(" 1234.567"));
    fields[0] = codec::signedForm(id);
    fields[1] = codec::signedForm(serial);
    fields[codec::kPlayerStateFields - 1] = QStringLiteral("1000000000");
    return codec::buildPlayerState(fields);
}

class SlowReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.session.host(0, kGuid, 32, QStringLiteral("test session")).ok());
        for (const char* name : {"Ann", "Bob"}) {
            players.push_back(std::make_unique<Player>(QString::fromLatin1(name)));
            Player& p = *players.back();
            bool connected = false;
            QObject::connect(
                &p.link, &transport::SessionClient::connectComplete,
                [&](const transport::ConnectOutcome& o) { connected = o.connected(); });
            p.link.setClientInfo(p.name);
            p.link.connectToSession(QStringLiteral("127.0.0.1"), server.session.port(), kGuid);
            ASSERT_TRUE(waitUntil([&] { return connected; }));
            p.link.send(codec::buildColour(codec::signedForm(p.id()), QStringLiteral(" 255")));
            const qsizetype rows = qsizetype(players.size());
            ASSERT_TRUE(waitUntil([&] { return server.core.scoreboard().rowCount() == rows; }));
        }
        ASSERT_TRUE(sleeper.join(server.session.port()));
        settle();
        ASSERT_TRUE(waitUntil([&] {
            sleeper.read();
            return sleeper.sawChat(ann().name + QStringLiteral(":>sync %1").arg(syncs));
        }));
        sleeper.got.clear();
        linesBefore = ann().lines.size();
    }

    Player& ann() { return *players[0]; }
    Player& bob() { return *players[1]; }

    // Ann and Bob (while he is in the session) each say a line and wait until both have both
    // lines: the server has then handled, and queued for the sleeper, all they sent before.
    void settle() {
        ++syncs;
        QStringList marks;
        for (const auto& p : players) {
            if (!server.core.roster().empty() &&
                std::none_of(server.core.roster().begin(), server.core.roster().end(),
                             [&](const ServerRosterEntry& e) { return e.id == p->id(); }))
                continue;
            marks << p->name + QStringLiteral(":>sync %1").arg(syncs);
            p->link.send(codec::buildChat(marks.back()));
        }
        for (const auto& p : players)
            EXPECT_TRUE(waitUntil([&] {
                return std::all_of(marks.begin(), marks.end(),
                                   [&](const QString& m) { return p->lines.contains(m); });
            })) << p->name.toStdString();
    }
    void relay(Player& from, const QByteArray& message) { from.link.send(message); }
    // Long chat lines, more than the kernel and the socket hold for the sleeper: what is sent
    // after them has to wait in the server's queue.
    void fillTheSleepersBuffers() {
        const QString text(kMaxChatTextUnits - 100, QChar(u'f'));
        for (int i = 0; i < kFillLines; ++i) {
            // Two seconds of Ann's chat budget in bytes for each long line, once the line
            // before has been relayed.
            const qsizetype got = ann().lines.size();
            server.skipped += 2000;
            relay(ann(), ann().chat(text));
            ASSERT_TRUE(waitUntil([&] { return ann().lines.size() > got; }));
        }
        settle();
    }
    static constexpr int kFillLines = 30;
    // Reads everything up to the chat line `last`, which Ann sends after the sleeper woke.
    void wakeAndReadUpTo(const QString& last) {
        relay(ann(), ann().chat(last));
        const QString line = ann().name + QStringLiteral(":>") + last;
        ASSERT_TRUE(waitUntil([&] {
            sleeper.read();
            return sleeper.sawChat(line) || sleeper.closed;
        }));
        EXPECT_FALSE(sleeper.closed);
        ASSERT_TRUE(waitUntil([&] { return ann().lines.contains(line); }));
    }

    Server server;
    std::vector<std::unique_ptr<Player>> players;
    Sleeper sleeper;
    int syncs = 0;
    qsizetype linesBefore = 0;
};

TEST_F(SlowReader, GetsEveryChatLineAndTheNewestSnapshotOfEachSenderWhenItReadsAgain) {
    fillTheSleepersBuffers();
    constexpr int kSnapshots = 25; // within a player's burst of snapshots
    for (int i = 0; i < kSnapshots; ++i) {
        relay(ann(), snapshot(ann().id(), i));
        relay(bob(), snapshot(bob().id(), i));
        if (i == kSnapshots / 2)
            relay(bob(), bob().chat(QStringLiteral("halfway")));
    }
    settle();
    wakeAndReadUpTo(QStringLiteral("awake"));

    // Every chat line, in the order Ann (who kept up) got them.
    QStringList lines;
    std::map<qint32, std::vector<int>> serials;
    for (const Got& g : sleeper.got) {
        if (g.type == codec::PKT_CHAT)
            lines << g.line;
        else if (g.type == codec::PKT_PLAYER_STATE)
            serials[g.sender].push_back(g.serial);
    }
    EXPECT_EQ(lines, ann().lines.mid(linesBefore));
    EXPECT_EQ(lines.filter(QStringLiteral(":>halfway")).size(), 1);

    // Per sender: rising, ending with the newest, and fewer than were sent (what waited was
    // replaced by what came after it).
    int total = 0;
    for (const qint32 sender : {ann().id(), bob().id()}) {
        const std::vector<int>& s = serials[sender];
        ASSERT_FALSE(s.empty());
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()) &&
                    std::adjacent_find(s.begin(), s.end()) == s.end())
            << "serials of " << sender << " not rising";
        EXPECT_EQ(s.back(), kSnapshots - 1);
        total += int(s.size());
    }
    EXPECT_LT(total, 2 * kSnapshots);
    EXPECT_TRUE(server.ended.empty());
    EXPECT_EQ(server.session.connectedClientCount(), 3);
}

TEST_F(SlowReader, NeverGetsASnapshotAfterItsSendersDeparture) {
    fillTheSleepersBuffers();
    for (int i = 0; i < 25; ++i)
        relay(bob(), snapshot(bob().id(), i));
    const qint32 bobId = bob().id();
    relay(bob(), codec::buildPlayerLeft(bobId));
    ASSERT_TRUE(waitUntil([&] { return server.core.roster().size() == 2; }));
    for (int i = 0; i < 25; ++i)
        relay(ann(), snapshot(ann().id(), i));
    settle();
    wakeAndReadUpTo(QStringLiteral("awake"));

    const auto left = std::find_if(sleeper.got.begin(), sleeper.got.end(), [&](const Got& g) {
        return g.type == codec::PKT_PLAYER_LEFT && g.sender == bobId;
    });
    ASSERT_NE(left, sleeper.got.end());
    const auto bobs = [&](const Got& g) {
        return g.type == codec::PKT_PLAYER_STATE && g.sender == bobId;
    };
    EXPECT_TRUE(std::none_of(left, sleeper.got.end(), bobs));
    // Bob's last snapshot still came, before his departure.
    const auto last = std::find_if(std::make_reverse_iterator(left), sleeper.got.rend(), bobs);
    ASSERT_NE(last, sleeper.got.rend());
    EXPECT_EQ(last->serial, 24);
    EXPECT_TRUE(server.ended.empty());
}

TEST_F(SlowReader, HearsOfNobodyBeforeARosterListsThemAndEndsWithTheServersRosterAndScoreboard) {
    fillTheSleepersBuffers();
    // Each joiner registers its colour and sends a snapshot before the next one joins; one
    // leaves again, and Ann speaks between the joins.
    constexpr int kJoiners = 8;
    constexpr int kLeaver = 3;
    std::vector<std::unique_ptr<test::RawPeer>> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.push_back(std::make_unique<test::RawPeer>());
        test::RawPeer& j = *joiners.back();
        ASSERT_TRUE(j.join(server.session.port(), kGuid, QStringLiteral("J%1").arg(i)));
        ASSERT_TRUE(j.send(codec::buildColour(codec::signedForm(j.id), QStringLiteral(" 255"))));
        const qsizetype rows = server.core.scoreboard().rowCount() + 1;
        ASSERT_TRUE(waitUntil([&] { return server.core.scoreboard().rowCount() == rows; }));
        ASSERT_TRUE(j.send(snapshot(j.id, 1)));
        if (i == kLeaver) {
            ASSERT_TRUE(j.send(codec::buildPlayerLeft(j.id)));
        }
        relay(ann(), ann().chat(QStringLiteral("after join %1").arg(i)));
        settle();
    }
    wakeAndReadUpTo(QStringLiteral("awake"));

    std::set<qint32> listedEver;
    std::set<qint32> listedNow;
    for (const auto& p : players)
        listedEver.insert(p->id());
    listedEver.insert(sleeper.id);
    listedNow = listedEver;
    int rosters = 0;
    int boards = 0;
    const Got* lastRoster = nullptr;
    const Got* lastBoard = nullptr;
    for (const Got& g : sleeper.got) {
        switch (g.type) {
        case codec::PKT_ROSTER:
            ++rosters;
            lastRoster = &g;
            listedNow = {g.ids.begin(), g.ids.end()};
            listedEver.insert(g.ids.begin(), g.ids.end());
            break;
        case codec::PKT_SCOREBOARD:
            ++boards;
            lastBoard = &g;
            for (const qint32 id : g.ids)
                EXPECT_TRUE(listedEver.contains(id)) << "a row of " << id << " before its roster";
            break;
        case codec::PKT_PLAYER_STATE:
            EXPECT_TRUE(listedEver.contains(g.sender)) << "a snapshot of " << g.sender;
            break;
        case codec::PKT_PLAYER_LEFT:
            // The roster the sleeper holds still names the one leaving (its "has left" line).
            EXPECT_TRUE(listedNow.contains(g.sender)) << "the departure of " << g.sender;
            listedNow.erase(g.sender);
            break;
        default:
            break;
        }
    }
    EXPECT_GT(rosters, 0);
    EXPECT_GT(boards, 0);
    ASSERT_NE(lastRoster, nullptr);
    ASSERT_NE(lastBoard, nullptr);
    std::vector<qint32> roster;
    for (const ServerRosterEntry& e : server.core.roster())
        roster.push_back(e.id);
    EXPECT_EQ(lastRoster->ids, roster);
    std::vector<qint32> board;
    for (const QString& id : server.core.scoreboard().ids)
        board.push_back(qint32(codec::numericValue(id)));
    EXPECT_EQ(lastBoard->ids, board);
    QStringList lines;
    for (const Got& g : sleeper.got)
        if (g.type == codec::PKT_CHAT)
            lines << g.line;
    EXPECT_EQ(lines, ann().lines.mid(linesBefore));
    EXPECT_FALSE(sleeper.closed);
}

} // namespace
} // namespace zanthe::core
