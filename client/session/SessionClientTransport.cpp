/*
 * Adapts a SessionClient to the Transport interface that ClientSession works with. Calls go
 * straight down to the client and their results come back unchanged, while its signals travel up
 * as TransportEvents calls to the receiver set at that moment. The factory wraps the construction
 * so that it can be put into ClientSession::Options.
 */
#include "session/SessionClientTransport.h"

#include "transport/SessionClient.h"

namespace zanthe::session {

using transport::ConnectOutcome;
using transport::TransportError;

namespace {

// A SessionClient behind the Transport interface; its signals become TransportEvents calls.
class SessionClientTransport : public Transport {
public:
    // The receiver is looked up when a signal arrives, so it can be set or changed after
    // construction; with none set, the event is dropped.
    explicit SessionClientTransport(transport::Limits limits) : m_client(limits) {
        QObject::connect(&m_client, &transport::SessionClient::connectComplete, &m_client,
                         [this](const ConnectOutcome& outcome) {
                             if (m_receiver)
                                 m_receiver->connectComplete(outcome);
                         });
        QObject::connect(&m_client, &transport::SessionClient::receive, &m_client,
                         [this](const QByteArray& message) {
                             if (m_receiver)
                                 m_receiver->receive(message);
                         });
        QObject::connect(&m_client, &transport::SessionClient::terminateSession, &m_client,
                         [this](const QString& reason) {
                             // The signal carries just the reason text, so the cause is read from
                             // the client while the signal is handled.
                             if (m_receiver)
                                 m_receiver->sessionTerminated(reason, m_client.endCause());
                         });
    }

    void setEventReceiver(TransportEvents* receiver) override { m_receiver = receiver; }
    TransportError setClientInfo(const QString& name) override {
        return m_client.setClientInfo(name);
    }
    TransportError setPassword(const std::optional<QString>& password) override {
        return m_client.setPassword(password);
    }
    TransportError connectToSession(const QString& host, quint16 port,
                                    const QString& applicationGuid) override {
        return m_client.connectToSession(host, port, applicationGuid);
    }
    bool send(const QByteArray& message) override { return m_client.send(message); }
    void shutdown() override {
        // Cleared before the client closes, so that a signal raised during its shutdown reaches
        // nobody.
        m_receiver = nullptr;
        m_client.shutdown();
    }

private:
    transport::SessionClient m_client;
    TransportEvents* m_receiver = nullptr;
};

} // namespace

std::unique_ptr<Transport> makeSessionClientTransport(transport::Limits limits) {
    return std::make_unique<SessionClientTransport>(limits);
}

TransportFactory sessionClientFactory(transport::Limits limits) {
    // The limits are captured by value because the factory runs later, in setUpTransport.
    return [limits](TransportError&) { return makeSessionClientTransport(limits); };
}

} // namespace zanthe::session
