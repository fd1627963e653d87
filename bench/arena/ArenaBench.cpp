// Cost of one client's busiest arena: 64 ships in flight and all 640 shots live. Times the ship
// tick, the shot tick and one full antialiased paint of the drawing area into an image of the
// window's size, each against a baseline measured in the same run:
//   ticks: a bare pass that adds every step to every position, with none of the rules;
//   paint: the same paint without antialiasing, and a naive antialiased paint that strokes
//          every line as a path (the QPainter trap that the real paint avoids).
//
// Usage: bench_arena [frames, default 3000]

#include "BusyArena.h"
#include "ui/ArenaView.h"
#include "ui/GameWindow.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zanthe;
using bench::busyArena;
using bench::kPlayers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFrameBudgetUs = 1e6 / 60;

struct CountingReporter : world::KillReporter {
    int kills = 0;
    void sendKill(const QString&, const QString&) override { ++kills; }
};

// The tick baseline: every ship and every live shot moved by its step, nothing else.
void bareMoves(world::ClientModel& model) {
    for (int s = 0; s < kPlayers; ++s) {
        world::Shape* ship = model.ships.at(s);
        ship->left += model.flights[s].stepX;
        ship->top += model.flights[s].stepY;
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            world::Shape* laser = model.lasers.at(world::laserIndex(s, k));
            laser->left += model.shots[s].vx[k];
            laser->top += model.shots[s].vy[k];
        }
    }
}

QColor toQColor(world::Colour c) {
    return QColor(c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff);
}

// The obvious paint: every line stroked with its width, every shape an ellipse, every label a
// laid-out text, all through the antialiased path stroker.
void naivePaint(QPainter& p, const world::ClientModel& model) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const auto line = [&](const world::Line& l) {
        if (!l.visible)
            return;
        p.setPen(QPen(toQColor(l.borderColour), l.borderWidth));
        p.drawLine(QPointF(l.x1 / 15, l.y1 / 15), QPointF(l.x2 / 15, l.y2 / 15));
    };
    const auto shape = [&](const world::Shape& s) {
        if (!s.visible)
            return;
        p.setPen(QPen(toQColor(s.borderColour), 1));
        p.setBrush(s.filled ? QBrush(toQColor(s.fillColour)) : QBrush(Qt::NoBrush));
        p.drawEllipse(QRectF(s.left / 15, s.top / 15, s.width / 15, s.height / 15));
    };
    line(model.arenaEdge);
    line(model.chatDivider);
    line(model.scoreboardEdge);
    model.ships.forEach([&](int, const world::Shape& s) { shape(s); });
    model.barrels.forEach([&](int, const world::Line& l) { line(l); });
    model.lasers.forEach([&](int, const world::Shape& s) { shape(s); });
    model.nameTags.forEach([&](int, const world::Label& l) {
        if (!l.visible)
            return;
        QFont font(l.fontName);
        font.setPointSizeF(l.fontPoints);
        p.setFont(font);
        p.setPen(toQColor(l.foreColour));
        p.drawText(QRectF(l.left / 15, l.top / 15, l.width / 15, l.height / 15), l.caption);
    });
}

struct Figures {
    double p50 = 0, p99 = 0;
};

Figures summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    return {at(0.50), at(0.99)};
}

template <class F> double timeMicros(F&& f) {
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;

    const world::ClientModel pristine = busyArena();
    world::ClientModel model = pristine;
    world::ClientModel bare = pristine;
    CountingReporter reporter;
    ui::ArenaPainter painter;
    QImage image(ui::GameWindow::kWidthTwips / ui::kTwipsPerPixel,
                 ui::GameWindow::kHeightTwips / ui::kTwipsPerPixel,
                 QImage::Format_ARGB32_Premultiplied);

    std::vector<double> shipTick, shotTick, bareTick, paintAa, paintPlain, paintNaive;
    for (auto* v : {&shipTick, &shotTick, &bareTick, &paintAa, &paintPlain, &paintNaive})
        v->reserve(frames);
    int liveShots = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // Back to the starting scene every ten ticks, so that every shot stays live and on
        // screen (outside the timings: the copy allocates).
        if (frame % 10 == 0) {
            model = pristine;
            bare = pristine;
        }
        bareTick.push_back(timeMicros([&] { bareMoves(bare); }));
        shipTick.push_back(timeMicros([&] { world::stepShips(model); }));
        shotTick.push_back(timeMicros([&] { world::stepShots(model, reporter); }));
        model.lasers.forEach([&](int, const world::Shape& s) { liveShots += s.visible; });

        const auto paint = [&](auto&& draw) {
            return timeMicros([&] {
                QPainter p(&image);
                p.fillRect(image.rect(), Qt::black);
                draw(p);
            });
        };
        paintAa.push_back(paint([&](QPainter& p) { painter.paint(p, model); }));
        paintPlain.push_back(
            paint([&](QPainter& p) { painter.paint(p, model, {.antialiasing = false}); }));
        paintNaive.push_back(paint([&](QPainter& p) { naivePaint(p, model); }));
    }

    const Figures bt = summarise(bareTick), st = summarise(shipTick), sh = summarise(shotTick);
    const Figures aa = summarise(paintAa), pl = summarise(paintPlain), nv = summarise(paintNaive);
    std::printf("Arena, %d ships and %d shots, %d frames of %dx%d px; nproc %d; "
                "live shots per tick %.1f, hits %d\n",
                kPlayers, kPlayers * world::kShotsPerPlayer, frames, image.width(), image.height(),
                QThread::idealThreadCount(), static_cast<double>(liveShots) / frames,
                reporter.kills);
    std::printf("%-36s %9s %9s %9s %9s %12s\n", "microseconds", "p50", "p99", "p50 x", "p99 x",
                "p99/budget");
    const auto row = [](const char* name, Figures f, Figures base) {
        std::printf("%-36s %9.1f %9.1f %9.2f %9.2f %11.2f%%\n", name, f.p50, f.p99,
                    f.p50 / base.p50, f.p99 / base.p99, 100 * f.p99 / kFrameBudgetUs);
    };
    row("baseline: bare moves, all objects", bt, bt);
    row("ship tick", st, bt);
    row("shot tick", sh, bt);
    row("baseline: paint, no antialiasing", pl, pl);
    row("paint, antialiased (the arena's)", aa, pl);
    row("naive paint, antialiased", nv, pl);
    std::printf("frame budget at 60 Hz: %.0f us; goal: antialiased paint p99 under 8000 us "
                "(%s)\n",
                kFrameBudgetUs, aa.p99 < 8000 ? "met" : "missed");
    return 0;
}
