// Cost of applying remote snapshots on one client with 64 players listed: each of the 63 others
// sends five a second. The baseline reads the same 60 strings of every snapshot into an array
// without converting or applying anything, so the ratio is what conversion and application add.
//
// Usage: bench_replication [seconds of traffic, default 100]

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "replication/Replication.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

using namespace zanthe;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPlayers = 64;
constexpr int kSnapshotsPerSecond = 5;

// Ids run from 1000 for slot 0 to 1441 for slot 63, so they are distinct and none equals its slot
// number.
qint32 idOfSlot(int slot) {
    return 1000 + 7 * slot;
}

// Used for the sending model and for the receiver, so both list the same players in the same slot
// order. The roster is filled directly, while the scoreboard is encoded and then applied through
// the message reader.
void listPlayers(world::ClientModel& model) {
    codec::ScoreboardMessage board;
    for (int s = 0; s < kPlayers; ++s) {
        model.roster.push_back({QStringLiteral("Player %1").arg(s), idOfSlot(s)});
        board.ids.append(codec::plainForm(idOfSlot(s)));
        board.colours.append(codec::signedForm(0x102030 + s));
        board.kills.append(QStringLiteral("0"));
        board.deaths.append(QStringLiteral("0"));
    }
    const QByteArray message = codec::buildScoreboard(board);
    codec::MessageReader reader(message, 1);
    replication::applyScoreboard(model, reader);
}

// One second after another of traffic as the receiver sees it: every sender's snapshot in
// turn, five rounds a second, with ships and shots moving between rounds.
std::vector<QByteArray> traffic(int seconds) {
    // One model stands in for all 63 senders: ownId is switched before each snapshot is built.
    world::ClientModel world;
    listPlayers(world);
    std::vector<QByteArray> messages;
    messages.reserve(static_cast<size_t>(seconds) * kSnapshotsPerSecond * (kPlayers - 1));
    for (int round = 0; round < seconds * kSnapshotsPerSecond; ++round) {
        // Starts at 1 because slot 0 is the receiver.
        for (int s = 1; s < kPlayers; ++s) {
            world.ownId = idOfSlot(s);
            world::Shape* ship = world.ships.at(s);
            // Each round moves a ship 150 to the right until the remainder wraps: slot 1 is at
            // 637.5 in round 0 and 787.5 in round 1.
            ship->left = 600.0f + static_cast<float>((round * 150 + s * 37) % 11000) + 0.5f;
            ship->top = 400.0f + static_cast<float>((round * 90 + s * 53) % 6400);
            world::ShipRecord& rec = world.flights[s];
            rec = {static_cast<qint16>(9000 - s),
                   static_cast<qint16>(5000 + s),
                   120,
                   -90,
                   -0.75 + 0.01 * s,
                   1};
            for (int k = 0; k < world::kShotsPerPlayer; ++k) {
                // Each slot has a block of ten lasers, so slot 2, shot 3 is index 23. The blocks
                // stay disjoint only while kShotsPerPlayer is at most ten.
                world::Shape* laser = world.lasers.at(10 * s + k);
                laser->left = ship->left + 167.0f * k + 0.25f;
                laser->top = ship->top - 12.5f * k;
                // Each shot is hidden one round in three, staggered by k, so snapshots differ in
                // which shots are visible.
                laser->visible = ((round + k) % 3) != 0;
                // Counts down from 30 to 0 and starts again: shot 0 has 0 in round 30 and 30 in
                // round 31.
                world.shots[s].life[k] = static_cast<qint16>(30 - (round + k) % 31);
                world.shots[s].vx[k] = static_cast<qint16>(167 - k);
                world.shots[s].vy[k] = static_cast<qint16>(-3 * k);
            }
            messages.push_back(replication::buildOwnSnapshot(world));
        }
    }
    return messages;
}

struct Figures {
    double p50, p99, mean;
};

// Takes a copy because sorting would reorder the caller's samples. The input must not be empty, or
// size() - 1 wraps around.
Figures summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        // The index is rounded down, without interpolation: for 31500 samples p99 is element
        // 31184.
        return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    const double mean =
        std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
    return {at(0.50), at(0.99), mean};
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number gives 0, which is raised to 1, so there are at least 315 samples
    // to summarise.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    // Built before any timing, so encoding is not part of the figures.
    const std::vector<QByteArray> messages = traffic(seconds);

    world::ClientModel receiver;
    listPlayers(receiver);
    receiver.ownId = idOfSlot(0);

    std::vector<double> baseline, apply;
    baseline.reserve(messages.size());
    apply.reserve(messages.size());
    // Volatile, so the compiler cannot drop the use of the baseline's result.
    volatile qsizetype sink = 0;
    // Interleaved so both see the same cache and clock conditions.
    for (const QByteArray& message : messages) {
        Clock::time_point start = Clock::now();
        {
            // The inner block ends before the clock is read, so destroying the reader and the
            // decoded strings is timed too.
            codec::MessageReader reader(message, 1);
            const std::optional<codec::PlayerStateMessage> fields = codec::readPlayerState(reader);
            sink = sink + (fields ? fields->visibility.size() : 0);
        }
        baseline.push_back(microsSince(start));

        start = Clock::now();
        {
            // A fresh reader starts the same message again, so this time includes reading as well
            // as applying.
            codec::MessageReader reader(message, 1);
            replication::applyPlayerState(receiver, reader);
        }
        apply.push_back(microsSince(start));
    }
    if (receiver.sceneRevision == 0) {
        std::fprintf(stderr, "no snapshot was applied: the benchmark measures nothing\n");
        return 1;
    }

    const Figures b = summarise(baseline);
    const Figures a = summarise(apply);
    const int perSecond = kSnapshotsPerSecond * (kPlayers - 1);
    std::printf("ApplyPlayerState, %d players listed: %d snapshots a second, %zu timed "
                "(%d s of traffic); nproc %d\n",
                kPlayers, perSecond, messages.size(), seconds, QThread::idealThreadCount());
    std::printf("%-34s %9s %9s %9s\n", "per snapshot, microseconds", "p50", "p99", "mean");
    std::printf("%-34s %9.2f %9.2f %9.2f\n", "baseline: read the 60 strings", b.p50, b.p99, b.mean);
    std::printf("%-34s %9.2f %9.2f %9.2f\n", "ApplyPlayerState", a.p50, a.p99, a.mean);
    // Each column divides one summary figure by the other; it is not a percentile of per-message
    // ratios.
    std::printf("%-34s %9.2f %9.2f %9.2f\n", "ratio to baseline", a.p50 / b.p50, a.p99 / b.p99,
                a.mean / b.mean);
    // A second has 1e6 microseconds, so dividing by 1e4 gives percent: a mean of 20 us times 315
    // snapshots is 6300 us, or 0.630 %.
    std::printf("one second of snapshots: %.0f us of one core (%.3f %% of it), baseline %.0f us\n",
                a.mean * perSecond, a.mean * perSecond / 1e4, b.mean * perSecond);
    return 0;
}
