#pragma once

// What the server core counts for the server's status: messages relayed and dropped by their
// type byte, and the connections it ended.

#include <QtGlobal>
#include <array>

namespace zanthe::core {

struct SessionCounters {
    // Indexed by type byte 1 to 7; 0 holds every other type.
    using ByType = std::array<qint64, 8>;
    static constexpr qsizetype slot(quint8 type) { return type < 8 ? type : 0; }

    ByType relayed{};      // messages sent to all players (each counted once, not per recipient)
    ByType dropped{};      // messages thrown away
    qint64 kicked = 0;     // by the operator
    qint64 overBudget = 0; // flooding past its budgets
    qint64 rosterFull = 0; // no room in the roster
};

} // namespace zanthe::core
