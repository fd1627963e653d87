/*
 * Counts up from a random start of at least 0x10000 and below 0x40000000.
 */
#include "transport/PlayerIdAllocator.h"

#include <QRandomGenerator>

namespace zanthe::transport {

PlayerIdAllocator::PlayerIdAllocator()
    : m_next(QRandomGenerator::global()->bounded(0x10000u, 0x40000000u)) {}

qint32 PlayerIdAllocator::allocate(const InUse& inUse) {
    for (;;) {
        // Past 0x7fffffff the cast yields negative IDs, which are handed out like the others.
        const auto id = static_cast<qint32>(m_next++);
        if (id != 0 && !(inUse && inUse(id)))
            return id;
    }
}

} // namespace zanthe::transport
