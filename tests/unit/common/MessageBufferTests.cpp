/*
 * Checks that MessageWriter and MessageReader agree on one byte layout: little-endian integers,
 * and strings as a 32-bit count followed by that many UTF-16 units. Data goes from a writer
 * through data() into a reader, which must return the values when asked in the same order and then
 * stand at the end. A read that fails must leave the offset alone, so that the same reader can go
 * on with a smaller read.
 */
#include "codec/MessageBuffer.h"

#include <gtest/gtest.h>

using namespace zanthe::codec;

TEST(MessageBuffer, IntegersAreLittleEndianAndSignedOnReadBack) {
    MessageWriter w;
    w.appendBytes(0x7f, 1);
    w.appendBytes(-2, 2);
    w.appendBytes(0x12345678, 4);
    w.appendBytes(-42, 4);
    w.appendBytes(0x1ff, 1); // only the low byte is written
    EXPECT_EQ(w.data(), QByteArray::fromHex("7f"
                                            "feff"
                                            "78563412"
                                            "d6ffffff"
                                            "ff"));

    MessageReader r(w.data());
    EXPECT_EQ(r.readBytes(1), 0x7f);
    EXPECT_EQ(r.readInt16(), qint16(-2));
    EXPECT_EQ(r.readInt32(), 0x12345678);
    EXPECT_EQ(r.readBytes(4), -42);
    EXPECT_EQ(r.readByte(), quint8(0xff));
    EXPECT_TRUE(r.atEnd());
}

TEST(MessageBuffer, StringCarriesEveryCodeUnit) {
    // Empty, U+0000 inside, lone surrogates of both kinds, a proper pair, the top unit.
    const char16_t units[] = {u'a', 0x0000, u'b', 0xd800, 0xdc00, 0xd83d, 0xde00, 0xffff};
    // The length is passed explicitly because the array holds U+0000, which a constructor looking
    // for a terminator would take for the end.
    const QString odd(reinterpret_cast<const QChar*>(units), 8);
    ASSERT_EQ(odd.size(), 8);
    for (const QString& text : {QString(), QStringLiteral("Myself"), odd}) {
        MessageWriter w;
        w.appendString(text);
        EXPECT_EQ(w.offset(), 4 + 2 * text.size());
        MessageReader r(w.data());
        const auto back = r.readString();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, text);
        EXPECT_TRUE(r.atEnd());
        MessageReader s(w.data());
        EXPECT_TRUE(s.skipString());
        EXPECT_TRUE(s.atEnd());
    }
}

TEST(MessageBuffer, StringByteForm) {
    MessageWriter w;
    w.appendString(u"Hi\u00e9");
    EXPECT_EQ(w.data(), QByteArray::fromHex("03000000"
                                            "4800"
                                            "6900"
                                            "e900"));
}

TEST(MessageBuffer, ReadsPastTheEndFailAndLeaveOffset) {
    const QByteArray bytes = QByteArray::fromHex("01"
                                                 "0200");
    // Starting at 1 leaves two bytes, too few for a 32-bit value but enough for the readInt16
    // below, which gives 2 only if the failed reads before it consumed nothing.
    MessageReader r(bytes, 1);
    EXPECT_FALSE(r.readInt32());
    EXPECT_EQ(r.offset(), 1);
    EXPECT_FALSE(r.readBytes(3)); // not a width we read
    EXPECT_FALSE(r.readString());
    EXPECT_FALSE(r.skipString());
    EXPECT_EQ(r.offset(), 1);
    EXPECT_EQ(r.readInt16(), qint16(2));
    EXPECT_FALSE(r.readByte());
    EXPECT_FALSE(r.readInt16());
    EXPECT_EQ(r.offset(), 3);
}

// Doubling 0xffffffff units in 32 bits would wrap, so the huge count tests the length check itself
// as well as the missing data. A failed text read must also give back the four count bytes, hence
// offset 0 each time.
TEST(MessageBuffer, StringCountBeyondTheDataFails) {
    struct Case {
        const char* hex;
        const char* why;
    };
    const Case cases[] = {
        {"02000000"
         "4100",
         "one unit short"},
        {"01000000"
         "41",
         "half a unit"},
        {"ffffffff"
         "41004100",
         "forged huge count"},
        {"000000", "count itself cut"},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = QByteArray::fromHex(c.hex);
        MessageReader r(bytes);
        EXPECT_FALSE(r.readString()) << c.why;
        EXPECT_FALSE(r.skipString()) << c.why;
        EXPECT_EQ(r.offset(), 0) << c.why;
    }
}
