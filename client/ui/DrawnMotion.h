#pragma once

// Where the arena view draws each moving object at the display's pace. The model moves in
// ticks (ships every 50 ms, shots every 30 ms) and jumps when a snapshot corrects a remote
// ship; the view draws every object between its last two model positions by the time since the
// tick, and carries a correction's difference for a while so the object slides to its true
// place instead of snapping. Only the view reads what is computed here; the model never does.

#include "world/ClientModel.h"

#include <QPointF>
#include <QtGlobal>
#include <vector>

namespace zanthe::ui {

// A correction is drawn away over at least this long...
inline constexpr double kCorrectionBlendMs = 120;
// ...and no faster than this (twips a millisecond), so that with a ship's own motion no frame
// at 60 a second moves it more than 8 pixels. A larger correction takes longer to slide.
inline constexpr double kCorrectionTwipsPerMs = 3.6;
// A correction farther than this (twips) is drawn at once: a ship that appears elsewhere.
inline constexpr double kSnapTwips = 3000;
// The model's tick intervals, over which one tick's move is drawn.
inline constexpr double kShipTickMs = 50;
inline constexpr double kShotTickMs = 30;

class DrawnMotion {
public:
    enum class Tick { Ship, Shots };

    // The model has just ticked: each object's move since the last look is drawn over the
    // tick's interval. Objects the tick does not move are looked at as by changed().
    void ticked(const world::ClientModel& model, Tick tick, qint64 nowMs);
    // Something other than a tick changed the model (a snapshot, a departure, the mouse): a
    // remote ship, barrel or shot that moved is a correction; the own ship's and barrel's
    // changes, shots that appear and anything past kSnapTwips are drawn at once.
    void changed(const world::ClientModel& model, qint64 nowMs);

    // Whether a frame drawn at nowMs would differ from one drawn later: a tick's move or a
    // correction is still being drawn.
    bool moving(qint64 nowMs) const;

    // Where to draw, at nowMs, the objects of the model last looked at; an object never looked
    // at is drawn where the model has it.
    QPointF shipTopLeft(int slot, const world::Shape& ship, qint64 nowMs) const;
    QPointF laserTopLeft(int index, const world::Shape& laser, qint64 nowMs) const;
    // The barrel's direction drawn, in radians, for its model direction `modelAngle`.
    double barrelAngle(int slot, double modelAngle, qint64 nowMs) const;

private:
    // One point's drawn motion: the tick's move from `from` to the model's `at` over
    // [tickAt, tickAt + tickMs], plus a correction `corr` that shrinks to nothing over
    // [corrAt, corrAt + corrMs].
    struct Track {
        bool known = false;
        bool visible = false;
        QPointF at, from, corr;
        qint64 tickAt = 0, corrAt = 0;
        double tickMs = 1, corrMs = 1;

        QPointF drawn(qint64 now) const;
        bool moving(qint64 now) const;
        void reset(QPointF p);
        void tickTo(QPointF p, qint64 now, double intervalMs);
        void correctTo(QPointF p, qint64 now);
    };
    struct Angle {
        bool known = false;
        double at = 0, corr = 0;
        qint64 corrAt = 0;
        double drawn(qint64 now) const;
        bool moving(qint64 now) const;
    };
    // What a slot's tracks belong to, so that a slot taken over by another player (a
    // departure below it) starts afresh.
    struct SlotOwner {
        QString id;
    };

    void look(const world::ClientModel& model, qint64 now, bool shipTick, bool shotTick);

    std::vector<Track> m_ships, m_lasers;
    std::vector<Angle> m_barrels;
    std::vector<SlotOwner> m_owners;
};

} // namespace zanthe::ui
