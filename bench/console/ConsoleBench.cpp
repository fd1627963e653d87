// The operator window mirroring a big session: 800 players register one after another, then
// hits are counted at a steady rate, with the event loop turning between events as it does in
// the server. Reports the time the window spends, as a ratio against the same window with its
// lists laid out item by item (Qt's default), measured in the same process.
//
// Usage: bench_console [rows] [hits]

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "console/ServerWindow.h"
#include "dialogs/Dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <cstdio>
#include <cstdlib>

using namespace zanthe;

namespace {

struct Run {
    double joinSeconds = 0;
    double hitSeconds = 0;
};

Run run(int rows, int hits, bool itemByItem) {
    dialogs::ScriptedDialogs dialogs;
    console::ServerWindow window(dialogs);
    window.show();
    if (itemByItem) {
        for (QListWidget* list : window.findChildren<QListWidget*>()) {
            list->setUniformItemSizes(false);
            list->setLayoutMode(QListView::SinglePass);
        }
    }
    QApplication::processEvents();
    core::ServerCore& core = window.core();
    // The bench feeds hits faster than real time; a clock that runs a second per hit keeps
    // every report inside its budget.
    qint64 now = 0;
    core.setClock([&] { return now; });
    core.createPlayer(1);

    Run r;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rows; ++i) {
        const qint32 id = 1000 + i;
        core.addPlayer(QStringLiteral("Player %1").arg(i), id);
        core.receive(id, codec::buildColour(codec::signedForm(id), codec::signedForm(0x00ff00)));
        QApplication::processEvents();
    }
    r.joinSeconds = t.nsecsElapsed() / 1e9;

    t.restart();
    for (int i = 0; i < hits; ++i) {
        now += 1000;
        const qint32 victim = 1000 + (i * 7) % rows, shooter = 1000 + (i * 13 + 1) % rows;
        core.receive(victim,
                     codec::buildKill(codec::plainForm(victim), codec::plainForm(shooter), u" 1"));
        if (i % 10 == 9)
            QApplication::processEvents();
    }
    QApplication::processEvents();
    r.hitSeconds = t.nsecsElapsed() / 1e9;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 800;
    const int hits = argc > 2 ? std::atoi(argv[2]) : 4000;
    const Run baseline = run(rows, hits, true);
    const Run ours = run(rows, hits, false);
    std::printf("%d rows, %d hits\n", rows, hits);
    std::printf("%-26s %10s %10s\n", "", "joins s", "hits s");
    std::printf("%-26s %10.3f %10.3f\n", "lists item by item", baseline.joinSeconds,
                baseline.hitSeconds);
    std::printf("%-26s %10.3f %10.3f\n", "console as built", ours.joinSeconds, ours.hitSeconds);
    std::printf("%-26s %10.2f %10.2f\n", "ratio (baseline / ours)",
                baseline.joinSeconds / ours.joinSeconds, baseline.hitSeconds / ours.hitSeconds);
    return 0;
}
