/*
 * Turns message fields into little-endian bytes and back, whatever the host's byte order. The
 * writer only appends to its own buffer. The reader walks a view it doesn't own, so the viewed
 * bytes must outlive it. Each read compares the field's whole size with remaining() before it
 * moves the offset, so a failed read can't leave the reader inside a field.
 */
#include "codec/MessageBuffer.h"

#include <QSysInfo>
#include <QtEndian>
#include <cstring>

namespace zanthe::codec {

namespace {

constexpr bool kLittleEndianHost = QSysInfo::ByteOrder == QSysInfo::LittleEndian;

quint32 loadU32(const char* p) {
    return qFromLittleEndian<quint32>(p);
}

} // namespace

void MessageWriter::appendBytes(qint64 value, int n) {
    Q_ASSERT(n == 1 || n == 2 || n == 4);
    // The assert is gone in release builds; this test then keeps n within bytes[4].
    if (n != 1 && n != 2 && n != 4)
        return;
    char bytes[4];
    // Negatives come out in two's complement: -2 with n = 2 gives FE FF. Higher bytes are dropped,
    // so 65537 becomes 01 00.
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((static_cast<quint64>(value) >> (8 * i)) & 0xff);
    m_data.append(bytes, n);
}

void MessageWriter::appendString(QStringView text) {
    const qsizetype units = text.size();
    // The count is 32 bits wide; no text a player can type comes near it.
    Q_ASSERT(units <= qsizetype(0xffffffffu));
    char head[4];
    qToLittleEndian<quint32>(static_cast<quint32>(units), head);
    m_data.append(head, 4);
    if (units == 0)
        return;
    if constexpr (kLittleEndianHost) {
        m_data.append(reinterpret_cast<const char*>(text.utf16()), units * 2);
    } else {
        const qsizetype at = m_data.size();
        m_data.resize(at + units * 2);
        qToLittleEndian<quint16>(text.utf16(), units, m_data.data() + at);
    }
}

// Clamping the offset keeps remaining() from starting out negative.
MessageReader::MessageReader(QByteArrayView data, qsizetype offset)
    : m_data(data), m_offset(qBound<qsizetype>(0, offset, data.size())) {}

std::optional<qint32> MessageReader::readBytes(int n) {
    if ((n != 1 && n != 2 && n != 4) || remaining() < n)
        return std::nullopt;
    const char* p = m_data.data() + m_offset;
    m_offset += n;
    switch (n) {
    case 1:
        // Sign-extends, so byte FF gives -1 here but 255 from readByte().
        return static_cast<qint8>(*p);
    case 2:
        return qFromLittleEndian<qint16>(p);
    default:
        return qFromLittleEndian<qint32>(p);
    }
}

std::optional<quint8> MessageReader::readByte() {
    if (remaining() < 1)
        return std::nullopt;
    return static_cast<quint8>(m_data[m_offset++]);
}

std::optional<qint16> MessageReader::readInt16() {
    if (auto v = readBytes(2))
        return static_cast<qint16>(*v);
    return std::nullopt;
}

std::optional<qint32> MessageReader::readInt32() {
    return readBytes(4);
}

std::optional<QString> MessageReader::readString() {
    if (remaining() < 4)
        return std::nullopt;
    const char* p = m_data.data() + m_offset;
    // Checked against what is left before anything is allocated, so a forged count costs nothing.
    const qint64 units = loadU32(p);
    // units is 64-bit so that doubling can't wrap: a count of 0x80000000 doubled in 32 bits would
    // be 0 and pass.
    if (units * 2 > remaining() - 4)
        return std::nullopt;
    m_offset += 4 + units * 2;
    if (units == 0)
        return QString();
    QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
    // p + 4 may be unaligned for 16-bit access, hence a byte copy.
    if constexpr (kLittleEndianHost)
        std::memcpy(text.data(), p + 4, static_cast<size_t>(units * 2));
    else
        qFromLittleEndian<quint16>(p + 4, units, text.data());
    return text;
}

bool MessageReader::skipString() {
    if (remaining() < 4)
        return false;
    // Must measure a field exactly as readString() does, or later fields shift.
    const qint64 units = loadU32(m_data.data() + m_offset);
    if (units * 2 > remaining() - 4)
        return false;
    m_offset += 4 + units * 2;
    return true;
}

} // namespace zanthe::codec
