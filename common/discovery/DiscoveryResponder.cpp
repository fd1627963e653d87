/*
 * Answers discovery queries at a limited rate. A datagram passes through decodeQuery(), then
 * admit(), and only then is the announcement fetched and sent back with the query's nonce. Two
 * levels of token bucket share one clock: one bucket per source address and one for the total.
 * Each datagram read adds to exactly one of the three counters.
 */
#include "discovery/DiscoveryResponder.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <algorithm>
#include <memory>

namespace zanthe::discovery {

bool DiscoveryResponder::Bucket::take(double perSecond, double burst, qint64 now) {
    if (tokens < 0) {
        tokens = burst;
        at = now;
    }
    // Tokens grow with elapsed time up to the burst. At 2 per second with a burst of 4, four
    // queries pass at once and a fifth is refused; 500 ms later 500 * 2 / 1000 = 1 token is back.
    if (now > at)
        tokens = std::min(burst, tokens + double(now - at) * perSecond / 1000);
    // Moves on even when the query is refused, as the time up to now has already been credited. It
    // never moves back, so no stretch of time is credited twice.
    at = std::max(at, now);
    if (tokens < 1)
        return false;
    tokens -= 1;
    return true;
}

DiscoveryResponder::DiscoveryResponder(Announce announce, ResponderLimits limits, QObject* parent)
    : QObject(parent), m_announce(std::move(announce)),
      m_server(QRandomGenerator::global()->generate()), m_limits(limits) {
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    m_clock = [elapsed] { return elapsed->elapsed(); };
}

DiscoveryResponder::~DiscoveryResponder() = default;

void DiscoveryResponder::setClock(Clock clock) {
    m_clock = std::move(clock);
}

bool DiscoveryResponder::start(quint16 port, QString* why, const QHostAddress& address) {
    auto open = [&](const QHostAddress& on) -> QUdpSocket* {
        auto* socket = new QUdpSocket(this);
        // Whoever calls start() must pass a valid `why`. It can hold the error of one family even
        // when start() succeeds with the other.
        if (!socket->bind(on, port)) {
            *why = socket->errorString();
            delete socket;
            return nullptr;
        }
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readPending(socket); });
        return socket;
    };
    if (!address.isNull()) {
        m_v4 = open(address);
    } else {
        m_v4 = open(QHostAddress::AnyIPv4);
        m_v6 = open(QHostAddress::AnyIPv6);
    }
    if (!m_v4 && !m_v6)
        return false;
    m_port = (m_v4 ? m_v4 : m_v6)->localPort();
    return true;
}

bool DiscoveryResponder::admit(const QHostAddress& from, qint64 now) {
    auto source = m_sources.find(from);
    if (source == m_sources.end()) {
        if (m_sources.size() >= m_limits.maxSources) {
            // Forget the sources whose budget has filled up again: they cost nothing to re-learn.
            const double refill = m_limits.perSourceBurst / m_limits.perSourcePerSecond * 1000;
            // With the defaults a bucket refills in 4 / 2 * 1000 = 2000 ms. A source idle that
            // long has a full budget, just as a new entry would, so erasing it changes nothing for
            // it. If none is idle, the new source is refused.
            for (auto it = m_sources.begin(); it != m_sources.end();)
                it = now - it->at >= refill ? m_sources.erase(it) : std::next(it);
            if (m_sources.size() >= m_limits.maxSources)
                return false;
        }
        source = m_sources.insert(from, Bucket{});
    }
    // The source's own budget first, so one flooding address does not spend everyone's.
    return source->take(m_limits.perSourcePerSecond, m_limits.perSourceBurst, now) &&
           m_total.take(m_limits.totalPerSecond, m_limits.totalBurst, now);
}

void DiscoveryResponder::readPending(QUdpSocket* socket) {
    for (int i = 0; i < m_limits.maxDatagramsPerTurn && socket->hasPendingDatagrams(); ++i) {
        // One byte more than a query: a longer datagram shows as too long, not as a query.
        const QNetworkDatagram datagram = socket->receiveDatagram(kQueryBytes + 1);
        const std::optional<quint32> nonce = decodeQuery(datagram.data());
        // Port 0 cannot be answered, so such a query is dropped before it costs any budget.
        if (!nonce || datagram.senderPort() == 0) {
            ++m_ignored;
            continue;
        }
        if (!admit(datagram.senderAddress(), m_clock())) {
            ++m_overBudget;
            continue;
        }
        Announcement announcement = m_announce();
        // Overwrites whatever the callback put there, so the identity stays the same for the whole
        // run.
        announcement.server = m_server;
        const QByteArray answer = encodeAnswer(announcement, *nonce);
        socket->writeDatagram(answer, datagram.senderAddress(), quint16(datagram.senderPort()));
        ++m_answered;
    }
    // What is left waits for the next turn of the event loop.
    if (socket->hasPendingDatagrams())
        QMetaObject::invokeMethod(
            this, [this, socket] { readPending(socket); }, Qt::QueuedConnection);
}

} // namespace zanthe::discovery
