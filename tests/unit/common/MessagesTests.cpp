#include "codec/Messages.h"
#include "codec/NumberText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zanthe::codec;

namespace {

std::array<QString, kPlayerStateFields> sampleState() {
    std::array<QString, kPlayerStateFields> f;
    for (int i = 0; i < kPlayerStateFields - 1; ++i)
        f[size_t(i)] = signedForm(i * 37 - 500);
    f[1] = floatText(2280.5f);
    f[5] = doubleText(-1.5e16);
    f[kPlayerStateFields - 1] = QStringLiteral("1000000001");
    return f;
}

ScoreboardMessage sampleBoard() {
    ScoreboardMessage b;
    b.ids = {QStringLiteral("42"), QStringLiteral("-7")};
    b.colours = {QStringLiteral(" 255"), QStringLiteral(" 16777215")};
    b.kills = {QStringLiteral("3"), QStringLiteral("0")};
    b.deaths = {QStringLiteral("0"), QStringLiteral("12")};
    return b;
}

MessageReader behindType(const QByteArray& message) {
    return MessageReader(message, 1);
}

// Runs a reader over a message and reports whether it read it whole.
using Reads = std::function<bool(MessageReader&)>;

struct Sample {
    const char* name;
    QByteArray message;
    Reads read;
};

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
        const std::vector<RosterEntryWire> entries{
            {42, QStringLiteral("Ann")}, {-3, QString()}, {2147483647, u"Bo"_qs}};
        const QByteArray m = buildRoster(entries);
        auto r = behindType(m);
        EXPECT_EQ(readRoster(r)->entries, entries);
        EXPECT_TRUE(r.atEnd());
    }
    {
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
        EXPECT_EQ(readPlayerState(r)->fields, fields);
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
        for (qsizetype len = 1; len < s.message.size(); ++len) {
            const QByteArray cut = s.message.left(len);
            MessageReader r(cut, 1);
            EXPECT_FALSE(s.read(r)) << s.name << " cut to " << len;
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
        EXPECT_EQ(r.offset(), s.message.size()) << s.name;
    }
}

TEST(Messages, RosterAndScoreboardRefuseBadHeads) {
    // Negative heads, even with enough bytes behind them for an entry.
    const QByteArray roster = QByteArray::fromHex("02"
                                                  "ffff"
                                                  "01000000"
                                                  "00000000");
    auto r1 = behindType(roster);
    EXPECT_FALSE(readRoster(r1));
    EXPECT_EQ(r1.offset(), 1);

    const QByteArray board = QByteArray::fromHex("04"
                                                 "0080"
                                                 "00000000");
    auto r2 = behindType(board);
    EXPECT_FALSE(readScoreboard(r2));
    EXPECT_EQ(r2.offset(), 1);

    // A large head with almost nothing behind it is refused, not allocated for.
    const QByteArray big = QByteArray::fromHex("02"
                                               "ff7f"
                                               "01000000"
                                               "00000000");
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
    EXPECT_FALSE(skipStrings(r, kPlayerStateFields + 1));
    EXPECT_EQ(r.offset(), 1);
    EXPECT_TRUE(skipStrings(r, 1));
    EXPECT_EQ(r.readString(), floatText(2280.5f));
    EXPECT_TRUE(skipStrings(r, kPlayerStateFields - 2));
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(skipStrings(r, 0));
}

TEST(Messages, RelayedCopyIsIdentical) {
    // What the server does for types 1, 6 and 7: copy every field's bytes unchanged.
    for (const QByteArray& m : {buildChat(u"x:>\u0000\xd800"), buildPlayerState(sampleState()),
                                buildKill(u"42", u"7", u" 0")}) {
        const int fields = m[0] == PKT_CHAT ? 1 : m[0] == PKT_KILL ? 3 : kPlayerStateFields;
        MessageReader r(m, 1);
        ASSERT_TRUE(skipStrings(r, fields));
        EXPECT_EQ(r.offset(), m.size());
        EXPECT_EQ(m.left(r.offset()), m);
    }
}
