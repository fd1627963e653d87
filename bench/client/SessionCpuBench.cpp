// The client's CPU use in a 64-player session: the real program's window (ClientApp, shown on
// the platform the environment names, Xvfb's for the figures in bench/README.md) with 63 other
// players, each a model of its own flying across the arena, turning every second or so and
// firing, whose snapshots reach the client five times a second through its session as from
// the transport. The client's CPU is the process's (every thread) less the time spent
// simulating the others, measured on its own. Two runs in one process: the view drawing the
// model's own positions (the baseline, as before) and drawing between them at the display's
// pace.
//
// Usage: bench_session_cpu [seconds per run, default 10]

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "dialogs/Dialogs.h"
#include "replication/Replication.h"
#include "ui/ArenaView.h"
#include "ui/ClientApp.h"
#include "world/Aim.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/resource.h>

using namespace zanthe;

namespace {

constexpr int kPlayers = 64; // the own player last

class BenchTransport : public session::Transport {
public:
    void setEventReceiver(session::TransportEvents* receiver) override { m_receiver = receiver; }
    transport::TransportError setClientInfo(const QString&) override { return {}; }
    transport::TransportError connectToSession(const QString&, quint16, const QString&) override {
        return {};
    }
    bool send(const QByteArray&) override { return true; }
    void shutdown() override { m_receiver = nullptr; }
    session::TransportEvents* receiver() const { return m_receiver; }

private:
    session::TransportEvents* m_receiver = nullptr;
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct NoHits : world::KillReporter {
    void sendKill(const QString&, const QString&) override {}
};

struct Run {
    double clientCpu = 0, othersCpu = 0, paintsPerSecond = 0;
};

Run play(bool drawsBetweenTicks, int seconds) {
    dialogs::ScriptedDialogs dialogs;
    BenchTransport* transport = nullptr;
    ui::ClientApp::Options options;
    options.dialogs = &dialogs;
    options.soundDevices = [] { return QStringList(); };
    options.endProgram = [] {};
    options.createTransport = [&](transport::TransportError&) {
        auto t = std::make_unique<BenchTransport>();
        transport = t.get();
        return std::unique_ptr<session::Transport>(std::move(t));
    };
    ui::ClientApp app(0x00ff00, options);
    app.start();
    app.window().arena()->setDrawsBetweenTicks(drawsBetweenTicks);

    std::vector<codec::RosterEntryWire> roster;
    codec::ScoreboardMessage board;
    for (int i = 0; i < kPlayers; ++i) {
        const qint32 id = 1000 + i;
        roster.push_back({id, QStringLiteral("Player %1").arg(i)});
        board.ids << codec::plainForm(id);
        board.colours << codec::signedForm(world::rgb(80 + 2 * i, 255 - 3 * i, 120 + i));
        board.kills << QStringLiteral("0");
        board.deaths << QStringLiteral("0");
    }
    const QByteArray rosterMessage = codec::buildRoster(roster);
    const QByteArray boardMessage = codec::buildScoreboard(board);
    transport->receiver()->connectComplete({transport::ConnectResult::Connected, {}});
    transport->receiver()->receive(rosterMessage);
    transport->receiver()->receive(boardMessage);

    // The others: each its own client model, spread over the arena.
    QRandomGenerator random(7);
    std::vector<std::unique_ptr<world::ClientModel>> others;
    for (int i = 0; i < kPlayers - 1; ++i) {
        auto m = std::make_unique<world::ClientModel>();
        m->roster = {};
        for (const codec::RosterEntryWire& e : roster)
            m->roster.push_back({e.name, e.id});
        m->ownId = 1000 + i;
        codec::MessageReader reader(boardMessage, 1);
        replication::applyScoreboard(*m, reader);
        world::Shape& ship = *m->ships.at(i);
        ship.left = float(600 + (i % 8) * 1400);
        ship.top = float(400 + (i / 8) * 780);
        world::stepShips(*m);
        others.push_back(std::move(m));
    }
    NoHits hits;
    double othersCpu = 0;
    int tick = 0;
    QTimer shipTimer, shotTimer, snapshotTimer;
    shipTimer.setTimerType(Qt::PreciseTimer);
    shotTimer.setTimerType(Qt::PreciseTimer);
    snapshotTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&shipTimer, &QTimer::timeout, [&] {
        const double start = threadCpuSeconds();
        ++tick;
        for (size_t i = 0; i < others.size(); ++i) {
            world::ClientModel& m = *others[i];
            // A new heading now and then, aimed somewhere, and a shot.
            if ((tick + int(i) * 3) % 20 == 0) {
                world::mouseDown(m, world::kRightButton, random.bounded(500, 11700),
                                 random.bounded(500, 6900));
                world::mouseMove(m, 0, random.bounded(0, 12240), random.bounded(0, 7440));
                world::mouseDown(m, world::kLeftButton, 0, 0);
            }
            world::stepShips(m);
        }
        othersCpu += threadCpuSeconds() - start;
    });
    QObject::connect(&shotTimer, &QTimer::timeout, [&] {
        const double start = threadCpuSeconds();
        for (auto& m : others)
            world::stepShots(*m, hits);
        othersCpu += threadCpuSeconds() - start;
    });
    // 315 snapshots a second, spread over the interval: one player every 200/63 ms, in turn.
    size_t nextSender = 0;
    QObject::connect(&snapshotTimer, &QTimer::timeout, [&] {
        const double start = threadCpuSeconds();
        const QByteArray snapshot = replication::buildOwnSnapshot(*others[nextSender]);
        nextSender = (nextSender + 1) % others.size();
        othersCpu += threadCpuSeconds() - start;
        if (transport->receiver())
            transport->receiver()->receive(snapshot);
    });
    shipTimer.start(50);
    shotTimer.start(30);
    snapshotTimer.start(3);

    // A second to settle, then the measured run.
    // The event loop sleeps between events, as the program's does.
    const auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    runFor(1000);
    othersCpu = 0;
    const int paintsBefore = app.window().arena()->paintCount();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runFor(seconds * 1000);
    const double elapsed = clock.elapsed() / 1000.0;
    Run run;
    run.othersCpu = othersCpu / elapsed;
    run.clientCpu = (processCpuSeconds() - cpuBefore) / elapsed - run.othersCpu;
    run.paintsPerSecond = (app.window().arena()->paintCount() - paintsBefore) / elapsed;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const Run base = play(false, seconds);
    const Run drawn = play(true, seconds);
    std::printf("64-player session on %s, %d s a run\n",
                qPrintable(QGuiApplication::platformName()), seconds);
    std::printf("%-46s %12s %10s %12s %14s\n", "", "client s/s", "x base", "frames/s",
                "others' s/s");
    const auto row = [&](const char* name, const Run& r) {
        std::printf("%-46s %12.3f %10.2f %12.1f %14.3f\n", name, r.clientCpu,
                    r.clientCpu / base.clientCpu, r.paintsPerSecond, r.othersCpu);
    };
    row("baseline: drawing the model's positions", base);
    row("drawing between them at the display's pace", drawn);
    return 0;
}
