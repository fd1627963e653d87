#pragma once

// What the load generator and the two relays of the benchmark agree on.

#include "BenchWire.h"

#include <cstdint>

namespace zanthe::bench {

// Not the game's GUID: a benchmark server must never be mistaken for a real session.
inline constexpr const char* kGuid = "{7A4E5448-BE4C-4E00-9000-52454C415942}";

inline constexpr uint8_t kFrameData = 4;      // the transport's data frame
inline constexpr uint8_t kFrameHeartbeat = 5; // the transport's heartbeat frame
inline constexpr uint8_t kSyncType = 0x63;    // baseline only: "I am connected" probe

} // namespace zanthe::bench
