/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into them. On
 * the way out, a payload builder's result goes through encodeFrame() or appendFrame(). On the way
 * in, append() or readFrom() fills the assembler's buffer, next() is called until it stops
 * returning Frame, and a payload decoder takes the view it left. Taking a frame only moves
 * m_start; the bytes are dropped when more input is added.
 */
#include "transport/internal/Framing.h"

#include "codec/MessageBuffer.h"

#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace zanthe::transport::wire {

void appendFrame(QByteArray& out, FrameKind kind, QByteArrayView payload) {
    char header[kHeaderBytes];
    // The length counts the kind byte but not itself: a 3-byte payload is sent as length 4 and
    // takes 8 bytes in all.
    qToLittleEndian<quint32>(static_cast<quint32>(payload.size() + 1), header);
    header[kLengthBytes] = static_cast<char>(kind);
    out.append(header, kHeaderBytes);
    out.append(payload.data(), payload.size());
}

QByteArray encodeFrame(FrameKind kind, QByteArrayView payload) {
    QByteArray out;
    out.reserve(kHeaderBytes + payload.size());
    appendFrame(out, kind, payload);
    return out;
}

QByteArray helloPayload(QStringView guid, QStringView name,
                        const std::optional<QString>& password) {
    codec::MessageWriter w;
    w.appendBytes(kHelloMagic, 4);
    // The test is for a password being present, not for its text, so an empty one still makes a
    // version 2 hello.
    w.appendBytes(password ? kPasswordProtocolVersion : kProtocolVersion, 2);
    w.appendString(guid);
    w.appendString(name);
    if (password)
        w.appendString(*password);
    return w.take();
}

QByteArray welcomePayload(qint32 playerId, QStringView sessionName) {
    codec::MessageWriter w;
    w.appendBytes(playerId, 4);
    w.appendString(sessionName);
    return w.take();
}

QByteArray refusePayload(RefuseReason reason, QStringView description) {
    codec::MessageWriter w;
    w.appendBytes(static_cast<quint8>(reason), 1);
    w.appendString(description);
    return w.take();
}

bool hasControlCharacters(QStringView name) {
    return std::any_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || u == 0x7F || u == 0x2028 || u == 0x2029;
    });
}

std::optional<Hello> decodeHello(QByteArrayView payload) {
    codec::MessageReader r(payload);
    const auto magic = r.readInt32();
    const auto version = r.readInt16();
    if (!magic || !version)
        return std::nullopt;
    Hello hello{static_cast<quint32>(*magic), static_cast<quint16>(*version), {}, {}, {}};
    // Returns before the strings and the atEnd() check, since another version may lay out the rest
    // differently. The magic is handed back as read, not compared here.
    if (hello.version != kProtocolVersion && hello.version != kPasswordProtocolVersion)
        return hello;
    auto guid = r.readString();
    auto name = r.readString();
    if (!guid || !name)
        return std::nullopt;
    hello.guid = std::move(*guid);
    hello.name = std::move(*name);
    if (hello.version == kPasswordProtocolVersion) {
        auto password = r.readString();
        if (!password)
            return std::nullopt;
        hello.password = std::move(*password);
    }
    if (!r.atEnd())
        return std::nullopt;
    return hello;
}

std::optional<Welcome> decodeWelcome(QByteArrayView payload) {
    codec::MessageReader r(payload);
    const auto id = r.readInt32();
    auto sessionName = r.readString();
    if (!id || !sessionName || !r.atEnd())
        return std::nullopt;
    return Welcome{*id, std::move(*sessionName)};
}

std::optional<Refuse> decodeRefuse(QByteArrayView payload) {
    codec::MessageReader r(payload);
    const auto reason = r.readByte();
    auto description = r.readString();
    if (!reason || !description || !r.atEnd())
        return std::nullopt;
    return Refuse{*reason, std::move(*description)};
}

FrameAssembler::FrameAssembler(qsizetype maxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}

// Moves the unread bytes to the front, which overwrites what payload() points at. The ranges can
// overlap, hence memmove.
void FrameAssembler::compact() {
    if (m_start == 0)
        return;
    const qsizetype left = m_buffer.size() - m_start;
    if (left > 0)
        std::memmove(m_buffer.data(), m_buffer.constData() + m_start, static_cast<size_t>(left));
    m_buffer.resize(left); // keeps the capacity, so a steady stream allocates nothing
    m_start = 0;
}

void FrameAssembler::append(QByteArrayView bytes) {
    if (m_failed != Status::NeedMore)
        return;
    compact();
    m_buffer.append(bytes.data(), bytes.size());
}

qint64 FrameAssembler::readFrom(QIODevice& device, qint64 maxBytes) {
    if (m_failed != Status::NeedMore)
        return 0;
    // Bounded by what is ready, so the buffer grows only by bytes that can be read now. With
    // nothing to read it returns before compact(), and the last payload view stays intact.
    const qint64 want = qMin(device.bytesAvailable(), maxBytes);
    if (want <= 0)
        return 0;
    compact();
    const qsizetype at = m_buffer.size();
    m_buffer.resize(at + want);
    const qint64 got = device.read(m_buffer.data() + at, want);
    // Cuts off the part that read() did not fill; on an error (-1) the buffer is back to its
    // earlier unread bytes.
    m_buffer.resize(at + qMax<qint64>(got, 0));
    return qMax<qint64>(got, 0);
}

FrameAssembler::Status FrameAssembler::next() {
    if (m_failed != Status::NeedMore)
        return m_failed;
    const qsizetype have = m_buffer.size() - m_start;
    if (have < kLengthBytes)
        return Status::NeedMore;
    const char* p = m_buffer.constData() + m_start;
    const quint32 length = qFromLittleEndian<quint32>(p);
    if (length == 0) {
        m_badLength = 0;
        return m_failed = Status::Malformed;
    }
    // Judged from the length field alone, so a frame above the limit is never buffered while
    // waiting for its end. Both sides are widened to 64 bits, which keeps a length above 2^31
    // positive.
    if (qint64(length) > qint64(m_maxFrameBytes)) {
        m_badLength = length;
        return m_failed = Status::Oversize;
    }
    if (have < kHeaderBytes)
        return Status::NeedMore;
    // The kind is judged before the payload arrives, so garbage is caught at its fifth byte.
    const auto kind = static_cast<quint8>(p[kLengthBytes]);
    if (kind < quint8(FrameKind::Hello) || kind > quint8(FrameKind::Goodbye))
        return m_failed = Status::Malformed;
    const qsizetype payloadSize = qsizetype(length) - 1;
    const bool empty = kind == quint8(FrameKind::Heartbeat) || kind == quint8(FrameKind::Goodbye);
    if (empty && payloadSize != 0)
        return m_failed = Status::Malformed;
    if (have < kLengthBytes + qsizetype(length))
        return Status::NeedMore;
    m_kind = static_cast<FrameKind>(kind);
    m_payload = QByteArrayView(p + kHeaderBytes, payloadSize);
    // With length 4, the payload is 3 bytes and m_start moves on by 8, to the next frame's length
    // field. The buffer itself is untouched, so the view just set stays valid.
    m_start += kLengthBytes + qsizetype(length);
    return Status::Frame;
}

} // namespace zanthe::transport::wire
