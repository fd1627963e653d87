// Two client models played against each other through the real world and replication code:
// a shooter, Ann (1), and a victim, Bob (2), with the server's relay in between as delayed
// queues (snapshots one way, kill reports back to both); a third, Cal (3), may watch.

#include "ReplicationTestSupport.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"
#include "replication/Replication.h"
#include "world/Aim.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iostream>

namespace zanthe::test {
namespace {

using namespace zanthe::replication;
using world::ClientModel;

constexpr qint32 kAnn = 1, kBob = 2, kCal = 3;
constexpr int kAnnSlot = 0, kBobSlot = 1, kCalSlot = 2;
constexpr double kPi = 3.14159265358979323846;

void join(ClientModel& model, qint32 myId) {
    model.ownId = myId;
    model.roster = {{QStringLiteral("Ann"), kAnn}, {QStringLiteral("Bob"), kBob}};
    deliver(model, scoreboardMessage({{"1", " 255", "0", "0"}, {"2", " 65280", "0", "0"}}),
            applyScoreboard);
}

struct Delivery {
    int due;
    QByteArray message;
};

class Duel : public world::KillReporter {
public:
    explicit Duel(int snapshotDelayMs = 20, int killEchoMs = 20, int snapshotPhaseMs = 0)
        : m_snapshotDelay(snapshotDelayMs), m_killEcho(killEchoMs), m_phase(snapshotPhaseMs) {
        join(ann, kAnn);
        join(bob, kBob);
        // Ann in the middle of the arena; Bob's ship is placed where a test wants it.
        placeShip(ann, kAnnSlot, 5870, 3470);
        world::stepShips(ann);
    }

    static void placeShip(ClientModel& model, int slot, float left, float top) {
        model.ships.at(slot)->left = left;
        model.ships.at(slot)->top = top;
    }

    // Bob's own ship goes where Ann's shot k will be `ticks` shot ticks after it was fired, or
    // fewer where that would leave the arena (but never so few that the shot passes Bob before
    // a snapshot shows it to him).
    void putBobOnTheLine(int k, int ticks) {
        const world::Shape& laser = *ann.lasers.at(world::laserIndex(kAnnSlot, k));
        const world::ShotRecord& shots = ann.shots[kAnnSlot];
        for (; ticks > 9; --ticks) {
            const float left = laser.left + 50 + ticks * shots.vx[k] - 250;
            const float top = laser.top + 50 + ticks * shots.vy[k] - 250;
            if (left > 0 && left + 500 < 12240 && top > 0 && top + 500 < 7440)
                break;
        }
        placeShip(bob, kBobSlot, laser.left + 50 + ticks * shots.vx[k] - 250,
                  laser.top + 50 + ticks * shots.vy[k] - 250);
    }

    // Cal joins as a third player who receives Ann's snapshots and every kill report (these
    // `killEchoMs` after they were sent); Ann and Bob play on as before, unaware of him.
    void addCal(int killEchoMs) {
        m_withCal = true;
        m_calKillEcho = killEchoMs;
        cal.ownId = kCal;
        cal.roster = {{QStringLiteral("Ann"), kAnn},
                      {QStringLiteral("Bob"), kBob},
                      {QStringLiteral("Cal"), kCal}};
        deliver(
            cal,
            scoreboardMessage(
                {{"1", " 255", "0", "0"}, {"2", " 65280", "0", "0"}, {"3", " 16711680", "0", "0"}}),
            applyScoreboard);
    }

    // Cal's own ship goes where Ann's shot k will be `ticks` shot ticks after it was fired.
    void putCalOnTheLine(int k, int ticks) {
        const world::Shape& laser = *ann.lasers.at(world::laserIndex(kAnnSlot, k));
        const world::ShotRecord& shots = ann.shots[kAnnSlot];
        placeShip(cal, kCalSlot, laser.left + 50 + ticks * shots.vx[k] - 250,
                  laser.top + 50 + ticks * shots.vy[k] - 250);
    }

    // Ann aims at a point `angle` radians from her barrel's start and presses the left button.
    int fire(double angle) {
        const world::Line& barrel = *ann.barrels.at(kAnnSlot);
        world::mouseMove(ann, 0, barrel.x1 + 3000 * std::cos(angle),
                         barrel.y1 + 3000 * std::sin(angle));
        const int k = ann.nextShot;
        world::mouseDown(ann, world::kLeftButton, barrel.x2, barrel.y2);
        return k;
    }

    // Runs both clients for `ms` milliseconds of 10 ms steps; `each` runs on Ann's side first.
    void run(int ms, const std::function<void(int now)>& each = {}) {
        for (const int end = m_now + ms; m_now < end; m_now += 10) {
            if (each)
                each(m_now);
            if (m_now % 50 == 0) {
                world::stepShips(ann);
                world::stepShips(bob);
                if (m_withCal)
                    world::stepShips(cal);
            }
            if (m_now % 30 == 0) {
                world::stepShots(ann, m_annHits);
                world::stepShots(bob, *this);
                if (m_withCal)
                    world::stepShots(cal, m_calHits);
            }
            if (m_now % 200 == m_phase) {
                const QByteArray snapshot = buildOwnSnapshot(ann);
                if (onSnapshot)
                    onSnapshot(snapshot);
                // A late snapshot holds back the ones behind it, as on one TCP stream.
                const int late = lateness ? lateness(m_now) : 0;
                m_toBob.push_back({m_now + m_snapshotDelay + late, snapshot});
                if (m_withCal)
                    m_toCal.push_back({m_now + m_snapshotDelay + late, snapshot});
            }
            while (m_withCal && !m_toCal.empty() && m_toCal.front().due <= m_now) {
                deliver(cal, m_toCal.front().message, applyPlayerState);
                m_toCal.pop_front();
            }
            while (m_withCal && !m_killsToCal.empty() && m_killsToCal.front().due <= m_now) {
                deliver(cal, m_killsToCal.front().message, applyKill);
                m_killsToCal.pop_front();
            }
            while (!m_toBob.empty() && m_toBob.front().due <= m_now) {
                deliver(bob, m_toBob.front().message, applyPlayerState);
                if (afterApply)
                    afterApply(m_toBob.front().message);
                m_toBob.pop_front();
            }
            while (!m_kills.empty() && m_kills.front().due <= m_now) {
                deliver(ann, m_kills.front().message, applyKill);
                deliver(bob, m_kills.front().message, applyKill);
                m_kills.pop_front();
            }
        }
    }

    void sendKill(const QString& shooterId, const QString& shotNumber) override {
        ++reports;
        reportTimes.push_back(m_now);
        const QByteArray report = codec::buildKill(codec::plainForm(kBob), shooterId, shotNumber);
        m_kills.push_back({m_now + m_killEcho, report});
        if (m_withCal)
            m_killsToCal.push_back({m_now + m_calKillEcho, report});
    }

    ClientModel ann, bob, cal;
    int reports = 0;
    std::vector<int> reportTimes; // when Bob reported, in ms of the run
    int now() const { return m_now; }
    std::function<void(const QByteArray&)> onSnapshot, afterApply;
    // Extra delay of the snapshot Ann sends at this time (ms of the run).
    std::function<int(int sentAt)> lateness;
    // Hits Cal's own shot tick reported.
    struct CountedHits : world::KillReporter {
        int count = 0;
        void sendKill(const QString&, const QString&) override { ++count; }
    };
    int calReports() const { return m_calHits.count; }

private:
    CountedHits m_annHits, m_calHits;
    int m_snapshotDelay, m_killEcho, m_phase;
    int m_now = 0;
    bool m_withCal = false;
    int m_calKillEcho = 0;
    std::deque<Delivery> m_toBob, m_kills, m_toCal, m_killsToCal;
};

TEST(OneHitOneKill, AReShowBeforeTheShooterLearnsOfTheKillScoresNothing) {
    // Ann learns of the kill 600 ms after Bob reported it, so up to three more snapshots show
    // the shot; fired at every 10 ms of the snapshot interval, some of them show it while it is
    // still inside Bob's ship.
    for (int phase = 0; phase < 200; phase += 10) {
        SCOPED_TRACE(phase);
        Duel duel(/*snapshotDelayMs*/ 20, /*killEchoMs*/ 600, phase);
        duel.run(100);
        const int k = duel.fire(0.3);
        duel.putBobOnTheLine(k, 12);
        duel.run(1500);
        EXPECT_EQ(duel.reports, 1);
        EXPECT_EQ(duel.bob.scoreboard.kills.items, QStringList({"1", "0"}));
        EXPECT_EQ(duel.ann.scoreboard.kills.items, QStringList({"1", "0"}));
        EXPECT_EQ(duel.bob.scoreboard.deaths.items, QStringList({"0", "1"}));

        // The same shot number fired again from the same spot is a new firing: it scores again.
        duel.ann.nextShot = static_cast<qint16>(k);
        EXPECT_EQ(duel.fire(0.3), k);
        duel.putBobOnTheLine(k, 12);
        duel.run(1500);
        EXPECT_EQ(duel.reports, 2);
        EXPECT_EQ(duel.ann.scoreboard.kills.items, QStringList({"2", "0"}));
    }
}

TEST(OneHitOneKill, ARefiredNumberFromElsewhereScoresBeforeTheEchoArrives) {
    Duel duel(20, 900);
    duel.run(100);
    const int k = duel.fire(0.3);
    duel.putBobOnTheLine(k, 10);
    duel.run(700); // hit and reported; Ann has not heard of it yet
    ASSERT_EQ(duel.reports, 1);
    // Ann moves and fires shot k again at Bob's new place, still before the report reaches her.
    Duel::placeShip(duel.ann, kAnnSlot, 5870, 4470);
    world::stepShips(duel.ann);
    duel.ann.nextShot = static_cast<qint16>(k);
    duel.fire(-0.4);
    duel.putBobOnTheLine(k, 10);
    duel.run(1500);
    EXPECT_EQ(duel.reports, 2);
}

TEST(OneHitOneKill, AThirdPlayerPutsOutTheReShowsOfAFiringItLearntHadHit) {
    // Bob's report reaches Cal at once, Ann only after 600 ms: her snapshots until then show
    // the shot again to Cal, from where it was, and it would fly on into him.
    int doubleKills = 0;
    for (int phase = 0; phase < 200; phase += 10) {
        SCOPED_TRACE(phase);
        Duel duel(/*snapshotDelayMs*/ 20, /*killEchoMs*/ 600, phase);
        duel.addCal(/*killEchoMs*/ 40);
        duel.run(100);
        const int k = duel.fire(0.3);
        duel.putBobOnTheLine(k, 10);
        duel.putCalOnTheLine(k, 24);
        duel.run(1500);
        EXPECT_EQ(duel.reports, 1);
        EXPECT_EQ(duel.calReports(), 0);
        EXPECT_EQ(duel.cal.scoreboard.kills.items, QStringList({"1", "0", "0"}));
        doubleKills += duel.calReports() > 0;
    }
    std::cout << "a third player hit by the re-show of a firing that had killed: " << doubleKills
              << " of 20 timer phases\n";
}

TEST(OneHitOneKill, ALateSnapshotDoesNotScoreTheFiringAgain) {
    // One of Ann's snapshots after the first that shows the shot comes late (a TCP
    // retransmission, or a stall of up to a second) and holds back those behind it; it shows
    // the shot from where it was, a good way before Bob, with a life well above his count.
    int doubleKills = 0, hits = 0, runs = 0;
    for (const int lateBy : {210, 500, 1000}) {
        for (const int lateOne : {2, 3}) {
            for (int phase = 0; phase < 200; phase += 10) {
                for (const int bobAt : {12, 20, 26}) {
                    SCOPED_TRACE(testing::Message() << lateBy << " ms late, snapshot " << lateOne
                                                    << " after the firing, phase " << phase
                                                    << ", Bob " << bobAt << " ticks out");
                    Duel duel(/*snapshotDelayMs*/ 20, /*killEchoMs*/ 1500, phase);
                    duel.run(100);
                    const int firedAt = duel.now();
                    const int k = duel.fire(0.3);
                    duel.putBobOnTheLine(k, bobAt);
                    duel.lateness = [&](int sentAt) {
                        const int n = (sentAt - firedAt + 199) / 200; // snapshots since the firing
                        return n == lateOne ? lateBy : 0;
                    };
                    duel.run(2500);
                    // A late snapshot can also carry the shot past Bob between two shot ticks
                    // (a miss); it must never make it count twice.
                    EXPECT_LE(duel.reports, 1);
                    EXPECT_EQ(duel.ann.scoreboard.kills.items.at(0), QString::number(duel.reports));
                    doubleKills += duel.reports > 1;
                    hits += duel.reports > 0;
                    ++runs;
                }
            }
        }
    }
    std::cout << "a late snapshot scored its firing again: " << doubleKills << " of " << runs
              << " runs (" << hits << " hit)\n";
    EXPECT_GT(hits, runs * 9 / 10);
}

TEST(OneHitOneKill, WhatIsKeptOfAReportEndsWithTheShooter) {
    // Ann's departure, and a board that no longer lists her, both end what Bob keeps.
    for (const bool departure : {true, false}) {
        SCOPED_TRACE(departure ? "PKT_PLAYER_LEFT" : "a board without Ann");
        Duel duel(20, 5000);
        duel.run(100);
        const int k = duel.fire(0.3);
        duel.putBobOnTheLine(k, 12);
        duel.run(700);
        ASSERT_EQ(duel.reports, 1);
        ASSERT_EQ(duel.bob.reportedShots.size(), 1u);
        if (departure)
            removePlayer(duel.bob, kAnn);
        else
            deliver(duel.bob, scoreboardMessage({{"2", " 65280", "0", "0"}}), applyScoreboard);
        EXPECT_TRUE(duel.bob.reportedShots.empty());
    }
}

// What a modified client might put into its snapshot for shot 0: each report-free.
TEST(ShotPlausibility, CheatingSnapshotsReportNothing) {
    struct Cheat {
        const char* name;
        QString life, vx, vy;
        bool farFromOwner;
    };
    const std::vector<Cheat> cheats = {
        {"life above the fired life", " 200", " 167", " 0", false},
        {"life below zero", "-1", " 167", " 0", false},
        {"standing still", " 20", " 0", " 0", false},
        {"too fast", " 20", " 1000", " 0", false},
        {"fresh shot far from its owner", " 30", " 167", " 0", true},
    };
    for (const Cheat& cheat : cheats) {
        SCOPED_TRACE(cheat.name);
        Duel duel;
        Duel::placeShip(duel.bob, kBobSlot, 1000, 1000);
        world::stepShips(duel.bob);
        // Ann's ship is at (5870, 3470); the shot is put in the middle of Bob's, placed so
        // that the honest cases (life 20, right speed) are within Ann's reach.
        if (!cheat.farFromOwner)
            Duel::placeShip(duel.bob, kBobSlot, 5870 + 250 + 500 + 10 * 167 - 300 + 50,
                            3470 + 250 - 300 + 50);
        const world::Shape& ship = *duel.bob.ships.at(kBobSlot);
        std::array<QString, codec::kPlayerStateFields> fields;
        const QByteArray honest = buildOwnSnapshot(duel.ann);
        const SplitMessage split = splitStrings(honest);
        for (int i = 0; i < codec::kPlayerStateFields; ++i)
            fields[i] = split.fields.at(i);
        fields[9] = codec::floatText(ship.left + 200);
        fields[10] = codec::floatText(ship.top + 200);
        fields[11] = cheat.life;
        fields[12] = cheat.vx;
        fields[13] = cheat.vy;
        fields[59] = QStringLiteral("1000000000");
        deliver(duel.bob, codec::buildPlayerState(fields), applyPlayerState);
        EXPECT_FALSE(duel.bob.lasers.at(world::laserIndex(kAnnSlot, 0))->visible);
        EXPECT_EQ(duel.bob.shots[kAnnSlot].life[0], -1);
        world::stepShots(duel.bob, duel);
        EXPECT_EQ(duel.reports, 0);

        // The same shot with life and speed an honest client can show does hit.
        if (!cheat.farFromOwner) {
            fields[11] = QStringLiteral(" 20");
            fields[12] = QStringLiteral(" 167");
            fields[13] = QStringLiteral(" 0");
            fields[9] = codec::floatText(5870 + 250 + 500 + 10 * 167);
            fields[10] = codec::floatText(3470 + 250);
            deliver(duel.bob, codec::buildPlayerState(fields), applyPlayerState);
            world::stepShots(duel.bob, duel);
            EXPECT_EQ(duel.reports, 1);
        }
    }
}

// The honest peaks against each bound, over everything Bob receives from Ann.
struct Margins {
    int highestLife = -1, lowestLife = 99;
    double worstSpeedError = 0;
    // How far past the barrel's tip the fire point lay from the ship's centre, as a share of
    // the ship travel the shot's age allows.
    double worstTravelShare = 0;
    int shots = 0, refused = 0;

    void measure(const QByteArray& snapshot) {
        const SplitMessage split = splitStrings(snapshot);
        const double centreX = split.fields.at(1).toDouble() + 250;
        const double centreY = split.fields.at(2).toDouble() + 250;
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            if (split.fields.at(59).at(k) != QLatin1Char('1'))
                continue;
            const qint16 life = static_cast<qint16>(split.fields.at(11 + 5 * k).toInt());
            const qint16 vx = static_cast<qint16>(split.fields.at(12 + 5 * k).toInt());
            const qint16 vy = static_cast<qint16>(split.fields.at(13 + 5 * k).toInt());
            const double fx = world::firePoint(split.fields.at(9 + 5 * k).toFloat(), life, vx);
            const double fy = world::firePoint(split.fields.at(10 + 5 * k).toFloat(), life, vy);
            ++shots;
            highestLife = std::max<int>(highestLife, life);
            lowestLife = std::min<int>(lowestLife, life);
            worstSpeedError = std::max(worstSpeedError, std::fabs(std::hypot(vx, vy) - kShotSpeed));
            worstTravelShare =
                std::max(worstTravelShare,
                         (std::hypot(fx - centreX, fy - centreY) - 500) / (shotReach(life) - 500));
        }
    }
    // After Bob applied a snapshot: a shot Ann shows in flight that Bob does not is refused.
    void countRefused(const ClientModel& bob, const QByteArray& snapshot) {
        const QString visibility = splitStrings(snapshot).fields.at(59);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            if (visibility.at(k) == QLatin1Char('1') && !reported(bob, k) &&
                !bob.lasers.at(world::laserIndex(kAnnSlot, k))->visible)
                ++refused;
    }
    static bool reported(const ClientModel& bob, int k) {
        return std::any_of(bob.reportedShots.begin(), bob.reportedShots.end(),
                           [&](const world::ReportedShot& r) { return r.shot == k; });
    }
    void print(const char* what) const {
        std::cout << what << ": " << shots << " shots seen, " << refused << " refused; life "
                  << lowestLife << ".." << highestLife << " (bound 0.." << world::kShotLife
                  << "); speed off by at most " << worstSpeedError << " (bound "
                  << kShotSpeedTolerance << "); ship travel since firing at most "
                  << worstTravelShare * 100 << " % of what the shot's age allows\n";
    }
};

TEST(ShotPlausibility, HonestFiringsInEveryDirectionAllHit) {
    Margins margins;
    int firings = 0, missed = 0;
    // The shooter stands, or flies at full speed in one of eight directions.
    const std::vector<std::optional<double>> flights = {
        std::nullopt, 0, kPi / 4, kPi / 2, 3 * kPi / 4, kPi, -3 * kPi / 4, -kPi / 2, -kPi / 4};
    for (const std::optional<double>& flight : flights) {
        for (int direction = 0; direction < 32; ++direction) {
            for (const int phase : {0, 70, 150}) {
                Duel duel(20, 400, phase);
                duel.onSnapshot = [&](const QByteArray& s) { margins.measure(s); };
                duel.afterApply = [&](const QByteArray& s) { margins.countRefused(duel.bob, s); };
                if (flight)
                    world::mouseDown(duel.ann, world::kRightButton, 6120 + 9000 * std::cos(*flight),
                                     3720 + 9000 * std::sin(*flight));
                duel.run(60 + phase);
                const int k = duel.fire(2 * kPi * direction / 32);
                duel.putBobOnTheLine(k, 14);
                duel.run(1200);
                ++firings;
                if (duel.reports != 1)
                    ++missed;
            }
        }
    }
    margins.print("single firings");
    EXPECT_EQ(missed, 0) << "of " << firings << " firings";
    EXPECT_EQ(margins.refused, 0);
}

TEST(ShotPlausibility, DraggingWithBothButtonsIsNeverRefused) {
    // Both buttons held: every mouse move fires and re-plans, so the ship chases the pointer at
    // full speed while ten shots cycle; the pointer circles the ship's path.
    Margins margins;
    for (const int phase : {0, 100}) {
        Duel duel(20, 20, phase);
        Duel::placeShip(duel.bob, kBobSlot, 100, 100); // out of the way
        duel.onSnapshot = [&](const QByteArray& s) { margins.measure(s); };
        duel.afterApply = [&](const QByteArray& s) { margins.countRefused(duel.bob, s); };
        duel.run(6000, [&](int now) {
            const double a = now / 700.0;
            world::mouseMove(duel.ann, world::kLeftButton | world::kRightButton,
                             6120 + 4000 * std::cos(a), 3720 + 2500 * std::sin(1.3 * a));
        });
    }
    margins.print("dragging");
    EXPECT_GT(margins.shots, 500);
    EXPECT_EQ(margins.refused, 0);
}

// How many of `times` (ms, rising) a server's bucket of this budget would have refused: up to
// `burst` at once, refilled continuously at `perSecond`.
int refusedBy(const core::Budget& budget, const std::vector<int>& times) {
    double tokens = budget.burst;
    int last = 0, refused = 0;
    for (const int t : times) {
        tokens = std::min<double>(budget.burst, tokens + (t - last) * budget.perSecond / 1000.0);
        last = t;
        if (tokens < 1)
            ++refused;
        else
            tokens -= 1;
    }
    return refused;
}

// The most in any window of one second.
size_t peakPerSecond(const std::vector<int>& times) {
    size_t peak = 0;
    for (size_t i = 0, j = 0; j < times.size(); ++j) {
        while (times[j] - times[i] >= 1000)
            ++i;
        peak = std::max(peak, j - i + 1);
    }
    return peak;
}

TEST(HonestPeaks, AShooterDraggingAcrossItsVictimStaysInsideTheServersBudgets) {
    // The most kill reports honest play causes: Ann holds the left button and drags the pointer
    // around Bob's ship, so that every move fires at him, and Bob reports every firing that hits
    // him. He sees her shots only through her snapshots, so each shows him ten at most.
    for (const int phase : {0, 100}) {
        SCOPED_TRACE(phase);
        Duel duel(20, 20, phase);
        Duel::placeShip(duel.bob, kBobSlot, 5870 + 1500, 3470);
        world::stepShips(duel.bob);
        std::vector<int> snapshots;
        duel.onSnapshot = [&](const QByteArray&) { snapshots.push_back(duel.now()); };
        const double bobX = 5870 + 1500 + 250, bobY = 3470 + 250;
        duel.run(10000, [&](int now) {
            world::mouseMove(duel.ann, world::kLeftButton, bobX + 150 * std::cos(now / 40.0),
                             bobY + 150 * std::sin(now / 40.0));
        });
        const size_t reportPeak = peakPerSecond(duel.reportTimes);
        const size_t snapshotPeak = peakPerSecond(snapshots);
        std::cout << "dragging across the victim: " << duel.reports << " reports in 10 s, at most "
                  << reportPeak << " in a second; " << snapshots.size() << " snapshots, at most "
                  << snapshotPeak << " in a second\n";
        EXPECT_GT(reportPeak, 40u) << "the drag should hit with nearly every shot shown";
        // Ten a snapshot, five snapshots a second; a second that starts amid one snapshot's
        // hits may see a sixth snapshot's too.
        EXPECT_LE(reportPeak, 60u);
        EXPECT_EQ(refusedBy(core::kKillBudget, duel.reportTimes), 0);
        EXPECT_LE(snapshotPeak, 5u);
        EXPECT_EQ(refusedBy(core::kSnapshotBudget, snapshots), 0);
    }
}

} // namespace
} // namespace zanthe::test
