/*
 * Checks one tick of the shots: each visible laser moves by its speed, loses one life and is then
 * tested against the own ship. Only other players' shots can hit, and a hit hides the laser and
 * reports the shooter's ID and shot number. The tests put lasers in flight through shoot(), call
 * stepShots() and read the result from the model and from a reporter that stores the kills in the
 * order they arrive. Without an own slot the whole tick does nothing.
 */
#include "WorldFixture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace zanthe;
using namespace zanthe::world;

namespace {

constexpr qint32 kMe = 77;

// Stands in for the real sender and keeps the kills in order, so tests can check both their
// content and their sequence.
struct RecordingReporter : KillReporter {
    std::vector<std::pair<QString, QString>> kills;
    void sendKill(const QString& shooterId, const QString& shotNumber) override {
        kills.emplace_back(shooterId, shotNumber);
    }
};

// Slots: 0 = player 5, 1 = me (ship at 2280, 2520, 500 x 500), 2 = player 1234.
struct ShotTickTest : ::testing::Test {
    ClientModel model;
    RecordingReporter reporter;
    void SetUp() override {
        model.ownId = kMe;
        test::listPlayers(model, {5, kMe, 1234});
    }
    world::Shape& laser(int s, int k) { return *model.lasers.at(laserIndex(s, k)); }
    // Puts shot k of slot s in flight with its reference point at (px, py) after its move.
    void shoot(int s, int k, float px, float py, qint16 vx = 0, qint16 vy = 0, qint16 life = 30) {
        world::Shape& l = laser(s, k);
        // The point tested for a hit is 50 in from the laser's left and top. The speed is taken
        // off as well because the tick moves the shot before testing it, so it is at (px, py) when
        // the test happens.
        l.left = px - 50 - vx;
        l.top = py - 50 - vy;
        l.visible = true;
        model.shots[s].vx[k] = vx;
        model.shots[s].vy[k] = vy;
        model.shots[s].life[k] = life;
    }
};

TEST_F(ShotTickTest, WithoutOwnSlotNoShotMoves) {
    shoot(0, 3, 1000, 1000, 167, 0);
    model.ownId = 999;
    for (int i = 0; i < 3; ++i)
        stepShots(model, reporter);
    EXPECT_EQ(laser(0, 3).left, 1000 - 50 - 167);
    EXPECT_EQ(model.shots[0].life[3], 30);
    EXPECT_TRUE(laser(0, 3).visible);
    EXPECT_EQ(model.sceneRevision, 0u);
}

TEST_F(ShotTickTest, ShotLivesThirtyOneTicks) {
    // The own player's shot is used so that no hit can end its flight early.
    shoot(1, 0, 3000, 500, 167, 0);
    const float start = laser(1, 0).left;
    stepShots(model, reporter);
    EXPECT_EQ(laser(1, 0).left, start + 167);
    EXPECT_EQ(model.shots[1].life[0], 29);
    for (int tick = 2; tick <= 30; ++tick)
        stepShots(model, reporter);
    EXPECT_TRUE(laser(1, 0).visible);
    // Life 0 is still visible. The shot goes out when life drops below 0, which takes 31 ticks
    // from 30.
    EXPECT_EQ(model.shots[1].life[0], 0);
    stepShots(model, reporter);
    EXPECT_FALSE(laser(1, 0).visible);
    // It also moves in the tick that hides it: 31 * 167 is 5177.
    EXPECT_EQ(laser(1, 0).left, start + 5177);
    // A hidden shot is neither moved nor aged.
    stepShots(model, reporter);
    EXPECT_EQ(laser(1, 0).left, start + 5177);
    EXPECT_EQ(model.shots[1].life[0], -1);
}

TEST_F(ShotTickTest, OwnShotsNeverHitTheOwnShip) {
    // The point is the very centre of the own ship, where another player's shot would hit.
    shoot(1, 4, 2530, 2770, 20, 0);
    stepShots(model, reporter);
    EXPECT_TRUE(laser(1, 4).visible);
    EXPECT_TRUE(reporter.kills.empty());
}

TEST_F(ShotTickTest, HitTestUsesTheStrictInsideOfTheBoundingSquare) {
    struct Row {
        float px, py;
        bool hit;
    };
    // Own ship: left 2280, top 2520, right 2780, bottom 3020.
    const Row rows[] = {
        {2530, 2770, true},  {2281, 2521, true},    {2779, 3019, true},
        {2280, 2770, false}, {2780, 2770, false},   {2530, 2520, false},
        {2530, 3020, false}, {2290, 2525.5f, true}, {2300, 2000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "reference point " << row.px << ", " << row.py);
        reporter.kills.clear();
        // The speed makes the order visible: for (2281, 2521) the shot starts at x 2251, outside
        // the ship, and for (2780, 2770) it starts inside. Testing before the move would get both
        // wrong. Each row also shows the laser again after a hit.
        shoot(2, 6, row.px, row.py, 30, -20);
        stepShots(model, reporter);
        EXPECT_EQ(!laser(2, 6).visible, row.hit);
        const std::vector<std::pair<QString, QString>> want =
            row.hit ? std::vector{std::pair(QStringLiteral("1234"), QStringLiteral(" 6"))}
                    : std::vector<std::pair<QString, QString>>{};
        EXPECT_EQ(reporter.kills, want);
    }
}

TEST_F(ShotTickTest, ShotRunningOutOfLifeStillHits) {
    // Life 0 drops to -1 in this tick, which hides the shot, yet the hit test still runs and the
    // kill is reported.
    shoot(0, 9, 2500, 2600, 167, 0, 0);
    stepShots(model, reporter);
    EXPECT_FALSE(laser(0, 9).visible);
    EXPECT_EQ(model.shots[0].life[9], -1);
    ASSERT_EQ(reporter.kills.size(), 1u);
    EXPECT_EQ(reporter.kills[0], std::pair(QStringLiteral("5"), QStringLiteral(" 9")));
}

TEST_F(ShotTickTest, SeveralHitsReportInSlotThenShotOrder) {
    // Launched out of order on purpose: the reports must follow slot and shot number, not the
    // order of firing.
    shoot(2, 1, 2500, 2600);
    shoot(0, 8, 2600, 2700);
    shoot(0, 3, 2400, 2900);
    shoot(0, 5, 5000, 2900); // misses
    stepShots(model, reporter);
    const std::vector<std::pair<QString, QString>> want = {
        {QStringLiteral("5"), QStringLiteral(" 3")},
        {QStringLiteral("5"), QStringLiteral(" 8")},
        {QStringLiteral("1234"), QStringLiteral(" 1")},
    };
    EXPECT_EQ(reporter.kills, want);
    EXPECT_TRUE(laser(0, 5).visible);
}

TEST_F(ShotTickTest, MissingPartsOfASlotAreSkippedAndTheTickGoesOn) {
    // Slot 2's shot record is gone; slot 0 still flies and hits.
    model.shots.resize(2);
    laser(2, 0).visible = true;
    laser(2, 0).left = 2500;
    shoot(0, 2, 2500, 2600, 10, 0);
    stepShots(model, reporter);
    EXPECT_EQ(laser(2, 0).left, 2500);
    EXPECT_EQ(reporter.kills.size(), 1u);

    // Without the own ship nothing hits, but shots still fly.
    model.shots.resize(3);
    model.ships.destroy(1);
    reporter.kills.clear();
    // Launched anew because the hit above hid this laser, and hidden shots do not move.
    shoot(0, 2, 2500, 2600, 10, 0);
    stepShots(model, reporter);
    EXPECT_EQ(laser(0, 2).left, 2450);
    EXPECT_TRUE(reporter.kills.empty());
}

} // namespace
