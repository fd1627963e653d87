// Learning the own ID from the roster and registering the ship colour.

#include "SessionFixture.h"

namespace zanthe::session::test {
namespace {

// Delivers rosters and checks the own ID, the stored player list and the colour message sent in
// reply. The first roster settles the own ID; each further one replaces the list and triggers
// another registration until the scoreboard lists that ID. Malformed rosters must leave all three
// untouched.
QByteArray roster(std::vector<codec::RosterEntryWire> entries) {
    return codec::buildRoster(entries);
}

TEST_F(SessionTest, FirstRosterGivesMyIdFromItsLastEntryAndLaterOnesNever) {
    init();
    model.ownColour = 0xffffff;
    deliver(roster({{7, "Ann"}, {9, ""}, {12, "Cy"}}));
    EXPECT_EQ(model.ownId, 12);
    const std::vector<world::RosterEntry> expected{{"Ann", 7}, {"", 9}, {"Cy", 12}};
    EXPECT_EQ(model.roster, expected);

    // The last entry is now 40, yet the own ID stays 12: a client is last only in the first roster
    // it gets.
    deliver(roster({{7, "Ann"}, {12, "Cy"}, {40, "Dee"}}));
    EXPECT_EQ(model.ownId, 12);
    ASSERT_EQ(model.roster.size(), 3u);
    EXPECT_EQ(model.roster.back().id, 40);
}

TEST_F(SessionTest, ColourIsRegisteredAfterEveryRosterUntilTheScoreboardListsUs) {
    init();
    model.ownColour = 75;
    deliver(roster({{5, "Me"}}));
    deliver(roster({{5, "Me"}, {6, "You"}}));
    ASSERT_EQ(log->sent.size(), 2u);
    for (const QByteArray& sent : log->sent) {
        // Starts at offset 1 to skip the type byte, which is checked separately.
        codec::MessageReader reader(sent, 1);
        EXPECT_EQ(static_cast<quint8>(sent.at(0)), codec::PKT_COLOUR);
        const std::optional<codec::ColourMessage> colour = codec::readColour(reader);
        ASSERT_TRUE(colour);
        EXPECT_EQ(colour->idText, " 5");
        EXPECT_EQ(colour->colourText, " 75");
    }

    // Another player registered first: we are still not listed, so we register again.
    listOnScoreboard({"6"});
    deliver(roster({{5, "Me"}, {6, "You"}, {8, "Zed"}}));
    EXPECT_EQ(log->sent.size(), 3u);

    listOnScoreboard({"6", "5"});
    deliver(roster({{5, "Me"}, {6, "You"}, {8, "Zed"}, {9, "Oz"}}));
    EXPECT_EQ(log->sent.size(), 3u);
}

TEST_F(SessionTest, ColourMessageBytesForALargeIdAndAWhiteShip) {
    init();
    model.ownColour = 16777215;
    deliver(roster({{1048577, "Me"}}));
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], wireInt(5, 1) + wireString(" 1048577") + wireString(" 16777215"));
}

// Numbers go out as text with a sign position in front: 255 becomes " 255", while -42 fills that
// position with its minus.
TEST_F(SessionTest, NegativeIdIsWrittenWithAMinusAndNoBlank) {
    init();
    model.ownColour = 255;
    deliver(roster({{-42, "Me"}}));
    EXPECT_EQ(model.ownId, -42);
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], wireInt(5, 1) + wireString("-42") + wireString(" 255"));
}

TEST_F(SessionTest, MalformedRosterIsIgnoredWhole) {
    struct Case {
        const char* what;
        QByteArray message;
    };
    // The count field is one less than the number of entries: 2 followed by two whole entries is
    // still short, and 0 still expects one. The cut name announces 3 units but has 3 bytes of
    // text, one and a half units.
    const std::vector<Case> cases{
        {"negative count", wireInt(2, 1) + wireInt(-1, 2)},
        {"fewer entries than the count", wireInt(2, 1) + wireInt(2, 2) + wireInt(3, 4) +
                                             wireString("a") + wireInt(4, 4) + wireString("b")},
        {"name cut short",
         wireInt(2, 1) + wireInt(0, 2) + wireInt(3, 4) + wireString("abc").left(7)},
        {"id cut short", wireInt(2, 1) + wireInt(0, 2) + wireInt(3, 4).left(2)},
        {"no count", wireInt(2, 1) + wireInt(0, 1)},
    };
    init();
    deliver(roster({{1, "Old"}, {2, "Me"}}));
    // The valid roster caused a colour registration, which must not be counted against the
    // malformed ones.
    log->sent.clear();
    for (const Case& c : cases) {
        deliver(c.message);
        EXPECT_EQ(model.ownId, 2) << c.what;
        EXPECT_EQ(model.roster.size(), 2u) << c.what;
        EXPECT_TRUE(log->sent.empty()) << c.what;
    }

    // Before any roster, a malformed one leaves ownId unknown.
    model.ownId = 0;
    // This message holds two readable entries before it runs out, so an ID of 4 here would mean a
    // partial roster had been used.
    deliver(cases[1].message);
    EXPECT_EQ(model.ownId, 0);
}

} // namespace
} // namespace zanthe::session::test
