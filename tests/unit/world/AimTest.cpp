/*
 * Checks how mouse presses and moves turn into aim, shots and flight plans for the player's own
 * ship. The fixture lists the own player in slot 0 and runs one ship tick, so the barrel starts at
 * the ship's centre before a test touches the mouse. A move aims the barrel, a left press fires
 * along the barrel as it stands, and a right press plans a flight; a move with buttons held does
 * its firing or planning before it aims. Tests that expect no effect compare a picture of the
 * model taken before and after.
 */
#include "WorldFixture.h"

#include <gtest/gtest.h>

#include <QPointF>
#include <tuple>

using namespace zanthe;
using namespace zanthe::world;

namespace {

constexpr qint32 kMe = 77;
constexpr float kX1 = test::kCentreX;
constexpr float kY1 = test::kCentreY;

struct AimTest : ::testing::Test {
    ClientModel model;
    void SetUp() override {
        model.ownId = kMe;
        test::listPlayers(model, {kMe, 8});
        stepShips(model);
    }
    const world::Line& barrel() { return *model.barrels.at(0); }
    const world::Shape& laser(int k) { return *model.lasers.at(laserIndex(0, k)); }
    ShipRecord& rec() { return model.flights[0]; }
    ShotRecord& shots() { return model.shots[0]; }

    // Everything the mouse handlers may write.
    auto picture() {
        std::vector<std::tuple<float, float, bool>> lasers;
        model.lasers.forEach(
            [&](int, const world::Shape& s) { lasers.emplace_back(s.left, s.top, s.visible); });
        const world::Line& b = barrel();
        return std::tuple(model.flights, model.shots, model.nextShot, b.x1, b.y1, b.x2, b.y2,
                          lasers);
    }
};

// The barrel is 500 long whatever the distance: a pointer 3000 to the right gives a tip 500 to the
// right. The slope is dy / dx, which is 4/3 for both (300, 400) and (-300, -400), so aimSide tells
// them apart, 1 for right and 2 for left. With dx 0 there is no slope to compute, and the aim
// becomes slope 0 on side 1: straight right, even for a pointer directly above or below.
TEST_F(AimTest, BarrelPointsAtThePointer) {
    struct Row {
        float dx, dy;
        float tipX, tipY;
        double slope;
        qint16 side;
    };
    const Row rows[] = {
        {300, 400, 300, 400, 4.0 / 3, 1}, {-300, -400, -300, -400, 4.0 / 3, 2},
        {3000, 0, 500, 0, 0, 1},          {0, -900, 500, 0, 0, 1},
        {0, 900, 500, 0, 0, 1},           {0, 0, 500, 0, 0, 1},
        {-1000, 0, -500, 0, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "pointer at " << row.dx << ", " << row.dy);
        mouseMove(model, 0, kX1 + row.dx, kY1 + row.dy);
        EXPECT_NEAR(barrel().x2, kX1 + row.tipX, 0.001);
        EXPECT_NEAR(barrel().y2, kY1 + row.tipY, 0.001);
        EXPECT_NEAR(rec().aimSlope, row.slope, 1e-6);
        EXPECT_EQ(rec().aimSide, row.side);
    }
}

TEST_F(AimTest, MovingFromAnotherPlaceAimsFromTheShipsCentre) {
    model.ships.at(0)->left = 5000;
    model.ships.at(0)->top = 1000;
    // The ship is 500 wide, so its centre is 250 in from left and top. The move itself brings the
    // barrel's start there; no ship tick runs in between.
    mouseMove(model, 0, 5250 + 300, 1250 + 400);
    EXPECT_EQ(barrel().x1, 5250);
    EXPECT_EQ(barrel().y1, 1250);
    EXPECT_NEAR(barrel().x2, 5550, 0.001);
    EXPECT_NEAR(barrel().y2, 1650, 0.001);
}

TEST_F(AimTest, LeftPressFiresAlongTheBarrel) {
    mouseMove(model, 0, kX1 + 300, kY1 + 400);
    const quint64 revision = model.sceneRevision;
    mouseDown(model, kLeftButton, 100, 100); // a press does not aim
    // The shot's speed is a third of the barrel's offset, rounded: 300 / 3 is 100 and 400 / 3 is
    // 133. Its left and top start on the barrel's tip.
    EXPECT_EQ(shots().vx[0], 100);
    EXPECT_EQ(shots().vy[0], 133);
    EXPECT_EQ(shots().life[0], 30);
    EXPECT_NEAR(laser(0).left, kX1 + 300, 0.001);
    EXPECT_NEAR(laser(0).top, kY1 + 400, 0.001);
    EXPECT_TRUE(laser(0).visible);
    EXPECT_EQ(model.nextShot, 1);
    EXPECT_NEAR(barrel().x2, kX1 + 300, 0.001);
    EXPECT_GT(model.sceneRevision, revision);

    // The barrel of a never-aimed ship points straight left.
    ClientModel fresh;
    fresh.ownId = kMe;
    test::listPlayers(fresh, {kMe});
    stepShips(fresh);
    mouseDown(fresh, kLeftButton, 0, 0);
    // The offset is -500, and -500 / 3 rounds to -167.
    EXPECT_EQ(fresh.shots[0].vx[0], -167);
    EXPECT_EQ(fresh.shots[0].vy[0], 0);
}

TEST_F(AimTest, EleventhShotRestartsTheFirst) {
    mouseMove(model, 0, kX1 + 1000, kY1);
    for (int press = 0; press < 10; ++press) {
        EXPECT_EQ(model.nextShot, press);
        mouseDown(model, kLeftButton, 0, 0);
    }
    // Ten shots per ship: nextShot runs from 0 to 9 and then returns to 0.
    EXPECT_EQ(model.nextShot, 0);
    // Shot 0 is still in flight somewhere else.
    shots().life[0] = 12;
    model.lasers.at(laserIndex(0, 0))->left = 9000;
    // The press takes shot 0 over although it is still flying: life goes back to 30 and the laser
    // jumps from 9000 to the barrel's tip.
    mouseDown(model, kLeftButton, 0, 0);
    EXPECT_EQ(model.nextShot, 1);
    EXPECT_EQ(shots().life[0], 30);
    EXPECT_EQ(laser(0).left, kX1 + 500);
}

TEST_F(AimTest, OtherButtonValuesDoNotFireOrSteer) {
    mouseMove(model, 0, kX1 + 300, kY1 + 400);
    // A value that none of the pointer positions below would store, so an unwanted plan shows up.
    rec().destX = 1234;
    const auto before = picture();
    // The handler looks at the whole button value, so combined values neither fire nor steer.
    for (const int button : {0, 3, 4, 5, 6, 7})
        mouseDown(model, button, kX1 - 2000, kY1);
    EXPECT_EQ(picture(), before);

    // Moving with other combinations only aims.
    for (const int button : {4, 5, 6, 7}) {
        SCOPED_TRACE(button);
        // Aims right again each time round, so that side 2 afterwards must come from the move
        // under test.
        mouseMove(model, 0, kX1 + 300, kY1 + 400);
        mouseMove(model, button, kX1 - 1000, kY1);
        EXPECT_EQ(model.nextShot, 0);
        EXPECT_EQ(rec().destX, 1234);
        EXPECT_EQ(rec().aimSide, 2);
    }
}

TEST_F(AimTest, RightButtonPlansTheFlight) {
    // The twin gets planFlight() directly and the model gets the mouse event, so the comparison
    // holds the handler to exactly what planFlight() does.
    ClientModel twin = model;
    planFlight(twin, 4000, 1500);
    mouseDown(model, kRightButton, 4000, 1500);
    EXPECT_EQ(model.flights, twin.flights);
    EXPECT_EQ(barrel().x2, twin.barrels.at(0)->x2); // no aim on a press

    // Dragging with only the right button re-plans on every move.
    for (const QPointF p : {QPointF(1000, 1000), QPointF(2000, 6000), QPointF(9000, 300)}) {
        planFlight(twin, p.x(), p.y());
        mouseMove(model, kRightButton, p.x(), p.y());
        EXPECT_EQ(model.flights[0].destX, twin.flights[0].destX);
        EXPECT_EQ(model.flights[0].stepX, twin.flights[0].stepX);
        EXPECT_EQ(model.flights[0].stepY, twin.flights[0].stepY);
    }
    EXPECT_EQ(model.nextShot, 0);
}

TEST_F(AimTest, BothButtonsFireAlongTheOldAimThenReplan) {
    mouseMove(model, 0, kX1 + 300, kY1 + 400);
    // The order matters: firing comes first, so the shot leaves along the old barrel at (100,
    // 133), and only then does the barrel turn left.
    mouseMove(model, kLeftButton | kRightButton, kX1 - 3000, kY1);
    EXPECT_EQ(shots().vx[0], 100); // the barrel as it stood before this move
    EXPECT_EQ(shots().vy[0], 133);
    EXPECT_EQ(rec().destX, kX1 - 3000);
    EXPECT_EQ(rec().stepX, -150);
    EXPECT_NEAR(barrel().x2, kX1 - 500, 0.001); // then aimed at the new point
    mouseMove(model, kLeftButton | kRightButton, kX1, kY1 + 3000);
    EXPECT_EQ(model.nextShot, 2);
    // The second shot shows the same delay: it flies left, where the first move had aimed, not
    // down to the new pointer.
    EXPECT_EQ(shots().vx[1], -167);
    EXPECT_EQ(rec().destY, kY1 + 3000);
}

TEST_F(AimTest, WithoutOwnSlotTheMouseChangesNothing) {
    model.ownId = 999;
    const auto before = picture();
    for (const int button : {kLeftButton, kRightButton})
        mouseDown(model, button, 4000, 4000);
    for (const int button : {0, kLeftButton, kRightButton, kLeftButton | kRightButton})
        mouseMove(model, button, 4000, 4000);
    // The functions behind the handlers are called directly too, since each must cope with a
    // missing own slot.
    aimAt(model, 4000, 4000);
    fireOwnShot(model);
    EXPECT_EQ(picture(), before);
}

} // namespace
