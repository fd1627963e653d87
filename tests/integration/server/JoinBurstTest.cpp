// Hundreds of players joining at once over 127.0.0.1, against the real server core and
// transport: every join brings everyone a roster and every colour a scoreboard, and nobody may
// be cut for the pile of them.

#include "RawPeer.h"
#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionServer.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace zanthe::core {
namespace {

using test::waitUntil;

const QString kGuid = QStringLiteral("{5C1E0F2A-7B43-4D8E-A6F1-2E9B3C7D4A10}");

// With the sockets on the server's thread, and on I/O threads of their own.
class JoinBurst : public ::testing::TestWithParam<int> {};

TEST_P(JoinBurst, HundredsJoiningAtOnceAreAllSeatedListedAndNobodyIsCut) {
    constexpr int kPlayers = 250;
    transport::Limits limits;
    limits.ioThreads = GetParam();
    limits.admission = transport::AdmissionLimits::unlimited(); // one address, all at once
    limits.deadPeerTimeoutMs = 60000;                           // the players send no heartbeats
    transport::SessionServer session{limits};
    SessionServerTransport transport{&session};
    ServerCore core{transport, [](const QString&) {}};
    routeEvents(session, core);
    std::vector<qint32> ended;
    QObject::connect(&session, &transport::SessionServer::destroyPlayer,
                     [&](qint32 id, const QString&) { ended.push_back(id); });
    ASSERT_TRUE(session.host(0, kGuid, kPlayers + 1, QStringLiteral("burst")).ok());

    std::vector<std::unique_ptr<test::RawPeer>> players;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(std::make_unique<test::RawPeer>());
        ASSERT_TRUE(players.back()->connect(
            session.port(), kGuid, QStringLiteral("player %1").arg(i, 6, 10, QChar(u'0'))));
    }
    // Each reads all the time and registers its colour once it is listed, as a client does.
    std::vector<bool> registered(kPlayers, false);
    const auto everyoneSeesTheWholeBoard = [&] {
        bool all = true;
        for (int i = 0; i < kPlayers; ++i) {
            test::RawPeer& p = *players[size_t(i)];
            p.read();
            if (!registered[size_t(i)] && p.id != 0 &&
                std::any_of(p.got.begin(), p.got.end(),
                            [](const test::Got& g) { return g.type == codec::PKT_ROSTER; })) {
                registered[size_t(i)] =
                    p.send(codec::buildColour(codec::signedForm(p.id), QStringLiteral(" 255")));
            }
            const auto board = std::find_if(p.got.rbegin(), p.got.rend(), [](const test::Got& g) {
                return g.type == codec::PKT_SCOREBOARD;
            });
            all = all && board != p.got.rend() && board->ids.size() == size_t(kPlayers);
        }
        return all;
    };
    ASSERT_TRUE(waitUntil(everyoneSeesTheWholeBoard, 120000));
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(session.connectedClientCount(), kPlayers);
    EXPECT_EQ(core.roster().size(), size_t(kPlayers));
    for (const auto& p : players) {
        EXPECT_FALSE(p->closed);
        // The newest roster it read lists everyone.
        const auto roster = std::find_if(p->got.rbegin(), p->got.rend(), [](const test::Got& g) {
            return g.type == codec::PKT_ROSTER;
        });
        ASSERT_NE(roster, p->got.rend());
        EXPECT_EQ(roster->ids.size(), size_t(kPlayers));
    }
    session.shutdown();
}

INSTANTIATE_TEST_SUITE_P(IoThreads, JoinBurst, ::testing::Values(0, 3));

} // namespace
} // namespace zanthe::core
