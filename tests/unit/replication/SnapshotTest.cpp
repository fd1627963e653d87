#include "ReplicationTestSupport.h"
#include "replication/Replication.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace zanthe::test {
namespace {

using namespace zanthe::replication;
using world::ClientModel;

// Two players, Ann (7) in slot 0 and Bob (42) in slot 1; `myId` picks whose client it is.
void joinTwo(ClientModel& model, qint32 myId) {
    model.MyID = myId;
    model.Roster = {{QStringLiteral("Ann"), 7}, {QStringLiteral("Bob"), 42}};
    deliver(model, scoreboardMessage({{"7", " 255", "0", "0"}, {"42", " 65280", "0", "0"}}),
            applyScoreboard);
}

// Bob's client in the middle of play: his ship moved, aimed and has fired.
void putBobInFlight(ClientModel& bob) {
    bob.Ship.at(1)->left = 1234.5f;
    bob.Ship.at(1)->top = 2000;
    bob.ShipTable[1] = {/*DestX*/ 5000,     /*DestY*/ 3000, /*StepX*/ 120, /*StepY*/ -90,
                        /*AimSlope*/ -0.25, /*AimSide*/ 1};
    // Shot k was fired k shot ticks ago from the barrel's tip, each in its own direction, so
    // every one is a shot an honest client can show; positions are quarter twips, which the
    // float texts carry exactly.
    for (int k = 0; k < 10; ++k) {
        const double angle = -0.1 * k;
        const qint16 vx = static_cast<qint16>(std::lround(kShotSpeed * std::cos(angle)));
        const qint16 vy = static_cast<qint16>(std::lround(kShotSpeed * std::sin(angle)));
        bob.ShotTable[1].ShotLife[k] = static_cast<qint16>(30 - k);
        bob.ShotTable[1].ShotVX[k] = vx;
        bob.ShotTable[1].ShotVY[k] = vy;
        world::Shape* laser = bob.Laser.at(10 + k);
        const double tipX = 1234.5 + 250 + 500 * std::cos(angle);
        const double tipY = 2000 + 250 + 500 * std::sin(angle);
        laser->left = static_cast<float>(std::round((tipX + k * vx) * 4) / 4);
        laser->top = static_cast<float>(std::round((tipY + k * vy) * 4) / 4);
        laser->visible = (k == 0 || k == 9);
    }
}

std::array<QString, codec::kPlayerStateFields> fieldsOf(const QByteArray& message) {
    const SplitMessage split = splitStrings(message);
    std::array<QString, codec::kPlayerStateFields> fields;
    for (int i = 0; i < codec::kPlayerStateFields && i < split.fields.size(); ++i)
        fields[i] = split.fields.at(i);
    return fields;
}

TEST(PlayerStateSend, ByteFormOfAKnownState) {
    ClientModel bob;
    joinTwo(bob, 42);
    // The ship keeps the template's left edge (2280); half a twip down from the top.
    bob.Ship.at(1)->top = 1.5f;
    bob.ShipTable[1] = {/*DestX*/ 100,  /*DestY*/ -20, /*StepX*/ -150, /*StepY*/ 0,
                        /*AimSlope*/ 0, /*AimSide*/ 0};
    bob.ShotTable[1].ShotLife[3] = -1;
    bob.ShotTable[1].ShotVX[3] = 167;
    bob.ShotTable[1].ShotVY[3] = -3;
    bob.Laser.at(13)->left = 1.5f;
    bob.Laser.at(13)->top = 2280;

    QStringList expected = {" 42", " 2280", " 1.5", " 100", "-20", " 0", "-150", " 0", " 0"};
    for (int k = 0; k < 10; ++k) {
        if (k == 3)
            expected << " 1.5"
                     << " 2280"
                     << "-1"
                     << " 167"
                     << "-3";
        else // never fired: the template's position, zero life and steps
            expected << " 1200"
                     << " 360"
                     << " 0"
                     << " 0"
                     << " 0";
    }
    expected << "0000000000";

    RecordingOutbox out;
    sendSnapshot(bob, out);
    ASSERT_EQ(out.sent.size(), 1u);
    const SplitMessage split = splitStrings(out.sent[0]);
    EXPECT_EQ(split.type, codec::PKT_PLAYER_STATE);
    EXPECT_TRUE(split.clean);
    EXPECT_EQ(split.fields, expected);
}

TEST(PlayerStateSend, RoundTripOntoAnotherClient) {
    ClientModel bob, ann;
    joinTwo(bob, 42);
    joinTwo(ann, 7);
    putBobInFlight(bob);
    // Ann still shows shots Bob has since lost: the snapshot must hide them.
    for (int k = 1; k < 9; ++k)
        ann.Laser.at(10 + k)->visible = true;
    const WorldPicture annBefore = pictureOf(ann);

    RecordingOutbox out;
    ASSERT_TRUE(sendOwnSnapshot(bob, out));
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(fieldsOf(out.sent[0])[59], "1000000001");
    const quint64 revision = ann.sceneRevision;
    deliver(ann, out.sent[0], applyPlayerState);

    EXPECT_EQ(ann.ShipTable[1], bob.ShipTable[1]);
    EXPECT_EQ(ann.ShotTable[1], bob.ShotTable[1]);
    EXPECT_EQ(ann.Ship.at(1)->left, 1234.5f);
    EXPECT_EQ(ann.Ship.at(1)->top, 2000.0f);
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ann.Laser.at(10 + k)->left, bob.Laser.at(10 + k)->left);
        EXPECT_EQ(ann.Laser.at(10 + k)->top, bob.Laser.at(10 + k)->top);
        EXPECT_EQ(ann.Laser.at(10 + k)->visible, k == 0 || k == 9);
    }
    EXPECT_GT(ann.sceneRevision, revision);
    // Only slot 1's ship, records and lasers are written: not Ann's slot, barrels or tags.
    const WorldPicture annAfter = pictureOf(ann);
    EXPECT_EQ(annAfter.ships[0], annBefore.ships[0]);
    EXPECT_EQ(annAfter.shipShapes[0], annBefore.shipShapes[0]);
    EXPECT_EQ(annAfter.barrels, annBefore.barrels);
    EXPECT_EQ(annAfter.nameTags, annBefore.nameTags);
    EXPECT_EQ(std::vector(annAfter.lasers.begin(), annAfter.lasers.begin() + 10),
              std::vector(annBefore.lasers.begin(), annBefore.lasers.begin() + 10));

    // Bob gets his own snapshot back after his ship has moved on: it must not pull it back.
    bob.Ship.at(1)->left += 120;
    const WorldPicture bobBefore = pictureOf(bob);
    deliver(bob, out.sent[0], applyPlayerState);
    EXPECT_EQ(pictureOf(bob), bobBefore);
}

TEST(PlayerStateSend, NothingLeavesWhileTheOwnIdIsNotListed) {
    const std::vector<std::pair<const char*, std::function<void(ClientModel&)>>> cases = {
        {"no scoreboard yet", [](ClientModel& m) { m.MyID = 42; }},
        {"listed others only", [](ClientModel& m) { joinTwo(m, 99); }},
        {"own row removed",
         [](ClientModel& m) {
             joinTwo(m, 42);
             removePlayer(m, 42);
         }},
        {"a non-number row ahead of the own row",
         [](ClientModel& m) {
             joinTwo(m, 42);
             m.scoreboard.ids.setText(0, QStringLiteral("x7"));
         }},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        ClientModel model;
        setup(model);
        RecordingOutbox out;
        sendSnapshot(model, out);
        EXPECT_FALSE(sendOwnSnapshot(model, out));
        EXPECT_TRUE(buildOwnSnapshot(model).isEmpty());
        EXPECT_TRUE(out.sent.empty());
    }
}

TEST(PlayerStateSend, RefusedSendReportsFalse) {
    ClientModel bob;
    joinTwo(bob, 42);
    RecordingOutbox out;
    out.accept = false;
    EXPECT_FALSE(sendOwnSnapshot(bob, out));
    EXPECT_EQ(out.sent.size(), 1u);
}

class PlayerStateApply : public ::testing::Test {
protected:
    void SetUp() override {
        joinTwo(bob, 42);
        joinTwo(ann, 7);
        putBobInFlight(bob);
        snapshot = fieldsOf(buildOwnSnapshot(bob));
    }
    QByteArray snapshotWith(int field, const QString& text) const {
        std::array<QString, codec::kPlayerStateFields> fields = snapshot;
        fields[field] = text;
        return codec::buildPlayerState(fields);
    }
    ClientModel bob, ann;
    std::array<QString, codec::kPlayerStateFields> snapshot;
};

TEST_F(PlayerStateApply, SenderIsMatchedByNumber) {
    for (const char* id : {" 42", "042", " 42.0", "42xyz"}) {
        SCOPED_TRACE(id);
        ClientModel receiver;
        joinTwo(receiver, 7);
        deliver(receiver, snapshotWith(0, id), applyPlayerState);
        EXPECT_EQ(receiver.ShipTable[1], bob.ShipTable[1]);
    }
}

TEST_F(PlayerStateApply, IgnoredSnapshotsChangeNothing) {
    QByteArray truncated = buildOwnSnapshot(bob);
    truncated.chop(2); // the visibility text loses its last character's bytes
    const std::vector<std::tuple<const char*, std::function<void(ClientModel&)>, QByteArray>>
        cases = {
            {"receiver not listed", [](ClientModel& m) { m.MyID = 5; }, buildOwnSnapshot(bob)},
            {"receiver's own row removed", [](ClientModel& m) { removePlayer(m, 7); },
             buildOwnSnapshot(bob)},
            {"sender not listed", [](ClientModel&) {}, snapshotWith(0, " 99")},
            {"own ID relayed back", [](ClientModel&) {}, snapshotWith(0, "007")},
            {"ends before the sixtieth field", [](ClientModel&) {}, truncated},
        };
    for (const auto& [name, setup, message] : cases) {
        SCOPED_TRACE(name);
        ClientModel receiver;
        joinTwo(receiver, 7);
        setup(receiver);
        const WorldPicture before = pictureOf(receiver);
        const quint64 revision = receiver.sceneRevision;
        deliver(receiver, message, applyPlayerState);
        EXPECT_EQ(pictureOf(receiver), before);
        EXPECT_EQ(receiver.sceneRevision, revision);
    }
}

// What slot 1 should look like after a snapshot: Bob's values, except where a case says.
struct SlotView {
    world::ShipRecord ship;
    world::ShotRecord shots;
    float left = 0, top = 0;
    std::array<float, 10> laserLeft{}, laserTop{};
    std::array<bool, 10> visible{};
    bool operator==(const SlotView&) const = default;
};

SlotView viewOfSlot1(const ClientModel& m) {
    SlotView v{m.ShipTable[1], m.ShotTable[1], m.Ship.at(1)->left, m.Ship.at(1)->top};
    for (int k = 0; k < 10; ++k) {
        v.laserLeft[k] = m.Laser.at(10 + k)->left;
        v.laserTop[k] = m.Laser.at(10 + k)->top;
        v.visible[k] = m.Laser.at(10 + k)->visible;
    }
    return v;
}

TEST_F(PlayerStateApply, EachFieldStandsOnItsOwn) {
    ann.Laser.at(13)->visible = true;
    const SlotView annBefore = viewOfSlot1(ann);
    const SlotView bobs = viewOfSlot1(bob);
    using Fix = std::function<void(SlotView&)>;
    const std::vector<std::tuple<int, QString, Fix>> cases = {
        // Ship x and y are read strictly; blanks around the number are allowed.
        {1, "12x0", [&](SlotView& v) { v.left = annBefore.left; }},
        {1, "", [&](SlotView& v) { v.left = annBefore.left; }},
        {2, "  1500  ", [](SlotView& v) { v.top = 1500; }},
        // 16-bit fields: half to even; out of range leaves the field; no number reads as 0.
        {3, " 40000", [&](SlotView& v) { v.ship.DestX = annBefore.ship.DestX; }},
        {4, "abc", [](SlotView& v) { v.ship.DestY = 0; }},
        {6, " 2.5", [](SlotView& v) { v.ship.StepX = 2; }},
        {7, " 3.5", [](SlotView& v) { v.ship.StepY = 4; }},
        {7, "-32768", [](SlotView& v) { v.ship.StepY = -32768; }},
        {6, " 32767.5", [&](SlotView& v) { v.ship.StepX = annBefore.ship.StepX; }},
        {8, " 1x", [](SlotView& v) { v.ship.AimSide = 1; }},
        {5, " 1.5E+16", [](SlotView& v) { v.ship.AimSlope = 1.5e16; }},
        // Shot group 2 starts at field 19: x, y, life, vx, vy.
        {19, "abc", [](SlotView& v) { v.laserLeft[2] = 0; }},
        {20, " 12.75", [](SlotView& v) { v.laserTop[2] = 12.75f; }},
        {21, " 1E+10", [&](SlotView& v) { v.shots.ShotLife[2] = annBefore.shots.ShotLife[2]; }},
        {23, "-40000", [&](SlotView& v) { v.shots.ShotVY[2] = annBefore.shots.ShotVY[2]; }},
        // A short visibility text hides the shots it does not mention.
        {59, "1", [](SlotView& v) { v.visible = {true}; }},
        {59, "", [](SlotView& v) { v.visible = {}; }},
        {59, "0000000001extra",
         [](SlotView& v) {
             v.visible = {};
             v.visible[9] = true;
         }},
    };
    for (const auto& [field, text, fix] : cases) {
        SCOPED_TRACE(testing::Message()
                     << "field " << field + 1 << " = \"" << text.toStdString() << "\"");
        ClientModel receiver;
        joinTwo(receiver, 7);
        receiver.Laser.at(13)->visible = true;
        deliver(receiver, snapshotWith(field, text), applyPlayerState);
        SlotView expected = bobs;
        fix(expected);
        EXPECT_EQ(viewOfSlot1(receiver), expected);
    }
}

} // namespace
} // namespace zanthe::test
