#pragma once

// Aiming and firing: the two mouse events over the arena, the own barrel following the
// pointer, and a shot fired along it. All in twips on the ClientModel, with the same rule as
// the flight: a statement that cannot be carried out for a slot is skipped.

#include "world/ClientModel.h"

namespace zanthe::world {

// Mouse button bits as the window reports them.
inline constexpr int kLeftButton = 1;
inline constexpr int kRightButton = 2;
inline constexpr int kMiddleButton = 4;

inline constexpr int kBarrelLength = 500; // twips from the ship's centre to the tip

// Window mouse events over the drawing area: `button` is the pressed button's bit for a press
// and the set of held buttons for a move; x, y in twips.
void mouseDown(ClientModel& model, int button, double x, double y);
void mouseMove(ClientModel& model, int button, double x, double y);

// Aims the own barrel at (MSX, MSY) from its current start point.
void aimAt(ClientModel& model, double MSX, double MSY);

// Fires shot nextShot of the own slot along the own barrel as it stands.
void fireOwnShot(ClientModel& model);

} // namespace zanthe::world
