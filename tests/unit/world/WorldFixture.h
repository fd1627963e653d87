#pragma once

// A client model with players listed the way the scoreboard lists them: one row of the scoreboard
// per ID, zeroed records, and the slot's objects created from the untouched templates.

#include "world/Aim.h"
#include "world/ClientModel.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <QString>
#include <vector>

namespace zanthe::test {

inline void listPlayers(world::ClientModel& model, const std::vector<qint32>& ids) {
    for (const qint32 id : ids)
        model.scoreboard.ids.addItem(QString::number(id));
    const int n = static_cast<int>(ids.size());
    model.ShipTable.resize(n);
    model.ShotTable.resize(n);
    for (int s = 0; s < n; ++s) {
        model.Ship.create(s);
        model.Barrel.create(s);
        model.NameTag.create(s);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            model.Laser.create(world::laserIndex(s, k));
        model.Ship.at(s)->visible = true;
        model.Barrel.at(s)->visible = true;
    }
}

// Centre of the template ship: where the first ship tick puts the barrel's start.
inline constexpr float kCentreX = 2530;
inline constexpr float kCentreY = 2770;

} // namespace zanthe::test
