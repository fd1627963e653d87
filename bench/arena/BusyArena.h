#pragma once

// The busiest arena one client shows, shared by the arena benchmarks: 64 ships in flight and
// all 640 shots live.

#include "world/Shots.h"

#include <QString>

namespace zanthe::bench {

inline constexpr int kPlayers = 64;

// The own player in slot 0 near the top left; everybody else spread over the arena, flying
// somewhere, aimed somewhere, with all ten shots in the air.
inline world::ClientModel busyArena() {
    world::ClientModel model;
    model.ownId = 1000;
    for (int s = 0; s < kPlayers; ++s) {
        model.scoreboard.ids.addItem(QString::number(1000 + s));
        model.ships.create(s);
        model.barrels.create(s);
        model.nameTags.create(s);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            model.lasers.create(world::laserIndex(s, k));
    }
    model.flights.resize(kPlayers);
    model.shots.resize(kPlayers);
    for (int s = 0; s < kPlayers; ++s) {
        const float colour = static_cast<float>(s) / kPlayers;
        const world::Colour c =
            world::rgb(80 + static_cast<int>(175 * colour), 255 - 3 * s, 120 + s);
        world::Shape& ship = *model.ships.at(s);
        ship.left = 600.0f + static_cast<float>((s % 8) * 1400 + (s * 37) % 300);
        ship.top = 400.0f + static_cast<float>((s / 8) * 780);
        ship.visible = true;
        ship.borderColour = c;
        model.barrels.at(s)->visible = true;
        model.barrels.at(s)->borderColour = c;
        world::Label& tag = *model.nameTags.at(s);
        tag.caption = QStringLiteral("Player %1").arg(s);
        tag.visible = true;
        world::ShipRecord& rec = model.flights[s];
        rec.destX = static_cast<qint16>(12000 - ship.left);
        rec.destY = static_cast<qint16>(7000 - ship.top);
        rec.stepX = static_cast<qint16>(s % 2 ? 120 : -120);
        rec.stepY = static_cast<qint16>(s % 3 ? 90 : -90);
        rec.aimSlope = -1.5 + 0.05 * s;
        rec.aimSide = static_cast<qint16>(1 + s % 2);
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            world::Shape& laser = *model.lasers.at(world::laserIndex(s, k));
            laser.left = ship.left + 250 + 167.0f * static_cast<float>(k % 5);
            laser.top = ship.top - 120.0f * static_cast<float>(k / 5);
            laser.visible = true;
            laser.fillColour = c;
            world::ShotRecord& shots = model.shots[s];
            shots.vx[k] = static_cast<qint16>(k % 2 ? 150 : -150);
            shots.vy[k] = static_cast<qint16>(-70 + 15 * k);
            shots.life[k] = 30;
        }
    }
    return model;
}

} // namespace zanthe::bench
