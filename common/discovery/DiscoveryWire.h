#pragma once

// The two datagrams of LAN discovery (UDP, on the session's port). A query is padded to the
// largest answer, and a server answers only a query of exactly that size, so an answer is
// never larger than the datagram that asked for it: a forged source address gains nothing.
//
//   query  (96 bytes)   "ZQRY" | version u8 (1) | 0 u8 | 0 u16 | nonce u32 | 84 zero bytes
//   answer (21 + n)     "ZANS" | version u8 (1) | flags u8 (bit 0: private) | players u16 |
//                       seats u16 | TCP port u16 | nonce u32 | server u32 | n u8 |
//                       n bytes of UTF-8 name
//
// Integers are little-endian, as everywhere on the wire; n is at most 75. `server` is drawn at
// random when a server starts, so that a client hearing the same server on several addresses lists
// it once.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace zanthe::discovery {

inline constexpr qsizetype kQueryBytes = 96;
inline constexpr qsizetype kAnswerHeaderBytes = 21;
inline constexpr qsizetype kMaxNameBytes = kQueryBytes - kAnswerHeaderBytes;
inline constexpr quint8 kVersion = 1;

struct Announcement {
    QString sessionName;
    quint16 players = 0;
    quint16 seats = 0;
    quint16 tcpPort = 0;
    bool isPrivate = false; // a password is asked; none travels here
    quint32 server = 0;     // the same for every answer of one server's run
};

QByteArray encodeQuery(quint32 nonce);
// The nonce of a well-formed query; nullopt for anything else.
std::optional<quint32> decodeQuery(const QByteArray& datagram);

// The session name is cut to kMaxNameBytes at a character boundary.
QByteArray encodeAnswer(const Announcement& announcement, quint32 nonce);
struct Answer {
    Announcement announcement;
    quint32 nonce = 0;
};
std::optional<Answer> decodeAnswer(const QByteArray& datagram);

} // namespace zanthe::discovery
