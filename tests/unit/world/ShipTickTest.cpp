/*
 * Checks what one tick does to every listed ship: move its square by the planned step, then bring
 * the barrel and name tag along. An axis moves only while the destination lies outside the square
 * on that axis, and a ship at or past the arena's edge is put back instead. The fixture fills the
 * scoreboard without running a tick, so barrels and tags keep their initial places until a test
 * calls stepShips().
 */
#include "WorldFixture.h"

#include <gtest/gtest.h>

using namespace zanthe;
using namespace zanthe::world;

namespace {

constexpr qint32 kMe = 77;

struct ShipTickTest : ::testing::Test {
    ClientModel model;
    void SetUp() override {
        model.ownId = kMe;
        test::listPlayers(model, {kMe, 8});
    }
    world::Shape& ship(int s = 0) { return *model.ships.at(s); }
    ShipRecord& rec(int s = 0) { return model.flights[s]; }
    // Moves only the square; barrel and name tag follow at the next tick.
    void place(float left, float top, int s = 0) {
        ship(s).left = left;
        ship(s).top = top;
    }
};

TEST_F(ShipTickTest, EmptyScoreboardMovesNothing) {
    ClientModel empty;
    // The record alone would send the ship right by 150. Nothing moves because the tick goes by
    // the scoreboard's rows, and there are none.
    empty.flights.push_back({9000, 2770, 150, 0, 0, 0});
    stepShips(empty);
    EXPECT_EQ(empty.ships.at(0)->left, 2280);
    EXPECT_EQ(empty.barrels.at(0)->x1, 2520); // the template's, untouched
    EXPECT_EQ(empty.sceneRevision, 0u);
}

TEST_F(ShipTickTest, ShipAtRestStaysButGetsItsBarrelAndNameTag) {
    // The square spans 2280 to 2780 and 2520 to 3020, so (2600, 2900) is inside and the step of
    // 150 is not applied. The barrel still goes to the centre, 250 in, and the tag to the bottom
    // side.
    rec() = {2600, 2900, 150, 0, 0, 0}; // destination inside the square
    stepShips(model);
    EXPECT_EQ(ship().left, 2280);
    EXPECT_EQ(ship().top, 2520);
    EXPECT_EQ(model.barrels.at(0)->x1, 2530);
    EXPECT_EQ(model.barrels.at(0)->y1, 2770);
    EXPECT_EQ(model.nameTags.at(0)->left, 2280);
    EXPECT_EQ(model.nameTags.at(0)->top, 3020);
}

TEST_F(ShipTickTest, FlightStopsWithTheRightSideOnTheDestination) {
    // The right side starts at 2780 and has 750 to go, which is five ticks of 150. On the sixth
    // the destination lies exactly on the side, and that already counts as reached.
    rec() = {3530, 2770, 150, 0, 0, 0}; // 1000 right of the centre
    for (int tick = 1; tick <= 5; ++tick) {
        stepShips(model);
        EXPECT_EQ(ship().left, 2280 + 150 * tick) << "tick " << tick;
    }
    stepShips(model);
    EXPECT_EQ(ship().left + ship().width, 3530);
    EXPECT_EQ(ship().top, 2520);
}

TEST_F(ShipTickTest, EachAxisStopsOnItsOwn) {
    stepShips(model);
    // The destination is (2830, 3170). After one tick the right side is at 2870, so x is done, but
    // the bottom is at 3140 and y needs a second step. The ship ends 90 right and 240 down from
    // where it began.
    planFlight(model, test::kCentreX + 300, test::kCentreY + 400);
    ASSERT_EQ(rec().stepX, 90);
    ASSERT_EQ(rec().stepY, 120);
    stepShips(model);
    EXPECT_EQ(ship().left, 2370);
    EXPECT_EQ(ship().top, 2640);
    stepShips(model);
    EXPECT_EQ(ship().left, 2370);
    EXPECT_EQ(ship().top, 2760);
    stepShips(model);
    EXPECT_EQ(model.barrels.at(0)->x1, test::kCentreX + 90);
    EXPECT_EQ(model.barrels.at(0)->y1, test::kCentreY + 240);
}

// A left of 0 or less becomes 1 and one of 11740 or more becomes 11739; for top the upper limit is
// 6940, put back to 6939. The axis that was put back does not step in that tick, while the other
// still moves its 150.
TEST_F(ShipTickTest, ShipOutsideIsPutBackWithoutMovingOnThatAxis) {
    struct Row {
        float left, top;
        float wantLeft, wantTop;
    };
    // The record would move the ship by (150, 150) wherever it can.
    const Row rows[] = {
        {0, 3000, 1, 3150},         {-40, 3000, 1, 3150}, {11740, 3000, 11739, 3150},
        {12000, 3000, 11739, 3150}, {3000, 0, 3150, 1},   {3000, 6940, 3150, 6939},
        {-5, 7000, 1, 6939},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "at " << row.left << ", " << row.top);
        rec() = {20000, 20000, 150, 150, 0, 0};
        place(row.left, row.top);
        stepShips(model);
        EXPECT_EQ(ship().left, row.wantLeft);
        EXPECT_EQ(ship().top, row.wantTop);
    }
}

TEST_F(ShipTickTest, DestinationBelowTheArenaShuttlesAtTheBottomEdge) {
    place(3000, 6939);
    // The bottom can't reach 8000, so y always wants to step. From 6939 it goes to 7089, which is
    // outside, so the next tick only puts it back to 6939, and the cycle repeats.
    rec() = {3200, 8000, 0, 150, 0, 0};
    const float tops[] = {7089, 6939, 7089, 6939};
    for (const float top : tops) {
        stepShips(model);
        EXPECT_EQ(ship().top, top);
    }
}

TEST_F(ShipTickTest, BarrelTipFollowsTheAimAndTheNameTagSitsUnderTheShip) {
    struct Row {
        qint16 side;
        double slope;
        float dx, dy;
    };
    // The tip is 500 / sqrt(1 + slope * slope) away in x, to the right for side 1 and to the left
    // otherwise; y is that times the slope. Slope -4/3 on side 2 gives x -300 and y 400.
    const Row rows[] = {
        {0, 0, -500, 0}, // never aimed: points left
        {1, 1, 353.553391f, 353.553391f},
        {2, 1, -353.553391f, -353.553391f},
        {1, 0, 500, 0},
        {2, -4.0 / 3, -300, 400},
    };
    place(4000.5f, 3000.25f);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "side " << row.side << ", slope " << row.slope);
        // The destination is inside the square placed above, so the ship stays and only the aim
        // varies.
        rec() = {4200, 3200, 0, 0, row.slope, row.side};
        stepShips(model);
        const world::Line& barrel = *model.barrels.at(0);
        EXPECT_EQ(barrel.x1, 4250.5f);
        EXPECT_EQ(barrel.y1, 3250.25f);
        EXPECT_NEAR(barrel.x2, barrel.x1 + row.dx, 0.002);
        EXPECT_NEAR(barrel.y2, barrel.y1 + row.dy, 0.002);
        EXPECT_EQ(model.nameTags.at(0)->left, 4000.5f);
        EXPECT_EQ(model.nameTags.at(0)->top, 3500.25f);
    }
}

TEST_F(ShipTickTest, MissingPartsOfASlotAreSkippedAndTheTickGoesOn) {
    // Four rows: slot 2 has lost its ship, slot 3 its record.
    for (int s : {2, 3}) {
        // The rows of the scoreboard decide which slots the tick visits, so the added slots need a
        // row as well as their parts.
        model.scoreboard.ids.addItem(QString::number(90 + s));
        model.ships.create(s);
        model.barrels.create(s);
        model.nameTags.create(s);
    }
    model.ships.destroy(2);
    // Leaves records for slots 0 to 2 only, so slot 3 has a ship, barrel and tag but nothing to
    // fly or aim by.
    model.flights.resize(3);
    model.flights[2] = {0, 0, 0, 0, 1.0, 2};
    rec(1) = {6000, 2770, 150, 0, 0, 1};
    stepShips(model);

    EXPECT_EQ(ship(1).left, 2430); // the slots before move as usual
    // No ship: the tip is still drawn, from the barrel's start as it stood.
    EXPECT_EQ(model.barrels.at(2)->x1, 2520);
    // Slope 1 on side 2 puts the tip 353.55 to the left of 2520, the start the barrel was created
    // with.
    EXPECT_NEAR(model.barrels.at(2)->x2, 2520 - 353.553391, 0.002);
    // No record: no move and no tip, but the barrel's start and the tag are placed.
    EXPECT_EQ(ship(3).left, 2280);
    EXPECT_EQ(model.barrels.at(3)->x1, 2530);
    // Still the end the barrel was created with, as there is no aim to compute a tip from.
    EXPECT_EQ(model.barrels.at(3)->x2, 3020);
    EXPECT_EQ(model.nameTags.at(3)->top, 3020);
}

} // namespace
