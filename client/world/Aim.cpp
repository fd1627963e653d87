// The window's mouse events: steering, aiming and firing.

#include "world/Aim.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include "world/Int16Field.h"

#include <cmath>

namespace zanthe::world {

namespace {

// Each step checks just the objects it needs, so a missing barrel still lets the shot get its life
// and show its laser, with its old position and step.
void fireShot(ClientModel& model, int s) {
    const int k = model.nextShot;
    const Line* barrel = model.barrels.at(s);
    ShotRecord* rec = tableEntry(model.shots, s);
    const bool validShot = k >= 0 && k < kShotsPerPlayer;
    Shape* laser = validShot ? model.lasers.at(laserIndex(s, k)) : nullptr;

    if (barrel && rec && validShot) {
        // The step per tick is a third of the barrel: a level barrel of 500 twips gives 500 / 3,
        // about 166.7, before storage as 16 bits.
        storeInt16(rec->vx[k], double(barrel->x2 - barrel->x1) / 3);
        storeInt16(rec->vy[k], double(barrel->y2 - barrel->y1) / 3);
    }
    if (barrel && laser) {
        laser->left = barrel->x2;
        laser->top = barrel->y2;
    }
    if (rec && validShot)
        rec->life[k] = kShotLife;
    if (laser) {
        laser->visible = true;
        ++model.sceneRevision;
    }
    // Moves on even if parts of the shot were skipped; after 9 comes 0.
    model.nextShot = static_cast<qint16>(model.nextShot + 1);
    if (model.nextShot > 9)
        model.nextShot = 0;
}

} // namespace

void fireOwnShot(ClientModel& model) {
    const int s = ownSlot(model);
    if (s >= 0)
        fireShot(model, s);
}

void aimAt(ClientModel& model, double MSX, double MSY) {
    const int s = ownSlot(model);
    if (s < 0)
        return;
    Line* barrel = model.barrels.at(s);
    if (!barrel)
        return;
    const float x1 = barrel->x1;
    const float y1 = barrel->y1;
    const bool left = MSX < x1;
    const double dx = MSX - x1;
    const double dy = MSY - y1;
    const double d = std::sqrt(dx * dx + dy * dy);
    double theta = 0;
    // With the pointer on the start point d and dy are both 0; the test avoids 0 / 0 and theta
    // stays 0.
    if (d + dy != 0 && d - dy != 0) {
        const double t = dy / d;
        const double c = 1 - t * t;
        // Arcsine of t written with atan: dx = -300, dy = 400 gives d = 500, t = 0.8, c = 0.36,
        // then ay = 400 and ax = 300, negated to -300 because the sine cannot tell left from
        // right.
        if (c > 0)
            theta = std::atan(t / std::sqrt(c));
    }
    const double ay = kBarrelLength * std::sin(theta);
    double ax = std::sqrt(double(kBarrelLength) * kBarrelLength - ay * ay);
    if (left)
        ax = -ax;
    const float x2 = static_cast<float>(x1 + ax);
    const float y2 = static_cast<float>(y1 + ay);
    if (barrel->x2 != x2 || barrel->y2 != y2)
        ++model.sceneRevision;
    barrel->x2 = x2;
    barrel->y2 = y2;

    // The barrel has already turned by now, so a slot without a flight record loses only its slope
    // and side.
    ShipRecord* const entry = tableEntry(model.flights, s);
    if (!entry)
        return;
    ShipRecord& rec = *entry;
    const double run = double(x2) - double(x1);
    if (run != 0) // a slope that cannot be computed keeps the previous one
        rec.aimSlope = (double(y2) - double(y1)) / run;
    rec.aimSide = x2 > x1 ? 1 : 2;
}

void mouseDown(ClientModel& model, int button, double x, double y) {
    const int s = ownSlot(model);
    if (s < 0)
        return;
    if (button == kRightButton)
        planFlight(model, x, y);
    if (button == kLeftButton)
        fireShot(model, s);
}

// Buttons are compared as a whole set, so both held (3) matches neither single test. Shots leave
// along the barrel as it stood before this move, since aiming comes last.
void mouseMove(ClientModel& model, int button, double x, double y) {
    const int s = ownSlot(model);
    if (s < 0)
        return;
    if (button == kRightButton)
        planFlight(model, x, y);
    if (button == kLeftButton)
        fireShot(model, s);
    if (button == (kLeftButton | kRightButton)) {
        fireShot(model, s);
        planFlight(model, x, y);
    }
    const Shape* ship = model.ships.at(s);
    Line* barrel = model.barrels.at(s);
    if (ship && barrel) {
        // Recentres the barrel's start on the ship before aimAt measures from it: left 1000 and
        // width 600 give 1300.
        const float x1 = static_cast<float>(double(ship->left) + double(ship->width) * 0.5);
        const float y1 = static_cast<float>(double(ship->top) + double(ship->height) * 0.5);
        if (barrel->x1 != x1 || barrel->y1 != y1)
            ++model.sceneRevision;
        barrel->x1 = x1;
        barrel->y1 = y1;
    }
    aimAt(model, x, y);
}

} // namespace zanthe::world
