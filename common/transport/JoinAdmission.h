#pragma once

// The server's judgement of a join that passed the handshake's checks: whether the joiner's
// address already holds its share of seats, and whether joins come faster than the session can
// carry (each sends every player a whole roster). Token buckets per address and for the whole
// server; only an admitted join takes a token, so a refused one costs the others nothing.

#include "transport/TransportTypes.h"

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <optional>

namespace zanthe::transport {

class JoinAdmission {
public:
    enum class Refusal { TooFast, TooManySeats };

    explicit JoinAdmission(const AdmissionLimits& limits) : m_limits(limits) {}

    // nullopt: admitted, and the join's seat and tokens are taken.
    std::optional<Refusal> admit(const QHostAddress& address, qint64 nowMs);
    // The seat an admitted join took is free again.
    void release(const QHostAddress& address);
    // Forgets the addresses that hold no seat and whose budget is full again, so that the
    // table stays as small as the joins of the last seconds.
    void prune(qint64 nowMs);

    int seatsHeld(const QHostAddress& address) const;
    qsizetype trackedAddresses() const { return m_addresses.size(); }

    // The same address however it arrived (an IPv4 peer on the dual-stack listener comes as
    // IPv4-mapped IPv6).
    static QString addressKey(const QHostAddress& address);

private:
    struct Bucket {
        double tokens = -1; // below 0 until first used, then full
        qint64 at = 0;
        void refill(int burst, int perSecond, qint64 now);
    };
    struct Address {
        Bucket joins;
        int seats = 0;
    };

    AdmissionLimits m_limits;
    Bucket m_joins;
    QHash<QString, Address> m_addresses;
};

} // namespace zanthe::transport
