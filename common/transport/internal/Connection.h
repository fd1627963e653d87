#pragma once

// One TCP connection of the session transport, the same on both ends: it frames what is sent,
// reassembles what arrives and hands it out frame by frame, keeps the heartbeat, judges the
// dead-peer and backlog limits and closes. SessionServer and SessionClient add only what
// differs: listening and seats on one side, connecting and the hello on the other.

#include "transport/TransportTypes.h"
#include "transport/internal/Framing.h"
#include "transport/internal/SendQueue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <optional>

class QSocketNotifier;
class QTimer;
class QTcpSocket;

namespace zanthe::transport {

class Connection {
public:
    // Where the read loop hands what arrives.
    class Sink {
    public:
        // Bytes are waiting (they arrived, or the connection's next turn has come): the owner
        // calls readAndDispatch() when it reads in its present state.
        virtual void onReadable() = 0;
        // One whole frame; the payload view is valid during the call only. True to go on
        // reading; false when the connection is gone or must not be read on (the loop then
        // touches nothing of it).
        virtual bool onFrame(wire::FrameKind kind, QByteArrayView payload) = 0;
        // The stream broke the framing rules; `reason` is for the log ("sent ..."). The
        // connection must not be read on.
        virtual void onBadStream(const QString& reason) = 0;
        // Bytes the connection handed to the kernel itself (the socket's own writes show in
        // its bytesWritten signal).
        virtual void onBytesSent(qint64 bytes) { (void)bytes; }

    protected:
        ~Sink() = default;
    };

    // Why housekeeping says the connection must be cut.
    struct Cut {
        enum class Kind { Backlog, Silent, Trickle };
        Kind kind;
        QString reason; // for the log: "unsent backlog of ...", "silent for ...", "sent ..."
    };

    enum class Drain {
        Turn, // at most Limits::maxFramesPerTurn frames and maxBytesPerTurn bytes, then the
              // rest in a later turn of the event loop, after every other connection's
        All,  // everything there is (the connection is ending)
    };

    // Takes `socket` over; it goes (aborted, deleted later) with the connection. Signals of the
    // socket are connected by the owner with context() as receiver, so they end with it too.
    // Arrivals are announced to `sink`.
    Connection(QTcpSocket* socket, Sink& sink, const Limits& limits, const QElapsedTimer& clock,
               qsizetype maxFrameBytes);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QTcpSocket* socket() const { return m_socket; }
    QObject* context() { return &m_context; }
    qint64 now() const { return m_clock.elapsed(); }

    // --- Sending. Everything a peer is sent goes through these. Frames wait in a SendQueue,
    // where a keyed frame can still be replaced, and go out together at the end of the turn of
    // the event loop that queued them, in one writev (more only when the kernel takes less).
    // Frames that must arrive go first and are handed to the kernel as fast as it takes them
    // (while a whole waits among them, only as far as the limit below allows); keyed frames
    // only while the kernel holds fewer unsent bytes than setUnsentLimit() allows, so that what
    // a slow link cannot carry waits here, replaceable. The backlog is judged by
    // housekeep(); a send returns false only when one turn of the event loop piled up far more
    // than the limit (the connection is then due to be cut, cutReason(), which the owner does
    // from the event loop so that no caller of a send sees a signal).
    // One data frame around `message`.
    bool sendData(QByteArrayView message, qint64 now);
    // A data frame already encoded (shared by every receiver of a broadcast) that must arrive.
    bool sendEncoded(const QByteArray& frame, qint64 now);
    // The same for a sender's latest frame, which replaces the one still waiting in its slot
    // (SendQueue).
    bool sendLatest(SendQueue::Slot slot, const QByteArray& frame, qint64 now);
    // A whole that must arrive and replaces the copy of its kind still waiting (SendQueue).
    bool sendWhole(int kind, SendQueue::Replace where, const QByteArray& frame, qint64 now);
    // A frame that must arrive and must not overtake the frame still waiting in `slot` (its
    // sender's departure) nor the wholes still waiting (a roster that still lists the sender):
    // those go first, as they are.
    bool sendEncodedAfter(SendQueue::Slot slot, const QByteArray& frame, qint64 now);
    // The frame still waiting in `slot` must arrive as it is (the slot is about to be reused).
    void promote(SendQueue::Slot slot) { m_queue.promote(slot); }
    // The wholes waiting now arrive as they are (the first roster a client gets names it last).
    void settleWholes() { m_queue.settleWholes(); }
    // Handshake frames (hello, welcome, refuse): small, never judged against the backlog.
    void sendControl(wire::FrameKind kind, QByteArrayView payload, qint64 now);
    qint64 unsentBytes() const;
    // The unsent bytes the kernel may hold for this peer before keyed frames wait here instead
    // (TCP_NOTSENT_LOWAT, which also wakes the writer when it drains below). What is in flight
    // is not limited, so a long link is not capped. 0: no limit.
    void setUnsentLimit(int bytes);
    // The unsent bytes that must all arrive and are still in this program: the waiting frames
    // without a key and a frame half written. The cut at once counts this.
    qint64 reliableBacklog() const;
    // The same and what the kernel has not sent yet beyond the unsent limit (within it, it may
    // hold snapshots, which are no backlog): what the backlog limit counts.
    qint64 unsentBacklog();
    // What may pile up at once beyond the fixed ceiling, for bursts that grow with the session
    // (a roster and a scoreboard to everyone for each of many players joining at once).
    void setBurstAllowance(qint64 bytes) { m_burstAllowance = bytes; }
    bool cutDue() const { return !m_cutReason.isEmpty(); }
    const QString& cutReason() const { return m_cutReason; }

    // --- Receiving.
    // Reads what the socket has and hands whole frames to the sink. False when the sink or the
    // stream stopped it (the caller must then not touch the connection).
    bool readAndDispatch(Drain drain = Drain::Turn);
    void setMaxFrameBytes(qsizetype maxFrameBytes) { m_rx.setMaxFrameBytes(maxFrameBytes); }
    // Receiving nothing for the dead-peer time-out counts from here (e.g. the welcome).
    void noteAlive(qint64 now) { m_lastRx = now; }

    // --- Housekeeping of an established connection: a cut when a limit is broken, otherwise a
    // heartbeat when nothing has been sent for the interval.
    std::optional<Cut> housekeep(qint64 now);

    // --- Closing.
    // Best effort and never blocking: the goodbye and whatever fits into the kernel now.
    void sayGoodbye();
    // Stops every signal of the socket to the owner, and the reading. What still waits in the
    // queue goes to the socket, so that a close after it still writes everything in order.
    void detach();

private:
    bool queued(qint64 now);
    bool judgeQueued();
    void flushSoon();
    // Hands waiting frames to the kernel: must-arrive ones while it takes them, keyed ones
    // while it holds less unsent than the limit. Arms the write notifier when frames are left.
    void pump();
    bool writesDirectly() const;
    void watchWritable(bool on);
    qint64 kernelUnsent() const;
    qint64 keyedRoomNow(bool& paced);
    // The unsent bytes the kernel may hold: the limit given, widened for a fast link.
    qint64 unsentLimitNow() const;
    qint64 unsentRoom() const;
    void waitForRoom(bool paced);
    void handOverToSocket();
    QString backlogReason() const;
    bool endTurn(bool moreLeft);
    void resumeNextTurn();

    QTcpSocket* m_socket;
    Sink& m_sink;
    Limits m_limits;
    const QElapsedTimer& m_clock;
    QObject m_context;
    wire::FrameAssembler m_rx;
    QByteArray m_frame; // reused for every data frame sent
    SendQueue m_queue;
    qint64 m_lastRx;
    qint64 m_lastTx;
    qint64 m_partialSince = -1; // when the first byte of a frame not yet whole was taken in
    QString m_cutReason;
    bool m_reading = true;
    bool m_resumePending = false;
    qint64 m_lastBacklog = 0; // unsentBacklog() at the last housekeeping
    QByteArray m_head;        // a frame the kernel took part of; the rest goes first
    qint64 m_headOffset = 0;
    bool m_headReliable = true;
    int m_unsentLimit = 0;
    qint64 m_burstAllowance = 0;
    int m_unsentNow = 0;          // the limit in force, widened for a fast link
    qint64 m_kernelAllowance = 0; // the highest limit since the kernel last held no more
    bool m_flushPending = false;
    bool m_writeFailed = false;            // the peer is gone; its socket's read side will tell
    QSocketNotifier* m_writable = nullptr; // a child of m_context
    QTimer* m_paceTimer = nullptr;         // a child of m_context
    int m_paceDelayMs = 0;
    qint64 m_inFlightCheckedAt = -1;
    qint64 m_deliveryRate = 0; // bytes a second, the kernel's latest sample
    qint64 m_allowedInFlight = 0;
};

} // namespace zanthe::transport
