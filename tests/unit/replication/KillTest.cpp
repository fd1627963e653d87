/*
 * Tests a kill report from both ends. KillSender turns a shooter and shot text into one kill
 * message with the model's own id as the victim, and applyKill takes such a message into a model,
 * where it raises the scoreboard counts and puts the shot out. The two parts do not share a model:
 * the second delivers messages built directly to a fixture with three players.
 */
#include "ReplicationTestSupport.h"
#include "replication/Replication.h"

#include <gtest/gtest.h>

namespace zanthe::test {
namespace {

using namespace zanthe::replication;
using world::ClientModel;

TEST(KillReport, SendKillWritesTheOwnIdPlainAndPassesTheTextsOn) {
    const std::vector<std::pair<qint32, const char*>> ids = {{42, "42"}, {-5, "-5"}};
    for (const auto& [myId, victimText] : ids) {
        SCOPED_TRACE(victimText);
        ClientModel m;
        m.ownId = myId;
        RecordingOutbox out;
        KillSender sender(m, out);
        // Called through the interface, as code holding only a KillReporter would do it.
        world::KillReporter& reporter = sender;
        reporter.sendKill(QStringLiteral("7"), QStringLiteral(" 3"));
        // Has to stop the test on failure, because the next line reads the first message sent.
        ASSERT_EQ(out.sent.size(), 1u);
        const SplitMessage split = splitStrings(out.sent[0]);
        EXPECT_EQ(split.type, codec::PKT_KILL);
        EXPECT_TRUE(split.clean);
        EXPECT_EQ(split.fields, QStringList({victimText, "7", " 3"}));
    }
}

// Ann (7, shooter, 4 kills) hit Bob (42, 2 deaths) with her shot 3, still flying here.
class KillApply : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from a fresh model because FailureCases calls SetUp again for each row; without
        // this, counts from one row would leak into the next.
        m = ClientModel();
        m.ownId = 99;
        m.roster = {{"Ann", 7}, {"Bob", 42}, {"Cy", 99}};
        deliver(m,
                scoreboardMessage(
                    {{"7", " 255", "4", "0"}, {"42", " 65280", "0", "2"}, {"99", " 1", "0", "0"}}),
                applyScoreboard);
        // Ann is first in the roster, so her shots are in slot 0, and her shot 3 is shown by laser
        // 3.
        m.shots[0].life[3] = 12;
        m.lasers.at(3)->visible = true;
    }
    void report(const QString& victim, const QString& shooter, const QString& shot) {
        deliver(m, codec::buildKill(victim, shooter, shot), applyKill);
    }
    // Both the remaining life and the visible laser must be untouched, since a hit changes the two
    // together.
    bool shotFlying() const { return m.lasers.at(3)->visible && m.shots[0].life[3] == 12; }
    ClientModel m;
};

TEST_F(KillApply, CountsAndPutsTheShotOut) {
    report("42", "7", " 3");
    EXPECT_EQ(m.scoreboard.kills.items, QStringList({"5", "0", "0"}));
    EXPECT_EQ(m.scoreboard.deaths.items, QStringList({"0", "3", "0"}));
    EXPECT_EQ(m.shots[0].life[3], -1);
    EXPECT_FALSE(m.lasers.at(3)->visible);

    // Counted as often as reported, even for a shot already out.
    report("42", "7", " 3");
    EXPECT_EQ(m.scoreboard.kills.items, QStringList({"6", "0", "0"}));
    EXPECT_EQ(m.scoreboard.deaths.items, QStringList({"0", "4", "0"}));
}

TEST_F(KillApply, FailureCases) {
    struct Case {
        const char* victim;
        const char* shooter;
        const char* shot;
        QStringList wins, losses;
    };
    const QStringList unchangedWins = {"4", "0", "0"}, unchangedLosses = {"0", "2", "0"};
    const QStringList raisedWins = {"5", "0", "0"}, raisedLosses = {"0", "3", "0"};
    // The order of effects shows in the rows: an unknown victim counts nothing, an unknown shooter
    // still costs the victim a death, and a shot number out of range still counts both sides. In
    // none of them may shot 3 go out.
    const std::vector<Case> cases = {
        // Exact text: a leading zero or blank finds no row.
        {"042", "7", " 3", unchangedWins, unchangedLosses},
        {" 42", "7", " 3", unchangedWins, unchangedLosses},
        {"42", "07", " 3", unchangedWins, raisedLosses},
        {"42", "8", " 3", unchangedWins, raisedLosses},
        {"42", "7", " 10", raisedWins, raisedLosses},
        {"42", "7", "-1", raisedWins, raisedLosses},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.victim << "|" << c.shooter << "|" << c.shot);
        SetUp();
        report(c.victim, c.shooter, c.shot);
        EXPECT_EQ(m.scoreboard.kills.items, c.wins);
        EXPECT_EQ(m.scoreboard.deaths.items, c.losses);
        EXPECT_TRUE(shotFlying());
    }
}

} // namespace
} // namespace zanthe::test
