/*
 * Feeds hand-built scoreboard, departure and kill messages to the replication handlers and checks
 * what they do to a ClientModel. A player's row number on the board is also the slot that indexes
 * flights, shots, ships, barrels and name tags, while slot r owns lasers 10r to 10r+9. The tests
 * therefore check that the columns, the tables and the screen elements stay in step as rows come
 * and go. Rosters are filled before a board is delivered, because the names column is taken from
 * them. Several tests compare a whole WorldPicture, so that stray writes show up too.
 */
#include "ReplicationTestSupport.h"
#include "replication/Replication.h"
#include "ui/ChatText.h"
#include "world/Aim.h"
#include "world/Flight.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zanthe::test {
namespace {

using namespace zanthe::replication;
using world::ClientModel;

// The board sends colours as decimal text with red in the lowest byte: 255 is 0x0000FF and gives
// red, 65280 is 0x00FF00 and gives green, 16711680 is 0xFF0000 and gives blue.
constexpr world::Colour kRed = world::rgb(255, 0, 0);
constexpr world::Colour kGreen = world::rgb(0, 255, 0);
constexpr world::Colour kBlue = world::rgb(0, 0, 255);

// The leading space in the colours is part of the data: the columns must keep the text exactly as
// received, while the shapes get the parsed number.
const std::vector<BoardRow> kThreeRows = {
    {"7", " 255", "1", "2"}, {"42", " 65280", "3", "4"}, {"99", " 16711680", "5", "6"}};

ClientModel threePlayers() {
    ClientModel m;
    m.ownId = 7;
    m.roster = {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}};
    deliver(m, scoreboardMessage(kThreeRows), applyScoreboard);
    return m;
}

TEST(Scoreboard, FirstBoardGivesEveryListedPlayerASlot) {
    ClientModel m;
    m.ownId = 42;
    // 99 has no roster entry yet: listed with an empty name.
    m.roster = {{"Ann", 7}, {"Bob", 42}};
    deliver(m, scoreboardMessage(kThreeRows), applyScoreboard);

    // ID 42 stands in the second row, so the own slot is 1; it follows the board's order and not
    // the ID.
    EXPECT_EQ(world::ownSlot(m), 1);
    EXPECT_EQ(m.scoreboard.ids.items, QStringList({"7", "42", "99"}));
    EXPECT_EQ(m.scoreboard.names.items, QStringList({"Ann", "Bob", ""}));
    EXPECT_EQ(m.scoreboard.colours.items, QStringList({" 255", " 65280", " 16711680"}));
    EXPECT_EQ(m.scoreboard.kills.items, QStringList({"1", "3", "5"}));
    EXPECT_EQ(m.scoreboard.deaths.items, QStringList({"2", "4", "6"}));
    EXPECT_EQ(m.flights, std::vector<world::ShipRecord>(3));
    EXPECT_EQ(m.shots, std::vector<world::ShotRecord>(3));

    const world::Colour colours[] = {kRed, kGreen, kBlue};
    const QString names[] = {"Ann", "Bob", ""};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        ASSERT_TRUE(m.ships.exists(r) && m.barrels.exists(r) && m.nameTags.exists(r));
        EXPECT_TRUE(m.ships.at(r)->visible);
        EXPECT_EQ(m.ships.at(r)->left, 2280);
        EXPECT_EQ(m.ships.at(r)->top, 2520);
        EXPECT_EQ(m.ships.at(r)->borderColour, colours[r]);
        EXPECT_TRUE(m.barrels.at(r)->visible);
        EXPECT_EQ(m.barrels.at(r)->borderColour, colours[r]);
        EXPECT_TRUE(m.nameTags.at(r)->visible);
        EXPECT_EQ(m.nameTags.at(r)->caption, names[r]);
        // Laser 10r+k is shot k of slot r, so slot 2's shot 5 is laser 25. All ten exist and are
        // coloured as soon as the slot does, but stay hidden until fired.
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(m.lasers.exists(10 * r + k));
            EXPECT_FALSE(m.lasers.at(10 * r + k)->visible);
            EXPECT_EQ(m.lasers.at(10 * r + k)->fillColour, colours[r]);
        }
    }
    EXPECT_FALSE(m.ships.exists(3));
    EXPECT_FALSE(m.lasers.exists(30));
}

TEST(Scoreboard, AppendedPlayerStartsAtSlotZerosShipAndOthersKeepTheirs) {
    ClientModel m;
    m.ownId = 7;
    m.roster = {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}};
    deliver(m, scoreboardMessage({kThreeRows[0], kThreeRows[1]}), applyScoreboard);
    // Slots 0 and 1 get different positions, and their records get odd values, so the checks below
    // can tell a kept value from a reset one and see which slot the new ship was copied from.
    m.ships.at(0)->left = 500;
    m.ships.at(0)->top = 600;
    m.ships.at(1)->left = 900;
    m.flights[1].destX = 1234;
    m.shots[0].life[4] = 17;
    m.lasers.at(4)->visible = true;

    deliver(m, scoreboardMessage(kThreeRows), applyScoreboard);

    ASSERT_EQ(m.flights.size(), 3u);
    EXPECT_EQ(m.flights[1].destX, 1234);
    EXPECT_EQ(m.shots[0].life[4], 17);
    // Only the position comes from slot 0. The new slot's records start at their defaults, so slot
    // 0's life of 17 for shot 4 must not appear here.
    EXPECT_EQ(m.flights[2], world::ShipRecord{});
    EXPECT_EQ(m.shots[2], world::ShotRecord{});
    EXPECT_TRUE(m.lasers.at(4)->visible); // existing elements only get colour and visibility
    EXPECT_EQ(m.ships.at(1)->left, 900);
    EXPECT_EQ(m.ships.at(2)->left, 500);
    EXPECT_EQ(m.ships.at(2)->top, 600);
    EXPECT_TRUE(m.ships.at(2)->visible);
    EXPECT_EQ(m.nameTags.at(2)->caption, "Cy");
}

TEST(Scoreboard, SameBoardTwiceChangesNothingVisible) {
    ClientModel m = threePlayers();
    // Values away from the defaults make a handler that rebuilds or resets slots fail the
    // comparison.
    m.ships.at(1)->left = 4000;
    m.flights[2].stepX = 150;
    const WorldPicture before = pictureOf(m);
    // WorldPicture leaves the revision out, so it is compared separately; rewriting equal values
    // must not raise it either.
    const quint64 revision = m.sceneRevision;
    deliver(m, scoreboardMessage(kThreeRows), applyScoreboard);
    EXPECT_EQ(pictureOf(m), before);
    EXPECT_EQ(m.sceneRevision, revision);
}

TEST(Scoreboard, NoRowsEmptiesTheColumnsButKeepsSlots) {
    QByteArray negative(1, char(codec::PKT_SCOREBOARD));
    // Two 0xFF bytes read as a signed 16-bit count give -1, which has to be handled like zero
    // rows.
    negative.append(char(0xFF)).append(char(0xFF)); // row count -1
    for (const QByteArray& message : {scoreboardMessage({}), negative}) {
        SCOPED_TRACE(message.toHex().toStdString());
        ClientModel m = threePlayers();
        WorldPicture expected = pictureOf(m);
        // Only the five columns are emptied; ships, flights, shots and roster stay. Afterwards
        // there are 0 rows but still 3 flight records, so the two counts can't be assumed equal.
        expected.columns = std::vector<QStringList>(5);
        deliver(m, message, applyScoreboard);
        EXPECT_EQ(pictureOf(m), expected);
        EXPECT_EQ(world::ownSlot(m), -1);
    }
}

TEST(Departure, OfSlotOneOfThree) {
    ClientModel m = threePlayers();
    ui::ChatText chat;
    // threePlayers() attaches no chat, and later tests call removePlayer() in that state, so a
    // departure has to work with and without one.
    m.chat = &chat;
    for (int r = 0; r < 3; ++r) {
        // Each value is a multiple of r + 1, so it tells which slot it came from: a ship at 3000
        // or a barrel with x1 of 33 was slot 2's.
        m.ships.at(r)->left = 1000.0f * (r + 1);
        m.ships.at(r)->top = 100.0f * (r + 1);
        m.barrels.at(r)->x1 = 11.0f * (r + 1);
        m.barrels.at(r)->x2 = 22.0f * (r + 1);
        m.barrels.at(r)->y2 = 33.0f * (r + 1);
        m.nameTags.at(r)->left = 44.0f * (r + 1);
        m.nameTags.at(r)->top = 55.0f * (r + 1);
        m.flights[r].destX = static_cast<qint16>(r + 1);
        m.shots[r].vx[0] = static_cast<qint16>(r + 1);
    }
    // Laser 25 is shot 5 of slot 2. When slot 1 goes, it has to turn up as laser 15, ten places
    // lower.
    m.lasers.at(25)->visible = true;
    m.lasers.at(25)->left = 777;
    const WorldPicture before = pictureOf(m);

    deliver(m, codec::buildPlayerLeft(42), applyPlayerLeft);

    EXPECT_EQ(chat.text(), "Bob has left\r\n");
    EXPECT_EQ(m.roster, (std::vector<world::RosterEntry>{{"Ann", 7}, {"Cy", 99}}));
    EXPECT_EQ(m.scoreboard.ids.items, QStringList({"7", "99"}));
    EXPECT_EQ(m.scoreboard.names.items, QStringList({"Ann", "Cy"}));
    EXPECT_EQ(m.scoreboard.colours.items, QStringList({" 255", " 16711680"}));
    EXPECT_EQ(m.scoreboard.kills.items, QStringList({"1", "5"}));
    EXPECT_EQ(m.scoreboard.deaths.items, QStringList({"2", "6"}));
    ASSERT_EQ(m.flights.size(), 2u);
    // A 3 here shows that entry 1 was erased and entry 2 moved down; dropping the last entry
    // instead would leave a 2.
    EXPECT_EQ(m.flights[1].destX, 3);
    EXPECT_EQ(m.shots[1].vx[0], 3);

    // Slot 2's objects move down, the barrel with both its points.
    ASSERT_TRUE(m.ships.exists(1) && m.barrels.exists(1) && m.nameTags.exists(1));
    EXPECT_EQ(m.ships.at(1)->left, 3000);
    EXPECT_EQ(m.ships.at(1)->top, 300);
    EXPECT_EQ(m.barrels.at(1)->x1, 33);
    EXPECT_EQ(m.barrels.at(1)->x2, 66);
    EXPECT_EQ(m.barrels.at(1)->y2, 99);
    EXPECT_EQ(m.nameTags.at(1)->left, 132);
    EXPECT_EQ(m.nameTags.at(1)->top, 165);
    EXPECT_EQ(m.ships.at(0)->left, 1000);
    EXPECT_EQ(m.ships.highestIndex(), 1);
    EXPECT_EQ(m.barrels.highestIndex(), 1);
    EXPECT_EQ(m.nameTags.highestIndex(), 1);

    // Colours and captions follow the remaining rows.
    EXPECT_EQ(m.ships.at(1)->borderColour, kBlue);
    EXPECT_EQ(m.barrels.at(1)->borderColour, kBlue);
    EXPECT_EQ(m.nameTags.at(1)->caption, "Cy");
    EXPECT_EQ(m.ships.at(0)->borderColour, kRed);
    EXPECT_EQ(m.nameTags.at(0)->caption, "Ann");
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(m.lasers.at(10 + k)->fillColour, kBlue);

    // Slot 2's shots move down with its table entry; the slot that no longer exists keeps
    // its ten lasers, hidden, so nothing of it stays frozen on screen. None is destroyed.
    EXPECT_TRUE(m.lasers.at(15)->visible);
    EXPECT_EQ(m.lasers.at(15)->left, 777);
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(m.lasers.exists(20 + k));
        EXPECT_FALSE(m.lasers.at(20 + k)->visible);
    }
    WorldPicture after = pictureOf(m);
    // Tuple element 4 is the colour. Restoring the old one leaves index, position and visibility
    // to compare. Using the laser's index as a position in the list works only while lasers are
    // listed from 0 without gaps.
    for (auto& laser : after.lasers)
        std::get<4>(laser) = std::get<4>(before.lasers[std::get<0>(laser)]);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(after.lasers[i], before.lasers[i]); // the untouched slot 0
}

TEST(Departure, AShotFiredBeforeTheNextShipTickFliesAtItsSpeed) {
    // Cy (slot 2, aiming) moves down to slot 1 when Bob leaves and fires at once.
    ClientModel m = threePlayers();
    m.ownId = 99;
    for (int r = 0; r < 3; ++r)
        m.ships.at(r)->left = 1000.0f + 3000.0f * r;
    world::stepShips(m);
    world::mouseMove(m, 0, 9000, 2000);
    // No stepShips() may come between this and the shot: a ship tick here would defeat the test,
    // which needs the barrel exactly as the departure left it.
    removePlayer(m, 42);
    ASSERT_EQ(world::ownSlot(m), 1);
    // Read before the button press, so that k is the number this shot is fired under.
    const int k = m.nextShot;
    world::mouseDown(m, world::kLeftButton, 9000, 2000);
    const world::ShotRecord& shots = m.shots[1];
    // The speed components are whole numbers, so the length is rarely exact: 118 and 118, for
    // example, give about 166.88.
    EXPECT_NEAR(std::hypot(shots.vx[k], shots.vy[k]), kShotSpeed, kShotSpeedTolerance);
}

TEST(Departure, NoDeadShotStaysOnScreen) {
    // The last of three leaves with shots in flight; a middle one leaves while the last fires.
    for (const qint32 leaving : {99, 42}) {
        SCOPED_TRACE(leaving);
        ClientModel m = threePlayers();
        for (int k = 0; k < 10; ++k) {
            m.lasers.at(20 + k)->visible = true;
            m.shots[2].life[k] = 30;
        }
        removePlayer(m, leaving);
        int shown = 0;
        m.lasers.forEach([&](int i, const world::Shape& laser) {
            if (laser.visible) {
                // A visible laser must belong to a slot that still has a row: with two rows left,
                // its index must be below 20.
                EXPECT_LT(i, 10 * m.scoreboard.ids.count()) << "laser " << i;
                ++shown;
            }
        });
        // If 42 leaves, slot 2's ten shots move to lasers 10 to 19 and stay visible; if 99 leaves,
        // its own shots go out with it.
        EXPECT_EQ(shown, leaving == 42 ? 10 : 0);
    }
}

TEST(Departure, RosterAndRowsAreHandledApart) {
    struct Case {
        const char* name;
        std::vector<world::RosterEntry> roster;
        qint32 leaving;
        QString chat;
        QStringList ids;
        int ownSlot;
    };
    // Chat lines follow the roster, one for each entry removed, while slots follow the board. An
    // ID found in just one of the two must change only that one, and losing the own row gives slot
    // -1.
    const std::vector<Case> cases = {
        {"own row", {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}}, 7, "Ann has left\r\n", {"42", "99"}, -1},
        {"ID listed twice in the roster",
         {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}, {"Bob again", 42}},
         42,
         "Bob has left\r\nBob again has left\r\n",
         {"7", "99"},
         0},
        {"not in the roster", {{"Ann", 7}, {"Bob", 42}}, 99, "", {"7", "42"}, 0},
        {"not on the scoreboard",
         {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}, {"Dee", 5}},
         5,
         "Dee has left\r\n",
         {"7", "42", "99"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientModel m;
        ui::ChatText chat;
        m.chat = &chat;
        m.ownId = 7;
        m.roster = c.roster;
        deliver(m, scoreboardMessage(kThreeRows), applyScoreboard);
        removePlayer(m, c.leaving);
        EXPECT_EQ(chat.text(), c.chat);
        for (const world::RosterEntry& e : m.roster)
            EXPECT_NE(e.id, c.leaving);
        EXPECT_EQ(m.scoreboard.ids.items, c.ids);
        EXPECT_EQ(m.scoreboard.deaths.count(), c.ids.size());
        EXPECT_EQ(m.flights.size(), static_cast<size_t>(c.ids.size()));
        EXPECT_EQ(m.ships.highestIndex(), c.ids.size() - 1);
        EXPECT_EQ(world::ownSlot(m), c.ownSlot);
    }
}

TEST(Departure, LastPlayerKeepsTheTemplates) {
    ClientModel m;
    m.ownId = 7;
    m.roster = {{"Ann", 7}};
    deliver(m, scoreboardMessage({kThreeRows[0]}), applyScoreboard);
    removePlayer(m, 7);
    EXPECT_TRUE(m.scoreboard.ids.items.isEmpty());
    EXPECT_TRUE(m.roster.empty());
    EXPECT_TRUE(m.flights.empty());
    // Slot 0's elements outlive the last player although its records are gone; added ships take
    // their position from slot 0's ship.
    EXPECT_TRUE(m.ships.exists(0) && m.barrels.exists(0) && m.nameTags.exists(0));
}

// A handler has to read its whole message before it writes anything, since it returns no value and
// a half-applied board would leave columns and slots out of step.
TEST(Replication, TruncatedMessagesChangeNothing) {
    using Handler = void (*)(ClientModel&, codec::MessageReader&);
    // ID 55 is not among the three players, so even a partly applied board would alter the
    // picture.
    const QByteArray board = scoreboardMessage({{"7", " 255", "1", "2"}, {"55", " 1", "0", "0"}});
    const QByteArray oneRow = scoreboardMessage({{"7", " 255", "1", "2"}});
    // The cuts follow the wire sizes: 1 type byte, 2 for the row count, then 4 + 2n for a string
    // of n characters. The 24 bytes cut off are both rows' kills and deaths, four strings of 6
    // bytes. In the kill report, "42" takes 8 bytes and "7" takes 6, so the cut falls just before
    // the shot number.
    const std::vector<std::tuple<const char*, QByteArray, Handler>> cases = {
        {"scoreboard without its count", board.left(2), applyScoreboard},
        {"scoreboard cut inside its IDs", oneRow.left(1 + 2 + 4 + 1), applyScoreboard},
        {"scoreboard ending after its IDs", oneRow.left(1 + 2 + 4 + 2), applyScoreboard},
        {"scoreboard ending after its colours", board.left(board.size() - 24), applyScoreboard},
        {"scoreboard missing its last byte", board.left(board.size() - 1), applyScoreboard},
        {"player left with 3 of 4 bytes", codec::buildPlayerLeft(42).left(4), applyPlayerLeft},
        {"kill report without its shot", codec::buildKill(u"42", u"7", u" 1").left(1 + 8 + 6),
         applyKill},
    };
    for (const auto& [name, message, handler] : cases) {
        SCOPED_TRACE(name);
        ClientModel m = threePlayers();
        m.lasers.at(11)->visible = true;
        const WorldPicture before = pictureOf(m);
        const quint64 revision = m.sceneRevision;
        deliver(m, message, handler);
        EXPECT_EQ(pictureOf(m), before);
        EXPECT_EQ(m.sceneRevision, revision);
    }
}

} // namespace
} // namespace zanthe::test
