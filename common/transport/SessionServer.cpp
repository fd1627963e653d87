#include "transport/SessionServer.h"

#include "eventloop/EpollDispatcher.h"

#include "transport/JoinAdmission.h"
#include "transport/PlayerIdAllocator.h"

#include "transport/internal/Connection.h"
#include "transport/internal/Framing.h"
#include "transport/internal/IoWorker.h"
#include "transport/internal/TransportInternal.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tuple>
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

struct SessionServer::Private final : IoWorker::Events {
    enum class State { Pending, Established, Closing };
    // The server's record of a connection; its socket is its worker's.
    struct Peer {
        quint64 serial = 0;
        int worker = 0;
        State state = State::Pending;
        qint32 id = 0;
        QString name;
        QString label;        // "address port n" for the log
        QHostAddress address; // an IPv4-mapped peer as IPv4
        QString endReason;
    };

    // A worker on a thread of its own: what it reports is collected and handed to the server's
    // thread in one posted batch per turn of the worker's event loop.
    struct Posted final : IoWorker::Events {
        struct Event {
            enum class Kind { Hello, Data, Ended } kind;
            quint64 serial;
            QByteArray payload;
            EndCause cause = EndCause::Closed;
            QString reason;
        };
        Private* d = nullptr;
        IoWorker* worker = nullptr;
        std::vector<Event> batch; // the worker's thread's
        bool flushPending = false;
        // Batches posted and not yet taken by the server's thread. A worker that reads faster
        // than the server handles waits at this many, so that what its peers send queues in
        // their kernels and every worker gets its turn, not in a growing line of batches.
        static constexpr int kMaxOutstanding = 2;
        std::atomic<int> outstanding{0};

        void add(Event e) {
            batch.push_back(std::move(e));
            if (flushPending)
                return;
            flushPending = true;
            QMetaObject::invokeMethod(
                worker,
                [this] {
                    flushPending = false;
                    outstanding.fetch_add(1, std::memory_order_acq_rel);
                    QMetaObject::invokeMethod(
                        d->q,
                        [d = d, w = worker->index(), b = std::move(batch)] { d->replay(w, b); },
                        Qt::QueuedConnection);
                    batch.clear();
                },
                Qt::QueuedConnection);
        }
        bool hello(IoWorker&, quint64 serial, QByteArrayView payload) override {
            add({Event::Kind::Hello, serial, payload.toByteArray(), EndCause::Closed, QString()});
            return false; // it waits for the verdict
        }
        bool data(quint64 serial, QByteArrayView payload) override {
            add({Event::Kind::Data, serial, payload.toByteArray(), EndCause::Closed, QString()});
            return true;
        }
        void ended(quint64 serial, EndCause cause, const QString& reason) override {
            add({Event::Kind::Ended, serial, QByteArray(), cause, reason});
        }
        bool mayRead() override {
            return outstanding.load(std::memory_order_acquire) < kMaxOutstanding;
        }
    };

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
    // The sockets' workers: one on this thread, or one on each I/O thread.
    std::vector<std::unique_ptr<IoWorker>> workers;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<Posted>> posted;
    std::vector<int> workerLoad;                                    // connections each worker holds
    std::vector<std::vector<std::function<void(IoWorker&)>>> tasks; // to post, per worker
    bool tasksPending = false;
    // Found by serial and by ID in constant time, so that ending one of many thousands of
    // connections costs no more than ending one of a few.
    std::unordered_map<quint64, Peer> peers;
    QHash<qint32, Peer*> byId;
    int pending = 0;
    quint64 nextSerial = 1;
    QTimer housekeeping;
    QByteArray frame;
    mutable TransportCounters counters;
    qint64 bytesInBefore = 0; // counted by workers that were stopped
    qint64 bytesOutBefore = 0;
    // The senders' slots for their latest frames, a small number each, reused once free.
    QHash<qint32, SendQueue::Slot> slotOfKey;
    std::vector<SendQueue::Slot> freeSlots;
    SendQueue::Slot nextSlot = 1;

    qint64 now() const { return clock.elapsed(); }
    bool threaded() const { return !threads.empty(); }

    Peer* bySerial(quint64 serial) {
        const auto it = peers.find(serial);
        return it == peers.end() ? nullptr : &it->second;
    }
    // Runs `task` on worker `w`'s thread: at once when that is this one, otherwise posted at
    // the end of this turn of the event loop together with the turn's other tasks for that
    // worker, in the order given. So a worker runs every broadcast of a turn in one go and
    // writes each connection once for all of them, as the server's own thread would.
    using Task = std::function<void(IoWorker&)>;
    template <typename F> void onWorker(int w, F&& task) {
        if (!threaded()) {
            task(*workers[size_t(w)]);
            return;
        }
        tasks[size_t(w)].emplace_back(std::forward<F>(task));
        if (tasksPending)
            return;
        tasksPending = true;
        QMetaObject::invokeMethod(
            q, [this] { postTasks(); }, Qt::QueuedConnection);
    }
    void postTasks() {
        tasksPending = false;
        for (size_t w = 0; w < tasks.size(); ++w) {
            if (tasks[w].empty())
                continue;
            IoWorker* worker = workers[w].get();
            // The posted event orders what came before it here; the pair on `handoff` says so
            // in a way a thread checker sees too (Qt's own hand-over is not built for it).
            worker->handoff.fetch_add(1, std::memory_order_release);
            QMetaObject::invokeMethod(
                worker,
                [worker, batch = std::move(tasks[w])] {
                    (void)worker->handoff.load(std::memory_order_acquire);
                    for (const Task& task : batch)
                        task(*worker);
                },
                Qt::QueuedConnection);
            tasks[w].clear();
        }
    }
    template <typename Task> void onEveryWorker(const Task& task) {
        for (int w = 0; w < int(workers.size()); ++w)
            onWorker(w, task);
    }

    void startWorkers();
    void stopWorkers();
    void acceptPending();
    void pauseAccepting(int error);
    void adopt(int descriptor);
    bool hello(IoWorker& worker, quint64 serial, QByteArrayView payload) override;
    bool data(quint64 serial, QByteArrayView payload) override;
    void ended(quint64 serial, EndCause cause, const QString& reason) override;
    void endedOn(int worker, quint64 serial, EndCause cause, const QString& reason);
    void replay(int worker, const std::vector<Posted::Event>& batch);
    bool decideHello(Peer* p, QByteArrayView payload);
    bool refuse(Peer* p, RefuseReason reason, const QString& text);
    void beginClose(Peer* p, const QString& reason);
    void endPeer(Peer* p, const QString& reason);
    void removePeer(Peer* p);
    void onTick();
    void broadcast(const QByteArray& message, SendKind how,
                   SendQueue::Slot slot = SendQueue::kNoSlot);
    SendQueue::Slot slotFor(qint32 key);
    SendQueue::Slot existingSlot(qint32 key) const;
    void releaseSlot(qint32 key);
};

SessionServer::SessionServer(Limits limits, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(this, limits)) {
    d->clock.start();
    d->housekeeping.setInterval(housekeepingIntervalMs(limits));
    connect(&d->housekeeping, &QTimer::timeout, this, [this] { d->onTick(); });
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
    d->startWorkers();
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
    d->broadcast(message, SendKind::MustArrive);
}

void SessionServer::sendLatestToAll(qint32 key, const QByteArray& message) {
    if (key == 0)
        return sendToAll(message);
    d->broadcast(message, SendKind::Latest, d->slotFor(key));
}

void SessionServer::sendToAllAfterLatest(qint32 key, const QByteArray& message) {
    d->broadcast(message, SendKind::AfterLatest, d->existingSlot(key));
}

void SessionServer::sendWholeToAll(int kind, Supersede where, const QByteArray& message) {
    if (kind < 0 || kind >= kWholeKinds)
        return sendToAll(message);
    d->broadcast(message,
                 where == Supersede::InPlace ? SendKind::WholeInPlace : SendKind::WholeAtEnd,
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
    onEveryWorker([slot](IoWorker& w) { w.promote(slot); });
    freeSlots.push_back(slot);
}

void SessionServer::Private::broadcast(const QByteArray& message, SendKind how,
                                       SendQueue::Slot slot) {
    if (!hosting)
        return;
    // One frame for everybody, shared by every worker and every connection's queue.
    QByteArray encoded;
    encoded.reserve(kHeaderBytes + message.size());
    appendFrame(encoded, FrameKind::Data, message);
    // Every seat may leave a roster and a scoreboard waiting for every client in a burst of
    // joins.
    const qint64 burst = qint64(seated) * kJoinBurstBytesPerSeat;
    onEveryWorker(
        [encoded, how, slot, burst](IoWorker& w) { w.broadcast(encoded, how, slot, burst); });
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
    if (p->state == Private::State::Established)
        d->beginClose(p, QStringLiteral("Disconnected by the server"));
}

void SessionServer::shutdown() {
    if (d->shutDown)
        return;
    d->shutDown = true;
    d->hosting = false;
    d->housekeeping.stop();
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
    d->stopWorkers();
    d->peers.clear();
    d->byId.clear();
    d->pending = 0;
    d->slotOfKey.clear();
    d->freeSlots.clear();
    d->nextSlot = 1;
    d->seated = 1;
    d->joins = JoinAdmission(d->limits.admission);
}

int SessionServer::connectedClientCount() const {
    return int(std::count_if(d->peers.begin(), d->peers.end(), [](const auto& entry) {
        return entry.second.state == Private::State::Established;
    }));
}

int SessionServer::pendingConnectionCount() const {
    return d->pending;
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
    qint64 in = 0;
    qint64 out = 0;
    for (const auto& w : d->workers) {
        in += w->bytesIn.load(std::memory_order_relaxed);
        out += w->bytesOut.load(std::memory_order_relaxed);
    }
    d->counters.bytesIn = d->bytesInBefore + in;
    d->counters.bytesOut = d->bytesOutBefore + out;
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
        adopt(accepted);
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

void SessionServer::Private::adopt(int descriptor) {
    // The fewest connections get the next one.
    const int w = int(std::min_element(workerLoad.begin(), workerLoad.end()) - workerLoad.begin());
    Peer& p = peers[nextSerial];
    p.serial = nextSerial++;
    p.worker = w;
    std::tie(p.address, p.label) = peerOf(descriptor);
    ++pending;
    ++workerLoad[size_t(w)];
    onWorker(
        w, [descriptor, serial = p.serial](IoWorker& worker) { worker.adopt(descriptor, serial); });
}

void SessionServer::Private::startWorkers() {
    const int count = std::max(1, limits.ioThreads);
    for (int i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<IoWorker>(limits, i));
        workerLoad.push_back(0);
        tasks.emplace_back();
        if (limits.ioThreads <= 0) {
            workers.back()->setEvents(this);
            continue;
        }
        auto events = std::make_unique<Posted>();
        events->d = this;
        events->worker = workers.back().get();
        workers.back()->setEvents(events.get());
        posted.push_back(std::move(events));
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("zanthe io %1").arg(i));
        // The workers turn on the same kind of event loop as the server's thread.
        if (dynamic_cast<eventloop::EpollDispatcher*>(QThread::currentThread()->eventDispatcher()))
            thread->setEventDispatcher(eventloop::createEventDispatcher());
        workers.back()->moveToThread(thread.get());
        thread->start();
        threads.push_back(std::move(thread));
    }
}

// Every connection says goodbye and closes on its worker's thread; then the threads end.
// Nothing they still post reaches the server (it is shut down), and nothing is left to post.
void SessionServer::Private::stopWorkers() {
    QThread* here = QThread::currentThread();
    if (threaded())
        postTasks(); // what was queued before the shutdown goes out before the goodbyes
    for (size_t i = 0; i < workers.size(); ++i) {
        IoWorker* w = workers[i].get();
        if (!threaded()) {
            w->shutdown();
            continue;
        }
        QMetaObject::invokeMethod(
            w,
            [w, here] {
                w->shutdown();
                w->moveToThread(here);
            },
            Qt::BlockingQueuedConnection);
        threads[i]->quit();
        threads[i]->wait();
        // What the worker did comes before its end here (a fence a thread checker sees too).
        (void)w->ended.load(std::memory_order_acquire);
    }
    for (const auto& w : workers) {
        bytesInBefore += w->bytesIn.load();
        bytesOutBefore += w->bytesOut.load();
    }
    workers.clear();
    threads.clear();
    posted.clear();
    workerLoad.clear();
    tasks.clear();
}

void SessionServer::Private::replay(int worker, const std::vector<Posted::Event>& batch) {
    if (shutDown)
        return;
    // Taken: the worker may read on while this batch is handled.
    if (posted[size_t(worker)]->outstanding.fetch_sub(1, std::memory_order_acq_rel) ==
        Posted::kMaxOutstanding)
        onWorker(worker, [](IoWorker& w) { w.resumeReading(); });
    QPointer<SessionServer> guard(q);
    for (const Posted::Event& e : batch) {
        if (!guard || shutDown)
            return;
        switch (e.kind) {
        case Posted::Event::Kind::Hello:
            hello(*workers[size_t(worker)], e.serial, e.payload);
            break;
        case Posted::Event::Kind::Data:
            data(e.serial, e.payload);
            break;
        case Posted::Event::Kind::Ended:
            endedOn(worker, e.serial, e.cause, e.reason);
            break;
        }
    }
}

bool SessionServer::Private::hello(IoWorker&, quint64 serial, QByteArrayView payload) {
    Peer* p = bySerial(serial);
    if (!p || p->state != State::Pending)
        return false;
    return decideHello(p, payload);
}

bool SessionServer::Private::data(quint64 serial, QByteArrayView payload) {
    Peer* p = bySerial(serial);
    // What a closing connection still sent counts no more, as after a goodbye.
    if (!p || p->state != State::Established)
        return false;
    QPointer<SessionServer> guard(q);
    emit q->receive(p->id, payload.toByteArray());
    return guard && !shutDown && bySerial(serial) == p && p->state == State::Established;
}

void SessionServer::Private::ended(quint64 serial, EndCause cause, const QString& reason) {
    endedOn(0, serial, cause, reason); // the one worker on this thread
}

void SessionServer::Private::endedOn(int worker, quint64 serial, EndCause cause,
                                     const QString& reason) {
    // The socket goes once the server knows: its peer sees the close after the end is signalled.
    onWorker(worker, [serial](IoWorker& w) { w.drop(serial); });
    Peer* p = bySerial(serial);
    if (!p)
        return;
    bool log = true;
    switch (cause) {
    case EndCause::Closed:
    case EndCause::Goodbye:
        log = false;
        break;
    case EndCause::Finished:
        endPeer(p, p->endReason);
        return;
    case EndCause::HandshakeTimeout:
        ++counters.handshakeTimeout;
        break;
    case EndCause::BadStream:
        ++counters.badStream;
        break;
    case EndCause::Backlog:
        ++counters.backlog;
        break;
    case EndCause::Silent:
        ++counters.silent;
        break;
    case EndCause::Trickle:
        ++counters.trickle;
        break;
    }
    // A connection the server is closing ends with the reason the server gave.
    const QString why = p->state == State::Closing ? p->endReason : reason;
    if (log && p->state != State::Closing) {
        if (p->id)
            logPlayerLine(QStringLiteral("disconnecting %1 (player %2): %3")
                              .arg(p->label)
                              .arg(p->id)
                              .arg(why));
        else
            logDrop(QStringLiteral("disconnecting %1: %2").arg(p->label, why));
    }
    endPeer(p, why);
}

bool SessionServer::Private::decideHello(Peer* p, QByteArrayView payload) {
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
    --pending;
    ++seated;
    byId.insert(p->id, p);
    // The welcome goes out before createPlayer, so whatever the server sends in reaction to
    // it already finds the new client among the broadcasts' receivers, behind its welcome.
    const quint64 serial = p->serial;
    onWorker(p->worker, [serial, welcome = welcomePayload(p->id, sessionName)](IoWorker& w) {
        w.welcome(serial, welcome);
    });
    const qint32 id = p->id;
    const int worker = p->worker;
    QPointer<SessionServer> guard(q);
    emit q->createPlayer(id);
    if (!guard || shutDown)
        return false;
    // What was sent in reaction to its arrival reaches it as it is: its first roster names it
    // last, which is how it learns its own ID.
    onWorker(worker, [serial](IoWorker& w) { w.settleWholes(serial); });
    return bySerial(serial) == p && p->state == State::Established;
}

bool SessionServer::Private::refuse(Peer* p, RefuseReason reason, const QString& text) {
    ++counters.refused;
    logDrop(QStringLiteral("refused %1: %2").arg(p->label, text));
    const quint64 serial = p->serial;
    onWorker(p->worker, [serial, payload = refusePayload(reason, text)](IoWorker& w) {
        w.refuse(serial, payload);
    });
    if (p->state == State::Pending)
        --pending;
    p->state = State::Closing;
    p->endReason = text;
    return false;
}

// The worker lets the socket write what is queued and close; the peer ends when it has (or
// when the grace time runs out). Never signals from here.
void SessionServer::Private::beginClose(Peer* p, const QString& reason) {
    p->state = State::Closing;
    p->endReason = reason;
    const quint64 serial = p->serial;
    onWorker(p->worker, [serial](IoWorker& w) { w.close(serial); });
}

void SessionServer::Private::endPeer(Peer* p, const QString& reason) {
    const qint32 id = p->id;
    const QString why = reason; // often p->endReason, which goes with p
    removePeer(p);
    if (id != 0)
        emit q->destroyPlayer(id, why);
}

void SessionServer::Private::removePeer(Peer* p) {
    if (p->state == State::Pending)
        --pending;
    --workerLoad[size_t(p->worker)];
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
    joins.prune(now());
}

} // namespace zanthe::transport
