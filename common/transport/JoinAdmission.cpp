/*
 * Decides whether a join may take a seat, by counting seats per address and drawing on token
 * buckets that refill with time. admit() works on a copy of the address's entry and stores it only
 * on success, release() gives the seat back but no token, and prune() drops entries that no longer
 * say anything. The caller supplies the clock in milliseconds.
 */
#include "transport/JoinAdmission.h"

#include <algorithm>

namespace zanthe::transport {

void JoinAdmission::Bucket::refill(int burst, int perSecond, qint64 now) {
    if (tokens < 0) {
        tokens = burst;
        at = now;
    }
    // With a burst of 5 and 2 a second, a bucket at 1 token gains 1500 * 2 / 1000 = 3 in 1500 ms
    // and holds 4; after 10 seconds it stops at 5.
    if (now > at)
        tokens = std::min<double>(burst, tokens + double(now - at) * perSecond / 1000);
    // Never moves back, so a clock that steps backwards cannot earn the same time twice.
    at = std::max(at, now);
}

QString JoinAdmission::addressKey(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

std::optional<JoinAdmission::Refusal> JoinAdmission::admit(const QHostAddress& address,
                                                           qint64 nowMs) {
    const QString key = addressKey(address);
    const auto found = m_addresses.constFind(key);
    Address here = found == m_addresses.cend() ? Address{} : *found;
    if (m_limits.maxSeatsPerAddress > 0 && here.seats >= m_limits.maxSeatsPerAddress)
        return Refusal::TooManySeats;
    const bool perAddress = m_limits.joinBurstPerAddress > 0;
    const bool whole = m_limits.joinBurst > 0;
    if (perAddress) {
        here.joins.refill(m_limits.joinBurstPerAddress, m_limits.joinsPerSecondPerAddress, nowMs);
        // Returning here drops the copy; the stored entry keeps its older time, so the next refill
        // covers the whole span.
        if (here.joins.tokens < 1)
            return Refusal::TooFast;
    }
    if (whole) {
        m_joins.refill(m_limits.joinBurst, m_limits.joinsPerSecond, nowMs);
        if (m_joins.tokens < 1)
            return Refusal::TooFast;
        m_joins.tokens -= 1;
    }
    // Taken only now, once the server-wide bucket has agreed too.
    if (perAddress)
        here.joins.tokens -= 1;
    ++here.seats;
    m_addresses.insert(key, here);
    return std::nullopt;
}

void JoinAdmission::release(const QHostAddress& address) {
    const auto it = m_addresses.find(addressKey(address));
    // A release without a seat held, or for an unknown address, changes nothing.
    if (it != m_addresses.end() && it->seats > 0)
        --it->seats;
}

void JoinAdmission::prune(qint64 nowMs) {
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (m_limits.joinBurstPerAddress > 0)
            it->joins.refill(m_limits.joinBurstPerAddress, m_limits.joinsPerSecondPerAddress,
                             nowMs);
        // Erasing a bucket that is not full would hand the address a fresh burst on its next join.
        const bool full =
            m_limits.joinBurstPerAddress <= 0 || it->joins.tokens >= m_limits.joinBurstPerAddress;
        if (it->seats == 0 && full)
            it = m_addresses.erase(it);
        else
            ++it;
    }
}

int JoinAdmission::seatsHeld(const QHostAddress& address) const {
    const auto it = m_addresses.constFind(addressKey(address));
    return it == m_addresses.cend() ? 0 : it->seats;
}

} // namespace zanthe::transport
