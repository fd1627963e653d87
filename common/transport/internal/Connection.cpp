#include "transport/internal/Connection.h"

#include "transport/internal/TransportInternal.h"

#include <QTcpSocket>

namespace zanthe::transport {

using namespace wire;

Connection::Connection(QTcpSocket* socket, Sink& sink, const Limits& limits,
                       const QElapsedTimer& clock, qsizetype maxFrameBytes)
    : m_socket(socket), m_sink(sink), m_limits(limits), m_clock(clock), m_rx(maxFrameBytes) {
    m_lastRx = m_lastTx = now();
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

bool Connection::sendEncoded(const QByteArray& frame, qint64 now) {
    return writeFrame(frame, now);
}

void Connection::sendControl(FrameKind kind, QByteArrayView payload, qint64 now) {
    m_socket->write(encodeFrame(kind, payload));
    m_lastTx = now;
}

bool Connection::writeFrame(const QByteArray& frame, qint64 now) {
    m_socket->write(frame);
    m_lastTx = now;
    if (cutDue())
        return false;
    if (m_socket->bytesToWrite() > m_limits.maxBacklogBytes) {
        m_cutReason = backlogReason();
        return false;
    }
    return true;
}

qint64 Connection::unsentBytes() const {
    return m_socket->bytesToWrite();
}

QString Connection::backlogReason() const {
    return QStringLiteral("unsent backlog of %1 bytes passed the limit of %2")
        .arg(m_socket->bytesToWrite())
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
    if (m_socket->bytesToWrite() > m_limits.maxBacklogBytes)
        return Cut{Cut::Kind::Backlog, backlogReason()};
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
}

} // namespace zanthe::transport
