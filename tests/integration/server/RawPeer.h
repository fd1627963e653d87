/*
 * Bytes flow one way through a peer: read() drains the socket into pending, cuts whole frames off
 * its front, and passes each Data payload to decodeMessage, whose result is added to got. Nothing
 * runs in the background, so id, got and closed change only while read() runs, and a test that
 * stops calling it lets data pile up in the kernel and then at the server. connect() must come
 * before any send or read, since it opens the socket. Tests inspect got directly or through
 * sawChat().
 */
#pragma once

// A client made of a plain non-blocking socket, for tests that need many of them, or one that
// reads only when told to: it speaks the handshake and records every message it reads.

#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "transport/internal/Framing.h"

#include <QByteArray>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zanthe::test {

// One message as the peer read it.
struct Got {
    quint8 type = 0;
    qint32 sender = 0;       // snapshot: field 1; departure: the ID
    // Stays -1 when no snapshot was decoded, which keeps it apart from a real serial of 0.
    int serial = -1;         // snapshot: field 2
    QString line;            // chat
    std::vector<qint32> ids; // roster, scoreboard: the IDs listed, in order
};

// A body that cannot be decoded still yields an entry with its type, but the other fields keep
// their defaults.
inline Got decodeMessage(const QByteArray& message) {
    Got g;
    g.type = codec::messageType(message).value_or(0);
    codec::MessageReader reader(message, 1);
    if (g.type == codec::PKT_CHAT) {
        g.line = codec::readChat(reader).value_or(codec::ChatMessage{}).line;
    } else if (g.type == codec::PKT_PLAYER_LEFT) {
        g.sender = codec::readPlayerLeft(reader).value_or(codec::PlayerLeftMessage{}).id;
    } else if (g.type == codec::PKT_PLAYER_STATE) {
        if (const auto state = codec::readPlayerState(reader)) {
            g.sender = qint32(codec::numericValue(state->id));
            // SlowReaderTest writes its running serial into this field, so the order of snapshots
            // can be checked.
            g.serial = int(codec::numericValue(state->shipLeft));
        }
    } else if (g.type == codec::PKT_ROSTER) {
        if (const auto roster = codec::readRoster(reader))
            for (const auto& entry : roster->entries)
                g.ids.push_back(entry.id);
    } else if (g.type == codec::PKT_SCOREBOARD) {
        if (const auto board = codec::readScoreboard(reader))
            for (const QString& id : board->ids)
                g.ids.push_back(qint32(codec::numericValue(id)));
    }
    return g;
}

struct RawPeer {
    int fd = -1;
    // Zero until read() meets the Welcome frame, which is what join() waits for.
    qint32 id = 0;
    QByteArray pending;
    std::vector<Got> got;
    qint64 bytesRead = 0;
    bool closed = false;

    RawPeer() = default;
    // A copy would close the same descriptor twice.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() {
        if (fd >= 0)
            ::close(fd);
    }

    // Connects and sends the hello; receiveBuffer > 0 makes the window it announces small.
    bool connect(quint16 port, const QString& guid, const QString& name, int receiveBuffer = 0) {
        // Being non-blocking, the connect below may report EINPROGRESS and finish later. True from
        // this method means only that the hello was handed to the kernel, not that the server has
        // answered.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (receiveBuffer > 0) // before the connect, so the window it announces is small
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            return false;
        return sendFrame(transport::wire::encodeFrame(transport::wire::FrameKind::Hello,
                                                      transport::wire::helloPayload(guid, name)));
    }

    bool join(quint16 port, const QString& guid, const QString& name, int receiveBuffer = 0) {
        return connect(port, guid, name, receiveBuffer) && waitUntil([&] {
                   read();
                   return id != 0;
               });
    }

    bool sendFrame(const QByteArray& frame) {
        return waitUntil([&] {
            // MSG_NOSIGNAL makes writing to a closed connection fail with an error instead of
            // raising SIGPIPE, which would end the test program.
            return ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) ==
                   frame.size();
        });
    }
    bool send(const QByteArray& message) {
        return sendFrame(transport::wire::encodeFrame(transport::wire::FrameKind::Data, message));
    }

    void read() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                pending.append(buffer, qsizetype(n));
                bytesRead += n;
                continue;
            }
            if (n == 0)
                closed = true;
            break;
        }
        // Parsing follows even when the connection has just ended, so messages that arrived before
        // the close are still recorded.
        qsizetype at = 0;
        for (;;) {
            if (pending.size() - at < 5)
                break;
            quint32 length;
            // The length counts the kind byte but not itself: a 10-byte message has length 11 and
            // fills 15 bytes, so the payload starts at offset 5 and at moves on by 15.
            std::memcpy(&length, pending.constData() + at, 4);
            if (pending.size() - at < 4 + qsizetype(length))
                break;
            const auto kind = transport::wire::FrameKind(quint8(pending[at + 4]));
            const QByteArray payload = pending.mid(at + 5, qsizetype(length) - 1);
            at += 4 + qsizetype(length);
            if (kind == transport::wire::FrameKind::Welcome)
                id = transport::wire::decodeWelcome(payload)
                         .value_or(transport::wire::Welcome{})
                         .playerId;
            else if (kind == transport::wire::FrameKind::Goodbye)
                closed = true;
            else if (kind == transport::wire::FrameKind::Data)
                got.push_back(decodeMessage(payload));
        }
        // Whatever is left is an incomplete frame, kept so the next read() can finish it.
        pending.remove(0, at);
    }

    // Needs the whole line, speaker's prefix included, and sees only what got holds since a test
    // last cleared it.
    bool sawChat(const QString& line) const {
        for (const Got& g : got)
            if (g.type == codec::PKT_CHAT && g.line == line)
                return true;
        return false;
    }
};

} // namespace zanthe::test
