/*
 * Pins down the wire format and the way a byte stream is cut back into frames. A frame is a
 * four-byte little-endian length, a kind byte and a payload, and the length counts the kind byte
 * as well. The tests compare encoded handshakes with fixed bytes, feed FrameAssembler good and bad
 * streams through append() and next(), and decode payloads that are cut short or too long.
 */
#include "transport/internal/Framing.h"

#include <QList>
#include <QPair>
#include <gtest/gtest.h>

using namespace zanthe::transport::wire;
using Status = FrameAssembler::Status;

namespace {

// fromHex skips characters that are not hex digits, so the spaces in the test strings merely set
// the fields apart.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

} // namespace

// The bytes the protocol document shows; a change here is a change of the wire format.
TEST(Framing, HandshakeFramesHaveTheDocumentedBytes) {
    // The length 1b is 27: kind 1, magic 4, version 2, then a count of 4 with 8 bytes of text and
    // a count of 2 with 4 bytes. Counts are in UTF-16 units, not bytes.
    EXPECT_EQ(
        encodeFrame(FrameKind::Hello, helloPayload(u"{AB}", u"Al")).toHex(' '),
        hex("1b000000 01 5a4e5448 0100 04000000 7b0041004200 7d00 02000000 41006c00").toHex(' '));
    // A password raises the version field to 2 and adds a third string of 4 + 4 bytes, so the
    // length grows from 27 to 35, hex 23.
    EXPECT_EQ(encodeFrame(FrameKind::Hello, helloPayload(u"{AB}", u"Al", QStringLiteral("pw")))
                  .toHex(' '),
              hex("23000000 01 5a4e5448 0200 04000000 7b0041004200 7d00 02000000 41006c00 "
                  "02000000 70007700")
                  .toHex(' '));
    EXPECT_EQ(encodeFrame(FrameKind::Welcome, welcomePayload(-2, u"S")).toHex(' '),
              hex("0b000000 02 feffffff 01000000 5300").toHex(' '));
    EXPECT_EQ(encodeFrame(FrameKind::Refuse, refusePayload(RefuseReason::SessionFull, u"")),
              hex("06000000 03 01 00000000"));
    EXPECT_EQ(encodeFrame(FrameKind::Data, QByteArray("\x03", 1)), hex("02000000 04 03"));
    EXPECT_EQ(encodeFrame(FrameKind::Heartbeat), hex("01000000 05"));
    EXPECT_EQ(encodeFrame(FrameKind::Goodbye), hex("01000000 06"));
}

TEST(Framing, ReassemblesFramesFromEverySplitOfTheStream) {
    QByteArray stream;
    appendFrame(stream, FrameKind::Data, "first");
    appendFrame(stream, FrameKind::Heartbeat, {});
    appendFrame(stream, FrameKind::Data, QByteArray()); // an empty message is still a message
    appendFrame(stream, FrameKind::Data, QByteArray(300, 'x'));
    appendFrame(stream, FrameKind::Goodbye, {});

    // One to three bytes split even the length field; the last size delivers all five frames in a
    // single append.
    for (qsizetype chunk :
         {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(64), stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameAssembler rx(1000);
        QList<QPair<FrameKind, QByteArray>> frames;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            rx.append(QByteArrayView(stream).sliced(at, qMin(chunk, stream.size() - at)));
            Status s;
            // One append can complete several frames, so next() is called until it wants more.
            // Each payload is copied out before the assembler moves on.
            while ((s = rx.next()) == Status::Frame)
                frames.append({rx.kind(), rx.payload().toByteArray()});
            ASSERT_EQ(s, Status::NeedMore);
        }
        ASSERT_EQ(frames.size(), 5);
        EXPECT_EQ(frames[0], qMakePair(FrameKind::Data, QByteArray("first")));
        EXPECT_EQ(frames[1].first, FrameKind::Heartbeat);
        EXPECT_EQ(frames[2], qMakePair(FrameKind::Data, QByteArray()));
        EXPECT_EQ(frames[3].second, QByteArray(300, 'x'));
        EXPECT_EQ(frames[4].first, FrameKind::Goodbye);
        EXPECT_EQ(rx.buffered(), 0);
    }
}

// Bad input is judged from the header alone, before any body arrives, and the verdict sticks.
TEST(Framing, RejectsBadHeadersAsSoonAsTheyArrive) {
    struct Case {
        const char* name;
        QByteArray bytes;
        Status expected;
    };
    // With a limit of 100, hex 65 is 101 and one too many. "GET " read as a little-endian length
    // is 542393671, so stray text fails on size before its kind is looked at. Kinds 0 and 7 lie
    // just outside the valid 1 to 6.
    const Case cases[] = {
        {"zero length", hex("00000000"), Status::Malformed},
        {"one over the limit", hex("65000000"), Status::Oversize},
        {"huge length", hex("ffffffff"), Status::Oversize},
        {"text instead of a frame", "GET / HTTP/1.1\r\n", Status::Oversize},
        {"kind 0", hex("05000000 00"), Status::Malformed},
        {"kind 7", hex("05000000 07"), Status::Malformed},
        {"heartbeat with a payload", hex("02000000 05"), Status::Malformed},
        {"goodbye with a payload", hex("02000000 06"), Status::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler rx(100);
        rx.append(c.bytes);
        EXPECT_EQ(rx.next(), c.expected);
        // A faultless frame after the bad one must not bring the assembler back into step.
        rx.append(encodeFrame(FrameKind::Heartbeat));
        EXPECT_EQ(rx.next(), c.expected);
    }
    FrameAssembler atLimit(100);
    // 99 payload bytes and the kind byte make exactly 100, which is still accepted.
    atLimit.append(encodeFrame(FrameKind::Data, QByteArray(99, 'a')));
    EXPECT_EQ(atLimit.next(), Status::Frame);
}

TEST(Framing, HandshakePayloadsFailCleanlyWhenCutOrPadded) {
    const QByteArray hello = helloPayload(u"{GUID}", u"N\u00e4me");
    const auto decoded = decodeHello(hello);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->magic, kHelloMagic);
    EXPECT_EQ(decoded->version, kProtocolVersion);
    EXPECT_EQ(decoded->guid, u"{GUID}");
    EXPECT_EQ(decoded->name, u"N\u00e4me");
    // Every shorter prefix, the empty one included, must be refused, and so must a single byte too
    // many.
    for (qsizetype n = 0; n < hello.size(); ++n)
        EXPECT_FALSE(decodeHello(hello.left(n))) << n;
    EXPECT_FALSE(decodeHello(hello + '\0'));

    const QByteArray welcome = welcomePayload(7, u"Session");
    for (qsizetype n = 0; n < welcome.size(); ++n)
        EXPECT_FALSE(decodeWelcome(welcome.left(n))) << n;
    EXPECT_EQ(decodeWelcome(welcome)->playerId, 7);

    const QByteArray refuse = refusePayload(RefuseReason::NameTooLong, u"too long");
    for (qsizetype n = 0; n < refuse.size(); ++n)
        EXPECT_FALSE(decodeRefuse(refuse.left(n))) << n;
    // The decoded reason is the raw byte from the wire, hence the cast for the comparison.
    EXPECT_EQ(decodeRefuse(refuse)->reason, quint8(RefuseReason::NameTooLong));
}
