#include "transport/SessionClient.h"

#include "transport/internal/Framing.h"
#include "transport/internal/TransportInternal.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

namespace zanthe::transport {

using namespace wire;

namespace {

// How long shutdown() may block to hand what was sent to the kernel.
constexpr int kShutdownFlushMs = 1000;

} // namespace

// Receives host lookups through a plain slot: an aborted functor lookup leaks its functor in
// Qt 6.4.
class HostLookupRelay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::function<void(const QHostInfo&)> onDone;

public slots:
    void done(const QHostInfo& info) {
        if (onDone)
            onDone(info);
    }
};

struct SessionClient::Private {
    enum class State { Idle, Resolving, Connecting, Handshaking, Established, Ended };

    Private(SessionClient* owner, const Limits& l)
        : q(owner), limits(l), rx(l.maxServerFrameBytes) {}

    SessionClient* q;
    Limits limits;
    QElapsedTimer clock;
    State state = State::Idle;
    bool shutDown = false;
    QString name;
    QString guid;
    QString host;
    quint16 port = 0;
    QString sessionName;
    qint32 playerId = 0;
    QList<QHostAddress> addresses;
    int nextAddress = 0;
    ConnectResult lastResult = ConnectResult::Failed;
    QString lastError;
    int lookupId = -1;
    HostLookupRelay* lookupRelay = nullptr; // a child of q
    QTcpSocket* socket = nullptr;           // a child of q
    quint64 attempt = 0; // tells the current socket's queued signals from stale ones
    FrameAssembler rx;
    qint64 lastRx = 0;
    qint64 lastTx = 0;
    QTimer connectTimer;
    QTimer housekeeping;
    QTimer deferred;
    QString doomReason; // set by send() when the backlog broke the limit
    QByteArray frame;

    qint64 now() const { return clock.elapsed(); }
    bool connecting() const {
        return state == State::Resolving || state == State::Connecting ||
               state == State::Handshaking;
    }

    void onLookedUp(const QHostInfo& info);
    void tryNextAddress();
    void onConnected(quint64 serial);
    void onSocketError(quint64 serial, QAbstractSocket::SocketError error);
    void onSocketEnded(quint64 serial);
    bool processIncoming();
    bool handleFrame();
    void complete(ConnectResult result, const QString& description);
    void endSession(const QString& reason);
    void closeSocket();
    void onTick();
};

SessionClient::SessionClient(Limits limits, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(this, limits)) {
    d->clock.start();
    d->lookupRelay = new HostLookupRelay(this);
    d->lookupRelay->onDone = [this](const QHostInfo& info) { d->onLookedUp(info); };
    d->connectTimer.setSingleShot(true);
    connect(&d->connectTimer, &QTimer::timeout, this, [this] {
        if (d->connecting())
            d->complete(ConnectResult::TimedOut,
                        QStringLiteral("No answer from %1 within %2 seconds")
                            .arg(d->host)
                            .arg(d->limits.connectTimeoutMs / 1000.0));
    });
    d->housekeeping.setInterval(housekeepingIntervalMs(limits));
    connect(&d->housekeeping, &QTimer::timeout, this, [this] { d->onTick(); });
    d->deferred.setSingleShot(true);
    d->deferred.setInterval(0);
    connect(&d->deferred, &QTimer::timeout, this, [this] {
        if (d->state == Private::State::Established && !d->doomReason.isEmpty()) {
            logDrop(QStringLiteral("leaving the session: %1").arg(d->doomReason));
            d->endSession(d->doomReason);
        }
    });
}

SessionClient::~SessionClient() {
    shutdown();
}

TransportError SessionClient::setClientInfo(const QString& name) {
    if (d->shutDown)
        return {kErrorShutDown, QStringLiteral("The session transport has been shut down")};
    if (name.size() > d->limits.maxNameChars)
        return {kErrorNameTooLong, QStringLiteral("The player name is longer than %1 characters")
                                       .arg(d->limits.maxNameChars)};
    d->name = name;
    return {};
}

TransportError SessionClient::connectToSession(const QString& host, quint16 port,
                                               const QString& applicationGuid) {
    if (d->shutDown)
        return {kErrorShutDown, QStringLiteral("The session transport has been shut down")};
    if (d->state != Private::State::Idle && d->state != Private::State::Ended)
        return {kErrorAlreadyConnecting,
                QStringLiteral("A connection is already in progress or established")};
    if (host.isEmpty())
        return {kErrorInvalidParameter, QStringLiteral("No host name was given")};
    if (applicationGuid.isEmpty())
        return {kErrorInvalidParameter, QStringLiteral("No application GUID was given")};

    d->host = host;
    d->port = port;
    d->guid = applicationGuid;
    d->playerId = 0;
    d->sessionName.clear();
    d->doomReason.clear();
    d->addresses.clear();
    d->nextAddress = 0;
    d->lastResult = ConnectResult::Failed;
    d->lastError = QStringLiteral("The connection failed");
    d->rx = FrameAssembler(d->limits.maxServerFrameBytes);
    d->state = Private::State::Resolving;
    d->connectTimer.start(d->limits.connectTimeoutMs);

    // "[::1]" is how people write an IPv6 address next to a port; accept it bare or bracketed.
    QString literal = host;
    if (literal.startsWith(u'[') && literal.endsWith(u']'))
        literal = literal.mid(1, literal.size() - 2);
    QHostAddress address;
    if (address.setAddress(literal)) {
        d->addresses = {address};
        d->tryNextAddress();
    } else {
        d->lookupId = QHostInfo::lookupHost(host, d->lookupRelay, SLOT(done(QHostInfo)));
    }
    return {};
}

bool SessionClient::send(const QByteArray& message) {
    if (d->state != Private::State::Established || !d->doomReason.isEmpty())
        return false;
    QByteArray& frame = d->frame;
    frame.resize(0);
    frame.reserve(kHeaderBytes + message.size());
    appendFrame(frame, FrameKind::Data, message);
    d->socket->write(frame);
    d->lastTx = d->now();
    if (d->socket->bytesToWrite() > d->limits.maxBacklogBytes) {
        // Ended from the event loop: send() never signals.
        d->doomReason = QStringLiteral("unsent backlog of %1 bytes passed the limit of %2")
                            .arg(d->socket->bytesToWrite())
                            .arg(d->limits.maxBacklogBytes);
        d->deferred.start();
    }
    return true;
}

void SessionClient::shutdown() {
    if (d->shutDown)
        return;
    d->shutDown = true;
    d->connectTimer.stop();
    d->housekeeping.stop();
    d->deferred.stop();
    if (d->lookupId != -1) {
        QHostInfo::abortHostLookup(d->lookupId);
        d->lookupId = -1;
    }
    if (d->socket) {
        QTcpSocket* s = d->socket;
        QObject::disconnect(s, nullptr, this, nullptr);
        if (d->state == Private::State::Established) {
            s->write(goodbyeFrame());
            QElapsedTimer waited;
            waited.start();
            while (s->bytesToWrite() > 0 && s->state() == QAbstractSocket::ConnectedState &&
                   waited.elapsed() < kShutdownFlushMs) {
                if (!s->waitForBytesWritten(int(kShutdownFlushMs - waited.elapsed())))
                    break;
            }
            s->disconnectFromHost();
        }
        s->abort();
        s->deleteLater();
        d->socket = nullptr;
    }
    d->state = Private::State::Ended;
}

bool SessionClient::isConnected() const {
    return d->state == Private::State::Established;
}

qint32 SessionClient::playerId() const {
    return d->playerId;
}

QString SessionClient::sessionName() const {
    return d->sessionName;
}

const Limits& SessionClient::limits() const {
    return d->limits;
}

// --- Private --------------------------------------------------------------------------------

void SessionClient::Private::onLookedUp(const QHostInfo& info) {
    lookupId = -1;
    if (shutDown || state != State::Resolving)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        complete(ConnectResult::HostNotFound,
                 QStringLiteral("The host \"%1\" was not found").arg(host));
        return;
    }
    addresses = info.addresses();
    tryNextAddress();
}

// Each address the name resolved to gets a turn (an IPv6 one may fail where IPv4 works).
void SessionClient::Private::tryNextAddress() {
    if (nextAddress >= addresses.size()) {
        complete(lastResult, lastError);
        return;
    }
    const QHostAddress address = addresses.at(nextAddress++);
    closeSocket();
    socket = new QTcpSocket(q);
    const quint64 serial = ++attempt;
    // Everything but readyRead is queued: Qt may report from inside connectToHost() or
    // write(), and the app must never see a signal from inside its own call.
    QObject::connect(
        socket, &QTcpSocket::connected, q, [this, serial] { onConnected(serial); },
        Qt::QueuedConnection);
    QObject::connect(
        socket, &QTcpSocket::errorOccurred, q,
        [this, serial](QAbstractSocket::SocketError e) { onSocketError(serial, e); },
        Qt::QueuedConnection);
    QObject::connect(
        socket, &QTcpSocket::disconnected, q, [this, serial] { onSocketEnded(serial); },
        Qt::QueuedConnection);
    QObject::connect(socket, &QTcpSocket::readyRead, q, [this] { processIncoming(); });
    state = State::Connecting;
    socket->connectToHost(address, port);
}

void SessionClient::Private::onConnected(quint64 serial) {
    if (serial != attempt || state != State::Connecting || !socket)
        return;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    state = State::Handshaking;
    socket->write(encodeFrame(FrameKind::Hello, helloPayload(guid, name)));
    lastTx = now();
    // Bytes that came while this queued call was waiting raised their readyRead too early.
    if (socket->bytesAvailable() > 0)
        processIncoming();
}

void SessionClient::Private::onSocketError(quint64 serial, QAbstractSocket::SocketError error) {
    if (serial != attempt || !socket)
        return;
    if (state == State::Connecting) {
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            lastResult = ConnectResult::NoServer;
            lastError = QStringLiteral("No server is listening at %1 port %2").arg(host).arg(port);
            break;
        case QAbstractSocket::HostNotFoundError:
            lastResult = ConnectResult::HostNotFound;
            lastError = QStringLiteral("The host \"%1\" was not found").arg(host);
            break;
        case QAbstractSocket::SocketTimeoutError:
            lastResult = ConnectResult::TimedOut;
            lastError = QStringLiteral("No answer from %1").arg(host);
            break;
        default:
            lastResult = ConnectResult::Failed;
            lastError = QStringLiteral("Could not connect to %1 port %2: %3")
                            .arg(host)
                            .arg(port)
                            .arg(socket->errorString());
            break;
        }
        tryNextAddress();
        return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState)
        onSocketEnded(serial);
}

void SessionClient::Private::onSocketEnded(quint64 serial) {
    if (serial != attempt || !socket)
        return;
    if (state == State::Connecting) {
        onSocketError(serial, socket->error());
        return;
    }
    // A refusal, the last data or a goodbye may have come just before the close.
    if (!processIncoming())
        return;
    if (state == State::Handshaking) {
        complete(ConnectResult::Failed,
                 QStringLiteral("The server closed the connection during the handshake"));
    } else if (state == State::Established) {
        const auto error = socket->error();
        endSession((error == QAbstractSocket::RemoteHostClosedError ||
                    error == QAbstractSocket::UnknownSocketError)
                       ? QStringLiteral("The server closed the connection")
                       : QStringLiteral("The connection to the server broke: %1")
                             .arg(socket->errorString()));
    }
}

// False when the socket is gone (ended, refused, shut down or the client deleted).
bool SessionClient::Private::processIncoming() {
    if (!socket || (state != State::Handshaking && state != State::Established))
        return false;
    QPointer<SessionClient> guard(q);
    bool readSome = false;
    for (;;) {
        for (;;) {
            const auto status = rx.next();
            if (status == FrameAssembler::Status::NeedMore)
                break;
            if (status != FrameAssembler::Status::Frame) {
                const QString reason =
                    status == FrameAssembler::Status::Oversize
                        ? QStringLiteral(
                              "the server sent a frame of %1 bytes, over the limit of %2")
                              .arg(rx.badLength())
                              .arg(rx.maxFrameBytes())
                        : QStringLiteral("the server sent bytes that are not a valid frame");
                logDrop(QStringLiteral("leaving %1 port %2: %3").arg(host).arg(port).arg(reason));
                if (state == State::Handshaking)
                    complete(
                        ConnectResult::Failed,
                        QStringLiteral("The server at %1 does not speak this protocol").arg(host));
                else
                    endSession(reason);
                return false;
            }
            if (!handleFrame())
                return false;
            if (!guard || shutDown || !socket)
                return false;
        }
        if (socket->bytesAvailable() <= 0)
            break;
        if (rx.readFrom(*socket, kReadChunkBytes) > 0 && !readSome) {
            readSome = true;
            lastRx = now();
        }
    }
    return true;
}

bool SessionClient::Private::handleFrame() {
    const QByteArrayView payload = rx.payload();
    QPointer<SessionClient> guard(q);
    if (state == State::Handshaking) {
        if (rx.kind() == FrameKind::Welcome) {
            const auto welcome = decodeWelcome(payload);
            if (!welcome || welcome->playerId == 0) {
                complete(ConnectResult::Failed,
                         QStringLiteral("The server's welcome could not be read"));
                return false;
            }
            connectTimer.stop();
            playerId = welcome->playerId;
            sessionName = welcome->sessionName;
            state = State::Established;
            lastRx = now();
            housekeeping.start();
            emit q->connectComplete(
                {ConnectResult::Connected,
                 QStringLiteral("Connected to %1 as player %2").arg(host).arg(playerId)});
            return guard && !shutDown && state == State::Established;
        }
        if (rx.kind() == FrameKind::Refuse) {
            const auto refusal = decodeRefuse(payload);
            ConnectResult result = ConnectResult::Failed;
            QString text = QStringLiteral("The server refused the connection");
            if (refusal) {
                if (refusal->reason == quint8(RefuseReason::SessionFull))
                    result = ConnectResult::SessionFull;
                else if (refusal->reason == quint8(RefuseReason::WrongApplication))
                    result = ConnectResult::WrongApplication;
                if (!refusal->description.isEmpty())
                    text = refusal->description;
            }
            complete(result, text);
            return false;
        }
        logDrop(QStringLiteral("leaving %1 port %2: frame of kind %3 before the welcome")
                    .arg(host)
                    .arg(port)
                    .arg(int(rx.kind())));
        complete(ConnectResult::Failed,
                 QStringLiteral("The server at %1 does not speak this protocol").arg(host));
        return false;
    }
    switch (rx.kind()) {
    case FrameKind::Data:
        emit q->receive(payload.toByteArray());
        return guard && !shutDown && state == State::Established;
    case FrameKind::Heartbeat:
        return true;
    case FrameKind::Goodbye:
        endSession(QStringLiteral("The server ended the session"));
        return false;
    default: {
        const QString reason =
            QStringLiteral("the server sent a handshake frame (kind %1) inside the session")
                .arg(int(rx.kind()));
        logDrop(QStringLiteral("leaving %1 port %2: %3").arg(host).arg(port).arg(reason));
        endSession(reason);
        return false;
    }
    }
}

void SessionClient::Private::complete(ConnectResult result, const QString& description) {
    connectTimer.stop();
    if (lookupId != -1) {
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }
    closeSocket();
    state = State::Ended;
    emit q->connectComplete({result, description});
}

void SessionClient::Private::endSession(const QString& reason) {
    housekeeping.stop();
    deferred.stop();
    closeSocket();
    state = State::Ended;
    emit q->terminateSession(reason);
}

void SessionClient::Private::closeSocket() {
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, q, nullptr);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
    ++attempt;
}

void SessionClient::Private::onTick() {
    if (state != State::Established || !socket)
        return;
    const qint64 t = now();
    QString reason;
    if (socket->bytesToWrite() > limits.maxBacklogBytes)
        reason = QStringLiteral("unsent backlog of %1 bytes passed the limit of %2")
                     .arg(socket->bytesToWrite())
                     .arg(limits.maxBacklogBytes);
    else if (t - lastRx > limits.deadPeerTimeoutMs)
        reason = QStringLiteral("the server has been silent for %1 ms (dead-peer limit %2 ms)")
                     .arg(t - lastRx)
                     .arg(limits.deadPeerTimeoutMs);
    if (!reason.isEmpty()) {
        logDrop(QStringLiteral("leaving %1 port %2: %3").arg(host).arg(port).arg(reason));
        endSession(reason);
        return;
    }
    if (t - lastTx >= limits.heartbeatIntervalMs) {
        socket->write(heartbeatFrame());
        lastTx = t;
    }
}

} // namespace zanthe::transport

#include "SessionClient.moc"
