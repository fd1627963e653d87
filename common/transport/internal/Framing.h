#pragma once

// The session transport's wire format (docs/PROTOCOL.md has it in full):
//
//   frame     = length:uint32le kind:uint8 payload[length - 1]     1 <= length <= frame limit
//   hello     = kind 1, client -> server: magic:uint32le "ZNTH", version:uint16le,
//               guid:string, name:string, and in version 2 password:string
//   welcome   = kind 2, server -> client: playerId:int32le, sessionName:string
//   refuse    = kind 3, server -> client: reason:uint8, description:string
//   data      = kind 4, either way: one application message, the whole payload
//   heartbeat = kind 5, either way: empty
//   goodbye   = kind 6, either way: empty
//
// Strings are the message codec's: uint32le count of UTF-16 code units, then UTF-16LE.

#include "transport/TransportTypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

class QIODevice;

namespace zanthe::transport::wire {

enum class FrameKind : quint8 {
    Hello = 1,
    Welcome = 2,
    Refuse = 3,
    Data = 4,
    Heartbeat = 5,
    Goodbye = 6,
};

using zanthe::transport::RefuseReason;

inline constexpr quint32 kHelloMagic = 0x48544E5A; // the bytes "ZNTH" little-endian
// Version 1 hellos carry no password; the server speaks both.
inline constexpr quint16 kProtocolVersion = 1;
inline constexpr quint16 kPasswordProtocolVersion = 2;
inline constexpr qsizetype kLengthBytes = 4;
inline constexpr qsizetype kHeaderBytes = kLengthBytes + 1;

// Appends one whole frame to `out` (header and payload).
void appendFrame(QByteArray& out, FrameKind kind, QByteArrayView payload);
QByteArray encodeFrame(FrameKind kind, QByteArrayView payload = {});

struct Hello {
    quint32 magic = 0;
    quint16 version = 0;
    QString guid;
    QString name;
    std::optional<QString> password; // version 2 only
};
struct Welcome {
    qint32 playerId = 0;
    QString sessionName;
};
struct Refuse {
    quint8 reason = 0; // kept raw: a newer server may send a reason this one does not know
    QString description;
};

// Payload encoders; encodeFrame wraps them.
// Version 1 without a password, version 2 with one.
QByteArray helloPayload(QStringView guid, QStringView name,
                        const std::optional<QString>& password = std::nullopt);
QByteArray welcomePayload(qint32 playerId, QStringView sessionName);
QByteArray refusePayload(RefuseReason reason, QStringView description);

// True when a player name holds a character that would break a line or a column where names
// are shown: U+0000 to U+001F, U+007F, and the line and paragraph separators U+2028, U+2029.
bool hasControlCharacters(QStringView name);

// Payload decoders: nullopt when the payload is cut short or has bytes left over. A hello of a
// version this side does not speak decodes to its magic and version alone.
std::optional<Hello> decodeHello(QByteArrayView payload);
std::optional<Welcome> decodeWelcome(QByteArrayView payload);
std::optional<Refuse> decodeRefuse(QByteArrayView payload);

// Reassembles frames from a byte stream split anywhere. It never trusts the length field:
// a length of 0, one above the limit, an unknown kind or a payload on a kind that carries
// none stops it for good (the connection is broken by then).
class FrameAssembler {
public:
    enum class Status { NeedMore, Frame, Oversize, Malformed };

    explicit FrameAssembler(qsizetype maxFrameBytes);

    void setMaxFrameBytes(qsizetype maxFrameBytes) { m_maxFrameBytes = maxFrameBytes; }
    qsizetype maxFrameBytes() const { return m_maxFrameBytes; }

    void append(QByteArrayView bytes);
    // Reads at most maxBytes of what the device has ready; returns how many were read.
    qint64 readFrom(QIODevice& device, qint64 maxBytes);

    // The next complete frame. After Frame, kind() and payload() describe it; the payload
    // view stays valid until the next append() or readFrom().
    Status next();
    FrameKind kind() const { return m_kind; }
    QByteArrayView payload() const { return m_payload; }
    // The length field that broke the limit, for the log line.
    quint32 badLength() const { return m_badLength; }

    qsizetype buffered() const { return m_buffer.size() - m_start; }

private:
    void compact();

    QByteArray m_buffer;
    qsizetype m_start = 0; // first byte not yet handed out
    qsizetype m_maxFrameBytes;
    FrameKind m_kind = FrameKind::Data;
    QByteArrayView m_payload;
    quint32 m_badLength = 0;
    Status m_failed = Status::NeedMore; // sticky once a frame was bad
};

} // namespace zanthe::transport::wire
