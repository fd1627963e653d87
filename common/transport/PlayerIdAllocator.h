#pragma once

// Hands out player IDs: non-zero, one after another from a random start (so that IDs of an
// earlier run are unlikely to match), wrapping round past 2^32 and stepping over 0 and every ID
// that is still in use, however many joins came before.

#include <QtGlobal>
#include <functional>

namespace zanthe::transport {

class PlayerIdAllocator {
public:
    using InUse = std::function<bool(qint32 id)>;

    PlayerIdAllocator();
    explicit PlayerIdAllocator(quint32 next) : m_next(next) {}

    // The next free ID. `inUse` must leave at least one free (a session holds far fewer than
    // 2^32 - 1 players).
    qint32 allocate(const InUse& inUse);

private:
    quint32 m_next;
};

} // namespace zanthe::transport
