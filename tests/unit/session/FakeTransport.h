#pragma once

// A transport that records what the session asks of it and fails where a test says so.

#include "session/Session.h"

#include <memory>
#include <optional>
#include <vector>

namespace zanthe::session::test {

struct TransportLog {
    std::vector<QByteArray> sent;
    std::optional<QString> clientName;
    QString host;
    quint16 port = 0;
    QString guid;
    int connects = 0;
    bool shutDown = false;
    TransportEvents* receiver = nullptr;

    // Faults to inject.
    transport::TransportError clientInfoError;
    transport::TransportError connectError;
    bool refuseSends = false;
    // Called on every send, before it is recorded: lets a test look at the state at that moment.
    std::function<void(const QByteArray&)> onSend;
};

class FakeTransport : public Transport {
public:
    explicit FakeTransport(std::shared_ptr<TransportLog> log) : m_log(std::move(log)) {}

    void setEventReceiver(TransportEvents* receiver) override { m_log->receiver = receiver; }
    transport::TransportError setClientInfo(const QString& name) override {
        m_log->clientName = name;
        return m_log->clientInfoError;
    }
    transport::TransportError connectToSession(const QString& host, quint16 port,
                                               const QString& guid) override {
        m_log->host = host;
        m_log->port = port;
        m_log->guid = guid;
        ++m_log->connects;
        return m_log->connectError;
    }
    bool send(const QByteArray& message) override {
        if (m_log->shutDown || m_log->refuseSends)
            return false;
        if (m_log->onSend)
            m_log->onSend(message);
        m_log->sent.push_back(message);
        return true;
    }
    void shutdown() override {
        m_log->shutDown = true;
        m_log->receiver = nullptr;
    }

private:
    std::shared_ptr<TransportLog> m_log;
};

// A factory handing out FakeTransports over `log`; a non-ok `initError` makes creation fail.
inline TransportFactory fakeFactory(std::shared_ptr<TransportLog> log,
                                    transport::TransportError initError = {}) {
    return [log, initError](transport::TransportError& error) -> std::unique_ptr<Transport> {
        if (!initError.ok()) {
            error = initError;
            return nullptr;
        }
        return std::make_unique<FakeTransport>(log);
    };
}

// Session options over a fake transport; `end` stands in for ending the program.
inline ClientSession::Options fakeOptions(std::shared_ptr<TransportLog> log,
                                          std::function<void()> end,
                                          transport::TransportError initError = {}) {
    ClientSession::Options options;
    options.createTransport = fakeFactory(std::move(log), initError);
    options.endProgram = std::move(end);
    return options;
}

} // namespace zanthe::session::test
