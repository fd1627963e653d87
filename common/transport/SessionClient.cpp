/*
 * Runs the client's end of a session over TCP: it resolves the host, tries its addresses one by
 * one, sends a Hello, and on a Welcome passes data frames to the app until the session ends.
 * Private holds the state machine and is the sink that the Connection reports frames and bad
 * streams to. Failures before the Welcome go through complete(), which emits connectComplete;
 * later ones go through endSession(), which emits terminateSession. Socket signals arrive queued
 * and carry the serial of their attempt, so those of a replaced socket are dropped. A client can
 * connect again after an end, but not after shutdown().
 */
#include "transport/SessionClient.h"

#include "transport/internal/Connection.h"
#include "transport/internal/Framing.h"
#include "transport/internal/TransportInternal.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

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

struct SessionClient::Private final : Connection::Sink {
    // connectTimer covers Resolving to Handshaking. Idle and Ended are the two states from which
    // connectToSession() may start.
    enum class State { Idle, Resolving, Connecting, Handshaking, Established, Ended };

    Private(SessionClient* owner, const Limits& l) : q(owner), limits(l) {}

    SessionClient* q;
    Limits limits;
    QElapsedTimer clock;
    State state = State::Idle;
    // Set by shutdown() and not cleared again, which is what makes a shutdown final while Ended
    // alone is not.
    bool shutDown = false;
    QString name;
    std::optional<QString> password;
    QString guid;
    QString host;
    quint16 port = 0;
    QString sessionName;
    qint32 playerId = 0;
    QList<QHostAddress> addresses;
    int nextAddress = 0;
    // The failure of the address tried last; tryNextAddress() reports it once the list is used up.
    ConnectResult lastResult = ConnectResult::Failed;
    QString lastError;
    // -1 while no lookup is under way; otherwise the ID needed to abort it.
    int lookupId = -1;
    HostLookupRelay* lookupRelay = nullptr; // a child of q
    std::unique_ptr<Connection> conn;       // the current attempt's; its socket is a child of q
    quint64 attempt = 0; // tells the current socket's queued signals from stale ones
    QTimer connectTimer;
    QTimer housekeeping;
    QTimer deferred; // ends the session when a send broke the backlog limit
    SessionEnd endCause = SessionEnd::Broken;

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
    bool processIncoming(Connection::Drain drain = Connection::Drain::Turn);
    void onReadable() override { processIncoming(); }
    bool onFrame(FrameKind kind, QByteArrayView payload) override;
    void onBadStream(const QString& reason) override;
    void complete(ConnectResult result, const QString& description);
    void endSession(const QString& reason, SessionEnd cause = SessionEnd::Broken);
    void closeSocket();
    void onTick();
};

SessionClient::SessionClient(Limits limits, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(this, limits)) {
    d->clock.start();
    d->lookupRelay = new HostLookupRelay(this);
    d->lookupRelay->onDone = [this](const QHostInfo& info) { d->onLookedUp(info); };
    // One deadline for the lookup, all the addresses and the handshake together: trying another
    // address does not restart it. A limit of 2500 ms reads as "2.5 seconds" in the message.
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
    // Everything is checked again because the session may have ended, or a new one begun, between
    // the send() that started the timer and this turn of the event loop.
    connect(&d->deferred, &QTimer::timeout, this, [this] {
        if (d->state == Private::State::Established && d->conn && d->conn->cutDue()) {
            const QString reason = d->conn->cutReason();
            logDrop(QStringLiteral("leaving the session: %1").arg(reason));
            d->endSession(reason);
        }
    });
}

// Does nothing more if the app has called shutdown() already; otherwise it can block while the
// last data is flushed.
SessionClient::~SessionClient() {
    shutdown();
}

TransportError SessionClient::setPassword(const std::optional<QString>& password) {
    if (d->shutDown)
        return {kErrorShutDown, QStringLiteral("The session transport has been shut down")};
    if (password && password->size() > d->limits.maxPasswordChars)
        return {kErrorPasswordTooLong, QStringLiteral("The password is longer than %1 characters")
                                           .arg(d->limits.maxPasswordChars)};
    // Read when the Hello is built in onConnected(), so a change made while still resolving or
    // connecting counts for that attempt. nullopt takes an earlier password away.
    d->password = password;
    return {};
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
    // The ID and session name of the last session stay readable after its end, so they are cleared
    // here, when a new attempt begins.
    d->playerId = 0;
    d->sessionName.clear();
    d->addresses.clear();
    d->nextAddress = 0;
    d->lastResult = ConnectResult::Failed;
    d->lastError = QStringLiteral("The connection failed");
    // Set before the lookup starts, because onLookedUp() ignores a result that comes in any other
    // state.
    d->state = Private::State::Resolving;
    d->connectTimer.start(d->limits.connectTimeoutMs);

    // "[::1]" is how people write an IPv6 address next to a port; accept it bare or bracketed.
    QString literal = host;
    if (literal.startsWith(u'[') && literal.endsWith(u']'))
        literal = literal.mid(1, literal.size() - 2);
    QHostAddress address;
    if (address.setAddress(literal)) {
        // A literal address skips the lookup and becomes a list of one, so both ways go on through
        // tryNextAddress().
        d->addresses = {address};
        d->tryNextAddress();
    } else {
        d->lookupId = QHostInfo::lookupHost(host, d->lookupRelay, SLOT(done(QHostInfo)));
    }
    return {};
}

bool SessionClient::send(const QByteArray& message) {
    // False means the message was not taken: there is no session, or its connection is already due
    // to be cut.
    if (d->state != Private::State::Established || !d->conn || d->conn->cutDue())
        return false;
    // The result is still true when this message breaks the limit; the app learns of the end
    // through terminateSession.
    if (!d->conn->sendData(message, d->now()))
        d->deferred.start(); // ended from the event loop: send() never signals
    return true;
}

void SessionClient::shutdown() {
    if (d->shutDown)
        return;
    // Set before the rest, so that a second call returns at once and the handlers that test it
    // stop.
    d->shutDown = true;
    d->connectTimer.stop();
    d->housekeeping.stop();
    d->deferred.stop();
    if (d->lookupId != -1) {
        QHostInfo::abortHostLookup(d->lookupId);
        d->lookupId = -1;
    }
    if (d->conn) {
        QTcpSocket* s = d->conn->socket();
        d->conn->detach();
        // Only an established session gets a goodbye and a flush. An attempt still under way is
        // dropped without waiting.
        if (d->state == Private::State::Established) {
            d->conn->sayGoodbye();
            QElapsedTimer waited;
            waited.start();
            // One wait may end with only part of the data written, so the loop goes on with the
            // time that is left: when 300 ms have passed, the next wait is given 700.
            while (s->bytesToWrite() > 0 && s->state() == QAbstractSocket::ConnectedState &&
                   waited.elapsed() < kShutdownFlushMs) {
                if (!s->waitForBytesWritten(int(kShutdownFlushMs - waited.elapsed())))
                    break;
            }
            s->disconnectFromHost();
        }
        d->conn.reset();
    }
    // Neither connectComplete nor terminateSession is emitted on this path.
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
    // The lookup is over, so the ID is cleared before anything below, such as complete(), could
    // try to abort it.
    lookupId = -1;
    // A result can still come in after the attempt was given up; it must not start a connection
    // then.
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
    // Only the last failure is told: if the first of two addresses refuses and the second times
    // out, the app gets TimedOut.
    if (nextAddress >= addresses.size()) {
        complete(lastResult, lastError);
        return;
    }
    const QHostAddress address = addresses.at(nextAddress++);
    closeSocket();
    auto* socket = new QTcpSocket(q);
    conn = std::make_unique<Connection>(socket, *this, limits, clock, limits.maxServerFrameBytes);
    QObject* context = conn->context();
    // closeSocket() counts up as well when it drops a socket. The first address gets serial 1;
    // moving to the second makes it 2 there and 3 here, so a late signal carrying 1 no longer
    // matches.
    const quint64 serial = ++attempt;
    // Everything but readyRead (which the connection takes) is queued: Qt may report from inside
    // connectToHost() or write(), and the app must never see a signal from inside its own call.
    QObject::connect(
        socket, &QTcpSocket::connected, context, [this, serial] { onConnected(serial); },
        Qt::QueuedConnection);
    QObject::connect(
        socket, &QTcpSocket::errorOccurred, context,
        [this, serial](QAbstractSocket::SocketError e) { onSocketError(serial, e); },
        Qt::QueuedConnection);
    QObject::connect(
        socket, &QTcpSocket::disconnected, context, [this, serial] { onSocketEnded(serial); },
        Qt::QueuedConnection);
    state = State::Connecting;
    socket->connectToHost(address, port);
}

void SessionClient::Private::onConnected(quint64 serial) {
    if (serial != attempt || state != State::Connecting || !conn)
        return;
    QTcpSocket* socket = conn->socket();
    // Turns off Nagle's algorithm, so that small messages are not held back to be joined with
    // later ones.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Must come before the read below: processIncoming() refuses to read while the state is
    // Connecting.
    state = State::Handshaking;
    conn->sendControl(FrameKind::Hello, helloPayload(guid, name, password), now());
    // Bytes that came while this queued call was waiting raised their readyRead too early.
    if (socket->bytesAvailable() > 0)
        processIncoming();
}

void SessionClient::Private::onSocketError(quint64 serial, QAbstractSocket::SocketError error) {
    if (serial != attempt || !conn)
        return;
    const QTcpSocket* socket = conn->socket();
    // While connecting, an error concerns this one address: it is noted as the latest failure and
    // the next address gets its turn.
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
            // The socket's own words: whoever reports the failure names the host already.
            lastError = socket->errorString();
            break;
        }
        tryNextAddress();
        return;
    }
    // An error that leaves the socket connected does not end the session. If it is no longer
    // connected, the end is handled here without waiting for the disconnected signal.
    if (socket->state() != QAbstractSocket::ConnectedState)
        onSocketEnded(serial);
}

void SessionClient::Private::onSocketEnded(quint64 serial) {
    // One broken connection can raise both errorOccurred and disconnected. Whichever is handled
    // first closes the socket and moves the attempt count on, so the other stops here.
    if (serial != attempt || !conn)
        return;
    // A close before onConnected() has run counts as a failure of this address, not of the whole
    // attempt.
    if (state == State::Connecting) {
        onSocketError(serial, conn->socket()->error());
        return;
    }
    // A refusal, the last data or a goodbye may have come just before the close.
    if (!processIncoming(Connection::Drain::All))
        return;
    // Still handshaking after all the remaining bytes were read, so they held neither a welcome
    // nor a refusal that would explain the close.
    if (state == State::Handshaking) {
        complete(ConnectResult::Failed,
                 QStringLiteral("The server closed the connection during the handshake"));
    } else if (state == State::Established) {
        const QTcpSocket* socket = conn->socket();
        const auto error = socket->error();
        // UnknownSocketError is also what a QTcpSocket reports when no error was ever set, so it
        // counts as an ordinary close and not as a break.
        const bool closed = error == QAbstractSocket::RemoteHostClosedError ||
                            error == QAbstractSocket::UnknownSocketError;
        endSession(closed ? QStringLiteral("The server closed the connection")
                          : QStringLiteral("The connection to the server broke: %1")
                                .arg(socket->errorString()),
                   closed ? SessionEnd::ConnectionClosed : SessionEnd::Broken);
    }
}

// False when the socket is gone (ended, refused, shut down or the client deleted).
bool SessionClient::Private::processIncoming(Connection::Drain drain) {
    // Bytes that arrive while still connecting stay in the socket until onConnected() asks for
    // them.
    if (!conn || (state != State::Handshaking && state != State::Established))
        return false;
    return conn->readAndDispatch(drain);
}

void SessionClient::Private::onBadStream(const QString& reason) {
    // The reason is a phrase that goes on from "the server ", as the joined text is logged and
    // shown.
    const QString text = QStringLiteral("the server ") + reason;
    logDrop(QStringLiteral("leaving %1 port %2: %3").arg(host).arg(port).arg(text));
    // Before the welcome, unreadable bytes mean that something else is listening there, so the
    // attempt fails; afterwards they end a running session.
    if (state == State::Handshaking)
        complete(ConnectResult::Failed,
                 QStringLiteral("The server at %1 does not speak this protocol").arg(host));
    else
        endSession(text);
}

// True while the connection is there and may be read on.
bool SessionClient::Private::onFrame(FrameKind kind, QByteArrayView payload) {
    // A slot run by the signals below may delete the client, and this Private with it. The guard
    // then turns null, and it has to be tested before any member is touched.
    QPointer<SessionClient> guard(q);
    if (state == State::Handshaking) {
        if (kind == FrameKind::Welcome) {
            const auto welcome = decodeWelcome(payload);
            // 0 stands for no player here, so a welcome that assigns it is treated like one that
            // cannot be decoded.
            if (!welcome || welcome->playerId == 0) {
                complete(ConnectResult::Failed,
                         QStringLiteral("The server's welcome could not be read"));
                return false;
            }
            connectTimer.stop();
            playerId = welcome->playerId;
            sessionName = welcome->sessionName;
            // Comes before the signal, so that a slot of connectComplete finds isConnected() true
            // and can send() at once.
            state = State::Established;
            conn->noteAlive(now());
            housekeeping.start();
            emit q->connectComplete(
                {ConnectResult::Connected,
                 QStringLiteral("Connected to %1 as player %2").arg(host).arg(playerId)});
            // The slot may have deleted the client, shut it down or ended the session; reading on
            // is right only if none of that happened.
            return guard && !shutDown && conn && state == State::Established;
        }
        if (kind == FrameKind::Refuse) {
            const auto refusal = decodeRefuse(payload);
            ConnectResult result = ConnectResult::Failed;
            QString text = QStringLiteral("The server refused the connection");
            // A refusal that cannot be decoded is still a refusal, reported as Failed with the
            // general text. A reason not listed here is Failed too, but keeps the server's own
            // description.
            if (refusal) {
                if (refusal->reason == quint8(RefuseReason::SessionFull))
                    result = ConnectResult::SessionFull;
                else if (refusal->reason == quint8(RefuseReason::WrongApplication))
                    result = ConnectResult::WrongApplication;
                else if (refusal->reason == quint8(RefuseReason::Banned))
                    result = ConnectResult::Banned;
                else if (refusal->reason == quint8(RefuseReason::PasswordRequired))
                    result = ConnectResult::PasswordRequired;
                else if (refusal->reason == quint8(RefuseReason::WrongPassword))
                    result = ConnectResult::WrongPassword;
                else if (refusal->reason == quint8(RefuseReason::TooManyWrongPasswords))
                    result = ConnectResult::TooManyWrongPasswords;
                if (!refusal->description.isEmpty())
                    text = refusal->description;
            }
            complete(result, text);
            return false;
        }
        logDrop(QStringLiteral("leaving %1 port %2: frame of kind %3 before the welcome")
                    .arg(host)
                    .arg(port)
                    .arg(int(kind)));
        complete(ConnectResult::Failed,
                 QStringLiteral("The server at %1 does not speak this protocol").arg(host));
        return false;
    }
    switch (kind) {
    case FrameKind::Data:
        // The payload is only a view, so the slot gets a copy of the bytes that it may keep.
        emit q->receive(payload.toByteArray());
        return guard && !shutDown && conn && state == State::Established;
    case FrameKind::Heartbeat:
        return true;
    // An announced end is told apart from a bare close, which onSocketEnded() reports as
    // ConnectionClosed.
    case FrameKind::Goodbye:
        endSession(QStringLiteral("The server ended the session"), SessionEnd::ServerClosed);
        return false;
    // A second Welcome or a late Refuse lands here too, and ends the session.
    default: {
        const QString reason =
            QStringLiteral("the server sent a handshake frame (kind %1) inside the session")
                .arg(int(kind));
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
    // The socket is closed and the state set before the signal, so a slot may call
    // connectToSession() again from inside it. Nothing follows the emit, since the slot may also
    // delete the client.
    closeSocket();
    state = State::Ended;
    emit q->connectComplete({result, description});
}

void SessionClient::Private::endSession(const QString& reason, SessionEnd cause) {
    // Stored before the signal, so that a slot of terminateSession can ask endCause() why. As in
    // complete(), all cleaning up is done by then and the emit comes last.
    endCause = cause;
    housekeeping.stop();
    deferred.stop();
    closeSocket();
    state = State::Ended;
    emit q->terminateSession(reason);
}

void SessionClient::Private::closeSocket() {
    if (!conn)
        return;
    conn.reset();
    // Makes the serials in signals already queued by this socket stale.
    ++attempt;
}

void SessionClient::Private::onTick() {
    if (state != State::Established || !conn)
        return;
    // Empty while there is nothing to object to; otherwise it says why the connection has to go.
    const auto cut = conn->housekeep(now());
    if (!cut)
        return;
    QString reason = cut->reason;
    // For these two kinds the reason is only the end of a sentence and needs its subject; the
    // others are used as they are.
    if (cut->kind == Connection::Cut::Kind::Silent)
        reason.prepend(QStringLiteral("the server has been "));
    else if (cut->kind == Connection::Cut::Kind::Trickle)
        reason.prepend(QStringLiteral("the server "));
    logDrop(QStringLiteral("leaving %1 port %2: %3").arg(host).arg(port).arg(reason));
    // A frame that never arrives whole looks like silence to the player too.
    const bool silent =
        cut->kind == Connection::Cut::Kind::Silent || cut->kind == Connection::Cut::Kind::Trickle;
    endSession(reason, silent ? SessionEnd::Silent : SessionEnd::Broken);
}

// Meaningful from terminateSession on. Until a first session has ended it reads Broken, and a new
// connection does not reset the value left by the one before.
SessionEnd SessionClient::endCause() const {
    return d->endCause;
}

} // namespace zanthe::transport

#include "SessionClient.moc"
