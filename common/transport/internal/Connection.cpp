#include "transport/internal/Connection.h"

#include "transport/internal/TransportInternal.h"

#include <QTcpSocket>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace zanthe::transport {

using namespace wire;

namespace {

// One writev gathers at most this many frames and bytes; the rest follows in the next call of
// the same pump.
constexpr int kMaxFramesPerWrite = 64;
constexpr qint64 kMaxBytesPerWrite = 256 * 1024;

// Pacing of keyed frames (keyedRoomNow()): in flight is never held below this, and may be the
// link's delivery rate times (shortest round trip + the slack). The timer that looks again
// waits for what the excess takes to deliver, within these bounds.
constexpr qint64 kFreeInFlightBytes = 2 * 1024;
constexpr int kPacingSlackMs = 100;
constexpr int kPacingRefreshMs = 10;
// What the kernel may hold unsent for a fast link: this much of what it delivers.
constexpr qint64 kUnsentMs = 50;
constexpr qint64 kMinUnsentBytes = 2 << 10;
constexpr qint64 kMaxUnsentBytes = 1 << 20;
constexpr int kMinPaceDelayMs = 2;
constexpr int kMaxPaceDelayMs = 50;

// A send cuts at once only past this many times the backlog limit, and the allowance of the
// session's size (setBurstAllowance()): the bound on what piles up before housekeeping judges
// it. Honest bursts stay far below it: rosters and scoreboards replace their older copies while
// they wait, so even a thousand players joining at once leave a client a few hundred KB.
constexpr qint64 kBacklogCeilingFactor = 16;

} // namespace

Connection::Connection(QTcpSocket* socket, Sink& sink, const Limits& limits,
                       const QElapsedTimer& clock, qsizetype maxFrameBytes)
    : m_socket(socket), m_sink(sink), m_limits(limits), m_clock(clock), m_rx(maxFrameBytes) {
    m_lastRx = m_lastTx = now();
    // What was handed to the socket itself (before the connection was up, or at the close) has
    // to be written before frames go on directly.
    QObject::connect(m_socket, &QTcpSocket::bytesWritten, &m_context, [this] { pump(); });
    // Qt stops reading from the kernel while this much is waiting in the socket, so a peer
    // that sends faster than its turns take meets TCP's flow control, not our memory.
    m_socket->setReadBufferSize(kReadBufferBytes);
    // While a turn is booked, what arrives waits for it (one turn per connection per round).
    QObject::connect(m_socket, &QTcpSocket::readyRead, &m_context, [this] {
        if (m_reading && !m_resumePending)
            m_sink.onReadable();
    });
}

Connection::~Connection() {
    m_queue.clear(); // aborted below: nothing more is written
    m_head.clear();
    detach();
    m_socket->abort();
    m_socket->deleteLater();
}

bool Connection::sendData(QByteArrayView message, qint64 now) {
    m_frame.resize(0);
    m_frame.reserve(kHeaderBytes + message.size());
    appendFrame(m_frame, FrameKind::Data, message);
    return sendEncoded(m_frame, now);
}

bool Connection::sendEncoded(const QByteArray& frame, qint64 now) {
    m_queue.push(frame);
    return queued(now);
}

bool Connection::sendLatest(SendQueue::Slot slot, const QByteArray& frame, qint64 now) {
    m_queue.pushLatest(slot, frame);
    return queued(now);
}

bool Connection::sendWhole(int kind, SendQueue::Replace where, const QByteArray& frame,
                           qint64 now) {
    m_queue.pushWhole(kind, where, frame);
    return queued(now);
}

bool Connection::sendEncodedAfter(SendQueue::Slot slot, const QByteArray& frame, qint64 now) {
    m_queue.promote(slot);
    m_queue.settleWholes();
    m_queue.push(frame);
    return queued(now);
}

void Connection::sendControl(FrameKind kind, QByteArrayView payload, qint64 now) {
    m_queue.push(encodeFrame(kind, payload));
    m_lastTx = now;
    flushSoon();
}

bool Connection::queued(qint64 now) {
    m_lastTx = now;
    flushSoon();
    return judgeQueued();
}

bool Connection::judgeQueued() {
    if (cutDue())
        return false;
    if (reliableBacklog() > kBacklogCeilingFactor * m_limits.maxBacklogBytes + m_burstAllowance) {
        m_cutReason = backlogReason();
        return false;
    }
    return true;
}

// Everything queued in one turn of the event loop goes out together once the turn is over.
void Connection::flushSoon() {
    if (m_flushPending)
        return;
    m_flushPending = true;
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_flushPending = false;
            pump();
        },
        Qt::QueuedConnection);
}

void Connection::setUnsentLimit(int bytes) {
    m_unsentLimit = bytes;
    m_unsentNow = bytes;
    m_kernelAllowance = bytes;
#ifdef Q_OS_LINUX
    if (bytes > 0)
        ::setsockopt(int(m_socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                     sizeof bytes);
#endif
}

qint64 Connection::kernelUnsent() const {
#ifdef Q_OS_LINUX
    int unsent = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQNSD, &unsent) == 0)
        return unsent;
#endif
    return 0;
}

// Frames go straight to the kernel once the socket is up and holds nothing of its own.
bool Connection::writesDirectly() const {
    return m_reading && !m_writeFailed && m_socket->state() == QAbstractSocket::ConnectedState &&
           m_socket->bytesToWrite() == 0;
}

// Only while frames wait for room: Qt's own write notifier of the socket is off then, since
// everything it was handed is written.
void Connection::watchWritable(bool on) {
    if (!m_writable) {
        if (!on)
            return;
        m_writable =
            new QSocketNotifier(m_socket->socketDescriptor(), QSocketNotifier::Write, &m_context);
        QObject::connect(m_writable, &QSocketNotifier::activated, &m_context, [this] { pump(); });
    }
    if (m_writable->isEnabled() != on)
        m_writable->setEnabled(on);
}

void Connection::pump() {
    if (m_queue.isEmpty() && m_head.isEmpty()) {
        watchWritable(false);
        return;
    }
    if (!writesDirectly()) {
        watchWritable(false); // the socket's bytesWritten calls again
        return;
    }
    const int fd = int(m_socket->socketDescriptor());
    for (;;) {
        // Keyed frames only into what the kernel may still hold unsent. So do frames that must
        // arrive while a roster or a scoreboard waits among them: the rest waits here, where a
        // newer copy can still replace it, and leaves no later than through the kernel.
        bool paced = false;
        qint64 keyedRoom = std::numeric_limits<qint64>::max();
        if (m_unsentLimit > 0 && m_queue.hasLatest())
            keyedRoom = keyedRoomNow(paced);
        const bool holdReliable = m_unsentLimit > 0 && m_queue.hasWholes();
        qint64 reliableRoom = holdReliable ? unsentRoom() : std::numeric_limits<qint64>::max();
        bool reliableHeld = false;
        iovec parts[kMaxFramesPerWrite + 1];
        SendQueue::Ref refs[kMaxFramesPerWrite + 1];
        int count = 0;
        qint64 gathered = 0;
        if (!m_head.isEmpty()) {
            parts[count++] = {const_cast<char*>(m_head.constData()) + m_headOffset,
                              size_t(m_head.size() - m_headOffset)};
            gathered += m_head.size() - m_headOffset;
            if (!m_headReliable)
                keyedRoom -= m_head.size() - m_headOffset;
            else
                reliableRoom -= m_head.size() - m_headOffset;
        }
        const int first = count;
        bool roomLeft = true;
        m_queue.forEach([&](SendQueue::Ref ref, const QByteArray& frame, bool latest) {
            if (count > kMaxFramesPerWrite || gathered >= kMaxBytesPerWrite)
                return SendQueue::Walk::Stop;
            if (latest) {
                if (keyedRoom <= 0) {
                    roomLeft = false; // they wait; what must arrive behind them goes on
                    return SendQueue::Walk::SkipLatest;
                }
                keyedRoom -= frame.size();
            } else if (holdReliable) {
                if (reliableRoom <= 0) {
                    reliableHeld = true; // nothing behind it may overtake it
                    return SendQueue::Walk::Stop;
                }
                reliableRoom -= frame.size();
            }
            refs[count] = ref;
            parts[count++] = {const_cast<char*>(frame.constData()), size_t(frame.size())};
            gathered += frame.size();
            return SendQueue::Walk::Go;
        });
        if (count == 0) {
            waitForRoom(paced && !reliableHeld);
            return;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watchWritable(true);
                return;
            }
            // The peer is gone; the socket's reading notices and ends the connection.
            m_writeFailed = true;
            m_queue.clear();
            m_head.clear();
            watchWritable(false);
            return;
        }
        m_sink.onBytesSent(written);
        qint64 left = written;
        if (first > 0) {
            const qint64 rest = m_head.size() - m_headOffset;
            if (left < rest) {
                m_headOffset += left;
                watchWritable(true);
                return;
            }
            left -= rest;
            m_head.clear();
            m_headOffset = 0;
        }
        for (int i = first; i < count && left > 0; ++i) {
            const qint64 size = qint64(parts[i].iov_len);
            if (left < size) {
                // The kernel holds part of this frame: the rest must follow it unchanged.
                m_head = m_queue.frameAt(refs[i]);
                m_headOffset = left;
                m_headReliable = !refs[i].latest;
                m_queue.take(refs[i]);
                watchWritable(true);
                return;
            }
            left -= size;
            m_queue.take(refs[i]);
        }
        if (written < gathered) {
            watchWritable(true);
            return;
        }
        if (m_queue.isEmpty()) {
            watchWritable(false);
            return;
        }
        if (!roomLeft && m_queue.reliableBytes() == 0) {
            waitForRoom(paced);
            return;
        }
    }
}

// What the kernel may take of keyed frames now. Two bounds: what it holds unsent (the rest of
// a snapshot's way is in flight, where a newer one cannot replace it), and what is in flight
// against what the link delivers: a link with a queue of its own (a slow line's modem) would
// otherwise fill it with snapshots the congestion control keeps sending, each of them seconds
// old when it arrives. In flight may be the link's delivery rate times its shortest round trip
// and kPacingSlackMs, so the link stays busy and its queue short.
qint64 Connection::unsentLimitNow() const {
    return std::max<qint64>(m_unsentNow, m_unsentLimit);
}

qint64 Connection::unsentRoom() const {
    return unsentLimitNow() - kernelUnsent();
}

qint64 Connection::keyedRoomNow(bool& paced) {
    paced = false;
#ifdef Q_OS_LINUX
    const int fd = int(m_socket->socketDescriptor());
    int queued = 0;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
        return std::numeric_limits<qint64>::max();
    const qint64 inFlight = queued - unsent;
    // The link's figures change with its round trips, not with every write.
    const qint64 t = now();
    if (m_inFlightCheckedAt < 0 || t - m_inFlightCheckedAt >= kPacingRefreshMs) {
        m_inFlightCheckedAt = t;
        tcp_info info{};
        socklen_t size = sizeof info;
        m_deliveryRate = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            info.tcpi_delivery_rate > 0) {
            m_deliveryRate = qint64(info.tcpi_delivery_rate);
            const double seconds = double(info.tcpi_min_rtt) / 1e6 + kPacingSlackMs / 1000.0;
            // The rate sample of a lossy link reads high right after a resend is acked with
            // everything behind it; a smoothed round trip longer than the shortest one plus the
            // slack says the link's queue has grown, so less goes into flight.
            double share = 1.0;
            if (info.tcpi_rtt > 0)
                share = std::min(1.0, seconds * 1e6 / double(info.tcpi_rtt));
            m_allowedInFlight =
                std::max(kFreeInFlightBytes, qint64(double(m_deliveryRate) * seconds * share));
            // Unsent: what the link delivers in kUnsentMs, so that chat waits behind no more
            // than that; at least kMinUnsentBytes (or the limit, where that is smaller), at most
            // kMaxUnsentBytes (a fast reader is not held to the few KiB a slow link needs).
            const qint64 lowest =
                m_unsentLimit > 0 ? std::min<qint64>(m_unsentLimit, kMinUnsentBytes) : 0;
            const qint64 unsentLimit =
                std::clamp<qint64>(m_deliveryRate * kUnsentMs / 1000, lowest, kMaxUnsentBytes);
            if (unsentLimit > 2 * m_unsentNow || 2 * unsentLimit < m_unsentNow) {
                m_unsentNow = int(unsentLimit);
                m_kernelAllowance = std::max<qint64>(m_kernelAllowance, m_unsentNow);
                ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_unsentNow, sizeof m_unsentNow);
            }
        }
    }
    // Until the link has been measured, the limit holds; then what it delivers.
    const qint64 room = (m_deliveryRate > 0 ? qint64(m_unsentNow) : unsentLimitNow()) - unsent;
    if (m_deliveryRate == 0)
        return room; // nothing delivered yet to judge the link by
    if (inFlight < m_allowedInFlight)
        return std::min(room, m_allowedInFlight - inFlight);
    paced = true;
    m_paceDelayMs =
        int(std::clamp<qint64>((inFlight - m_allowedInFlight) * 1000 / m_deliveryRate + 1,
                               kMinPaceDelayMs, kMaxPaceDelayMs));
    return 0;
#else
    return std::numeric_limits<qint64>::max();
#endif
}

// Held back for what is in flight: no socket event tells when the link has delivered it, so
// a timer looks again. Otherwise the kernel wakes the writer once it holds less unsent than
// the limit.
void Connection::waitForRoom(bool paced) {
    watchWritable(!paced);
    if (!paced)
        return;
    if (!m_paceTimer) {
        m_paceTimer = new QTimer(&m_context);
        m_paceTimer->setSingleShot(true);
        QObject::connect(m_paceTimer, &QTimer::timeout, &m_context, [this] { pump(); });
    }
    if (!m_paceTimer->isActive())
        m_paceTimer->start(m_paceDelayMs);
}

// At the close: what still waits goes to the socket, which writes it before it closes.
void Connection::handOverToSocket() {
    watchWritable(false);
    if (!m_socket->isOpen() || m_writeFailed) {
        m_queue.clear();
        m_head.clear();
        return;
    }
    if (!m_head.isEmpty()) {
        m_socket->write(m_head.constData() + m_headOffset, m_head.size() - m_headOffset);
        m_head.clear();
        m_headOffset = 0;
    }
    m_queue.forEach([this](SendQueue::Ref, const QByteArray& frame, bool) {
        m_socket->write(frame);
        return SendQueue::Walk::Go;
    });
    m_queue.clear();
}

qint64 Connection::unsentBytes() const {
    return m_socket->bytesToWrite() + m_queue.bytes() + (m_head.size() - m_headOffset);
}

qint64 Connection::reliableBacklog() const {
    return m_socket->bytesToWrite() + m_queue.reliableBytes() + (m_head.size() - m_headOffset);
}

qint64 Connection::unsentBacklog() {
    // What the kernel holds within the unsent limit may be snapshots, which a reader that is
    // behind may have waiting; beyond it only frames that must arrive went in. A lowered limit
    // counts once the kernel has drained to it: what it took under the higher one may be
    // snapshots too.
    const qint64 inKernel = kernelUnsent();
    const qint64 limit = unsentLimitNow();
    if (inKernel <= limit)
        m_kernelAllowance = limit;
    return reliableBacklog() + std::max<qint64>(0, inKernel - std::max(limit, m_kernelAllowance));
}

QString Connection::backlogReason() const {
    return QStringLiteral("unsent backlog of %1 bytes passed the limit of %2")
        .arg(reliableBacklog())
        .arg(m_limits.maxBacklogBytes);
}

bool Connection::readAndDispatch(Drain drain) {
    const bool budgeted = drain == Drain::Turn;
    int frames = 0;
    qint64 taken = 0;
    bool readSome = false;
    for (;;) {
        for (;;) {
            if (budgeted && frames >= m_limits.maxFramesPerTurn)
                return endTurn(true);
            const auto status = m_rx.next();
            if (status == FrameAssembler::Status::NeedMore)
                break;
            if (status == FrameAssembler::Status::Oversize) {
                m_sink.onBadStream(QStringLiteral("sent a frame of %1 bytes, over the limit of %2")
                                       .arg(m_rx.badLength())
                                       .arg(m_rx.maxFrameBytes()));
                return false;
            }
            if (status == FrameAssembler::Status::Malformed) {
                m_sink.onBadStream(QStringLiteral("sent bytes that are not a valid frame"));
                return false;
            }
            ++frames;
            m_partialSince = -1;
            if (!m_sink.onFrame(m_rx.kind(), m_rx.payload()))
                return false;
        }
        if (m_socket->bytesAvailable() <= 0)
            return endTurn(false);
        if (budgeted && taken >= m_limits.maxBytesPerTurn)
            return endTurn(true);
        const qint64 chunk =
            budgeted ? qMin(kReadChunkBytes, m_limits.maxBytesPerTurn - taken) : kReadChunkBytes;
        const qint64 got = m_rx.readFrom(*m_socket, chunk);
        taken += got;
        if (got > 0 && !readSome) {
            readSome = true;
            m_lastRx = now();
        }
    }
}

bool Connection::endTurn(bool moreLeft) {
    // The frame deadline runs from the turn that took in the first byte of a frame not yet
    // handed over.
    if (m_partialSince < 0 && m_rx.buffered() > 0)
        m_partialSince = now();
    if (moreLeft)
        resumeNextTurn();
    return true;
}

// A posted call runs after the event loop has looked at every socket again, so each other
// connection with bytes waiting has its turn first.
void Connection::resumeNextTurn() {
    if (m_resumePending)
        return;
    m_resumePending = true;
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_resumePending = false;
            if (m_reading)
                m_sink.onReadable();
        },
        Qt::QueuedConnection);
}

std::optional<Connection::Cut> Connection::housekeep(qint64 now) {
    pump();
    // Over the limit, and not less than a tick ago: the peer does not take what it must. One
    // that is working through a burst (many players joining at once) is left to it. Counted is
    // what has not left this machine: a long link's bytes in flight are no backlog.
    const qint64 backlog = unsentBacklog();
    const bool stuck = backlog > m_limits.maxBacklogBytes &&
                       m_lastBacklog > m_limits.maxBacklogBytes && backlog >= m_lastBacklog;
    m_lastBacklog = backlog;
    if (stuck)
        return Cut{Cut::Kind::Backlog,
                   QStringLiteral("unsent backlog of %1 bytes stayed over the limit of %2 "
                                  "without shrinking")
                       .arg(backlog)
                       .arg(m_limits.maxBacklogBytes)};
    if (now - m_lastRx > m_limits.deadPeerTimeoutMs)
        return Cut{Cut::Kind::Silent, QStringLiteral("silent for %1 ms (dead-peer limit %2 ms)")
                                          .arg(now - m_lastRx)
                                          .arg(m_limits.deadPeerTimeoutMs)};
    if (m_partialSince >= 0 && now - m_partialSince > m_limits.frameDeadlineMs)
        return Cut{Cut::Kind::Trickle,
                   QStringLiteral("sent a frame too slowly: %1 bytes of it in %2 ms (frame "
                                  "deadline %3 ms)")
                       .arg(m_rx.buffered())
                       .arg(now - m_partialSince)
                       .arg(m_limits.frameDeadlineMs)};
    if (now - m_lastTx >= m_limits.heartbeatIntervalMs) {
        m_queue.push(heartbeatFrame());
        m_lastTx = now;
        pump();
    }
    return std::nullopt;
}

void Connection::sayGoodbye() {
    handOverToSocket();
    m_socket->write(goodbyeFrame());
    m_socket->flush();
}

void Connection::detach() {
    m_reading = false;
    QObject::disconnect(m_socket, nullptr, &m_context, nullptr);
    handOverToSocket();
    delete m_writable;
    m_writable = nullptr;
}

} // namespace zanthe::transport
