// Peers that would keep honest players out of a session without playing in it: seats held by
// connections that left or never register, joins in a flood, one address taking every seat.
// The attackers come from other loopback addresses (127.0.0.x) than the honest players.

#include "HostileSupport.h"
#include "TestSupport.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace zanthe::hostile {
namespace {

using namespace transport::wire;
using test::waitUntil;

// Tries to join as `name` until it gets in or `timeoutMs` passes; the milliseconds it took, or
// -1. The attackers keep sending heartbeats meanwhile so that only the seat rules can free them.
qint64 joinWhenSeatFree(Server& server, const QString& name, std::vector<RawPeer*> holders,
                        int timeoutMs, std::unique_ptr<Honest>& joined) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        for (RawPeer* holder : holders) {
            if (!holder->closed())
                holder->send(encodeFrame(FrameKind::Heartbeat, {}));
        }
        auto player = std::make_unique<Honest>(name, testLimits());
        if (player->join(server.port())) {
            joined = std::move(player);
            return clock.elapsed();
        }
        waitUntil([] { return false; }, 100);
    }
    return -1;
}

TEST(Admission, SeatsHeldByPeersThatLeftOrNeverRegisterAreFreedWithinTheirLimits) {
    transport::Limits limits = testLimits();
    limits.admission = transport::AdmissionLimits{};
    limits.deadPeerTimeoutMs = 60000; // only the seat rules may free the two seats
    Server server(limits, 3);
    core::SeatLimits seats;
    seats.registrationDeadlineMs = 3000;
    server.core.setSeatLimits(seats);

    // One says it left but keeps its connection; the other never sends a colour.
    RawPeer leaver, silent;
    ASSERT_TRUE(leaver.connectTo(server.port(), 0, 2));
    const qint32 leaverId = leaver.handshake(QStringLiteral("Leaver"));
    ASSERT_NE(leaverId, 0);
    leaver.send(dataFrame(codec::buildPlayerLeft(leaverId)));
    ASSERT_TRUE(silent.connectTo(server.port(), 0, 3));
    ASSERT_NE(silent.handshake(QStringLiteral("Silent")), 0);

    std::unique_ptr<Honest> ann;
    const qint64 kept = joinWhenSeatFree(server, QStringLiteral("Ann"), {&leaver, &silent},
                                         int(seats.registrationDeadlineMs) + 30000, ann);
    ASSERT_GE(kept, 0) << "two peers kept the honest player out for good";
    // Both seats go (the leaver's after its grace, the silent one's at its deadline), so the
    // honest player waits no longer than the deadline and the housekeeping that notices it.
    EXPECT_TRUE(leaver.waitClosed(10000));
    EXPECT_TRUE(silent.waitClosed(10000));
    EXPECT_FALSE(server.inRoster(leaverId));
    EXPECT_TRUE(server.inRoster(ann->id()));
    std::cerr << "honest player kept out " << kept << " ms (registration deadline "
              << seats.registrationDeadlineMs << " ms)\n";
}

TEST(Admission, JoinChurnIsRefusedPastItsBudgetAndCostsTheOthersNothing) {
    transport::Limits limits = testLimits();
    limits.admission = transport::AdmissionLimits{};
    Server server(limits);
    Honest ann(QStringLiteral("Ann"), limits);
    ASSERT_TRUE(ann.join(server.port()));

    // One address joins and hangs up as fast as it can for two seconds.
    int welcomed = 0, tooFast = 0, other = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        RawPeer churner;
        ASSERT_TRUE(churner.connectTo(server.port(), 0, 2));
        if (churner.handshake(QStringLiteral("Churn")) != 0)
            ++welcomed;
        else if (churner.refusalReason() == int(RefuseReason::JoiningTooFast))
            ++tooFast;
        else
            ++other;
    }
    const transport::AdmissionLimits budget;
    EXPECT_LE(welcomed, budget.joinBurstPerAddress +
                            budget.joinsPerSecondPerAddress * (clock.elapsed() / 1000 + 1));
    EXPECT_GT(tooFast, 0);
    EXPECT_EQ(other, 0);

    // Ann saw one roster per admitted join (her own first), none per refused one, and Bob
    // joins at once.
    Honest bob(QStringLiteral("Bob"), limits);
    ASSERT_TRUE(bob.join(server.port()));
    ASSERT_TRUE(waitUntil([&] {
        return !ann.received.empty() && ann.received.back().startsWith(char(codec::PKT_ROSTER)) &&
               std::count_if(ann.received.begin(), ann.received.end(), [](const QByteArray& m) {
                   return m.startsWith(char(codec::PKT_ROSTER));
               }) == welcomed + 2;
    }));
    EXPECT_FALSE(ann.terminated);
    std::cerr << welcomed << " churn joins welcomed, " << tooFast << " refused as too fast\n";
}

TEST(Admission, OneAddressCannotHoldMoreThanItsShareOfSeats) {
    transport::Limits limits = testLimits();
    limits.admission = transport::AdmissionLimits{};
    limits.admission.maxSeatsPerAddress = 3;
    Server server(limits, 11);

    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(held.back()->connectTo(server.port(), 0, 2));
        ASSERT_NE(held.back()->handshake(QStringLiteral("Hog%1").arg(i)), 0);
    }
    RawPeer fourth;
    ASSERT_TRUE(fourth.connectTo(server.port(), 0, 2));
    EXPECT_EQ(fourth.handshake(QStringLiteral("Hog3")), 0);
    EXPECT_EQ(fourth.refusalReason(), int(RefuseReason::TooManySeatsFromAddress));

    // Another address still gets in; and a seat freed at the first address is its own again.
    Honest ann(QStringLiteral("Ann"), limits);
    EXPECT_TRUE(ann.join(server.port()));
    const qint32 freed = server.created.front().first;
    held.front()->close();
    ASSERT_TRUE(waitUntil([&] { return server.hasEnded(freed); }));
    RawPeer again;
    ASSERT_TRUE(again.connectTo(server.port(), 0, 2));
    EXPECT_NE(again.handshake(QStringLiteral("Hog4")), 0);
}

} // namespace
} // namespace zanthe::hostile
