// What drawing at the display's pace costs and what it gives.
//
// Paint: the busiest arena (64 ships, 640 shots) ticking in simulated time and painted 60
// times a second into an image of the window's size, each object where the drawn motion
// places it; the baseline is the same paint of the model's own positions in the same run (what
// the view drew before, at most 20 times a second since the model changes only at ticks).
//
// Steps: a remote ship steered through a reversal, a right-angle turn and a dragged curve, its
// snapshots applied with the real replication code; the largest step between two frames at
// 60 a second, drawing the model's positions (the baseline) against drawing between them.
// Writes the drawn and the model's trajectory of one reversal to a CSV file for the plot.
//
// Usage: bench_drawn_motion [frames, default 3000] [trajectory CSV, default none]

#include "BusyArena.h"
#include "codec/Messages.h"
#include "replication/Replication.h"
#include "ui/ArenaView.h"
#include "ui/DrawnMotion.h"
#include "ui/GameWindow.h"
#include "world/Aim.h"
#include "world/Flight.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

using namespace zanthe;
using Clock = std::chrono::steady_clock;

namespace {

template <class F> double timeMicros(F&& f) {
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.99 * double(v.size() - 1))];
}
double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / double(v.size());
}

struct NoHits : world::KillReporter {
    void sendKill(const QString&, const QString&) override {}
};

// --- Paint ----------------------------------------------------------------------------------

void paintCost(int frames) {
    const world::ClientModel pristine = bench::busyArena();
    world::ClientModel model = pristine;
    ui::DrawnMotion motion;
    ui::ArenaPainter painter;
    NoHits hits;
    QImage image(ui::GameWindow::kWidthTwips / ui::kTwipsPerPixel,
                 ui::GameWindow::kHeightTwips / ui::kTwipsPerPixel,
                 QImage::Format_ARGB32_Premultiplied);
    std::vector<double> modelPaint, drawnPaint, bookkeeping;
    double now = 0;
    double nextShip = 0, nextShot = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // Every ten ship ticks the scene starts again, so every shot stays live on screen.
        if (frame % 30 == 0) {
            model = pristine;
            motion.changed(model, qint64(now));
        }
        now += 1000.0 / 60;
        bookkeeping.push_back(0);
        while (nextShip <= now || nextShot <= now) {
            if (nextShip <= nextShot) {
                world::stepShips(model);
                bookkeeping.back() += timeMicros(
                    [&] { motion.ticked(model, ui::DrawnMotion::Tick::Ship, qint64(nextShip)); });
                nextShip += ui::kShipTickMs;
            } else {
                world::stepShots(model, hits);
                bookkeeping.back() += timeMicros(
                    [&] { motion.ticked(model, ui::DrawnMotion::Tick::Shots, qint64(nextShot)); });
                nextShot += ui::kShotTickMs;
            }
        }
        bookkeeping.back() += timeMicros([&] { motion.changed(model, qint64(now)); });
        const auto paint = [&](auto&& draw) {
            return timeMicros([&] {
                QPainter p(&image);
                p.fillRect(image.rect(), Qt::black);
                draw(p);
            });
        };
        modelPaint.push_back(paint([&](QPainter& p) { painter.paint(p, model); }));
        drawnPaint.push_back(
            paint([&](QPainter& p) { painter.paint(p, model, {}, &motion, qint64(now)); }));
    }
    std::printf("Paint: %d ships, %d shots, %d frames of %dx%d px at 60 a second (nproc %d)\n",
                bench::kPlayers, bench::kPlayers * world::kShotsPerPlayer, frames, image.width(),
                image.height(), QThread::idealThreadCount());
    std::printf("%-44s %9s %9s %9s %9s %14s\n", "microseconds a frame", "p50", "p99", "mean",
                "mean x", "CPU s/s at 60");
    const double base = mean(modelPaint);
    const auto row = [&](const char* name, const std::vector<double>& v) {
        std::printf("%-44s %9.1f %9.1f %9.1f %9.2f %14.4f\n", name, median(v), p99(v), mean(v),
                    mean(v) / base, mean(v) * 60 / 1e6);
    };
    row("baseline: paint of the model's positions", modelPaint);
    row("paint of the drawn positions", drawnPaint);
    row("drawn motion's bookkeeping (ticks, looks)", bookkeeping);
    std::printf("baseline at 20 frames a second, as before: %.4f CPU s/s\n\n", base * 20 / 1e6);
}

// --- Steps ----------------------------------------------------------------------------------

enum class Manoeuvre { Reversal, RightAngle, DraggedCurve };

void join(world::ClientModel& model, qint32 myId) {
    model.ownId = myId;
    model.roster = {{QStringLiteral("Ann"), 1}, {QStringLiteral("Bob"), 2}};
    codec::ScoreboardMessage board;
    board.ids = {QStringLiteral("1"), QStringLiteral("2")};
    board.colours = {QStringLiteral(" 255"), QStringLiteral(" 65280")};
    board.kills = board.deaths = {QStringLiteral("0"), QStringLiteral("0")};
    const QByteArray message = codec::buildScoreboard(board);
    codec::MessageReader reader(message, 1);
    replication::applyScoreboard(model, reader);
}

struct Steps {
    double model = 0, drawn = 0; // pixels
};

// Ann steers, Bob's view draws her ship; the first snapshot after the manoeuvre comes `gapMs`
// after the one before. `trajectory`, when given, gets "ms,model x,drawn x" in pixels.
Steps steps(Manoeuvre manoeuvre, int gapMs, int turnAt, std::FILE* trajectory) {
    world::ClientModel ann, bob;
    join(ann, 1);
    join(bob, 2);
    ann.ships.at(0)->left = 2000;
    ann.ships.at(0)->top = 3000;
    world::stepShips(ann);
    world::mouseDown(ann, world::kRightButton, 11000, 3250);
    ui::DrawnMotion motion;
    NoHits hits;
    struct Delivery {
        int due;
        QByteArray message;
    };
    std::deque<Delivery> toBob;
    const int manoeuvreAt = 1000 + turnAt;
    int nextSnapshot = 0;
    bool gapTaken = false;
    double frameAt = 0;
    bool first = true;
    QPointF lastModelPoint, lastDrawnPoint;
    Steps out;
    for (int now = 0; now <= 3000; ++now) {
        if (now % 50 == 0)
            world::stepShips(ann);
        if (now == manoeuvreAt && manoeuvre == Manoeuvre::Reversal)
            world::mouseDown(ann, world::kRightButton, 500, 3250);
        if (now == manoeuvreAt && manoeuvre == Manoeuvre::RightAngle)
            world::mouseDown(ann, world::kRightButton, 4000, 7000);
        if (manoeuvre == Manoeuvre::DraggedCurve && now >= manoeuvreAt && now < 2600 &&
            now % 10 == 0) {
            const double a = (now - manoeuvreAt) / 400.0;
            const world::Shape& ship = *ann.ships.at(0);
            world::mouseMove(ann, world::kRightButton, ship.left + 250 + 1500 * std::cos(a),
                             ship.top + 250 + 1500 * std::sin(a));
        }
        if (now == nextSnapshot) {
            toBob.push_back({now + 20, replication::buildOwnSnapshot(ann)});
            nextSnapshot = now + 200;
            if (!gapTaken && nextSnapshot > manoeuvreAt) {
                nextSnapshot = now + gapMs;
                gapTaken = true;
            }
        }
        while (!toBob.empty() && toBob.front().due <= now) {
            codec::MessageReader reader(toBob.front().message, 1);
            replication::applyPlayerState(bob, reader);
            toBob.pop_front();
            motion.changed(bob, now);
        }
        if (now % 50 == 17) {
            world::stepShips(bob);
            motion.ticked(bob, ui::DrawnMotion::Tick::Ship, now);
        }
        if (now % 30 == 7) {
            world::stepShots(bob, hits);
            motion.ticked(bob, ui::DrawnMotion::Tick::Shots, now);
        }
        if (now >= frameAt) {
            frameAt += 1000.0 / 60;
            const world::Shape& ship = *bob.ships.at(0);
            const QPointF model(ship.left, ship.top);
            const QPointF drawn = motion.shipTopLeft(0, ship, now);
            if (!first && now > 500) {
                const QPointF dm = model - lastModelPoint, dd = drawn - lastDrawnPoint;
                out.model = std::max(out.model, std::hypot(dm.x(), dm.y()) / 15);
                out.drawn = std::max(out.drawn, std::hypot(dd.x(), dd.y()) / 15);
            }
            if (trajectory && now >= 800 && now <= 2200)
                std::fprintf(trajectory, "%d,%.2f,%.2f\n", now, model.x() / 15, drawn.x() / 15);
            lastModelPoint = model;
            lastDrawnPoint = drawn;
            first = false;
        }
    }
    return out;
}

void stepTable(const char* csvPath) {
    std::printf("Remote ship: largest step between two frames at 60 a second, pixels at scale 1 "
                "(worst over 40 turn times in the snapshot interval)\n");
    std::printf("%-18s %8s %22s %18s %10s\n", "manoeuvre", "gap ms", "baseline: model's", "drawn",
                "drawn / b");
    const char* names[] = {"reversal", "right-angle turn", "dragged curve"};
    for (const Manoeuvre m :
         {Manoeuvre::Reversal, Manoeuvre::RightAngle, Manoeuvre::DraggedCurve}) {
        for (const int gap : {200, 300, 400}) {
            Steps worst;
            for (int turnAt = 0; turnAt < 400; turnAt += 10) {
                const Steps s = steps(m, gap, turnAt, nullptr);
                worst.model = std::max(worst.model, s.model);
                worst.drawn = std::max(worst.drawn, s.drawn);
            }
            std::printf("%-18s %8d %22.1f %18.1f %10.3f\n", names[int(m)], gap, worst.model,
                        worst.drawn, worst.drawn / worst.model);
        }
    }
    if (csvPath) {
        if (std::FILE* f = std::fopen(csvPath, "w")) {
            std::fprintf(f, "ms,model_x_px,drawn_x_px\n");
            // The reversal just after a snapshot left: the longest the copy flies on.
            steps(Manoeuvre::Reversal, 200, 30, f);
            std::fclose(f);
            std::printf("trajectory of a reversal written to %s\n", csvPath);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(300, std::atoi(argv[1])) : 3000;
    paintCost(frames);
    stepTable(argc > 2 ? argv[2] : nullptr);
    return 0;
}
