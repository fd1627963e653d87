/*
 * Tests the seven message types by building each one, reading it back and comparing fields, exact
 * bytes and the reader's final offset. A message starts with a type byte, so readers here begin at
 * offset 1 and take the fields in the order the builder wrote them. The shared samples feed the
 * tests that cut messages short or pad them. Throughout, a reader succeeds only when its whole
 * message is present, and on failure it returns to where it started. The last test adds caps,
 * under which a read can also end in TooLong.
 */
#include "codec/FieldStreams.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zanthe::codec;

namespace {

// Gives the fields distinct texts, so that two swapped fields show up in a comparison: field 0 is
// "-500", field 14 is " 18". Fields 1 and 5 are then replaced by a fraction and an exponent form,
// and the last field, which the loop leaves out, gets a row of digits.
std::array<QString, kPlayerStateFields> sampleState() {
    std::array<QString, kPlayerStateFields> f;
    for (int i = 0; i < kPlayerStateFields - 1; ++i)
        f[size_t(i)] = signedForm(i * 37 - 500);
    f[1] = floatText(2280.5f);
    f[5] = doubleText(-1.5e16);
    f[kPlayerStateFields - 1] = QStringLiteral("1000000001");
    return f;
}

// The four lists are parallel columns, so one index is one player: index 0 is id 42 with colour "
// 255", 3 kills and 0 deaths. The lists must stay equally long.
ScoreboardMessage sampleBoard() {
    ScoreboardMessage b;
    b.ids = {QStringLiteral("42"), QStringLiteral("-7")};
    b.colours = {QStringLiteral(" 255"), QStringLiteral(" 16777215")};
    b.kills = {QStringLiteral("3"), QStringLiteral("0")};
    b.deaths = {QStringLiteral("0"), QStringLiteral("12")};
    return b;
}

// Offset 1 is where the fields start, and also the offset a failed read has to return to.
MessageReader behindType(const QByteArray& message) {
    return MessageReader(message, 1);
}

// Runs a reader over a message and reports whether it read it whole.
using Reads = std::function<bool(MessageReader&)>;

// Pairs a built message with the reader that fits it, so one loop can treat all types alike; the
// name only labels failures.
struct Sample {
    const char* name;
    QByteArray message;
    Reads read;
};

// The order matters: TypeBytes compares the sample at index i with its own list at index i, and
// loops up to the number of samples. A sample added here needs its type at the same place in that
// list. Each lambda reduces the optional result of a reader to whether it holds a value.
std::vector<Sample> samples() {
    return {
        {"chat", buildChat(u"Myself:>hello"), [](MessageReader& r) { return bool(readChat(r)); }},
        {"roster", buildRoster({{42, QStringLiteral("Ann")}, {-3, QString()}, {7, u"Bo"_qs}}),
         [](MessageReader& r) { return bool(readRoster(r)); }},
        {"player left", buildPlayerLeft(-42),
         [](MessageReader& r) { return bool(readPlayerLeft(r)); }},
        {"scoreboard", buildScoreboard(sampleBoard()),
         [](MessageReader& r) { return bool(readScoreboard(r)); }},
        {"colour", buildColour(u" 42", u" 65280"),
         [](MessageReader& r) { return bool(readColour(r)); }},
        {"player state", buildPlayerState(sampleState()),
         [](MessageReader& r) { return bool(readPlayerState(r)); }},
        {"kill", buildKill(u"42", u"-7", u" 9"),
         [](MessageReader& r) { return bool(readKill(r)); }},
    };
}

} // namespace

TEST(Messages, TypeBytes) {
    const PacketType expected[] = {PKT_CHAT,   PKT_ROSTER,       PKT_PLAYER_LEFT, PKT_SCOREBOARD,
                                   PKT_COLOUR, PKT_PLAYER_STATE, PKT_KILL};
    const auto all = samples();
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(messageType(all[i].message), quint8(expected[i])) << all[i].name;
    EXPECT_EQ(messageType(QByteArray()), std::nullopt);
}

TEST(Messages, EveryMessageRoundTrips) {
    {
        const QByteArray m = buildChat(u"Myself:>");
        auto r = behindType(m);
        EXPECT_EQ(readChat(r)->line, u"Myself:>"_qs);
        EXPECT_TRUE(r.atEnd());
    }
    {
        // Covers an ordinary entry, a negative id with an empty name, and the largest 32-bit id.
        const std::vector<RosterEntryWire> entries{
            {42, QStringLiteral("Ann")}, {-3, QString()}, {2147483647, u"Bo"_qs}};
        const QByteArray m = buildRoster(entries);
        auto r = behindType(m);
        EXPECT_EQ(readRoster(r)->entries, entries);
        EXPECT_TRUE(r.atEnd());
    }
    {
        // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an
        // int, so negating that literal would not give an int.
        const QByteArray m = buildPlayerLeft(-2147483647 - 1);
        auto r = behindType(m);
        EXPECT_EQ(readPlayerLeft(r)->id, -2147483647 - 1);
    }
    {
        const ScoreboardMessage board = sampleBoard();
        const QByteArray m = buildScoreboard(board);
        auto r = behindType(m);
        const auto back = readScoreboard(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ids, board.ids);
        EXPECT_EQ(back->colours, board.colours);
        EXPECT_EQ(back->kills, board.kills);
        EXPECT_EQ(back->deaths, board.deaths);
        EXPECT_TRUE(r.atEnd());
    }
    {
        const QByteArray m = buildColour(u"-42", u" 65280");
        auto r = behindType(m);
        const auto back = readColour(r);
        EXPECT_EQ(back->idText, u"-42"_qs);
        EXPECT_EQ(back->colourText, u" 65280"_qs);
    }
    {
        const auto fields = sampleState();
        const QByteArray m = buildPlayerState(fields);
        auto r = behindType(m);
        // The builder took a plain array while the reader returns named fields; textsOf lists
        // those in wire order again so that the two can be compared.
        EXPECT_EQ(textsOf(*readPlayerState(r)), fields);
        EXPECT_TRUE(r.atEnd());
    }
    {
        const QByteArray m = buildKill(u"42", u"7", u" 0");
        auto r = behindType(m);
        const auto back = readKill(r);
        EXPECT_EQ(back->victim, u"42"_qs);
        EXPECT_EQ(back->shooter, u"7"_qs);
        EXPECT_EQ(back->shot, u" 0"_qs);
    }
}

TEST(Messages, ByteForms) {
    // The roster's 16-bit head is the highest index, not the count: one entry gives 0 here and two
    // entries give 1 below. Each entry is a 32-bit id followed by the name as a counted string.
    EXPECT_EQ(buildRoster({{42, QStringLiteral("A")}}), QByteArray::fromHex("02"
                                                                            "0000"
                                                                            "2a000000"
                                                                            "01000000"
                                                                            "4100"));
    EXPECT_EQ(buildRoster({{-2, QString()}, {1, QStringLiteral("B")}}),
              QByteArray::fromHex("02"
                                  "0100"
                                  "feffffff"
                                  "00000000"
                                  "01000000"
                                  "01000000"
                                  "4200"));
    EXPECT_EQ(buildPlayerLeft(-42), QByteArray::fromHex("03"
                                                        "d6ffffff"));
    ScoreboardMessage one;
    one.ids = {QStringLiteral("4")};
    one.colours = {QStringLiteral(" 1")};
    one.kills = {QStringLiteral("0")};
    one.deaths = {QString()};
    // Unlike the roster, the scoreboard head is the number of rows, so a single row gives 1. The
    // empty deaths text still takes its four count bytes.
    EXPECT_EQ(buildScoreboard(one), QByteArray::fromHex("04"
                                                        "0100"
                                                        "01000000"
                                                        "3400"
                                                        "02000000"
                                                        "2000"
                                                        "3100"
                                                        "01000000"
                                                        "3000"
                                                        "00000000"));
    // The leading blank of signedForm travels with the number, so " 42" counts three units and "
    // 255" four.
    EXPECT_EQ(buildColour(signedForm(42), signedForm(255)), QByteArray::fromHex("05"
                                                                                "03000000"
                                                                                "2000"
                                                                                "3400"
                                                                                "3200"
                                                                                "04000000"
                                                                                "2000"
                                                                                "3200"
                                                                                "3500"
                                                                                "3500"));
    // The victim in plainForm has no blank and counts two units, while the shot " 3" counts two
    // because of its blank.
    EXPECT_EQ(buildKill(plainForm(42), u"7", signedForm(3)), QByteArray::fromHex("07"
                                                                                 "02000000"
                                                                                 "3400"
                                                                                 "3200"
                                                                                 "01000000"
                                                                                 "3700"
                                                                                 "02000000"
                                                                                 "2000"
                                                                                 "3300"));
    EXPECT_EQ(buildChat(u""), QByteArray::fromHex("01"
                                                  "00000000"));
}

TEST(Messages, EveryTruncationFailsCleanly) {
    for (const Sample& s : samples()) {
        // Starts at 1 because the type byte has to be there for the reader to start behind it. For
        // the five-byte player left message this tries lengths 1 to 4, all inside or just before
        // the id.
        for (qsizetype len = 1; len < s.message.size(); ++len) {
            const QByteArray cut = s.message.left(len);
            MessageReader r(cut, 1);
            EXPECT_FALSE(s.read(r)) << s.name << " cut to " << len;
            // Holds even when earlier fields were read completely before the cut was met: the
            // offset goes back to the start of the message body, not to the field that failed.
            EXPECT_EQ(r.offset(), 1) << s.name << " cut to " << len;
        }
        MessageReader whole(s.message, 1);
        EXPECT_TRUE(s.read(whole)) << s.name;
        EXPECT_TRUE(whole.atEnd()) << s.name;
    }
}

TEST(Messages, BytesBehindTheLastFieldAreIgnored) {
    for (const Sample& s : samples()) {
        const QByteArray padded = s.message + QByteArray::fromHex("ffffffff00");
        MessageReader r(padded, 1);
        EXPECT_TRUE(s.read(r)) << s.name;
        // The end comes from the counts inside the message, not from the size of the buffer, so
        // the five extra bytes stay unread.
        EXPECT_EQ(r.offset(), s.message.size()) << s.name;
    }
}

TEST(Messages, RosterAndScoreboardRefuseBadHeads) {
    // Negative heads, even with enough bytes behind them for an entry.
    const QByteArray roster = QByteArray::fromHex("02"
                                                  "ffff"
                                                  "01000000"
                                                  "00000000");
    // The head ffff is -1. As a highest index that would describe a roster without entries, yet
    // the reader refuses it and gives back the two head bytes.
    auto r1 = behindType(roster);
    EXPECT_FALSE(readRoster(r1));
    EXPECT_EQ(r1.offset(), 1);

    const QByteArray board = QByteArray::fromHex("04"
                                                 "0080"
                                                 "00000000");
    // The head 0080 is 0x8000, which is -32768 as a signed 16-bit number.
    auto r2 = behindType(board);
    EXPECT_FALSE(readScoreboard(r2));
    EXPECT_EQ(r2.offset(), 1);

    // A large head with almost nothing behind it is refused, not allocated for.
    const QByteArray big = QByteArray::fromHex("02"
                                               "ff7f"
                                               "01000000"
                                               "00000000");
    // The head ff7f is 32767 and announces 32768 entries. An entry takes at least 8 bytes, four
    // for the id and four for the name's count, so 262144 bytes would be needed where 8 follow.
    auto r3 = behindType(big);
    EXPECT_FALSE(readRoster(r3));

    // An empty scoreboard is well-formed.
    const QByteArray empty = buildScoreboard({});
    auto r4 = behindType(empty);
    const auto back = readScoreboard(r4);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->ids.isEmpty());
}

TEST(Messages, SkipStringsStepsOverPlayerStateFields) {
    const QByteArray m = buildPlayerState(sampleState());
    auto r = behindType(m);
    // One string more than the message holds: the skip passes all the real fields before it fails,
    // and must still return to offset 1.
    EXPECT_FALSE(skipStrings(r, kPlayerStateFields + 1));
    EXPECT_EQ(r.offset(), 1);
    EXPECT_TRUE(skipStrings(r, 1));
    EXPECT_EQ(r.readString(), floatText(2280.5f));
    // One field was skipped and one read, so two fewer than the total remain, and this skip must
    // land exactly on the end.
    EXPECT_TRUE(skipStrings(r, kPlayerStateFields - 2));
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(skipStrings(r, 0));
}

TEST(Messages, RelayedCopyIsIdentical) {
    // What the server does for types 1, 6 and 7: copy every field's bytes unchanged.
    for (const QByteArray& m : {buildChat(u"x:>\u0000\xd800"), buildPlayerState(sampleState()),
                                buildKill(u"42", u"7", u" 0")}) {
        const int fields = m[0] == PKT_CHAT ? 1 : m[0] == PKT_KILL ? 3 : kPlayerStateFields;
        // The number of strings depends on the type: one for chat, three for a kill, and the full
        // field list for a player state. Stepping over them reads only the counts' worth of bytes
        // and needs no decoded text.
        MessageReader r(m, 1);
        ASSERT_TRUE(skipStrings(r, fields));
        EXPECT_EQ(r.offset(), m.size());
        EXPECT_EQ(m.left(r.offset()), m);
    }
}

// The example snapshot of docs/PROTOCOL.md 5.6, written from the named fields: the field list
// must put every field where the document says.
TEST(Messages, TheNamedSnapshotFieldsTravelInTheDocumentedOrder) {
    // The texts are mostly distinct in the part compared byte by byte below, so a field moved in
    // the list changes the expected bytes. The shots after the first are filled alike and count
    // mainly towards the size.
    PlayerStateMessage state;
    state.id = u" 42"_qs;
    state.shipLeft = u" 2280"_qs;
    state.shipTop = u" 2520.5"_qs;
    state.destX = u" 5000"_qs;
    state.destY = u" 2520"_qs;
    state.aimSlope = u"-0.25"_qs;
    state.stepX = u" 150"_qs;
    state.stepY = u"-3"_qs;
    state.aimSide = u" 1"_qs;
    state.shots[0] = {u" 2770"_qs, u" 2717.5"_qs, u" 30"_qs, u" 150"_qs, u"-38"_qs};
    for (size_t k = 1; k < state.shots.size(); ++k)
        state.shots[k] = {u" 1200"_qs, u" 360"_qs, u" 0"_qs, u" 0"_qs, u" 0"_qs};
    state.visibility = u"1000000000"_qs;

    const QByteArray m = buildPlayerState(state);
    // One type byte, 60 counts of 4 bytes and 205 units of 2 bytes: 1 + 240 + 410 = 651. The units
    // are 38 before the shots, 22 in shot 0, 9 x 15 in the other shots and 10 in the visibility
    // text. measure has to agree with what the builder really writes.
    EXPECT_EQ(m.size(), 651);
    EXPECT_EQ(measure(state), 651);
    // These 144 bytes cover the type, the nine fields before the shots and the first two texts of
    // shot 0, except for the very last byte of " 2717.5".
    EXPECT_EQ(m.first(0x90), QByteArray::fromHex("06030000002000340032000500000020"
                                                 "00320032003800300007000000200032"
                                                 "003500320030002e0035000500000020"
                                                 "00350030003000300005000000200032"
                                                 "00350032003000050000002d0030002e"
                                                 "00320035000400000020003100350030"
                                                 "00020000002d00330002000000200031"
                                                 "00050000002000320037003700300007"
                                                 "000000200032003700310037002e0035"));
    MessageReader r(m, 1);
    const auto back = readPlayerState(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(textsOf(*back), textsOf(state));
    EXPECT_EQ(back->shots[0].vy, u"-38"_qs);
    EXPECT_EQ(back->visibility, u"1000000000"_qs);
}

// A reader that holds a peer to the caps steps over a long text undecoded (TooLong) and cuts
// nothing short that an honest client writes; without caps it reads anything the bytes hold.
TEST(Messages, CapsOnTextsAndOnTheSnapshotSize) {
    // This is the longest text a 32-bit number can have, 11 units; one more character makes 12 and
    // goes past the cap.
    const QString longest = u"-2147483648"_qs;
    const QString tooLong = longest + u'0';
    PlayerStateTexts big;
    big.fill(u" 0"_qs);
    // 1 + 60 x 4 head bytes + 2 x units is odd: the longest snapshot under the cap has 2047
    // bytes, the next one 2049.
    big[1] = QString((2047 - 1 - 60 * 4 - 2 * 2 * 59) / 2, u'1');
    // Field 1 holds 785 units here, far more than a kill field may have, and the snapshot still
    // reads under caps: it is held to its total size, not to a length per text.
    const QByteArray atCap = buildPlayerState(big);
    big[1] += u'1';
    const QByteArray pastCap = buildPlayerState(big);
    ASSERT_EQ(atCap.size(), 2047);
    ASSERT_EQ(pastCap.size(), 2049);

    // The status belongs to the first field that fails. In the kill with the long shooter that
    // text fills bytes 11 to 34 of 41, so a cut at 12 bytes ends inside it and gives EndsEarly,
    // while a cut at 40 leaves it whole and gives TooLong although the shot is damaged. chatPrefix
    // is the length of "Ann:>", which comes on top of the units allowed for the chat text itself.
    struct Case {
        const char* name;
        QByteArray message;
        qsizetype chatPrefix;
        FieldStatus capped;
    };
    const Case cases[] = {
        {"kill at the cap", buildKill(longest, longest, longest), 0, FieldStatus::Read},
        {"kill shooter past it", buildKill(u"1", tooLong, u"2"), 0, FieldStatus::TooLong},
        {"kill cut inside a long field", buildKill(u"1", tooLong, u"2").first(12), 0,
         FieldStatus::EndsEarly},
        {"kill cut behind a long field", buildKill(u"1", tooLong, u"2").first(40), 0,
         FieldStatus::TooLong},
        {"colour past it", buildColour(u" 1", tooLong), 0, FieldStatus::TooLong},
        {"chat at the cap", buildChat(u"Ann:>"_qs + QString(kMaxChatTextUnits, u'x')), 5,
         FieldStatus::Read},
        {"chat past it", buildChat(u"Ann:>"_qs + QString(kMaxChatTextUnits + 1, u'x')), 5,
         FieldStatus::TooLong},
        {"snapshot of 2047 bytes", atCap, 0, FieldStatus::Read},
        {"snapshot of 2049 bytes", pastCap, 0, FieldStatus::TooLong},
    };
    for (const Case& c : cases) {
        // The argument chooses the message type and serves as the target to read into. Each case
        // runs three times: read with caps, skip with the same caps, which must reach the same
        // status, and read without caps.
        const auto check = [&](auto message) {
            using M = decltype(message);
            MessageReader capped(c.message, 1);
            EXPECT_EQ(read(capped, message, Caps::held(c.chatPrefix)), c.capped) << c.name;
            EXPECT_EQ(capped.offset(), c.capped == FieldStatus::Read ? c.message.size() : 1)
                << c.name;
            MessageReader skipped(c.message, 1);
            EXPECT_EQ(skip<M>(skipped, Caps::held(c.chatPrefix)), c.capped) << c.name;
            MessageReader plain(c.message, 1);
            // The case name decides the expectation here: without caps only truncated messages
            // fail, and they are recognised by " cut " with a blank on both sides. A new truncated
            // case needs that word in its name, and other cases must avoid it.
            const bool cut = std::string_view(c.name).find(" cut ") != std::string_view::npos;
            EXPECT_EQ(read(plain, message) == FieldStatus::Read, !cut) << c.name;
        };
        // The type byte picks the struct at run time because check needs it as a static type. The
        // default branch takes the snapshots.
        switch (c.message[0]) {
        case PKT_KILL:
            check(KillMessage{});
            break;
        case PKT_COLOUR:
            check(ColourMessage{});
            break;
        case PKT_CHAT:
            check(ChatMessage{});
            break;
        default:
            check(PlayerStateMessage{});
        }
    }
}
