// Flight planning and the ship tick.

#include "world/Flight.h"
#include "world/Aim.h"

#include "world/Int16Field.h"

#include <cmath>

namespace zanthe::world {

namespace {

// One axis of the ship tick: `pos` is Left or Top. All comparisons are between floats, the
// far side rounded to a float first, as the window holds positions.
void stepAxis(float& pos, float size, float limit, qint16 dest, qint16 step) {
    const float farSide = pos + size;
    if (pos > 0 && farSide < limit) {
        const float d = static_cast<float>(dest);
        // The axis rests once the destination lies within the ship's extent, not when pos equals
        // it. With size 500, step 150, pos 1000 and dest 2000 it moves to 1150, 1300, 1450 and
        // 1600, then stops because 2000 lies between 1600 and 2100.
        if (pos > d || farSide < d)
            pos = pos + static_cast<float>(step);
    } else if (pos <= 0) {
        // One twip inside the wall, because at 0 the test above would fail on every later tick and
        // the ship could not leave.
        pos = 1;
    } else {
        // For the right wall and a 500 wide ship this is 12240 - 500 - 1 = 11739, so the far side
        // passes the strict test next tick.
        pos = limit - size - 1;
    }
}

} // namespace

void planFlight(ClientModel& model, double FPX, double FPY) {
    const int s = ownSlot(model);
    if (s < 0)
        return;
    ShipRecord* rec = tableEntry(model.flights, s);
    if (!rec)
        return;
    storeInt16(rec->destX, FPX);
    storeInt16(rec->destY, FPY);

    bool left = false;
    if (const Line* barrel = model.barrels.at(s)) {
        left = static_cast<float>(rec->destX) < barrel->x1;
        // Until the end of the method overwrites them, stepX and stepY hold the rounded offset
        // from the barrel's start to the destination.
        storeInt16(rec->stepX, static_cast<float>(rec->destX) - barrel->x1);
        storeInt16(rec->stepY, static_cast<float>(rec->destY) - barrel->y1);
    }

    const double dx = rec->stepX;
    const double dy = rec->stepY;
    const double d = std::sqrt(dx * dx + dy * dy);
    double theta = 0;
    if (dx != 0) {
        // t is the sine of the flight angle, and the arctangent below turns it into the angle. A
        // nonzero dx also keeps d from being zero. For an offset of (300, 400), d is 500, t is 0.8
        // and the step becomes (90, 120).
        const double t = dy / d;
        const double c = 1 - t * t;
        if (c > 0) // otherwise the arctangent cannot be taken and theta stays 0
            theta = std::atan(t / std::sqrt(c));
    }
    storeInt16(rec->stepY, kShipStep * std::sin(theta));
    // Uses the stepY just stored, so this must come second. Its size is at most kShipStep, so the
    // root is never taken of a negative number.
    storeInt16(rec->stepX,
               std::sqrt(double(kShipStep) * kShipStep - double(rec->stepY) * rec->stepY));
    // The root has no sign, so the side noted before the offsets were stored is applied here.
    if (left)
        rec->stepX = static_cast<qint16>(-rec->stepX);
}

void stepShips(ClientModel& model) {
    const int n = model.scoreboard.ids.count();
    const float right = arenaRight(model);
    const float bottom = arenaBottom(model);
    bool changed = false;
    for (int s = 0; s < n; ++s) {
        Shape* ship = model.ships.at(s);
        const ShipRecord* rec = tableEntry(model.flights, s);
        Line* barrel = model.barrels.at(s);
        Label* tag = model.nameTags.at(s);

        if (ship && rec) {
            const float oldLeft = ship->left, oldTop = ship->top;
            stepAxis(ship->left, ship->width, right, rec->destX, rec->stepX);
            stepAxis(ship->top, ship->height, bottom, rec->destY, rec->stepY);
            changed |= ship->left != oldLeft || ship->top != oldTop;
        }
        if (ship && barrel) {
            // Barrel and tag follow the ship after it has moved, and the barrel's end is then
            // measured from this new start.
            const float x1 = static_cast<float>(double(ship->left) + double(ship->width) * 0.5);
            const float y1 = static_cast<float>(double(ship->top) + double(ship->height) * 0.5);
            changed |= barrel->x1 != x1 || barrel->y1 != y1;
            barrel->x1 = x1;
            barrel->y1 = y1;
        }
        if (ship && tag) {
            const float top = ship->top + ship->height;
            changed |= tag->left != ship->left || tag->top != top;
            tag->left = ship->left;
            tag->top = top;
        }
        if (barrel && rec) {
            const double a = std::atan(rec->aimSlope);
            const double ax = kBarrelLength * std::cos(a);
            const double ay = kBarrelLength * std::sin(a);
            // The arctangent covers only the right half circle, so aimSide picks the direction:
            // slope 1 points right and down for side 1, left and up otherwise.
            const double sign = rec->aimSide == 1 ? 1.0 : -1.0;
            const float x2 = static_cast<float>(barrel->x1 + sign * ax);
            const float y2 = static_cast<float>(barrel->y1 + sign * ay);
            changed |= barrel->x2 != x2 || barrel->y2 != y2;
            barrel->x2 = x2;
            barrel->y2 = y2;
        }
    }
    if (changed)
        ++model.sceneRevision;
}

} // namespace zanthe::world
