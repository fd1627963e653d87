/*
 * Moves each accepted socket through a small state machine, from the first hello to the final
 * drop, and reports what happens through m_events. Incoming bytes run from read() through the
 * connection's framing into frame(), which asks the server about hellos and passes data on;
 * outgoing frames enter through broadcast() and the control calls. An event handler may call
 * straight back in and remove a peer or stop the worker, so code that goes on after an event looks
 * the peer up again by serial. end() only retires a peer, and the entry stays in m_peers until
 * drop() or shutdown().
 */
#include "transport/internal/IoWorker.h"

#include "transport/internal/Framing.h"
#include "transport/internal/TransportInternal.h"

#include <QPointer>
#include <QTcpSocket>
#include <unistd.h>

namespace zanthe::transport {

using namespace wire;

// One connection and its place in the state machine. A hello takes it from Pending to Asked,
// welcome() to Established, beginClose() to Closing, and end() to Retired. The overrides only
// forward to the worker, so the rules for each state live in IoWorker.
struct IoWorker::Peer final : Connection::Sink {
    // Retired: ended and reported; the socket stays until the server drops it, so that a peer
    // never sees its connection end before the server knows.
    enum class State { Pending, Asked, Established, Closing, Retired };

    Peer(IoWorker* owner, QTcpSocket* s, quint64 id)
        : w(owner), conn(s, *this, owner->m_limits, owner->m_clock, owner->m_limits.maxHelloBytes),
          serial(id) {}

    void onReadable() override { w->read(this); }
    bool onFrame(FrameKind kind, QByteArrayView payload) override {
        return w->frame(this, kind, payload);
    }
    void onBadStream(const QString& reason) override { w->end(this, EndCause::BadStream, reason); }
    void onBytesSent(qint64 bytes) override {
        w->bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    }

    IoWorker* w;
    Connection conn;
    quint64 serial;
    State state = State::Pending;
    qint64 since = 0; // accepted, or started closing
    // Set when a broadcast could not be queued. Later broadcasts and housekeeping skip the peer
    // until runDoomed() ends it.
    bool doomed = false;
    bool hungUp = false; // the socket ended while its hello waited for a verdict
    // True while the serial stands in m_waitingToRead, so that repeated readable signals do not
    // list it twice.
    bool waitingToRead = false;
    qsizetype fanOut = -1; // its place in m_established, or -1
};

IoWorker::IoWorker(const Limits& limits, int index) : m_limits(limits), m_index(index) {
    m_clock.start();
    m_housekeeping.setInterval(housekeepingIntervalMs(limits));
    connect(&m_housekeeping, &QTimer::timeout, this, [this] { housekeep(); });
    m_housekeeping.start();
    // A single shot with no delay fires once control is back in the event loop, which lets
    // broadcast() return before any peer it doomed is ended.
    m_deferred.setSingleShot(true);
    m_deferred.setInterval(0);
    connect(&m_deferred, &QTimer::timeout, this, [this] { runDoomed(); });
}

IoWorker::~IoWorker() {
    shutdown();
}

// Null for a serial that was dropped or never adopted; callers take that as nothing left to do.
IoWorker::Peer* IoWorker::find(quint64 serial) const {
    const auto it = m_peers.find(serial);
    return it == m_peers.end() ? nullptr : it->second.get();
}

// Removes in constant time by moving the last entry into the gap. With A, B, C, D and B leaving, D
// goes to index 1 and the list becomes A, D, C. If p is itself the last, it is written over itself
// and popped, which is why its own index is reset at the very end. Calling it for a peer outside
// the list does nothing.
void IoWorker::leaveFanOut(Peer* p) {
    if (p->fanOut < 0)
        return;
    Peer* last = m_established.back();
    m_established[size_t(p->fanOut)] = last;
    last->fanOut = p->fanOut;
    m_established.pop_back();
    p->fanOut = -1;
}

void IoWorker::adopt(qintptr descriptor, quint64 serial) {
    // The descriptor was handed over with the call, so it is closed here even though no peer comes
    // of it.
    if (m_stopped) {
        ::close(int(descriptor));
        return;
    }
    auto* s = new QTcpSocket(this);
    if (!s->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete s;
        // No Peer exists yet, but the server knows the serial and still has to hear that it is
        // over.
        m_events->ended(serial, EndCause::Closed, QStringLiteral("The connection was closed"));
        return;
    }
    // Turns off Nagle's algorithm, so that small frames do not wait for earlier ones to be
    // acknowledged.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto peer = std::make_unique<Peer>(this, s, serial);
    Peer* p = peer.get();
    p->conn.setUnsentLimit(m_limits.kernelUnsentBytes);
    // The handshake timeout counts from here.
    p->since = m_clock.elapsed();
    m_peers.emplace(serial, std::move(peer));
    // The raw pointer is safe: these go with the peer's connection.
    QObject* context = p->conn.context();
    QObject::connect(s, &QTcpSocket::bytesWritten, context, [this](qint64 bytes) {
        bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    });
    QObject::connect(s, &QTcpSocket::disconnected, context, [this, p] { socketEnded(p); });
    QObject::connect(
        s, &QTcpSocket::errorOccurred, context,
        [this, serial](QAbstractSocket::SocketError) {
            // Queued: Qt may still be inside the failing call. Most errors also bring
            // disconnected(); this catches the ones that leave the socket dead without it.
            Peer* peer = find(serial);
            // By the time this queued call runs, the peer may be gone or already on its way out. A
            // closing peer has its own finish handler and a retired one was already reported, so
            // both are left alone.
            if (peer && peer->state != Peer::State::Closing &&
                peer->state != Peer::State::Retired &&
                peer->conn.socket()->state() != QAbstractSocket::ConnectedState)
                socketEnded(peer);
        },
        Qt::QueuedConnection);
}

// An Asked peer is not read: whatever followed its hello stays unread until welcome() starts
// reading again.
void IoWorker::read(Peer* p, Connection::Drain drain) {
    if (p->state != Peer::State::Pending && p->state != Peer::State::Established)
        return;
    if (!m_events->mayRead()) {
        if (!p->waitingToRead) {
            p->waitingToRead = true;
            m_waitingToRead.push_back(p->serial);
        }
        return;
    }
    p->conn.readAndDispatch(drain);
}

void IoWorker::resumeReading() {
    // The list is taken out first because read() may put a peer back on m_waitingToRead while this
    // loop runs.
    const std::vector<quint64> waiting = std::move(m_waitingToRead);
    m_waitingToRead.clear();
    QPointer<IoWorker> guard(this);
    for (const quint64 serial : waiting) {
        if (!guard || m_stopped)
            return;
        if (Peer* p = find(serial)) {
            // Cleared before reading, so that read() can list the peer again if the server falls
            // behind once more.
            p->waitingToRead = false;
            read(p);
        }
    }
}

// True while the peer is there and may be read on.
bool IoWorker::frame(Peer* p, FrameKind kind, QByteArrayView payload) {
    // Counted before any check, so frames that are then rejected are included, header and all.
    bytesIn.fetch_add(kHeaderBytes + payload.size(), std::memory_order_relaxed);
    if (p->state == Peer::State::Pending) {
        if (kind != FrameKind::Hello) {
            end(p, EndCause::BadStream, QStringLiteral("sent data before the handshake"));
            return false;
        }
        // Must be set before hello() is called: the server may answer within the call, and
        // welcome() accepts only an Asked peer.
        p->state = Peer::State::Asked;
        const quint64 serial = p->serial;
        QPointer<IoWorker> guard(this);
        // After this call p may be destroyed, so the serial was copied beforehand and p is
        // compared with the lookup before its state is read. A welcome given inside the call
        // leaves the peer Established and reading goes on; a refusal leaves it Closing and reading
        // stops.
        const bool readOn = m_events->hello(*this, serial, payload);
        // The verdict may have closed or removed it.
        return readOn && guard && !m_stopped && find(serial) == p &&
               p->state == Peer::State::Established;
    }
    if (p->state != Peer::State::Established)
        return false;
    switch (kind) {
    case FrameKind::Data: {
        const quint64 serial = p->serial;
        QPointer<IoWorker> guard(this);
        // The handler may close or drop this very peer, so the same checks as after a hello decide
        // whether the read loop may touch it again.
        const bool readOn = m_events->data(serial, payload);
        return readOn && guard && !m_stopped && find(serial) == p &&
               p->state == Peer::State::Established;
    }
    case FrameKind::Heartbeat:
        return true;
    case FrameKind::Goodbye:
        end(p, EndCause::Goodbye, QStringLiteral("The player left the session"));
        return false;
    default:
        end(p, EndCause::BadStream, QStringLiteral("sent a handshake frame inside the session"));
        return false;
    }
}

void IoWorker::welcome(quint64 serial, const QByteArray& welcomePayload) {
    Peer* p = find(serial);
    // A verdict can arrive after the peer has ended, and a second one after the first; neither
    // finds it Asked, so both are ignored.
    if (!p || p->state != Peer::State::Asked)
        return;
    p->state = Peer::State::Established;
    p->conn.setMaxFrameBytes(m_limits.maxClientFrameBytes);
    // The index is the size before the push: with three peers established, the fourth gets 3.
    p->fanOut = qsizetype(m_established.size());
    m_established.push_back(p);
    p->conn.sendControl(FrameKind::Welcome, welcomePayload, m_clock.elapsed());
    // The socket ended while the verdict was pending and that was only noted, so the end is
    // reported now, after the peer was admitted.
    if (p->hungUp) {
        end(p, EndCause::Closed, QStringLiteral("The connection was closed"));
        return;
    }
    // What arrived behind the hello waited for the verdict; with the verdict given inside the
    // hello's own call, the read loop that called goes on by itself.
    QMetaObject::invokeMethod(
        p->conn.context(), [this, p] { read(p); }, Qt::QueuedConnection);
}

void IoWorker::refuse(quint64 serial, const QByteArray& refusePayload) {
    Peer* p = find(serial);
    if (!p || p->state == Peer::State::Closing || p->state == Peer::State::Retired)
        return;
    // Handed over before beginClose() detaches the connection and tells the socket to disconnect.
    p->conn.sendControl(FrameKind::Refuse, refusePayload, m_clock.elapsed());
    beginClose(p);
}

void IoWorker::close(quint64 serial) {
    // A peer already closing is left alone, so a repeated call does not restart its grace time.
    if (Peer* p = find(serial);
        p && p->state != Peer::State::Closing && p->state != Peer::State::Retired)
        beginClose(p);
}

// Lets the socket write what is queued and close; the peer ends when it has (or when the
// grace time runs out).
void IoWorker::beginClose(Peer* p) {
    leaveFanOut(p);
    p->state = Peer::State::Closing;
    // The field is reused: from now on it measures the grace time that housekeep() checks.
    p->since = m_clock.elapsed();
    p->conn.detach();
    QTcpSocket* s = p->conn.socket();
    const quint64 serial = p->serial;
    // Can be triggered by the signal, by the posted call below, or come after housekeep() has run
    // out the grace time. Whichever is first retires the peer, and the others no longer find it
    // Closing. It holds the serial, not the pointer, because the peer may be dropped in between.
    const auto finish = [this, serial] {
        if (Peer* peer = find(serial); peer && peer->state == Peer::State::Closing)
            end(peer, EndCause::Finished, QString());
    };
    // Connected before disconnectFromHost(), which may emit the signal during the call if nothing
    // is left to write.
    QObject::connect(s, &QTcpSocket::disconnected, p->conn.context(), finish, Qt::QueuedConnection);
    s->disconnectFromHost();
    // A socket that was already unconnected emits no further disconnected(), so the finish is
    // posted by hand. It is queued so that ended() does not reach the server from inside its own
    // close() or refuse().
    if (s->state() == QAbstractSocket::UnconnectedState)
        QMetaObject::invokeMethod(p->conn.context(), finish, Qt::QueuedConnection);
}

void IoWorker::drop(quint64 serial) {
    if (Peer* p = find(serial))
        remove(p);
}

void IoWorker::socketEnded(Peer* p) {
    // Frames that arrived just before the close (a goodbye, last data) still count.
    const quint64 serial = p->serial;
    if (p->state == Peer::State::Pending || p->state == Peer::State::Established) {
        QPointer<IoWorker> guard(this);
        // Reads directly and not through read(), so the last frames are delivered even while
        // mayRead() says no. A doomed peer is not read any more and goes straight on to be ended.
        const bool readOn = p->doomed || p->conn.readAndDispatch(Connection::Drain::All);
        if (!guard || m_stopped || find(serial) != p)
            return;
        // Reading stopped, either because a frame ended the peer, such as a goodbye, or because a
        // hello was just passed on. A client that sends its hello and hangs up at once lands here
        // as Asked.
        if (!readOn) {
            // Its hello waits for a verdict (a refusal closes it anyway; a welcome ends it).
            if (p->state == Peer::State::Asked)
                p->hungUp = true;
            return;
        }
    }
    if (p->state == Peer::State::Asked) {
        p->hungUp = true;
        return;
    }
    if (p->state == Peer::State::Closing || p->state == Peer::State::Retired)
        return; // its close ends it
    const QTcpSocket* s = p->conn.socket();
    // UnknownSocketError is what Qt returns when no error was recorded, so it counts as an
    // ordinary close like RemoteHostClosedError.
    const auto error = s->error();
    const QString reason = (error == QAbstractSocket::RemoteHostClosedError ||
                            error == QAbstractSocket::UnknownSocketError)
                               ? QStringLiteral("The connection was closed")
                               : QStringLiteral("The connection broke: %1").arg(s->errorString());
    end(p, EndCause::Closed, reason);
}

void IoWorker::end(Peer* p, EndCause cause, const QString& reason) {
    const quint64 serial = p->serial;
    // Copied because ended() may lead to drop(), which destroys the peer and with it a reason kept
    // in its connection.
    const QString why = reason;
    p->conn.detach();
    leaveFanOut(p);
    // Set before the event goes out, so that a close() or refuse() made from the handler finds a
    // retired peer and does nothing.
    p->state = Peer::State::Retired;
    m_events->ended(serial, cause, why);
}

void IoWorker::remove(Peer* p) {
    p->conn.detach();
    // m_established holds raw pointers, so the peer must leave it before the erase destroys the
    // object.
    leaveFanOut(p);
    m_peers.erase(p->serial);
}

void IoWorker::broadcast(const QByteArray& frame, SendKind kind, SendQueue::Slot slot,
                         qint64 burstAllowance) {
    const qint64 t = m_clock.elapsed();
    bool anyDoomed = false;
    // Nothing may be ended inside this loop: end() goes through leaveFanOut(), which reorders the
    // vector being walked. A failed send therefore only marks the peer.
    for (Peer* p : m_established) {
        if (p->doomed)
            continue;
        p->conn.setBurstAllowance(burstAllowance);
        bool sent = true;
        switch (kind) {
        case SendKind::MustArrive:
            sent = p->conn.sendEncoded(frame, t);
            break;
        case SendKind::Latest:
            sent = p->conn.sendLatest(slot, frame, t);
            break;
        case SendKind::AfterLatest:
            sent = p->conn.sendEncodedAfter(slot, frame, t);
            break;
        case SendKind::WholeInPlace:
        case SendKind::WholeAtEnd:
            // For wholes, the slot parameter carries the kind of whole instead of a sender's slot.
            sent = p->conn.sendWhole(int(slot),
                                     kind == SendKind::WholeInPlace ? SendQueue::Replace::InPlace
                                                                    : SendQueue::Replace::AtEnd,
                                     frame, t);
            break;
        }
        if (!sent) {
            // Ended from the event loop, not from here: the caller must not see signals.
            p->doomed = true;
            // Kept by serial because the server may drop the peer before the timer fires.
            m_doomed.push_back(p->serial);
            anyDoomed = true;
        }
    }
    if (anyDoomed && !m_deferred.isActive())
        m_deferred.start();
}

void IoWorker::promote(SendQueue::Slot slot) {
    for (Peer* p : m_established)
        p->conn.promote(slot);
}

void IoWorker::settleWholes(quint64 serial) {
    if (Peer* p = find(serial))
        p->conn.settleWholes();
}

void IoWorker::runDoomed() {
    // Taken out first, since ended() may lead to another broadcast that dooms more peers and
    // appends to the member.
    const std::vector<quint64> due = std::move(m_doomed);
    m_doomed.clear();
    QPointer<IoWorker> guard(this);
    for (quint64 serial : due) {
        if (!guard || m_stopped)
            return;
        Peer* p = find(serial);
        if (p && p->doomed)
            end(p, EndCause::Backlog, p->conn.cutReason());
    }
}

void IoWorker::housekeep() {
    const qint64 t = m_clock.elapsed();
    struct Verdict {
        quint64 serial;
        EndCause cause;
        QString reason;
    };
    // Verdicts are collected first and carried out after the walk, because ended() may make the
    // server drop peers, and erasing from m_peers would break the iteration.
    std::vector<Verdict> verdicts;
    for (const auto& [serial, owned] : m_peers) {
        Peer* p = owned.get();
        switch (p->state) {
        case Peer::State::Pending:
            // The limit itself still passes: with 5000 ms, a peer is cut at 5001 and not at 5000.
            if (t - p->since > m_limits.handshakeTimeoutMs)
                verdicts.push_back(
                    {serial, EndCause::HandshakeTimeout,
                     QStringLiteral("no handshake within %1 ms").arg(m_limits.handshakeTimeoutMs)});
            break;
        // An Asked peer waits for the server, not for its client, so the handshake timeout no
        // longer applies.
        case Peer::State::Asked:
        case Peer::State::Retired:
            break;
        case Peer::State::Established:
            if (p->doomed)
                break;
            if (auto cut = p->conn.housekeep(t)) {
                const EndCause cause =
                    cut->kind == Connection::Cut::Kind::Backlog  ? EndCause::Backlog
                    : cut->kind == Connection::Cut::Kind::Silent ? EndCause::Silent
                                                                 : EndCause::Trickle;
                verdicts.push_back({serial, cause, std::move(cut->reason)});
            }
            break;
        case Peer::State::Closing:
            if (t - p->since > m_limits.closeGraceMs)
                verdicts.push_back({serial, EndCause::Finished, QString()});
            break;
        }
    }
    QPointer<IoWorker> guard(this);
    for (const Verdict& v : verdicts) {
        if (!guard || m_stopped)
            return;
        // An earlier verdict's event may have dropped this peer, so it is looked up again.
        if (Peer* p = find(v.serial))
            end(p, v.cause, v.reason);
    }
}

void IoWorker::shutdown() {
    if (m_stopped)
        return;
    // Set first, so that a second call, such as the destructor's, returns at once and the loops
    // that check it stop.
    m_stopped = true;
    m_housekeeping.stop();
    m_deferred.stop();
    for (const auto& [serial, p] : m_peers) {
        p->conn.detach();
        if (p->state == Peer::State::Established)
            p->conn.sayGoodbye();
    }
    m_peers.clear();
    m_established.clear();
    m_doomed.clear();
    m_waitingToRead.clear();
    // Stored last with release order, so a thread that reads true with acquire order also sees all
    // the clearing above.
    ended.store(true, std::memory_order_release);
}

} // namespace zanthe::transport
