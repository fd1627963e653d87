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
    model.flights.resize(n);
    model.shots.resize(n);
    for (int s = 0; s < n; ++s) {
        model.ships.create(s);
        model.barrels.create(s);
        model.nameTags.create(s);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            model.lasers.create(world::laserIndex(s, k));
        model.ships.at(s)->visible = true;
        model.barrels.at(s)->visible = true;
    }
}

// Centre of the template ship: where the first ship tick puts the barrel's start.
inline constexpr float kCentreX = 2530;
inline constexpr float kCentreY = 2770;

} // namespace zanthe::test
