/*
 * Turns a model that moves in jumps into positions that glide. Each ticked() or changed() call
 * runs look(), which compares the model's ships, barrels and lasers with the places stored at the
 * last look and decides whether to jump there, spread the move over a tick or slide a correction
 * away. The drawing calls then only evaluate that stored motion at the given time and change
 * nothing. All times passed in must come from one millisecond clock, and a look has to follow a
 * model change before drawing, or the moved object is drawn at its plain model place.
 */
#include "ui/DrawnMotion.h"

#include "world/Flight.h"
#include "world/Shots.h"

#include <algorithm>
#include <cmath>

namespace zanthe::ui {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Below this a barrel's change of direction is the rounding of a ship that moved.
constexpr double kAngleNoise = 1e-3;

// Held at 0 before the start and at 1 after the end; 20 ms into a 50 ms tick gives 0.4.
double share(qint64 now, qint64 start, double ms) {
    return std::clamp(double(now - start) / ms, 0.0, 1.0);
}

double length(QPointF p) {
    return std::hypot(p.x(), p.y());
}

// Brings an angle into -pi to pi, so that a difference becomes the short way round: 6.2 turns into
// about -0.083.
double wrapped(double angle) {
    return std::remainder(angle, 2 * kPi);
}

// The reference is good only until the same vector grows again, so look() fetches it anew for each
// index. The index must not be negative.
template <class T> T& grownTo(std::vector<T>& v, int index) {
    if (index >= static_cast<int>(v.size()))
        v.resize(index + 1);
    return v[index];
}

} // namespace

QPointF DrawnMotion::Track::drawn(qint64 now) const {
    const QPointF base = from + (at - from) * share(now, tickAt, tickMs);
    return base + corr * (1 - share(now, corrAt, corrMs));
}

bool DrawnMotion::Track::moving(qint64 now) const {
    return (from != at && now < tickAt + tickMs) || (!corr.isNull() && now < corrAt + corrMs);
}

void DrawnMotion::Track::reset(QPointF p) {
    known = true;
    at = from = p;
    corr = {};
}

void DrawnMotion::Track::tickTo(QPointF p, qint64 now, double intervalMs) {
    if (length(p - at) > kSnapTwips) {
        reset(p);
        return;
    }
    // From where the last move is drawn now, so that a tick that comes early or late never
    // makes the drawing jump.
    from = from + (at - from) * share(now, tickAt, tickMs);
    // Set only after `from`, which needs the old target and tick time: 40 ms into a 50 ms move
    // from 0 to 100, the next move starts at 80.
    at = p;
    tickAt = now;
    tickMs = intervalMs;
}

void DrawnMotion::Track::correctTo(QPointF p, qint64 now) {
    const QPointF delta = p - at;
    // The unfaded rest of the old correction less the jump, which keeps the drawn point still at
    // this moment. A jump of 720 twips with no rest gives -720 and fades over 720 / 3.6 = 200 ms.
    // The snap test uses this sum, so corrections that pile up can snap too.
    const QPointF left = corr * (1 - share(now, corrAt, corrMs)) - delta;
    if (length(left) > kSnapTwips) {
        reset(p);
        return;
    }
    // The tick's move goes on from the corrected place; the difference is drawn away.
    from += delta;
    at = p;
    corr = left;
    corrAt = now;
    corrMs = std::max(kCorrectionBlendMs, length(left) / kCorrectionTwipsPerMs);
}

double DrawnMotion::Angle::drawn(qint64 now) const {
    return at + corr * (1 - share(now, corrAt, kCorrectionBlendMs));
}

bool DrawnMotion::Angle::moving(qint64 now) const {
    return corr != 0 && now < corrAt + kCorrectionBlendMs;
}

void DrawnMotion::ticked(const world::ClientModel& model, Tick tick, qint64 nowMs) {
    look(model, nowMs, tick == Tick::Ship, tick == Tick::Shots);
}

void DrawnMotion::changed(const world::ClientModel& model, qint64 nowMs) {
    look(model, nowMs, false, false);
}

void DrawnMotion::look(const world::ClientModel& model, qint64 now, bool shipTick, bool shotTick) {
    const int own = world::ownSlot(model);
    const int slotCount = std::max({model.ships.highestIndex(), model.barrels.highestIndex(),
                                    model.lasers.highestIndex() / world::kShotsPerPlayer}) +
                          1;
    for (int s = 0; s < slotCount; ++s) {
        // A slot that now belongs to somebody else starts afresh.
        const QString id =
            s < model.scoreboard.ids.count() ? model.scoreboard.ids.items.at(s) : QString();
        SlotOwner& owner = grownTo(m_owners, s);
        const bool fresh = owner.id != id;
        owner.id = id;

        if (const world::Shape* ship = model.ships.at(s)) {
            Track& track = grownTo(m_ships, s);
            const QPointF p(ship->left, ship->top);
            // The order of the tests matters: the own ship glides over its ticks but jumps on
            // other changes, because the tick test comes before the own-slot test.
            if (fresh || !track.known || !ship->visible || !track.visible)
                track.reset(p);
            else if (p != track.at && shipTick)
                track.tickTo(p, now, kShipTickMs);
            else if (p != track.at && s == own)
                track.reset(p);
            else if (p != track.at)
                track.correctTo(p, now);
            track.visible = ship->visible;
        }

        if (const world::Line* barrel = model.barrels.at(s)) {
            Angle& angle = grownTo(m_barrels, s);
            const double a =
                std::atan2(double(barrel->y2) - barrel->y1, double(barrel->x2) - barrel->x1);
            const double turn = wrapped(a - angle.at);
            if (fresh || !angle.known || s == own) {
                angle.known = true;
                angle.at = a;
                angle.corr = 0;
            } else if (std::fabs(turn) < kAngleNoise) {
                // Stored even so, because barrelAngle() tests for exact equality; a correction
                // under way keeps running.
                angle.at = a;
            } else {
                // Needs the drawn angle from before `at` is replaced. Turning from 3.1 to -3.1
                // slides by 0.083 instead of swinging almost a full circle.
                angle.corr = wrapped(angle.drawn(now) - a);
                angle.at = a;
                angle.corrAt = now;
            }
        }

        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            const int index = world::laserIndex(s, k);
            const world::Shape* laser = model.lasers.at(index);
            if (!laser)
                continue;
            Track& track = grownTo(m_lasers, index);
            const QPointF p(laser->left, laser->top);
            if (fresh || !track.known || !laser->visible) {
                track.reset(p);
            } else if (!track.visible) {
                // A new shot leaves the barrel's tip as drawn, which may trail the model's
                // by a tick, and joins the model's path from there.
                track.reset(p);
                // The slot's ship was handled earlier in this pass, so its offset is current. A
                // slot without a ship track leaves the shot at its model place.
                if (s < static_cast<int>(m_ships.size()) && m_ships[s].known) {
                    const Track& ship = m_ships[s];
                    track.corr = ship.drawn(now) - ship.at;
                    track.corrAt = now;
                    track.corrMs =
                        std::max(kShipTickMs, length(track.corr) / kCorrectionTwipsPerMs);
                }
            } else if (p != track.at && shotTick)
                track.tickTo(p, now, kShotTickMs);
            else if (p != track.at && s == own)
                track.reset(p);
            else if (p != track.at)
                track.correctTo(p, now);
            // Stored last, since the branches above need the visibility of the previous look.
            track.visible = laser->visible;
        }
    }
}

bool DrawnMotion::moving(qint64 nowMs) const {
    for (const Track& t : m_ships)
        if (t.visible && t.moving(nowMs))
            return true;
    for (const Track& t : m_lasers)
        if (t.visible && t.moving(nowMs))
            return true;
    for (const Angle& a : m_barrels)
        if (a.moving(nowMs))
            return true;
    return false;
}

QPointF DrawnMotion::shipTopLeft(int slot, const world::Shape& ship, qint64 nowMs) const {
    const QPointF model(ship.left, ship.top);
    if (slot < 0 || slot >= static_cast<int>(m_ships.size()))
        return model;
    const Track& t = m_ships[slot];
    // Smoothing applies only while the track's target is exactly the model's place; otherwise the
    // model wins.
    return t.known && t.at == model ? t.drawn(nowMs) : model;
}

QPointF DrawnMotion::laserTopLeft(int index, const world::Shape& laser, qint64 nowMs) const {
    const QPointF model(laser.left, laser.top);
    if (index < 0 || index >= static_cast<int>(m_lasers.size()))
        return model;
    const Track& t = m_lasers[index];
    return t.known && t.at == model ? t.drawn(nowMs) : model;
}

double DrawnMotion::barrelAngle(int slot, double modelAngle, qint64 nowMs) const {
    if (slot < 0 || slot >= static_cast<int>(m_barrels.size()))
        return modelAngle;
    const Angle& a = m_barrels[slot];
    // Exact comparison of doubles: the caller's angle must equal the one look() computed from the
    // barrel's ends, or the correction is not drawn.
    return a.known && a.at == modelAngle ? a.drawn(nowMs) : modelAngle;
}

} // namespace zanthe::ui
