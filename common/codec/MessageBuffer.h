#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

namespace zanthe::codec {

// Builds one message: fields appended one after another, integers little-endian.
class MessageWriter {
public:
    MessageWriter() = default;

    // Writes the n low-order bytes of value, least significant first; n is 1, 2 or 4.
    void appendBytes(qint64 value, int n);
    // Writes a string field: a 32-bit little-endian count of UTF-16 code units, then the units
    // as UTF-16LE. Every 16-bit value travels unchanged, lone surrogates and U+0000 included.
    void appendString(QStringView text);
    // Sets aside room for a message whose size the caller knows, to spare reallocations.
    void reserve(qsizetype bytes) { m_data.reserve(bytes); }

    qsizetype offset() const { return m_data.size(); }
    const QByteArray& data() const { return m_data; }
    QByteArray take() { return std::move(m_data); }

private:
    QByteArray m_data;
};

// Reads fields back at a moving offset. Every read is bounds-checked: a read that would pass
// the end returns nullopt (or false), leaves the offset where it was, and reads nothing.
class MessageReader {
public:
    explicit MessageReader(QByteArrayView data, qsizetype offset = 0);

    // Takes n bytes (1, 2 or 4) as a signed integer of that width.
    std::optional<qint32> readBytes(int n);
    std::optional<quint8> readByte();
    std::optional<qint16> readInt16();
    std::optional<qint32> readInt32();
    std::optional<QString> readString();
    // Steps over one string field without decoding it.
    bool skipString();

    qsizetype offset() const { return m_offset; }
    qsizetype remaining() const { return m_data.size() - m_offset; }
    bool atEnd() const { return m_offset >= m_data.size(); }
    QByteArrayView data() const { return m_data; }

private:
    QByteArrayView m_data;
    qsizetype m_offset = 0;
};

} // namespace zanthe::codec
