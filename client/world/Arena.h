#pragma once

// The handlers of the flight and combat simulation: flight planning, the ship tick, the two
// mouse events with aiming and firing, and the shot tick with its hit test. All act on the
// ClientModel in twips; positions are 32-bit floats and table fields 16-bit, and a statement
// that cannot be carried out for a slot (missing object or record, a value that does not fit)
// is skipped while the rest goes on.

#include "world/ClientModel.h"

namespace zanthe::world {

// Mouse button bits as the window reports them.
inline constexpr int kLeftButton = 1;
inline constexpr int kRightButton = 2;
inline constexpr int kMiddleButton = 4;

inline constexpr int kShipStep = 150;     // twips per ship tick
inline constexpr int kBarrelLength = 500; // twips from the ship's centre to the tip
inline constexpr int kShotLife = 30;      // shot ticks given to a new shot

// Index of shot k of slot s in the Laser array.
inline constexpr int laserIndex(int slot, int shot) {
    return kShotsPerPlayer * slot + shot;
}

// The slot's entry of ShipTable or ShotTable, or nullptr for a slot the table does not have.
template <class V> V* tableEntry(std::vector<V>& table, int slot) {
    return slot >= 0 && slot < static_cast<int>(table.size()) ? &table[slot] : nullptr;
}
template <class V> const V* tableEntry(const std::vector<V>& table, int slot) {
    return slot >= 0 && slot < static_cast<int>(table.size()) ? &table[slot] : nullptr;
}

// Where a shot at (left, top) with this life and step was fired: its position less the steps
// it has flown. Constant for one firing, whatever the copy it is computed from.
inline double firePoint(float position, qint16 life, qint16 step) {
    return double(position) - double(kShotLife - life) * double(step);
}

// Remembers the firing of shot k that slot s's copy shows now as one that has hit, so that its
// re-shows are put out (ApplyPlayerState); replaces what was kept for the same shooter and
// shot. `shooter` is the slot's listID text.
void rememberHit(ClientModel& model, int s, const QString& shooter, int k);

// Plans the own ship's flight towards (FPX, FPY).
void FlightPath(ClientModel& model, double FPX, double FPY);

// One tick of the ship timer: moves every listed ship one step, keeps it in the arena and puts its
// barrel and name tag around it.
void ShipTick(ClientModel& model);

// Window mouse events over the drawing area: `button` is the pressed button's bit for a press
// and the set of held buttons for a move; x, y in twips.
void MouseDown(ClientModel& model, int button, double x, double y);
void MouseMove(ClientModel& model, int button, double x, double y);

// Aims the own barrel at (MSX, MSY) from its current start point.
void Pointer(ClientModel& model, double MSX, double MSY);

// Fires shot NextShot of the own slot along the own barrel as it stands.
void FireShot(ClientModel& model);

// One tick of the shot timer: flies and ages every live shot and reports other players' shots that
// hit the own ship.
void ShotTick(ClientModel& model, KillReporter& reporter);

} // namespace zanthe::world
