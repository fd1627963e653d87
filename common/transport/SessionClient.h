#pragma once

#include "transport/TransportTypes.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace zanthe::transport {

// The joining side of a session over TCP. Events are signals on the event loop's thread.
class SessionClient : public QObject {
    Q_OBJECT
public:
    explicit SessionClient(Limits limits = {}, QObject* parent = nullptr);
    ~SessionClient() override;

    // The player name the server will know this client by; set before connecting.
    TransportError setClientInfo(const QString& name);
    // The session password the next connect sends (a version 2 hello); nullopt sends none.
    TransportError setPassword(const std::optional<QString>& password);
    // Starts an asynchronous connect and returns at once; connectComplete follows exactly once.
    TransportError connectToSession(const QString& host, quint16 port,
                                    const QString& applicationGuid);
    // Queues a message for the server, guaranteed and in order. False when there is no session.
    bool send(const QByteArray& message);
    // Flushes what was already sent, says goodbye, closes. No signal is emitted after it.
    void shutdown();

    bool isConnected() const;
    qint32 playerId() const;     // the ID the server gave this client, 0 before that
    QString sessionName() const; // the name the server hosts its session under, once connected
    const Limits& limits() const;
    // Why the session ended; read it when terminateSession comes.
    SessionEnd endCause() const;

signals:
    void connectComplete(const zanthe::transport::ConnectOutcome& outcome);
    void receive(const QByteArray& message);
    // The established session ended: the server closed, the connection broke, or it went silent.
    void terminateSession(const QString& reason);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace zanthe::transport
