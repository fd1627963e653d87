// A remote ship as a player sees it: Ann steers her ship through a manoeuvre while Bob's
// client applies her snapshots with the real replication code and ticks its world; Bob's view
// is sampled 60 times a second where the arena painter would draw Ann's ship. The largest step
// between two drawn frames must stay small, and the drawn ship must catch up with the model.

#include "codec/Messages.h"
#include "replication/Replication.h"
#include "ui/ArenaView.h"
#include "ui/DrawnMotion.h"
#include "world/Aim.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <gtest/gtest.h>

#include <QPointF>
#include <cmath>
#include <deque>
#include <iostream>

using namespace zanthe;

namespace {

constexpr qint32 kAnn = 1, kBob = 2;
constexpr int kAnnSlot = 0;
constexpr double kTwipsPerPixel = 15;
constexpr double kLatencyMs = 20;
// Bob's ticks run out of phase with Ann's.
constexpr int kBobShipPhase = 17, kBobShotPhase = 7;

enum class Manoeuvre { Reversal, RightAngle, DraggedCurve };

struct Case {
    Manoeuvre manoeuvre;
    int gapMs; // from the last snapshot before the manoeuvre to the next
};

std::string caseName(const Case& c) {
    const char* names[] = {"reversal", "right-angle turn", "dragged curve"};
    return std::string(names[int(c.manoeuvre)]) + ", snapshot " + std::to_string(c.gapMs) +
           " ms after the one before";
}

void join(world::ClientModel& model, qint32 myId) {
    model.ownId = myId;
    model.roster = {{QStringLiteral("Ann"), kAnn}, {QStringLiteral("Bob"), kBob}};
    codec::ScoreboardMessage board;
    board.ids = {QStringLiteral("1"), QStringLiteral("2")};
    board.colours = {QStringLiteral(" 255"), QStringLiteral(" 65280")};
    board.kills = board.deaths = {QStringLiteral("0"), QStringLiteral("0")};
    const QByteArray message = codec::buildScoreboard(board);
    codec::MessageReader reader(message, 1);
    replication::applyScoreboard(model, reader);
}

double distance(QPointF a, QPointF b) {
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

struct Figures {
    double drawnStep = 0; // twips
    double modelStep = 0; // what a view that draws the model's positions shows
    double worstTrail = 0;
};

// One run: the manoeuvre starts `turnAt` ms into the snapshot interval.
Figures run(const Case& c, int turnAt) {
    world::ClientModel ann, bob;
    join(ann, kAnn);
    join(bob, kBob);
    ann.ships.at(kAnnSlot)->left = 2000;
    ann.ships.at(kAnnSlot)->top = 3000;
    world::stepShips(ann);
    world::mouseDown(ann, world::kRightButton, 11000, 3250); // flying right
    ui::DrawnMotion motion;

    struct Delivery {
        double due;
        QByteArray message;
    };
    std::deque<Delivery> toBob;
    struct NoHits : world::KillReporter {
        void sendKill(const QString&, const QString&) override {}
    } noHits;

    const int manoeuvreAt = 1000 + turnAt;
    int lastSnapshot = 0, nextSnapshot = 0;
    bool gapTaken = false;
    double frameAt = 0;
    bool haveFrame = false;
    QPointF lastDrawn, lastModel;
    // Until when a correction may still be drawn: its blend plus one ship tick.
    double caughtUpBy = 0;
    Figures f;
    for (int now = 0; now <= 3000; ++now) {
        // Ann's side: her ticks, her steering, her snapshots.
        if (now % 50 == 0)
            world::stepShips(ann);
        if (now == manoeuvreAt && c.manoeuvre == Manoeuvre::Reversal)
            world::mouseDown(ann, world::kRightButton, 500, 3250);
        if (now == manoeuvreAt && c.manoeuvre == Manoeuvre::RightAngle)
            world::mouseDown(ann, world::kRightButton, 4000, 7000);
        if (c.manoeuvre == Manoeuvre::DraggedCurve && now >= manoeuvreAt && now < 2600 &&
            now % 10 == 0) {
            // The pointer runs round a circle ahead of the ship, the right button held.
            const double a = (now - manoeuvreAt) / 400.0;
            const world::Shape& ship = *ann.ships.at(kAnnSlot);
            world::mouseMove(ann, world::kRightButton, ship.left + 250 + 1500 * std::cos(a),
                             ship.top + 250 + 1500 * std::sin(a));
        }
        if (now == nextSnapshot) {
            toBob.push_back({now + kLatencyMs, replication::buildOwnSnapshot(ann)});
            lastSnapshot = now;
            // The first snapshot after the manoeuvre began comes the case's gap after the one
            // before it; the rest 200 ms apart.
            nextSnapshot = now + 200;
            if (!gapTaken && nextSnapshot > manoeuvreAt) {
                nextSnapshot = lastSnapshot + c.gapMs;
                gapTaken = true;
            }
        }
        // Bob's side.
        while (!toBob.empty() && toBob.front().due <= now) {
            const QPointF before(bob.ships.at(kAnnSlot)->left, bob.ships.at(kAnnSlot)->top);
            codec::MessageReader reader(toBob.front().message, 1);
            replication::applyPlayerState(bob, reader);
            toBob.pop_front();
            motion.changed(bob, now);
            const QPointF after(bob.ships.at(kAnnSlot)->left, bob.ships.at(kAnnSlot)->top);
            const double jump = distance(before, after);
            if (jump > 0)
                caughtUpBy = std::max(caughtUpBy, now +
                                                      std::max(ui::kCorrectionBlendMs,
                                                               jump / ui::kCorrectionTwipsPerMs) +
                                                      ui::kShipTickMs);
        }
        if (now % 50 == kBobShipPhase) {
            world::stepShips(bob);
            motion.ticked(bob, ui::DrawnMotion::Tick::Ship, now);
        }
        if (now % 30 == kBobShotPhase) {
            world::stepShots(bob, noHits);
            motion.ticked(bob, ui::DrawnMotion::Tick::Shots, now);
        }
        // Frames 60 times a second.
        if (now >= frameAt) {
            frameAt += 1000.0 / 60;
            const world::Shape& ship = *bob.ships.at(kAnnSlot);
            const QPointF model(ship.left, ship.top);
            const QPointF drawn = motion.shipTopLeft(kAnnSlot, ship, now);
            if (haveFrame && now > 500) {
                f.drawnStep = std::max(f.drawnStep, distance(drawn, lastDrawn));
                f.modelStep = std::max(f.modelStep, distance(model, lastModel));
            }
            // Once a correction is drawn away, the ship is drawn at most one tick's move
            // (150 twips, 151 more where the arena puts it back) behind the model.
            if (now > caughtUpBy)
                f.worstTrail = std::max(f.worstTrail, distance(drawn, model));
            lastDrawn = drawn;
            lastModel = model;
            haveFrame = true;
        }
    }
    return f;
}

std::string testName(const ::testing::TestParamInfo<Case>& info) {
    static const char* const names[] = {"Reversal", "RightAngle", "DraggedCurve"};
    return names[int(info.param.manoeuvre)] + std::to_string(info.param.gapMs);
}

class DrawnStep : public ::testing::TestWithParam<Case> {};

TEST_P(DrawnStep, NoFrameJumpsAndTheDrawnShipCatchesUp) {
    Figures worst;
    for (int turnAt = 0; turnAt < 400; turnAt += 10) {
        const Figures f = run(GetParam(), turnAt);
        worst.drawnStep = std::max(worst.drawnStep, f.drawnStep);
        worst.modelStep = std::max(worst.modelStep, f.modelStep);
        worst.worstTrail = std::max(worst.worstTrail, f.worstTrail);
    }
    std::cout << caseName(GetParam()) << ": largest step between two frames "
              << worst.modelStep / kTwipsPerPixel << " px drawing the model's positions, "
              << worst.drawnStep / kTwipsPerPixel << " px drawn between them; trail after the "
              << "blend " << worst.worstTrail / kTwipsPerPixel << " px\n";
    EXPECT_LE(worst.drawnStep, 8 * kTwipsPerPixel);
    EXPECT_LE(worst.worstTrail, world::kShipStep + 151 + 1);
}

TEST(DrawnMotion, FarCorrectionsJumpAndRemoteBarrelsTurnOverTheBlend) {
    world::ClientModel bob;
    join(bob, kBob);
    world::stepShips(bob);
    ui::DrawnMotion motion;
    qint64 now = 0;
    motion.changed(bob, now);
    world::Shape& ship = *bob.ships.at(kAnnSlot);
    const QPointF start(ship.left, ship.top);

    // A snapshot moves Ann's ship: a short way slides, past the snap distance it jumps.
    struct Case {
        double dx;
        bool slides;
    };
    for (const Case c : {Case{600, true}, Case{ui::kSnapTwips + 500, false}}) {
        SCOPED_TRACE(c.dx);
        ship.left = float(start.x() + c.dx);
        motion.changed(bob, now += 100000);
        const QPointF drawn = motion.shipTopLeft(kAnnSlot, ship, now);
        EXPECT_EQ(drawn.x() == start.x(), c.slides);
        EXPECT_EQ(drawn.x() == ship.left, !c.slides);
        const double blend = std::max(ui::kCorrectionBlendMs, c.dx / ui::kCorrectionTwipsPerMs);
        EXPECT_EQ(motion.shipTopLeft(kAnnSlot, ship, now + qint64(blend) + 1).x(), ship.left);
        ship.left = float(start.x());
        motion.changed(bob, now += 100000); // back at the start long before the next case
    }

    // Ann's barrel turns round with a snapshot and the next ship tick; Bob's own turns at once.
    const auto angleOf = [](const world::Line& l) {
        return std::atan2(double(l.y2) - l.y1, double(l.x2) - l.x1);
    };
    for (const int slot : {kAnnSlot, 1}) {
        SCOPED_TRACE(slot);
        world::Line& barrel = *bob.barrels.at(slot);
        barrel.x2 = barrel.x1 + 500;
        barrel.y2 = barrel.y1;
        motion.changed(bob, now += 100000);
        barrel.x2 = barrel.x1 - 500;
        motion.changed(bob, now += 100000);
        const double blend = ui::kCorrectionBlendMs;
        const double halfway = motion.barrelAngle(slot, angleOf(barrel), now + qint64(blend / 2));
        if (slot == kAnnSlot)
            EXPECT_NEAR(std::fabs(halfway), 3.14159265 / 2, 0.01);
        else
            EXPECT_DOUBLE_EQ(halfway, angleOf(barrel));
        EXPECT_DOUBLE_EQ(motion.barrelAngle(slot, angleOf(barrel), now + qint64(blend) + 1),
                         angleOf(barrel));
    }
}

INSTANTIATE_TEST_SUITE_P(
    RemoteShip, DrawnStep,
    ::testing::Values(Case{Manoeuvre::Reversal, 200}, Case{Manoeuvre::Reversal, 300},
                      Case{Manoeuvre::Reversal, 400}, Case{Manoeuvre::RightAngle, 200},
                      Case{Manoeuvre::RightAngle, 300}, Case{Manoeuvre::RightAngle, 400},
                      Case{Manoeuvre::DraggedCurve, 200}, Case{Manoeuvre::DraggedCurve, 300},
                      Case{Manoeuvre::DraggedCurve, 400}),
    testName);

} // namespace
