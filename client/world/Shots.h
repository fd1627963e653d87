#pragma once

// The shots: where each slot's ten shots sit in the lasers array, where a shot was fired from,
// and the shot tick that flies them and reports other players' shots that hit the own ship.

#include "world/ClientModel.h"

namespace zanthe::world {

inline constexpr int kShotLife = 30; // shot ticks given to a new shot

// Index of shot k of slot s in the lasers array.
inline constexpr int laserIndex(int slot, int shot) {
    return kShotsPerPlayer * slot + shot;
}

// Where a shot at (left, top) with this life and step was fired: its position less the steps
// it has flown. Constant for one firing, whatever the copy it is computed from.
inline double firePoint(float position, qint16 life, qint16 step) {
    return double(position) - double(kShotLife - life) * double(step);
}

// Remembers the firing of shot k that slot s's copy shows now as one that has hit, so that its
// re-shows are put out (applyPlayerState); replaces what was kept for the same shooter and
// shot. `shooter` is the slot's id text on the scoreboard.
void rememberHit(ClientModel& model, int s, const QString& shooter, int k);

// One tick of the shot timer: flies and ages every live shot and reports other players' shots
// that hit the own ship.
void stepShots(ClientModel& model, KillReporter& reporter);

} // namespace zanthe::world
