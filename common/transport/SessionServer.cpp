#include "transport/SessionServer.h"

#include "transport/JoinAdmission.h"
#include "transport/PlayerIdAllocator.h"

#include "transport/internal/Connection.h"
#include "transport/internal/Framing.h"
#include "transport/internal/TransportInternal.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace zanthe::transport {

using namespace wire;

static_assert(kWholeKinds == SendQueue::kWholeKinds);

namespace {

// Connections taken from the listen queue in one turn of the event loop.
constexpr int kAcceptsPerTurn = 64;
// What joins may pile up for one client per seated player, on top of the fixed ceiling. A
// roster or scoreboard waiting is replaced by the next, so a burst of joins leaves at most the
// one being written and the one waiting of each: four rows a seat, under 300 bytes with names of
// 16 characters.
constexpr qint64 kJoinBurstBytesPerSeat = 1024;
// How long accepting rests when the process has no descriptor left for a new connection.
constexpr int kAcceptPauseMs = 100;

QString firstIpv4Address() {
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress& a = entry.ip();
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
                return a.toString();
        }
    }
    return QStringLiteral("127.0.0.1");
}

} // namespace

struct SessionServer::Private {
    struct Peer final : Connection::Sink {
        enum class State { Pending, Established, Closing, Doomed };

        Peer(Private* owner, QTcpSocket* s)
            : d(owner), conn(s, *this, owner->limits, owner->clock, owner->limits.maxHelloBytes) {}

        void onReadable() override { d->processIncoming(this); }
        bool onFrame(FrameKind kind, QByteArrayView payload) override {
            return d->handleFrame(this, kind, payload);
        }
        void onBadStream(const QString& reason) override {
            ++d->counters.badStream;
            d->dropPeer(this, reason);
        }
        void onBytesSent(qint64 bytes) override { d->counters.bytesOut += bytes; }

        Private* d;
        Connection conn;
        State state = State::Pending;
        quint64 serial = 0;
        qint32 id = 0;
        QString name;
        QString label;        // "address port n" for the log
        QHostAddress address; // an IPv4-mapped peer as IPv4
        qint64 since = 0;     // accepted, or started closing
        QString endReason;
        qsizetype fanOut = -1; // its place in `established`, or -1
    };
    using State = Peer::State;

    explicit Private(SessionServer* owner, const Limits& l)
        : q(owner), limits(l), joins(l.admission) {}

    SessionServer* q;
    Limits limits;
    QElapsedTimer clock;
    QTcpServer* listener = nullptr; // a child of q, so it goes with q even without an event loop
    // The server accepts on its own (the listener only listens), so that a failing accept at
    // the descriptor limit pauses instead of being retried in a busy loop.
    QSocketNotifier* acceptNotifier = nullptr; // a child of q
    int listenFd = -1;
    QTimer acceptPause;
    bool atDescriptorLimit = false; // logged once until an accept succeeds again
    QString guid;
    QString sessionName;
    qint32 maxPlayers = 0;
    AdmissionCheck admission;
    qint32 serverPlayerId = 0;
    int seated = 1;      // the own player and every welcomed client that has not ended
    JoinAdmission joins; // join rate and seats per address
    PlayerIdAllocator ids;
    bool hosting = false;
    bool shutDown = false;
    // Found by serial and by ID in constant time, so that ending one of many thousands of
    // connections costs no more than ending one of a few.
    std::unordered_map<quint64, std::unique_ptr<Peer>> peers;
    std::vector<Peer*> established; // the fan-out list of sendToAll
    QHash<qint32, Peer*> byId;
    std::vector<quint64> doomed; // serials sendToAll doomed, for `deferred`
    // The senders' slots for their latest frames, a small number each, reused once free.
    QHash<qint32, SendQueue::Slot> slotOfKey;
    std::vector<SendQueue::Slot> freeSlots;
    SendQueue::Slot nextSlot = 1;
    quint64 nextSerial = 1;
    QTimer housekeeping;
    QTimer deferred; // runs the drops that sendToAll decides, outside of sendToAll
    QByteArray frame;
    TransportCounters counters;

    qint64 now() const { return clock.elapsed(); }

    Peer* bySerial(quint64 serial) const {
        const auto it = peers.find(serial);
        return it == peers.end() ? nullptr : it->second.get();
    }
    void joinFanOut(Peer* p) {
        p->fanOut = qsizetype(established.size());
        established.push_back(p);
    }
    void leaveFanOut(Peer* p) {
        if (p->fanOut < 0)
            return;
        Peer* last = established.back();
        established[size_t(p->fanOut)] = last;
        last->fanOut = p->fanOut;
        established.pop_back();
        p->fanOut = -1;
    }

    void acceptPending();
    void pauseAccepting(int error);
    void adopt(QTcpSocket* s);
    bool processIncoming(Peer* p, Connection::Drain drain = Connection::Drain::Turn);
    bool handleFrame(Peer* p, FrameKind kind, QByteArrayView payload);
    bool handleHello(Peer* p, QByteArrayView payload);
    bool refuse(Peer* p, RefuseReason reason, const QString& text);
    void beginClose(Peer* p, const QString& reason);
    void finish(quint64 serial);
    void onSocketEnded(Peer* p);
    void dropPeer(Peer* p, const QString& reason);
    void endPeer(Peer* p, const QString& reason);
    void removePeer(Peer* p);
    void onTick();
    enum class Send { MustArrive, Latest, AfterLatest, WholeInPlace, WholeAtEnd };
    void broadcast(const QByteArray& message, Send how, SendQueue::Slot slot = SendQueue::kNoSlot);
    SendQueue::Slot slotFor(qint32 key);
    SendQueue::Slot existingSlot(qint32 key) const;
    void releaseSlot(qint32 key);
    void onDeferred();
};

SessionServer::SessionServer(Limits limits, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(this, limits)) {
    d->clock.start();
    d->housekeeping.setInterval(housekeepingIntervalMs(limits));
    connect(&d->housekeeping, &QTimer::timeout, this, [this] { d->onTick(); });
    d->deferred.setSingleShot(true);
    d->deferred.setInterval(0);
    connect(&d->deferred, &QTimer::timeout, this, [this] { d->onDeferred(); });
    d->acceptPause.setSingleShot(true);
    d->acceptPause.setInterval(kAcceptPauseMs);
    connect(&d->acceptPause, &QTimer::timeout, this, [this] {
        if (d->acceptNotifier && d->hosting)
            d->acceptNotifier->setEnabled(true);
    });
}

SessionServer::~SessionServer() {
    shutdown();
}

TransportError SessionServer::host(quint16 port, const QString& applicationGuid, qint32 maxPlayers,
                                   const QString& sessionName) {
    if (d->shutDown)
        return {kErrorShutDown, QStringLiteral("The session transport has been shut down")};
    if (d->hosting)
        return {kErrorAlreadyHosting, QStringLiteral("A session is already being hosted")};
    if (applicationGuid.isEmpty())
        return {kErrorInvalidParameter, QStringLiteral("No application GUID was given")};
    if (maxPlayers < 1)
        return {kErrorInvalidParameter,
                QStringLiteral("The maximum number of players must be at least 1 (got %1)")
                    .arg(maxPlayers)};

    auto* listener = new QTcpServer(this);
    // Many clients may knock at once (and hostile ones never finish): keep the kernel queue deep.
    listener->setListenBacklogSize(1024);
    // Any is dual-stack on Linux: IPv6 and IPv4-mapped clients both arrive here.
    if (!listener->listen(QHostAddress::Any, port)) {
        TransportError error;
        switch (listener->serverError()) {
        case QAbstractSocket::AddressInUseError:
            error = {kErrorAddressInUse,
                     QStringLiteral("The address is already in use (port %1)").arg(port)};
            break;
        case QAbstractSocket::SocketAccessError:
            error = {kErrorAccessDenied,
                     QStringLiteral("Permission to listen on port %1 was denied").arg(port)};
            break;
        default:
            error = {kErrorListenFailed, QStringLiteral("Could not listen on port %1: %2")
                                             .arg(port)
                                             .arg(listener->errorString())};
            break;
        }
        delete listener;
        return error;
    }
    listener->pauseAccepting();
    d->listenFd = int(listener->socketDescriptor());
    d->acceptNotifier = new QSocketNotifier(d->listenFd, QSocketNotifier::Read, this);
    connect(d->acceptNotifier, &QSocketNotifier::activated, this, [this] { d->acceptPending(); });
    d->acceptNotifier->setEnabled(true);
    d->listener = listener;
    d->guid = applicationGuid;
    d->sessionName = sessionName;
    d->maxPlayers = maxPlayers;
    d->hosting = true;
    d->seated = 1;
    d->housekeeping.start();
    d->serverPlayerId = d->ids.allocate({});
    emit createPlayer(d->serverPlayerId);
    return {};
}

bool SessionServer::isHosting() const {
    return d->hosting;
}

quint16 SessionServer::port() const {
    return d->listener ? d->listener->serverPort() : 0;
}

qint32 SessionServer::serverPlayerId() const {
    return d->serverPlayerId;
}

void SessionServer::setAdmissionCheck(AdmissionCheck check) {
    d->admission = std::move(check);
}

std::optional<QHostAddress> SessionServer::clientAddress(qint32 playerId) const {
    if (playerId == 0)
        return std::nullopt;
    const auto it = d->byId.constFind(playerId);
    if (it == d->byId.constEnd())
        return std::nullopt;
    return (*it)->address;
}

std::optional<QString> SessionServer::clientName(qint32 playerId) const {
    if (playerId == 0)
        return std::nullopt;
    const auto it = d->byId.constFind(playerId);
    if (it == d->byId.constEnd())
        return std::nullopt;
    return (*it)->name;
}

void SessionServer::sendToAll(const QByteArray& message) {
    d->broadcast(message, Private::Send::MustArrive);
}

void SessionServer::sendLatestToAll(qint32 key, const QByteArray& message) {
    if (key == 0)
        return sendToAll(message);
    d->broadcast(message, Private::Send::Latest, d->slotFor(key));
}

void SessionServer::sendToAllAfterLatest(qint32 key, const QByteArray& message) {
    d->broadcast(message, Private::Send::AfterLatest, d->existingSlot(key));
}

void SessionServer::sendWholeToAll(int kind, Supersede where, const QByteArray& message) {
    if (kind < 0 || kind >= kWholeKinds)
        return sendToAll(message);
    d->broadcast(message,
                 where == Supersede::InPlace ? Private::Send::WholeInPlace
                                             : Private::Send::WholeAtEnd,
                 SendQueue::Slot(kind));
}

// Only a connected client holds a slot: the slot goes with it, so the table stays as small as
// the session.
SendQueue::Slot SessionServer::Private::slotFor(qint32 key) {
    const auto it = slotOfKey.constFind(key);
    if (it != slotOfKey.cend())
        return *it;
    if (!byId.contains(key))
        return SendQueue::kNoSlot;
    SendQueue::Slot slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = nextSlot++;
    }
    slotOfKey.insert(key, slot);
    return slot;
}

SendQueue::Slot SessionServer::Private::existingSlot(qint32 key) const {
    return slotOfKey.value(key, SendQueue::kNoSlot);
}

// A departed player's slot goes to the next sender only once no queue holds its frame as one
// that a newer frame may replace.
void SessionServer::Private::releaseSlot(qint32 key) {
    const auto it = slotOfKey.constFind(key);
    if (it == slotOfKey.cend())
        return;
    const SendQueue::Slot slot = *it;
    slotOfKey.erase(it);
    for (Peer* p : established)
        p->conn.promote(slot);
    freeSlots.push_back(slot);
}

void SessionServer::Private::broadcast(const QByteArray& message, Send how, SendQueue::Slot slot) {
    if (!hosting)
        return;
    // One frame for everybody. Qt shares a buffer this size or larger between the sockets and
    // copies smaller ones into each socket's write buffer, where they batch into one send.
    frame.resize(0);
    frame.reserve(kHeaderBytes + message.size());
    appendFrame(frame, FrameKind::Data, message);
    const qint64 t = now();
    bool anyDoomed = false;
    // Every seat may bring a roster and a scoreboard to every client when many join in a turn.
    const qint64 burst = qint64(seated) * kJoinBurstBytesPerSeat;
    for (Peer* p : established) {
        if (p->state != State::Established)
            continue;
        p->conn.setBurstAllowance(burst);
        bool sent = true;
        switch (how) {
        case Send::MustArrive:
            sent = p->conn.sendEncoded(frame, t);
            break;
        case Send::Latest:
            sent = p->conn.sendLatest(slot, frame, t);
            break;
        case Send::AfterLatest:
            sent = p->conn.sendEncodedAfter(slot, frame, t);
            break;
        case Send::WholeInPlace:
        case Send::WholeAtEnd:
            sent = p->conn.sendWhole(int(slot),
                                     how == Send::WholeInPlace ? SendQueue::Replace::InPlace
                                                               : SendQueue::Replace::AtEnd,
                                     frame, t);
            break;
        }
        if (!sent) {
            // Dropped from the event loop, not from here: the caller must not see signals.
            p->state = State::Doomed;
            ++counters.backlog; // the send found its backlog over the limit
            p->endReason = p->conn.cutReason();
            doomed.push_back(p->serial);
            anyDoomed = true;
        }
    }
    if (anyDoomed && !deferred.isActive())
        deferred.start();
}

std::optional<QString> SessionServer::localAddressUrl(int index) const {
    if (!d->hosting || index != 0)
        return std::nullopt;
    return QStringLiteral("x-zanthe:/provider=tcp;hostname=%1;port=%2")
        .arg(firstIpv4Address())
        .arg(port());
}

void SessionServer::disconnectPlayer(qint32 playerId) {
    const auto it = d->byId.constFind(playerId);
    if (it == d->byId.constEnd())
        return;
    Private::Peer* p = *it;
    if (p->state == Private::State::Established || p->state == Private::State::Doomed)
        d->beginClose(p, QStringLiteral("Disconnected by the server"));
}

void SessionServer::shutdown() {
    if (d->shutDown)
        return;
    d->shutDown = true;
    d->hosting = false;
    d->housekeeping.stop();
    d->deferred.stop();
    d->acceptPause.stop();
    if (d->acceptNotifier) {
        d->acceptNotifier->setEnabled(false);
        d->acceptNotifier->deleteLater();
        d->acceptNotifier = nullptr;
    }
    if (d->listener) {
        QObject::disconnect(d->listener, nullptr, this, nullptr);
        d->listener->close();
        d->listener->deleteLater();
        d->listener = nullptr;
    }
    for (const auto& [serial, p] : d->peers) {
        p->conn.detach();
        if (p->state == Private::State::Established)
            p->conn.sayGoodbye();
    }
    d->peers.clear();
    d->established.clear();
    d->doomed.clear();
    d->byId.clear();
    d->slotOfKey.clear();
    d->freeSlots.clear();
    d->nextSlot = 1;
    d->seated = 1;
    d->joins = JoinAdmission(d->limits.admission);
}

int SessionServer::connectedClientCount() const {
    return int(std::count_if(d->established.begin(), d->established.end(),
                             [](auto* p) { return p->state == Private::State::Established; }));
}

int SessionServer::pendingConnectionCount() const {
    return int(std::count_if(d->peers.begin(), d->peers.end(), [](const auto& entry) {
        return entry.second->state == Private::State::Pending;
    }));
}

const Limits& SessionServer::limits() const {
    return d->limits;
}

QString SessionServer::sessionName() const {
    return d->sessionName;
}

qint32 SessionServer::maxPlayers() const {
    return d->maxPlayers;
}

const TransportCounters& SessionServer::counters() const {
    return d->counters;
}

// --- Private --------------------------------------------------------------------------------

void SessionServer::Private::acceptPending() {
    if (!listener)
        return;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(errno);
            return; // EAGAIN: the queue is empty
        }
        atDescriptorLimit = false;
        auto* s = new QTcpSocket(q);
        if (!s->setSocketDescriptor(accepted)) {
            ::close(accepted);
            delete s;
            continue;
        }
        adopt(s);
    }
}

// The connections wait in the kernel's listen queue meanwhile; a waiting client notices only
// a slower handshake.
void SessionServer::Private::pauseAccepting(int error) {
    acceptNotifier->setEnabled(false);
    acceptPause.start();
    if (atDescriptorLimit)
        return;
    atDescriptorLimit = true;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    logDrop(QStringLiteral("cannot accept a connection (%1, open-file limit %2): accepting pauses "
                           "for %3 ms at a time until a descriptor is free")
                .arg(QString::fromLocal8Bit(std::strerror(error)))
                .arg(qint64(limit.rlim_cur))
                .arg(kAcceptPauseMs));
}

void SessionServer::Private::adopt(QTcpSocket* s) {
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto peer = std::make_unique<Peer>(this, s);
    Peer* p = peer.get();
    p->conn.setUnsentLimit(limits.kernelUnsentBytes);
    p->serial = nextSerial++;
    p->label = peerLabel(s);
    p->address = peerAddress(s);
    p->since = now();
    peers.emplace(p->serial, std::move(peer));
    // The raw pointer is safe: these go with the peer's connection.
    QObject* context = p->conn.context();
    QObject::connect(s, &QTcpSocket::bytesWritten, context,
                     [this](qint64 bytes) { counters.bytesOut += bytes; });
    QObject::connect(s, &QTcpSocket::disconnected, context, [this, p] { onSocketEnded(p); });
    const quint64 serial = p->serial;
    QObject::connect(
        s, &QTcpSocket::errorOccurred, context,
        [this, serial](QAbstractSocket::SocketError) {
            // Queued: Qt may still be inside the failing call. Most errors also bring
            // disconnected(); this catches the ones that leave the socket dead without it.
            Peer* peer = bySerial(serial);
            if (peer && peer->state != State::Closing &&
                peer->conn.socket()->state() != QAbstractSocket::ConnectedState)
                onSocketEnded(peer);
        },
        Qt::QueuedConnection);
}

// Reads and handles what the peer sent. False when the peer (or the server) is gone or no
// longer reads; the caller must then not touch p.
bool SessionServer::Private::processIncoming(Peer* p, Connection::Drain drain) {
    if (p->state != State::Pending && p->state != State::Established)
        return false;
    return p->conn.readAndDispatch(drain);
}

// True while the peer is there and may be read on.
bool SessionServer::Private::handleFrame(Peer* p, FrameKind kind, QByteArrayView payload) {
    counters.bytesIn += kHeaderBytes + payload.size();
    if (p->state == State::Pending) {
        if (kind != FrameKind::Hello) {
            ++counters.badStream;
            dropPeer(p, QStringLiteral("sent data before the handshake"));
            return false;
        }
        QPointer<SessionServer> guard(q);
        return handleHello(p, payload) && guard && !shutDown;
    }
    if (p->state != State::Established)
        return false;
    switch (kind) {
    case FrameKind::Data: {
        QPointer<SessionServer> guard(q);
        emit q->receive(p->id, payload.toByteArray());
        return guard && !shutDown && p->state == State::Established;
    }
    case FrameKind::Heartbeat:
        return !shutDown;
    case FrameKind::Goodbye:
        endPeer(p, QStringLiteral("The player left the session"));
        return false;
    default:
        ++counters.badStream;
        dropPeer(p, QStringLiteral("sent a handshake frame inside the session"));
        return false;
    }
}

bool SessionServer::Private::handleHello(Peer* p, QByteArrayView payload) {
    const auto hello = decodeHello(payload);
    if (!hello || hello->magic != kHelloMagic)
        return refuse(p, RefuseReason::BadHandshake,
                      QStringLiteral("The handshake could not be read"));
    if (hello->version != kProtocolVersion && hello->version != kPasswordProtocolVersion)
        return refuse(
            p, RefuseReason::BadHandshake,
            QStringLiteral("Protocol version %1 is not supported (this server speaks %2 and %3)")
                .arg(hello->version)
                .arg(kProtocolVersion)
                .arg(kPasswordProtocolVersion));
    if (hello->guid.compare(guid, Qt::CaseInsensitive) != 0)
        return refuse(p, RefuseReason::WrongApplication,
                      QStringLiteral("The server hosts a different application"));
    if (hello->name.size() > limits.maxNameChars)
        return refuse(p, RefuseReason::NameTooLong,
                      QStringLiteral("The player name is longer than %1 characters")
                          .arg(limits.maxNameChars));
    if (hasControlCharacters(hello->name))
        return refuse(p, RefuseReason::NameHasControlCharacters,
                      QStringLiteral("The player name may not contain line breaks, tabs or other "
                                     "control characters"));
    if (hello->password && hello->password->size() > limits.maxPasswordChars)
        return refuse(p, RefuseReason::WrongPassword,
                      QStringLiteral("The password is longer than %1 characters")
                          .arg(limits.maxPasswordChars));
    if (!hosting)
        return refuse(p, RefuseReason::NotHosting,
                      QStringLiteral("The server is not hosting a session"));
    if (admission) {
        QPointer<SessionServer> guard(q);
        const std::optional<Refusal> refusal =
            admission(JoinRequest{p->address, hello->name, hello->password});
        if (!guard || shutDown)
            return false;
        if (refusal)
            return refuse(p, refusal->reason, refusal->description);
    }
    if (seated >= maxPlayers)
        return refuse(p, RefuseReason::SessionFull,
                      QStringLiteral("The session is full (%1 players)").arg(maxPlayers));
    if (const auto refusal = joins.admit(p->address, now())) {
        if (*refusal == JoinAdmission::Refusal::TooFast)
            return refuse(p, RefuseReason::JoiningTooFast,
                          QStringLiteral("Too many players are joining right now; try again "
                                         "shortly"));
        return refuse(p, RefuseReason::TooManySeatsFromAddress,
                      QStringLiteral("Your address already holds %1 seats of this session, as "
                                     "many as one address may")
                          .arg(limits.admission.maxSeatsPerAddress));
    }

    p->id = ids.allocate([this](qint32 id) { return id == serverPlayerId || byId.contains(id); });
    p->name = hello->name;
    p->state = State::Established;
    p->conn.setMaxFrameBytes(limits.maxClientFrameBytes);
    ++seated;
    joinFanOut(p);
    byId.insert(p->id, p);
    // The welcome goes out before createPlayer, so whatever the server sends in reaction to
    // it already finds the new client in the fan-out list, behind its welcome.
    p->conn.sendControl(FrameKind::Welcome, welcomePayload(p->id, sessionName), now());
    QPointer<SessionServer> guard(q);
    emit q->createPlayer(p->id);
    if (!guard || shutDown || p->state != State::Established)
        return false;
    // What was sent in reaction to its arrival reaches it as it is: its first roster names it
    // last, which is how it learns its own ID.
    p->conn.settleWholes();
    return true;
}

bool SessionServer::Private::refuse(Peer* p, RefuseReason reason, const QString& text) {
    ++counters.refused;
    logDrop(QStringLiteral("refused %1: %2").arg(p->label, text));
    p->conn.sendControl(FrameKind::Refuse, refusePayload(reason, text), now());
    beginClose(p, text);
    return false;
}

// Lets the socket write what is queued and close; the peer ends when it has (or when the
// grace time runs out). Never signals from here.
void SessionServer::Private::beginClose(Peer* p, const QString& reason) {
    leaveFanOut(p);
    p->state = State::Closing;
    p->since = now();
    p->endReason = reason;
    p->conn.detach();
    QTcpSocket* s = p->conn.socket();
    const quint64 serial = p->serial;
    QObject::connect(
        s, &QTcpSocket::disconnected, p->conn.context(), [this, serial] { finish(serial); },
        Qt::QueuedConnection);
    s->disconnectFromHost();
    if (s->state() == QAbstractSocket::UnconnectedState)
        QMetaObject::invokeMethod(
            q, [this, serial] { finish(serial); }, Qt::QueuedConnection);
}

void SessionServer::Private::finish(quint64 serial) {
    if (shutDown)
        return;
    if (Peer* p = bySerial(serial))
        endPeer(p, p->endReason);
}

void SessionServer::Private::onSocketEnded(Peer* p) {
    // Frames that arrived just before the close (a goodbye, last data) still count.
    if (p->state != State::Doomed && !processIncoming(p, Connection::Drain::All))
        return;
    const QTcpSocket* s = p->conn.socket();
    const auto error = s->error();
    const QString reason = (error == QAbstractSocket::RemoteHostClosedError ||
                            error == QAbstractSocket::UnknownSocketError)
                               ? QStringLiteral("The connection was closed")
                               : QStringLiteral("The connection broke: %1").arg(s->errorString());
    endPeer(p, reason);
}

void SessionServer::Private::dropPeer(Peer* p, const QString& reason) {
    if (p->id)
        logPlayerLine(QStringLiteral("disconnecting %1 (player %2): %3")
                          .arg(p->label)
                          .arg(p->id)
                          .arg(reason));
    else
        logDrop(QStringLiteral("disconnecting %1: %2").arg(p->label, reason));
    endPeer(p, reason);
}

void SessionServer::Private::endPeer(Peer* p, const QString& reason) {
    const qint32 id = p->id;
    const QString why = reason; // often p->endReason, which goes with p
    removePeer(p);
    if (id != 0)
        emit q->destroyPlayer(id, why);
}

void SessionServer::Private::removePeer(Peer* p) {
    p->conn.detach();
    leaveFanOut(p);
    if (p->id != 0) {
        releaseSlot(p->id);
        byId.remove(p->id);
        --seated;
        joins.release(p->address);
    }
    peers.erase(p->serial);
}

void SessionServer::Private::onTick() {
    flushLogDrops();
    const qint64 t = now();
    joins.prune(t);
    struct Verdict {
        quint64 serial;
        QString reason;
        bool log;
    };
    std::vector<Verdict> verdicts;
    for (const auto& [serial, owned] : peers) {
        Peer* p = owned.get();
        switch (p->state) {
        case State::Pending:
            if (t - p->since > limits.handshakeTimeoutMs) {
                ++counters.handshakeTimeout;
                verdicts.push_back(
                    {p->serial,
                     QStringLiteral("no handshake within %1 ms").arg(limits.handshakeTimeoutMs),
                     true});
            }
            break;
        case State::Established:
            if (auto cut = p->conn.housekeep(t)) {
                ++(cut->kind == Connection::Cut::Kind::Backlog  ? counters.backlog
                   : cut->kind == Connection::Cut::Kind::Silent ? counters.silent
                                                                : counters.trickle);
                verdicts.push_back({p->serial, std::move(cut->reason), true});
            }
            break;
        case State::Closing:
            if (t - p->since > limits.closeGraceMs)
                verdicts.push_back({p->serial, p->endReason, false});
            break;
        case State::Doomed:
            verdicts.push_back({p->serial, p->endReason, true});
            break;
        }
    }
    QPointer<SessionServer> guard(q);
    for (const Verdict& v : verdicts) {
        if (!guard || shutDown)
            return;
        if (Peer* p = bySerial(v.serial)) {
            if (v.log)
                dropPeer(p, v.reason);
            else
                endPeer(p, v.reason);
        }
    }
}

void SessionServer::Private::onDeferred() {
    const std::vector<quint64> due = std::move(doomed);
    doomed.clear();
    QPointer<SessionServer> guard(q);
    for (quint64 serial : due) {
        if (!guard || shutDown)
            return;
        Peer* p = bySerial(serial);
        if (p && p->state == State::Doomed)
            dropPeer(p, p->endReason);
    }
}

} // namespace zanthe::transport
