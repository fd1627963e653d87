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
    model.MyID = 1000;
    for (int s = 0; s < kPlayers; ++s) {
        model.scoreboard.ids.addItem(QString::number(1000 + s));
        model.Ship.create(s);
        model.Barrel.create(s);
        model.NameTag.create(s);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            model.Laser.create(world::laserIndex(s, k));
    }
    model.ShipTable.resize(kPlayers);
    model.ShotTable.resize(kPlayers);
    for (int s = 0; s < kPlayers; ++s) {
        const float colour = static_cast<float>(s) / kPlayers;
        const world::Colour c =
            world::rgb(80 + static_cast<int>(175 * colour), 255 - 3 * s, 120 + s);
        world::Shape& ship = *model.Ship.at(s);
        ship.left = 600.0f + static_cast<float>((s % 8) * 1400 + (s * 37) % 300);
        ship.top = 400.0f + static_cast<float>((s / 8) * 780);
        ship.visible = true;
        ship.borderColour = c;
        model.Barrel.at(s)->visible = true;
        model.Barrel.at(s)->borderColour = c;
        world::Label& tag = *model.NameTag.at(s);
        tag.caption = QStringLiteral("Player %1").arg(s);
        tag.visible = true;
        world::ShipRecord& rec = model.ShipTable[s];
        rec.DestX = static_cast<qint16>(12000 - ship.left);
        rec.DestY = static_cast<qint16>(7000 - ship.top);
        rec.StepX = static_cast<qint16>(s % 2 ? 120 : -120);
        rec.StepY = static_cast<qint16>(s % 3 ? 90 : -90);
        rec.AimSlope = -1.5 + 0.05 * s;
        rec.AimSide = static_cast<qint16>(1 + s % 2);
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            world::Shape& laser = *model.Laser.at(world::laserIndex(s, k));
            laser.left = ship.left + 250 + 167.0f * static_cast<float>(k % 5);
            laser.top = ship.top - 120.0f * static_cast<float>(k / 5);
            laser.visible = true;
            laser.fillColour = c;
            world::ShotRecord& shots = model.ShotTable[s];
            shots.ShotVX[k] = static_cast<qint16>(k % 2 ? 150 : -150);
            shots.ShotVY[k] = static_cast<qint16>(-70 + 15 * k);
            shots.ShotLife[k] = 30;
        }
    }
    return model;
}

} // namespace zanthe::bench
