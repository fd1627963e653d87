/*
 * Follows each connection from welcomed() to ended() and reports those that stay too long
 * unregistered or linger after leaving. The calls in between ignore an unknown ID. overdue()
 * changes nothing, so a seat is reported again on each call until closing() marks it or its stage
 * changes.
 */
#include "core/SeatLedger.h"

#include <algorithm>

namespace zanthe::core {

void SeatLedger::welcomed(qint32 id, qint64 now) {
    m_seats.insert(id, Seat{id, Stage::Unregistered, now, now, m_nextOrder++, false});
}

void SeatLedger::registered(qint32 id) {
    const auto it = m_seats.find(id);
    if (it != m_seats.end() && it->stage == Stage::Unregistered)
        it->stage = Stage::Registered;
}

void SeatLedger::left(qint32 id, qint64 now) {
    const auto it = m_seats.find(id);
    // A repeated departure keeps the first time, so it cannot extend the grace period.
    if (it == m_seats.end() || it->stage == Stage::Left)
        return;
    it->stage = Stage::Left;
    it->since = now;
}

void SeatLedger::ended(qint32 id) {
    m_seats.remove(id);
}

void SeatLedger::closing(qint32 id) {
    const auto it = m_seats.find(id);
    if (it != m_seats.end())
        it->closing = true;
}

std::vector<SeatLedger::Due> SeatLedger::overdue(qint64 now, const SeatLimits& limits) const {
    std::vector<std::pair<quint64, Due>> due;
    for (const Seat& seat : m_seats) {
        if (seat.closing)
            continue;
        const qint64 held = now - seat.since;
        // With the default limits, a seat welcomed at 1000 is due from 16000 on. Registered seats
        // have no limit.
        if (seat.stage == Stage::Unregistered && held >= limits.registrationDeadlineMs)
            due.push_back({seat.order, {seat.id, Overdue::NoColour, held}});
        else if (seat.stage == Stage::Left && held >= limits.goodbyeGraceMs)
            due.push_back({seat.order, {seat.id, Overdue::LingersAfterLeaving, held}});
    }
    // QHash iterates in no useful order, so the welcome number carried beside each entry restores
    // it.
    std::sort(due.begin(), due.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Due> out;
    out.reserve(due.size());
    for (const auto& entry : due)
        out.push_back(entry.second);
    return out;
}

std::vector<SeatLedger::Seat> SeatLedger::seats() const {
    std::vector<Seat> out(m_seats.cbegin(), m_seats.cend());
    std::sort(out.begin(), out.end(),
              [](const Seat& a, const Seat& b) { return a.order < b.order; });
    return out;
}

const SeatLedger::Seat* SeatLedger::find(qint32 id) const {
    const auto it = m_seats.constFind(id);
    return it == m_seats.cend() ? nullptr : &*it;
}

} // namespace zanthe::core
