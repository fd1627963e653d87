// The shot tick and its hit test.

#include "world/Shots.h"

#include <array>
#include <limits>

namespace zanthe::world {

namespace {

// The shot numbers in their signed text form, built once so that a hit needs no formatting.
const std::array<QString, kShotsPerPlayer>& shotNumberTexts() {
    static const std::array<QString, kShotsPerPlayer> texts = {
        QStringLiteral(" 0"), QStringLiteral(" 1"), QStringLiteral(" 2"), QStringLiteral(" 3"),
        QStringLiteral(" 4"), QStringLiteral(" 5"), QStringLiteral(" 6"), QStringLiteral(" 7"),
        QStringLiteral(" 8"), QStringLiteral(" 9")};
    return texts;
}

// The laser's reference point lies 50 twips in from its top-left corner; the target is the
// ship's bounding square, edges excluded. Every sum is rounded to a float before comparing.
bool hits(const Shape& laser, const Shape& ship) {
    const float px = laser.left + 50.0f;
    const float py = laser.top + 50.0f;
    const float right = ship.left + ship.width;
    const float bottom = ship.top + ship.height;
    if (!(ship.left < px && px < right))
        return false;
    return ship.top < py && py < bottom;
}

} // namespace

void rememberHit(ClientModel& model, int s, const QString& shooter, int k) {
    const Shape* laser = model.lasers.at(laserIndex(s, k));
    const ShotRecord* rec = tableEntry(model.shots, s);
    if (!laser || !rec || k < 0 || k >= kShotsPerPlayer)
        return;
    const qint16 life = rec->life[k];
    ReportedShot report{shooter,
                        k,
                        rec->vx[k],
                        rec->vy[k],
                        firePoint(laser->left, life, rec->vx[k]),
                        firePoint(laser->top, life, rec->vy[k])};
    for (ReportedShot& kept : model.reportedShots) {
        if (kept.shot == k && kept.shooter == shooter) {
            kept = std::move(report);
            return;
        }
    }
    model.reportedShots.push_back(std::move(report));
}

void stepShots(ClientModel& model, KillReporter& reporter) {
    const int m = ownSlot(model);
    if (m < 0)
        return;
    const int n = model.scoreboard.ids.count();
    const int records = static_cast<int>(model.shots.size());
    bool changed = false;
    for (int s = 0; s < n; ++s) {
        for (int k = 0; k < kShotsPerPlayer; ++k) {
            Shape* laser = model.lasers.at(laserIndex(s, k));
            if (!laser || !laser->visible)
                continue;
            if (s >= records)
                continue;
            ShotRecord& rec = model.shots[s];
            laser->left = laser->left + static_cast<float>(rec.vx[k]);
            laser->top = laser->top + static_cast<float>(rec.vy[k]);
            changed = true;
            // The decrement that would overflow 16 bits is skipped.
            if (rec.life[k] > std::numeric_limits<qint16>::min())
                rec.life[k] = static_cast<qint16>(rec.life[k] - 1);
            if (rec.life[k] < 0)
                laser->visible = false;
            if (s == m)
                continue;
            // A shot that has just run out of life can still hit where it ends.
            const Shape* ship = model.ships.at(m);
            if (!ship || !hits(*laser, *ship))
                continue;
            laser->visible = false;
            if (s < model.scoreboard.ids.count()) {
                const QString& shooter = model.scoreboard.ids.items.at(s);
                rememberHit(model, s, shooter, k);
                reporter.sendKill(shooter, shotNumberTexts()[k]);
            }
        }
    }
    if (changed)
        ++model.sceneRevision;
}

} // namespace zanthe::world
