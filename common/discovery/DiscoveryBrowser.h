#pragma once

// The player's side of LAN discovery: sends a query on every IPv4 interface's broadcast
// address, to the IPv6 all-nodes group of every interface that has one, and to the own
// machine, and keeps the sessions that answered. Refreshed while it runs; a session that stops
// answering drops out.

#include "discovery/DiscoveryWire.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <vector>

class QUdpSocket;

namespace zanthe::discovery {

struct FoundSession {
    Announcement announcement;
    QHostAddress address;
    QString addressText; // what the player would type: no IPv4-mapped form
    int missedRefreshes = 0;
};

class DiscoveryBrowser : public QObject {
    Q_OBJECT
public:
    // More answers than this are left out of the list.
    static constexpr int kMaxSessions = 64;
    // A session that missed this many refreshes in a row is dropped.
    static constexpr int kMaxMissedRefreshes = 2;
    static constexpr int kMaxAnswersPerTurn = 256;

    explicit DiscoveryBrowser(QList<quint16> ports, QObject* parent = nullptr);
    ~DiscoveryBrowser() override;

    // Where queries go; the default is every interface's broadcast and all-nodes addresses and
    // the own machine.
    void setTargets(QList<QHostAddress> targets) { m_targets = std::move(targets); }
    static QList<QHostAddress> localNetworkTargets();

    // Queries at once and then every `refreshMs`.
    void start(int refreshMs = 2000);
    void stop();
    void queryNow();

    const std::vector<FoundSession>& sessions() const { return m_sessions; }

signals:
    void sessionsChanged();

private:
    void readAnswers(QUdpSocket* socket);
    void refresh();

    QList<quint16> m_ports;
    QList<QHostAddress> m_targets;
    QUdpSocket* m_v4 = nullptr;
    QUdpSocket* m_v6 = nullptr;
    QTimer m_timer;
    quint32 m_nonce = 0;
    quint32 m_previousNonce = 0; // answers to the query before still count
    std::vector<FoundSession> m_sessions;
    std::vector<bool> m_seen; // by m_sessions' index, since the last refresh
};

} // namespace zanthe::discovery
