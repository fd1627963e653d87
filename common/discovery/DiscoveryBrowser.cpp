/*
 * Keeps a live list of the servers that answer on the local network. Each timer tick runs
 * refresh(), which ages the list and then sends a query with a fresh nonce; answers arrive through
 * readyRead and readAnswers() merges them into the list. m_sessions and m_seen are parallel
 * vectors, so an entry must be added to or erased from both together. sessionsChanged() is emitted
 * at most once per pass, and only when something visible changed.
 */
#include "discovery/DiscoveryBrowser.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUdpSocket>

namespace zanthe::discovery {

namespace {

QString shownAddress(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString();
    QHostAddress plain = address;
    plain.setScopeId(QString());
    // A link-local IPv6 address only works with its interface: keep the scope then.
    return address.isLinkLocal() ? address.toString() : plain.toString();
}

bool isIpv4(const QHostAddress& address) {
    bool mapped = false;
    address.toIPv4Address(&mapped);
    return mapped;
}

bool sameHost(const QHostAddress& a, const QHostAddress& b) {
    // The tolerant comparison makes an IPv4 address equal to its IPv4-mapped IPv6 form.
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

} // namespace

DiscoveryBrowser::DiscoveryBrowser(QList<quint16> ports, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_targets(localNetworkTargets()) {
    m_v4 = new QUdpSocket(this);
    // Port 0 lets the system pick a free port, and answers come back to it. A family that cannot
    // be bound leaves a null socket, which queryNow() skips, so the other family still works.
    if (!m_v4->bind(QHostAddress::AnyIPv4, 0)) {
        delete m_v4;
        m_v4 = nullptr;
    }
    m_v6 = new QUdpSocket(this);
    if (!m_v6->bind(QHostAddress::AnyIPv6, 0)) {
        delete m_v6;
        m_v6 = nullptr;
    }
    for (QUdpSocket* socket : {m_v4, m_v6})
        if (socket)
            connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readAnswers(socket); });
    connect(&m_timer, &QTimer::timeout, this, &DiscoveryBrowser::refresh);
}

DiscoveryBrowser::~DiscoveryBrowser() = default;

QList<QHostAddress> DiscoveryBrowser::localNetworkTargets() {
    QList<QHostAddress> targets{QHostAddress(QHostAddress::LocalHost),
                                QHostAddress(QHostAddress::LocalHostIPv6)};
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        bool linkLocalV6 = false;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol &&
                (flags & QNetworkInterface::CanBroadcast) && !entry.broadcast().isNull())
                targets << entry.broadcast();
            if (entry.ip().protocol() == QAbstractSocket::IPv6Protocol && entry.ip().isLinkLocal())
                linkLocalV6 = true;
        }
        // Added after the address loop so that an interface with several link-local addresses gets
        // one target. The group exists on every link, so the scope has to name the interface to
        // send on.
        if (linkLocalV6 && (flags & QNetworkInterface::CanMulticast)) {
            QHostAddress allNodes(QStringLiteral("ff02::1"));
            allNodes.setScopeId(iface.name());
            targets << allNodes;
        }
    }
    return targets;
}

void DiscoveryBrowser::start(int refreshMs) {
    m_timer.start(refreshMs);
    // Queries without going through refresh(), so starting again does not count a miss against
    // sessions already listed.
    queryNow();
}

void DiscoveryBrowser::stop() {
    // Only the periodic refresh ends: the list stays, and answers still on their way are taken in.
    m_timer.stop();
}

void DiscoveryBrowser::refresh() {
    // Sessions that did not answer since the last refresh move towards dropping out.
    bool changed = false;
    // Runs backwards so that an erase does not shift the entries still to be visited. With a limit
    // of 2, a session that falls silent goes to 1, then 2, and is dropped at the third unanswered
    // refresh; any answer in between sets the count back to 0.
    for (size_t i = m_sessions.size(); i-- > 0;) {
        if (m_seen[i]) {
            m_sessions[i].missedRefreshes = 0;
        } else if (++m_sessions[i].missedRefreshes > kMaxMissedRefreshes) {
            m_sessions.erase(m_sessions.begin() + qsizetype(i));
            m_seen.erase(m_seen.begin() + qsizetype(i));
            changed = true;
            continue;
        }
        m_seen[i] = false;
    }
    if (changed)
        emit sessionsChanged();
    queryNow();
}

void DiscoveryBrowser::queryNow() {
    // Two nonces are valid at a time, so an answer that arrives just after a refresh still counts,
    // while one to an older query is ignored.
    m_previousNonce = m_nonce;
    m_nonce = QRandomGenerator::global()->generate();
    const QByteArray query = encodeQuery(m_nonce);
    for (const QHostAddress& target : m_targets) {
        // An IPv4-mapped target has the IPv6 protocol but converts to an IPv4 address, so it goes
        // out on the IPv4 socket.
        QUdpSocket* socket =
            target.protocol() == QAbstractSocket::IPv6Protocol && !target.toIPv4Address() ? m_v6
                                                                                          : m_v4;
        if (!socket)
            continue;
        for (quint16 port : m_ports)
            socket->writeDatagram(query, target, port);
    }
}

void DiscoveryBrowser::readAnswers(QUdpSocket* socket) {
    bool changed = false;
    for (int i = 0; i < kMaxAnswersPerTurn && socket->hasPendingDatagrams(); ++i) {
        // One byte more than the largest valid answer: an oversized datagram arrives as 97 bytes
        // and decodeAnswer() rejects it, instead of it being cut to a size that could pass.
        const QNetworkDatagram datagram = socket->receiveDatagram(kQueryBytes + 1);
        const std::optional<Answer> answer = decodeAnswer(datagram.data());
        if (!answer || (answer->nonce != m_nonce && answer->nonce != m_previousNonce))
            continue;
        const QHostAddress from = datagram.senderAddress();
        // One server heard on several addresses (IPv4 and IPv6, several interfaces) is one row.
        auto same = [&](const FoundSession& s) {
            return s.announcement.server == answer->announcement.server ||
                   (sameHost(s.address, from) &&
                    s.announcement.tcpPort == answer->announcement.tcpPort);
        };
        const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), same);
        if (it != m_sessions.end()) {
            // Marked even when nothing else changed; this is what keeps the session from ageing in
            // refresh().
            m_seen[size_t(it - m_sessions.begin())] = true;
            // An IPv4 address is the easier one to type.
            if (isIpv4(from) && !isIpv4(it->address)) {
                it->address = from;
                it->addressText = shownAddress(from);
                changed = true;
            }
            if (!(it->announcement.sessionName == answer->announcement.sessionName &&
                  it->announcement.players == answer->announcement.players &&
                  it->announcement.seats == answer->announcement.seats &&
                  it->announcement.isPrivate == answer->announcement.isPrivate)) {
                it->announcement = answer->announcement;
                changed = true;
            }
            continue;
        }
        // Checked after the search for a known session, so a full list still updates the sessions
        // it holds.
        if (qsizetype(m_sessions.size()) >= kMaxSessions)
            continue;
        m_sessions.push_back({answer->announcement, from, shownAddress(from), 0});
        m_seen.push_back(true);
        changed = true;
    }
    // readyRead is not emitted again for datagrams already waiting, so the rest is queued as
    // another call. Other events get their turn in between.
    if (socket->hasPendingDatagrams())
        QMetaObject::invokeMethod(
            this, [this, socket] { readAnswers(socket); }, Qt::QueuedConnection);
    if (changed)
        emit sessionsChanged();
}

} // namespace zanthe::discovery
