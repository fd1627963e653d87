#pragma once

// The sockets' half of the hosting side: one IoWorker owns a share of the connections, reads
// and frames what they send, writes what is queued for them and keeps their limits, on the
// thread it lives in. What it learns goes to its Events (SessionServer's, which decides the
// hellos and holds the seats); what it is told comes as calls on that thread. With no I/O
// threads the one worker lives on the server's own thread and both sides call each other
// directly; otherwise each worker has a thread of its own and both sides post to each other.

#include "transport/TransportTypes.h"
#include "transport/internal/Connection.h"
#include "transport/internal/SendQueue.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zanthe::transport {

// How a broadcast is queued for each client.
enum class SendKind { MustArrive, Latest, AfterLatest, WholeInPlace, WholeAtEnd };

// Why a worker ended a connection.
enum class EndCause {
    Closed,           // the peer closed or the connection broke
    Goodbye,          // the peer said goodbye
    Finished,         // a close the server asked for is done, or its grace ran out
    HandshakeTimeout, // no hello in time
    BadStream,        // bytes that are no frame, too large, out of turn
    Backlog,          // did not take what it must
    Silent,           // silent past the dead-peer limit
    Trickle,          // a frame not whole in time
};

class IoWorker : public QObject {
public:
    class Events {
    public:
        // A hello arrived. True: go on reading the connection (its verdict was given, by a
        // welcome() or a refuse() on this worker, during the call); false: it waits for one.
        virtual bool hello(IoWorker& worker, quint64 serial, QByteArrayView payload) = 0;
        // A data frame of an established connection; true to go on reading it.
        virtual bool data(quint64 serial, QByteArrayView payload) = 0;
        // The connection is gone from the worker.
        virtual void ended(quint64 serial, EndCause cause, const QString& reason) = 0;
        // False while the server has not yet taken what the worker handed it: the connections
        // then wait (and TCP's flow control holds their peers) until resumeReading().
        virtual bool mayRead() { return true; }

    protected:
        ~Events() = default;
    };

    IoWorker(const Limits& limits, int index);
    ~IoWorker() override;

    int index() const { return m_index; }
    void setEvents(Events* events) { m_events = events; }

    // --- What the server tells it, on the worker's thread.
    // Takes over a connected socket's descriptor.
    void adopt(qintptr descriptor, quint64 serial);
    // The hello passed: the welcome goes out and the connection joins the broadcasts.
    void welcome(quint64 serial, const QByteArray& welcomePayload);
    // The hello failed: the refusal goes out and the connection closes.
    void refuse(quint64 serial, const QByteArray& refusePayload);
    // Closes after what was queued has been written; ended(Finished) follows.
    void close(quint64 serial);
    // Ends the connection at once, without an event.
    void drop(quint64 serial);
    void broadcast(const QByteArray& frame, SendKind kind, SendQueue::Slot slot,
                   qint64 burstAllowance);
    void promote(SendQueue::Slot slot);
    void settleWholes(quint64 serial);
    // The server took what it was handed: the connections that waited are read.
    void resumeReading();
    // Goodbye to every established connection, and every connection closed; no event after.
    void shutdown();

    // Counted on any thread, read on any.
    std::atomic<qint64> bytesIn{0};
    std::atomic<qint64> bytesOut{0};
    // Bumped by the server before each task it posts here, read by the task.
    std::atomic<quint64> handoff{0};
    // Set by shutdown() once the worker is done with everything it holds.
    std::atomic<bool> ended{false};

private:
    struct Peer;
    void read(Peer* p, Connection::Drain drain = Connection::Drain::Turn);
    bool frame(Peer* p, wire::FrameKind kind, QByteArrayView payload);
    void end(Peer* p, EndCause cause, const QString& reason);
    void remove(Peer* p);
    void beginClose(Peer* p);
    void socketEnded(Peer* p);
    void housekeep();
    void runDoomed();
    Peer* find(quint64 serial) const;
    void leaveFanOut(Peer* p);

    Limits m_limits;
    int m_index;
    Events* m_events = nullptr;
    QElapsedTimer m_clock;
    bool m_stopped = false;
    std::unordered_map<quint64, std::unique_ptr<Peer>> m_peers;
    std::vector<Peer*> m_established;
    std::vector<quint64> m_doomed;
    std::vector<quint64> m_waitingToRead;
    // Children, so that they move to the worker's thread with it.
    QTimer m_housekeeping{this};
    QTimer m_deferred{this};
};

} // namespace zanthe::transport
