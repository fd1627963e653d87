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
    model.ownId = myId;
    model.roster = {{QStringLiteral("Ann"), 7}, {QStringLiteral("Bob"), 42}};
    deliver(model, scoreboardMessage({{"7", " 255", "0", "0"}, {"42", " 65280", "0", "0"}}),
            applyScoreboard);
}

// Bob's client in the middle of play: his ship moved, aimed and has fired.
void putBobInFlight(ClientModel& bob) {
    bob.ships.at(1)->left = 1234.5f;
    bob.ships.at(1)->top = 2000;
    bob.flights[1] = {/*destX*/ 5000,     /*destY*/ 3000, /*stepX*/ 120, /*stepY*/ -90,
                      /*aimSlope*/ -0.25, /*aimSide*/ 1};
    // Shot k was fired k shot ticks ago from the barrel's tip, each in its own direction, so
    // every one is a shot an honest client can show; positions are quarter twips, which the
    // float texts carry exactly.
    for (int k = 0; k < 10; ++k) {
        const double angle = -0.1 * k;
        const qint16 vx = static_cast<qint16>(std::lround(kShotSpeed * std::cos(angle)));
        const qint16 vy = static_cast<qint16>(std::lround(kShotSpeed * std::sin(angle)));
        bob.shots[1].life[k] = static_cast<qint16>(30 - k);
        bob.shots[1].vx[k] = vx;
        bob.shots[1].vy[k] = vy;
        world::Shape* laser = bob.lasers.at(10 + k);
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
    bob.ships.at(1)->top = 1.5f;
    bob.flights[1] = {/*destX*/ 100,  /*destY*/ -20, /*stepX*/ -150, /*stepY*/ 0,
                      /*aimSlope*/ 0, /*aimSide*/ 0};
    bob.shots[1].life[3] = -1;
    bob.shots[1].vx[3] = 167;
    bob.shots[1].vy[3] = -3;
    bob.lasers.at(13)->left = 1.5f;
    bob.lasers.at(13)->top = 2280;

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
        ann.lasers.at(10 + k)->visible = true;
    const WorldPicture annBefore = pictureOf(ann);

    RecordingOutbox out;
    ASSERT_TRUE(sendOwnSnapshot(bob, out));
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(fieldsOf(out.sent[0])[59], "1000000001");
    const quint64 revision = ann.sceneRevision;
    deliver(ann, out.sent[0], applyPlayerState);

    EXPECT_EQ(ann.flights[1], bob.flights[1]);
    EXPECT_EQ(ann.shots[1], bob.shots[1]);
    EXPECT_EQ(ann.ships.at(1)->left, 1234.5f);
    EXPECT_EQ(ann.ships.at(1)->top, 2000.0f);
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ann.lasers.at(10 + k)->left, bob.lasers.at(10 + k)->left);
        EXPECT_EQ(ann.lasers.at(10 + k)->top, bob.lasers.at(10 + k)->top);
        EXPECT_EQ(ann.lasers.at(10 + k)->visible, k == 0 || k == 9);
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
    bob.ships.at(1)->left += 120;
    const WorldPicture bobBefore = pictureOf(bob);
    deliver(bob, out.sent[0], applyPlayerState);
    EXPECT_EQ(pictureOf(bob), bobBefore);
}

TEST(PlayerStateSend, NothingLeavesWhileTheOwnIdIsNotListed) {
    const std::vector<std::pair<const char*, std::function<void(ClientModel&)>>> cases = {
        {"no scoreboard yet", [](ClientModel& m) { m.ownId = 42; }},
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
        EXPECT_EQ(receiver.flights[1], bob.flights[1]);
    }
}

TEST_F(PlayerStateApply, IgnoredSnapshotsChangeNothing) {
    QByteArray truncated = buildOwnSnapshot(bob);
    truncated.chop(2); // the visibility text loses its last character's bytes
    const std::vector<std::tuple<const char*, std::function<void(ClientModel&)>, QByteArray>>
        cases = {
            {"receiver not listed", [](ClientModel& m) { m.ownId = 5; }, buildOwnSnapshot(bob)},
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
    SlotView v{m.flights[1], m.shots[1], m.ships.at(1)->left, m.ships.at(1)->top};
    for (int k = 0; k < 10; ++k) {
        v.laserLeft[k] = m.lasers.at(10 + k)->left;
        v.laserTop[k] = m.lasers.at(10 + k)->top;
        v.visible[k] = m.lasers.at(10 + k)->visible;
    }
    return v;
}

TEST_F(PlayerStateApply, EachFieldStandsOnItsOwn) {
    ann.lasers.at(13)->visible = true;
    const SlotView annBefore = viewOfSlot1(ann);
    const SlotView bobs = viewOfSlot1(bob);
    using Fix = std::function<void(SlotView&)>;
    const std::vector<std::tuple<int, QString, Fix>> cases = {
        // Ship x and y are read strictly; blanks around the number are allowed.
        {1, "12x0", [&](SlotView& v) { v.left = annBefore.left; }},
        {1, "", [&](SlotView& v) { v.left = annBefore.left; }},
        {2, "  1500  ", [](SlotView& v) { v.top = 1500; }},
        // 16-bit fields: half to even; out of range leaves the field; no number reads as 0.
        {3, " 40000", [&](SlotView& v) { v.ship.destX = annBefore.ship.destX; }},
        {4, "abc", [](SlotView& v) { v.ship.destY = 0; }},
        {6, " 2.5", [](SlotView& v) { v.ship.stepX = 2; }},
        {7, " 3.5", [](SlotView& v) { v.ship.stepY = 4; }},
        {7, "-32768", [](SlotView& v) { v.ship.stepY = -32768; }},
        {6, " 32767.5", [&](SlotView& v) { v.ship.stepX = annBefore.ship.stepX; }},
        {8, " 1x", [](SlotView& v) { v.ship.aimSide = 1; }},
        {5, " 1.5E+16", [](SlotView& v) { v.ship.aimSlope = 1.5e16; }},
        // Shot group 2 starts at field 19: x, y, life, vx, vy.
        {19, "abc", [](SlotView& v) { v.laserLeft[2] = 0; }},
        {20, " 12.75", [](SlotView& v) { v.laserTop[2] = 12.75f; }},
        {21, " 1E+10", [&](SlotView& v) { v.shots.life[2] = annBefore.shots.life[2]; }},
        {23, "-40000", [&](SlotView& v) { v.shots.vy[2] = annBefore.shots.vy[2]; }},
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
        receiver.lasers.at(13)->visible = true;
        deliver(receiver, snapshotWith(field, text), applyPlayerState);
        SlotView expected = bobs;
        fix(expected);
        EXPECT_EQ(viewOfSlot1(receiver), expected);
    }
}

} // namespace
} // namespace zanthe::test
