#pragma once

// The hosting server's side of LAN discovery: answers every well-formed query on the session's
// UDP port with the session's announcement, within a budget per source address and in total,
// so that neither a flood of queries nor forged source addresses make it send more than a
// trickle. It logs nothing per datagram.

#include "discovery/DiscoveryWire.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>

class QUdpSocket;

namespace zanthe::discovery {

struct ResponderLimits {
    // Per source address: a client refreshing every 2 s on a few interfaces stays well inside.
    double perSourcePerSecond = 2;
    double perSourceBurst = 4;
    // All sources together: a LAN full of clients, not a reflector.
    double totalPerSecond = 32;
    double totalBurst = 64;
    // Source addresses remembered; when full, idle ones are forgotten first.
    int maxSources = 1024;
    int maxDatagramsPerTurn = 256;
};

class DiscoveryResponder : public QObject {
    Q_OBJECT
public:
    using Announce = std::function<Announcement()>;
    // Milliseconds on a monotonic clock; tests set their own.
    using Clock = std::function<qint64()>;

    explicit DiscoveryResponder(Announce announce, ResponderLimits limits = {},
                                QObject* parent = nullptr);
    ~DiscoveryResponder() override;
    void setClock(Clock clock);

    // Listens on UDP `port` on every IPv4 and IPv6 address (`address` narrows it, for tests);
    // false with the reason when neither could be bound.
    bool start(quint16 port, QString* why, const QHostAddress& address = {});
    quint16 port() const { return m_port; }

    qint64 answered() const { return m_answered; }
    qint64 overBudget() const { return m_overBudget; }
    qint64 ignored() const { return m_ignored; }

private:
    struct Bucket {
        double tokens = -1; // below 0 until first used, then full
        qint64 at = 0;
        bool take(double perSecond, double burst, qint64 now);
    };
    void readPending(QUdpSocket* socket);
    bool admit(const QHostAddress& from, qint64 now);

    Announce m_announce;
    quint32 m_server; // this run's identity in every answer
    ResponderLimits m_limits;
    Clock m_clock;
    QUdpSocket* m_v4 = nullptr;
    QUdpSocket* m_v6 = nullptr;
    quint16 m_port = 0;
    Bucket m_total;
    QHash<QHostAddress, Bucket> m_sources;
    qint64 m_answered = 0, m_overBudget = 0, m_ignored = 0;
};

} // namespace zanthe::discovery
