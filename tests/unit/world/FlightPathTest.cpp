/*
 * Checks how a point clicked in the world becomes the own ship's destination and its step per
 * tick. The own player sits in slot 1, so a plan written to the first slot by mistake would be
 * noticed.
 */
#include "WorldFixture.h"

#include <gtest/gtest.h>

using namespace zanthe;
using namespace zanthe::world;

namespace {

constexpr qint32 kMe = 77;

struct FlightPathTest : ::testing::Test {
    ClientModel model;
    void SetUp() override {
        model.ownId = kMe;
        test::listPlayers(model, {5, kMe});
        stepShips(model); // barrel start to the ship's centre
    }
    ShipRecord& own() { return model.flights[1]; }
};

// The step is 150 long in the direction of the destination: (300, 400) is 500 away, giving 150 *
// 3/5 = 90 and 150 * 4/5 = 120. Each part is rounded, so (100, 100) gives 106 twice. A dx of 0
// counts as slope 0 to the right, so (0, 700) steps (150, 0) while (1, 7000) steps straight down.
TEST_F(FlightPathTest, StepPointsFromTheCentreTowardsTheDestination) {
    struct Row {
        int dx, dy;
        qint16 stepX, stepY;
    };
    const Row rows[] = {
        {300, 400, 90, 120},       {-300, 400, -90, 120}, {100, 100, 106, 106},
        {-2000, -1500, -120, -90}, {1000, 0, 150, 0},     {-1, 0, -150, 0},
        {1, 7000, 0, 150},         {0, 700, 150, 0},      {0, 0, 150, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "dx " << row.dx << ", dy " << row.dy);
        planFlight(model, test::kCentreX + row.dx, test::kCentreY + row.dy);
        EXPECT_EQ(own().destX, test::kCentreX + row.dx);
        EXPECT_EQ(own().destY, test::kCentreY + row.dy);
        EXPECT_EQ(own().stepX, row.stepX);
        EXPECT_EQ(own().stepY, row.stepY);
    }
    // Only the own record is planned.
    EXPECT_EQ(model.flights[0], ShipRecord{});
}

TEST_F(FlightPathTest, WithoutOwnSlotNothingChanges) {
    own() = {10, 20, 30, 40, 0.5, 1};
    model.ownId = 999;
    const std::vector<ShipRecord> before = model.flights;
    planFlight(model, 5000, 5000);
    EXPECT_EQ(model.flights, before);
}

TEST_F(FlightPathTest, DestinationIsRoundedHalfEvenAndAnOversizedOneIsNotStored) {
    // Both values lie halfway, and each goes to its even neighbour: down to 2532, up to 2770.
    planFlight(model, 2532.5, 2769.5);
    EXPECT_EQ(own().destX, 2532);
    EXPECT_EQ(own().destY, 2770);

    // Dragged far outside the window: x does not fit 16 bits, so destX keeps 2532 and the step
    // is planned from it (2 right, 1000 down: straight down).
    planFlight(model, 40000.0, 3770);
    EXPECT_EQ(own().destX, 2532);
    EXPECT_EQ(own().destY, 3770);
    EXPECT_EQ(own().stepX, 0);
    EXPECT_EQ(own().stepY, 150);
}

} // namespace
