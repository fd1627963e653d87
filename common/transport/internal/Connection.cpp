#include "transport/internal/Connection.h"

#include "transport/internal/TransportInternal.h"

#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace zanthe::transport {

using namespace wire;

namespace {

// What the socket's own buffer may hold before frames wait in the queue instead. For a peer that
// keeps up it takes a whole busy turn's frames, which then go out together in a few system calls.
// For a peer that is behind (frames waited and the kernel was full), what the socket holds, like
// what the kernel holds, can no longer be replaced by a newer frame, so it is kept to a few
// frames: at the rate of a slow reader each 4 KiB is a further 30 ms of age.
constexpr qint64 kBehindSocketBytes = 4 * 1024;
constexpr qint64 kKeepingUpSocketBytes = 64 * 1024;

// A peer keeps up while the kernel holds less than this for it after a write.
constexpr int kKeepingUpKernelBytes = 8 * 1024;

// A burst of messages that must arrive (a roster for every one of many players joining at
// once) cannot be replaced by newer ones, so it gains nothing from a small kernel buffer, and
// through one the socket hands the kernel too little per turn of a busy event loop for even a
// reader that keeps up. Past kWidenAtBytes in the socket's buffer the kernel's buffer is
// widened, and narrowed again once the socket's buffer is empty.
constexpr qint64 kWidenAtBytes = 64 * 1024;
constexpr int kWideKernelBytes = 256 * 1024;

// A send cuts at once only past this many times the backlog limit: the bound on what one turn
// of the event loop may pile up before housekeeping judges it. Honest bursts stay below it: 200
// players joining at once send each client about 2 MB of rosters and scoreboards.
constexpr qint64 kBacklogCeilingFactor = 16;

} // namespace

Connection::Connection(QTcpSocket* socket, Sink& sink, const Limits& limits,
                       const QElapsedTimer& clock, qsizetype maxFrameBytes)
    : m_socket(socket), m_sink(sink), m_limits(limits), m_clock(clock), m_rx(maxFrameBytes) {
    m_lastRx = m_lastTx = now();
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
    detach();
    m_socket->abort();
    m_socket->deleteLater();
}

bool Connection::sendData(QByteArrayView message, qint64 now) {
    m_frame.resize(0);
    m_frame.reserve(kHeaderBytes + message.size());
    appendFrame(m_frame, FrameKind::Data, message);
    return writeFrame(m_frame, now);
}

bool Connection::sendEncoded(const QByteArray& frame, qint64 now, qint32 key) {
    return writeFrame(frame, now, key);
}

void Connection::sendControl(FrameKind kind, QByteArrayView payload, qint64 now) {
    m_socket->write(encodeFrame(kind, payload));
    m_lastTx = now;
}

bool Connection::writeFrame(const QByteArray& frame, qint64 now, qint32 key) {
    // A reader who keeps up finds the queue empty and the socket's buffer short: straight in.
    if (m_queue.isEmpty() && m_socket->bytesToWrite() < socketRoom())
        m_socket->write(frame);
    else
        m_queue.push(frame, key);
    adjustKernelBuffer();
    m_lastTx = now;
    if (cutDue())
        return false;
    if (reliableBacklog() > kBacklogCeilingFactor * m_limits.maxBacklogBytes) {
        m_cutReason = backlogReason();
        return false;
    }
    return true;
}

void Connection::setKernelBuffer(int bytes) {
    m_kernelBytes = bytes;
    m_kernelWide = false;
    if (bytes > 0)
        m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, bytes);
}

void Connection::adjustKernelBuffer() {
    if (m_kernelBytes <= 0)
        return;
    const qint64 waiting = reliableBacklog();
    if (!m_kernelWide && waiting > kWidenAtBytes) {
        m_kernelWide = true;
        m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kWideKernelBytes);
    } else if (m_kernelWide && waiting == 0) {
        m_kernelWide = false;
        m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_kernelBytes);
    }
}

bool Connection::kernelKeepsUp() const {
#ifdef Q_OS_LINUX
    int queued = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQ, &queued) == 0)
        return queued < kKeepingUpKernelBytes;
#endif
    return m_socket->bytesToWrite() == 0;
}

qint64 Connection::socketRoom() const {
    return m_behind ? kBehindSocketBytes : kKeepingUpSocketBytes;
}

void Connection::pump() {
    adjustKernelBuffer();
    if (m_queue.isEmpty())
        return; // the common case: nothing waits, nothing to judge
    m_behind = !kernelKeepsUp();
    // A frame that must arrive cannot be replaced by a newer one, so it gains nothing by
    // waiting here: it goes on to the socket at once, and the socket writes as fast as the
    // kernel takes. Only keyed frames wait for room.
    while (!m_queue.isEmpty() &&
           (m_queue.frontKey() == 0 || m_socket->bytesToWrite() < socketRoom())) {
        m_socket->write(m_queue.front());
        m_queue.pop();
    }
}

qint64 Connection::unsentBytes() const {
    return m_socket->bytesToWrite() + m_queue.bytes();
}

qint64 Connection::reliableBacklog() const {
    return m_socket->bytesToWrite() + m_queue.reliableBytes();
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
    // that is working through a burst (many players joining at once) is left to it.
    const qint64 backlog = reliableBacklog();
    // And the kernel is full too: it is the peer that does not read, not the server that is
    // slow to write.
    const bool stuck = backlog > m_limits.maxBacklogBytes &&
                       m_lastBacklog > m_limits.maxBacklogBytes && backlog >= m_lastBacklog &&
                       !kernelKeepsUp();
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
        m_socket->write(heartbeatFrame());
        m_lastTx = now;
    }
    return std::nullopt;
}

void Connection::sayGoodbye() {
    m_socket->write(goodbyeFrame());
    m_socket->flush();
}

void Connection::detach() {
    m_reading = false;
    QObject::disconnect(m_socket, nullptr, &m_context, nullptr);
    while (!m_queue.isEmpty() && m_socket->isOpen()) {
        m_socket->write(m_queue.front());
        m_queue.pop();
    }
}

} // namespace zanthe::transport
