/*
 * Converts queries and answers to and from their fixed byte layouts. The encoders start from a
 * zero-filled buffer and write fields at fixed offsets, so unused bytes go out as zero. The
 * decoders check size, magic and version before reading any field, and return nullopt on a
 * mismatch. An offset changed on one side must change on the other.
 */
#include "discovery/DiscoveryWire.h"

#include <QtEndian>

namespace zanthe::discovery {

namespace {

// Four characters with no terminating zero, so comparisons have to pass the length.
constexpr char kQueryMagic[4] = {'Z', 'Q', 'R', 'Y'};
constexpr char kAnswerMagic[4] = {'Z', 'A', 'N', 'S'};

void put16(char* at, quint16 value) {
    qToLittleEndian(value, at);
}
void put32(char* at, quint32 value) {
    qToLittleEndian(value, at);
}
quint16 get16(const char* at) {
    return qFromLittleEndian<quint16>(at);
}
quint32 get32(const char* at) {
    return qFromLittleEndian<quint32>(at);
}

// At most `limit` bytes of UTF-8, never half a character.
QByteArray cutUtf8(const QString& text, qsizetype limit) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= limit)
        return bytes;
    qsizetype end = limit;
    // bytes[end] is the first byte to be cut. While it is a continuation byte (10xxxxxx), the cut
    // would split a character, so it moves back. With 74 ASCII letters and then a two-byte "é", a
    // limit of 75 ends at 74 and drops the "é" whole.
    while (end > 0 && (quint8(bytes[end]) & 0xC0) == 0x80)
        --end;
    bytes.truncate(end);
    return bytes;
}

} // namespace

QByteArray encodeQuery(quint32 nonce) {
    // The full size matters: decodeQuery() accepts no other length.
    QByteArray datagram(kQueryBytes, '\0');
    std::copy(std::begin(kQueryMagic), std::end(kQueryMagic), datagram.data());
    datagram[4] = char(kVersion);
    put32(datagram.data() + 8, nonce);
    return datagram;
}

std::optional<quint32> decodeQuery(const QByteArray& datagram) {
    if (datagram.size() != kQueryBytes || !datagram.startsWith(QByteArrayView(kQueryMagic, 4)) ||
        quint8(datagram[4]) != kVersion)
        return std::nullopt;
    return get32(datagram.constData() + 8);
}

QByteArray encodeAnswer(const Announcement& announcement, quint32 nonce) {
    const QByteArray name = cutUtf8(announcement.sessionName, kMaxNameBytes);
    QByteArray datagram(kAnswerHeaderBytes + name.size(), '\0');
    char* d = datagram.data();
    std::copy(std::begin(kAnswerMagic), std::end(kAnswerMagic), d);
    d[4] = char(kVersion);
    d[5] = char(announcement.isPrivate ? 1 : 0);
    put16(d + 6, announcement.players);
    put16(d + 8, announcement.seats);
    put16(d + 10, announcement.tcpPort);
    put32(d + 12, nonce);
    put32(d + 16, announcement.server);
    // One byte is enough, as cutUtf8() has limited the name to 75 bytes.
    d[20] = char(name.size());
    std::copy(name.begin(), name.end(), d + kAnswerHeaderBytes);
    return datagram;
}

std::optional<Answer> decodeAnswer(const QByteArray& datagram) {
    if (datagram.size() < kAnswerHeaderBytes || datagram.size() > kQueryBytes ||
        !datagram.startsWith(QByteArrayView(kAnswerMagic, 4)) || quint8(datagram[4]) != kVersion)
        return std::nullopt;
    const char* d = datagram.constData();
    // Read as unsigned, since a plain char may be signed and turn a length above 127 negative.
    const qsizetype nameBytes = quint8(d[20]);
    // The length must match exactly: a 5-byte name needs a 26-byte datagram. A truncated name or
    // trailing bytes make the answer invalid.
    if (kAnswerHeaderBytes + nameBytes != datagram.size())
        return std::nullopt;
    Answer answer;
    // Only bit 0 is looked at; the other flag bits are ignored.
    answer.announcement.isPrivate = (quint8(d[5]) & 1) != 0;
    answer.announcement.players = get16(d + 6);
    answer.announcement.seats = get16(d + 8);
    answer.announcement.tcpPort = get16(d + 10);
    answer.nonce = get32(d + 12);
    answer.announcement.server = get32(d + 16);
    answer.announcement.sessionName =
        QString::fromUtf8(datagram.mid(kAnswerHeaderBytes, nameBytes));
    return answer;
}

} // namespace zanthe::discovery
