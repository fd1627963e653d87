#pragma once

// The ships' flight: the own ship's flight plan towards a right click and the ship tick that
// moves every listed ship. All in twips on the ClientModel; positions are 32-bit floats and
// table fields 16-bit, and a statement that cannot be carried out for a slot (missing object
// or record, a value that does not fit) is skipped while the rest goes on.

#include "world/ClientModel.h"

namespace zanthe::world {

inline constexpr int kShipStep = 150; // twips per ship tick

// Plans the own ship's flight towards (FPX, FPY).
void planFlight(ClientModel& model, double FPX, double FPY);

// One tick of the ship timer: moves every listed ship one step, keeps it in the arena and puts
// its barrel and name tag around it.
void stepShips(ClientModel& model);

} // namespace zanthe::world
