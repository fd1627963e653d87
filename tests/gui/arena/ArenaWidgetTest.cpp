// The arena through the real widget on the offscreen platform: mouse events routed by Qt from
// the window, painting into the backing store.

#include "TestSupport.h"
#include "ui/ArenaView.h"
#include "ui/GameWindow.h"
#include "world/Aim.h"
#include "world/Flight.h"

#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

using namespace zanthe;
using namespace zanthe::world;

namespace {

constexpr qint32 kMe = 42;

// A shown main window with the own player listed in slot 0 and the ticks stopped, so that
// only the mouse changes the model.
struct ArenaWidgetTest : ::testing::Test {
    ui::GameWindow frm;
    ClientModel& model = frm.model();
    void SetUp() override {
        frm.shotTimer().stop();
        frm.shipTimer().stop();
        frm.snapshotTimer().stop();
        model.ownId = kMe;
        model.scoreboard.ids.addItem(QString::number(kMe));
        model.flights.resize(1);
        model.shots.resize(1);
        model.ships.at(0)->visible = true;
        stepShips(model);
        frm.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    }
    QWindow* window() { return frm.windowHandle(); }
    // What planFlight plans from the current model for a point in pixels.
    ShipRecord planned(QPoint pixel) {
        ClientModel twin = model;
        planFlight(twin, pixel.x() * 15.0, pixel.y() * 15.0);
        return twin.flights[0];
    }
};

TEST_F(ArenaWidgetTest, RightPressPlansTheFlightToThePointInTwips) {
    const QPoint pixel(301, 77);
    const ShipRecord want = planned(pixel);
    QTest::mousePress(window(), Qt::RightButton, {}, pixel);
    EXPECT_EQ(model.flights[0].destX, 4515);
    EXPECT_EQ(model.flights[0].destY, 1155);
    EXPECT_EQ(model.flights[0].stepX, want.stepX);
    EXPECT_EQ(model.flights[0].stepY, want.stepY);
    QTest::mouseRelease(window(), Qt::RightButton, {}, pixel);
}

TEST_F(ArenaWidgetTest, DragWithTheRightButtonReplansOnEveryMoveAlsoOutsideTheWindow) {
    QTest::mousePress(window(), Qt::RightButton, {}, QPoint(100, 100));
    // The last two points lie beyond the window's right and bottom edges (814 x 657).
    for (const QPoint pixel :
         {QPoint(120, 300), QPoint(700, 20), QPoint(900, 400), QPoint(500, 700)}) {
        SCOPED_TRACE(testing::Message() << "move to " << pixel.x() << ", " << pixel.y());
        const ShipRecord want = planned(pixel);
        QTest::mouseMove(window(), pixel);
        EXPECT_EQ(model.flights[0].destX, pixel.x() * 15);
        EXPECT_EQ(model.flights[0].destY, pixel.y() * 15);
        EXPECT_EQ(model.flights[0].stepX, want.stepX);
        EXPECT_EQ(model.flights[0].stepY, want.stepY);
    }
    QTest::mouseRelease(window(), Qt::RightButton, {}, QPoint(500, 700));

    // With no button held, a move over the drawing area only aims.
    const ShipRecord flight = model.flights[0];
    ClientModel twin = model;
    mouseMove(twin, 0, 400 * 15.0, 20 * 15.0);
    QTest::mouseMove(window(), QPoint(400, 20));
    EXPECT_EQ(model.flights[0].destX, flight.destX);
    EXPECT_EQ(model.flights[0].aimSlope, twin.flights[0].aimSlope);
    EXPECT_EQ(model.flights[0].aimSide, 1);
    EXPECT_EQ(model.barrels.at(0)->x2, twin.barrels.at(0)->x2);
}

TEST_F(ArenaWidgetTest, PaintsTheModelInPixels) {
    world::Shape& laser = *model.lasers.at(0);
    laser.left = 3000; // pixels 200 .. 207
    laser.top = 1500;  // pixels 100 .. 107
    laser.visible = true;
    ++model.sceneRevision;
    frm.arena()->updateIfChanged();
    ASSERT_TRUE(
        test::waitUntil([&] { return frm.arena()->paintedRevision() == model.sceneRevision; }));
    const QImage image = frm.arena()->grab().toImage();
    EXPECT_EQ(image.pixelColor(203, 103), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(400, 496), QColor(255, 255, 255)); // the arena edge
    EXPECT_EQ(image.pixelColor(400, 480), QColor(0, 0, 0));
}

TEST_F(ArenaWidgetTest, RepaintsOnlyWhenTheSceneChangedAndAtMostOncePerFrame) {
    test::pumpFor(50);
    const int paints = frm.arena()->paintCount();
    frm.shipTimer().start(); // ships at rest: nothing changes
    test::pumpFor(300);
    EXPECT_EQ(frm.arena()->paintCount(), paints);

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) {
        ++model.sceneRevision;
        frm.arena()->updateIfChanged();
        QCoreApplication::processEvents();
    }
    const int repaints = frm.arena()->paintCount() - paints;
    EXPECT_GE(repaints, 3);
    EXPECT_LE(repaints, 300 / 16 + 2);
}

} // namespace
