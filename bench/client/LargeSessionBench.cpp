// A client under the largest roster and scoreboard a server can send: 32768 roster entries of
// 200-character names and 32767 scoreboard rows, the own player last. Delivered through the
// real session to a shown main window (offscreen), then the event loop runs for a few seconds
// while the game timers tick; reported are the time to apply the two messages, the worst gaps
// between ship ticks, shot ticks and sent snapshots, and the ticks per second, each against the
// same run with an eight-player session in the same process.
//
// Usage: bench_large_session [seconds per run, default 3]

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "ui/ClientApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace zanthe;

namespace {

// A transport that is connected at once and records when snapshots leave.
class BenchTransport : public session::Transport {
public:
    explicit BenchTransport(std::vector<qint64>* snapshotTimes, const QElapsedTimer* clock)
        : m_times(snapshotTimes), m_clock(clock) {}
    void setEventReceiver(session::TransportEvents* receiver) override { m_receiver = receiver; }
    transport::TransportError setClientInfo(const QString&) override { return {}; }
    transport::TransportError connectToSession(const QString&, quint16, const QString&) override {
        return {};
    }
    bool send(const QByteArray& message) override {
        if (!message.isEmpty() && quint8(message.at(0)) == codec::PKT_PLAYER_STATE)
            m_times->push_back(m_clock->elapsed());
        return true;
    }
    void shutdown() override { m_receiver = nullptr; }
    session::TransportEvents* receiver() const { return m_receiver; }

private:
    session::TransportEvents* m_receiver = nullptr;
    std::vector<qint64>* m_times;
    const QElapsedTimer* m_clock;
};

struct Run {
    double applyMs = 0;
    qint64 worstShipGap = 0, worstShotGap = 0, worstSnapshotGap = 0;
    double shipTicksPerSecond = 0, snapshotsPerSecond = 0;
};

// The longest wait for the next tick within [start, end], the run's own edges included, so a
// frozen run shows its whole length.
qint64 worstGap(std::vector<qint64> times, qint64 start, qint64 end) {
    times.insert(times.begin(), start);
    times.push_back(end);
    qint64 worst = 0;
    for (size_t i = 1; i < times.size(); ++i)
        worst = std::max(worst, times[i] - times[i - 1]);
    return worst;
}

Run play(int players, int nameLength, int seconds) {
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> shipTicks, shotTicks, snapshots;
    BenchTransport* transport = nullptr;
    dialogs::ScriptedDialogs dialogs;
    ui::ClientApp::Options options;
    options.dialogs = &dialogs;
    options.soundDevices = [] { return QStringList(); };
    options.endProgram = [] {};
    options.createTransport = [&](transport::TransportError&) {
        auto t = std::make_unique<BenchTransport>(&snapshots, &clock);
        transport = t.get();
        return std::unique_ptr<session::Transport>(std::move(t));
    };
    ui::ClientApp app(0x00ff00, options);
    app.start();
    ui::GameWindow& window = app.window();
    QObject::connect(&window.shipTimer(), &QTimer::timeout,
                     [&] { shipTicks.push_back(clock.elapsed()); });
    QObject::connect(&window.shotTimer(), &QTimer::timeout,
                     [&] { shotTicks.push_back(clock.elapsed()); });

    // The own player is the newest: last in the roster and on the scoreboard.
    std::vector<codec::RosterEntryWire> roster;
    codec::ScoreboardMessage board;
    for (int i = 0; i < players; ++i) {
        const qint32 id = 1000 + i;
        QString name = QStringLiteral("p%1-").arg(i);
        name += QString(nameLength - name.size(), QChar(u'a' + i % 26));
        roster.push_back({id, name});
        board.ids << codec::plainForm(id);
        board.colours << codec::signedForm(0x00ff00 + i % 200);
        board.kills << QStringLiteral("0");
        board.deaths << QStringLiteral("0");
    }
    if (board.ids.size() > 32767) { // the row count is 16 bits: drop one other player
        for (QStringList* column : {&board.ids, &board.colours, &board.kills, &board.deaths})
            column->removeAt(0);
    }
    const QByteArray rosterMessage = codec::buildRoster(roster);
    const QByteArray boardMessage = codec::buildScoreboard(board);

    QElapsedTimer apply;
    apply.start();
    transport->receiver()->connectComplete({transport::ConnectResult::Connected, {}});
    transport->receiver()->receive(rosterMessage);
    transport->receiver()->receive(boardMessage);
    QCoreApplication::processEvents(); // the first paint of it all
    Run run;
    run.applyMs = apply.nsecsElapsed() / 1e6;

    shipTicks.clear();
    shotTicks.clear();
    snapshots.clear();
    const qint64 start = clock.elapsed();
    while (clock.elapsed() - start < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const qint64 end = clock.elapsed();
    const double elapsed = (end - start) / 1000.0;
    run.worstShipGap = worstGap(shipTicks, start, end);
    run.worstShotGap = worstGap(shotTicks, start, end);
    run.worstSnapshotGap = worstGap(snapshots, start, end);
    run.shipTicksPerSecond = shipTicks.size() / elapsed;
    run.snapshotsPerSecond = snapshots.size() / elapsed;
    return run;
}

void print(const char* name, const Run& r, const Run& base) {
    std::printf("%-28s apply %9.1f ms (x%.0f)  worst gaps: ship %5lld ms, shots %5lld ms, "
                "snapshot %5lld ms  ship ticks/s %5.1f (x%.2f)  snapshots/s %4.1f (x%.2f)\n",
                name, r.applyMs, r.applyMs / std::max(0.001, base.applyMs),
                static_cast<long long>(r.worstShipGap), static_cast<long long>(r.worstShotGap),
                static_cast<long long>(r.worstSnapshotGap), r.shipTicksPerSecond,
                r.shipTicksPerSecond / std::max(0.001, base.shipTicksPerSecond),
                r.snapshotsPerSecond,
                r.snapshotsPerSecond / std::max(0.001, base.snapshotsPerSecond));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Run base = play(8, 200, seconds);
    const Run large = play(32768, 200, seconds);
    print("8 players (baseline)", base, base);
    print("32768 roster, 32767 rows", large, base);
    return 0;
}
