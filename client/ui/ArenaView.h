#pragma once

// The window's drawing area: paints the model's visual objects and reports the mouse to the
// model's mouseDown / mouseMove handlers in twips.

#include "ui/DrawnMotion.h"
#include "world/ClientModel.h"

#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QStaticText>
#include <QTimer>
#include <QWidget>
#include <functional>

class QPainter;

namespace zanthe::ui {

struct ArenaPaintOptions {
    bool antialiasing = true;
};

// Paints the arena's objects (lines, ships, barrels, lasers, name tags) onto a painter whose
// origin is the drawing area's top left in logical pixels; the background is not cleared.
// Circles are rendered once per size and colours and then blitted at whole device pixels, and
// name tags are laid out once per caption: stroking 700 small antialiased ellipses and laying
// out 64 texts every frame costs a large part of a frame.
class ArenaPainter {
public:
    // With `motion`, ships, barrels, name tags and shots are drawn where it places them at
    // `nowMs`; without, where the model has them.
    void paint(QPainter& painter, const world::ClientModel& model,
               const ArenaPaintOptions& options = {}, const DrawnMotion* motion = nullptr,
               qint64 nowMs = 0);

private:
    struct SpriteKey {
        world::Shape::Kind kind;
        float width, height;
        world::Colour border, fill;
        bool filled, antialiasing;
        qreal dpr;
        bool operator==(const SpriteKey&) const = default;
        friend size_t qHash(const SpriteKey& k, size_t seed = 0) {
            return qHashMulti(seed, int(k.kind), k.width, k.height, k.border, k.fill, k.filled,
                              k.antialiasing, k.dpr);
        }
    };
    struct TextKey {
        QString caption, fontName;
        double points;
        bool operator==(const TextKey&) const = default;
        friend size_t qHash(const TextKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.caption, k.fontName, k.points);
        }
    };

    void paintShape(QPainter& p, const world::Shape& shape, QPointF topLeft, bool antialiasing,
                    qreal dpr);
    void paintLabel(QPainter& p, const world::Label& label, QPointF topLeft);
    const QImage& sprite(const SpriteKey& key);
    struct LaidOut {
        QStaticText text;
        QFont font;
    };
    const LaidOut& text(const world::Label& label);

    QHash<SpriteKey, QImage> m_sprites;
    QHash<TextKey, LaidOut> m_texts;
};

class ArenaView : public QWidget {
    Q_OBJECT

public:
    explicit ArenaView(world::ClientModel& model, QWidget* parent = nullptr);

    // Looks at the model for changes that are no tick (a snapshot, a departure, the mouse)
    // and schedules a repaint if the scene changed since the last one or is still in motion,
    // no sooner than one screen frame after it.
    void updateIfChanged();
    // The model has just ticked: the tick's moves are drawn over its interval.
    void ticked(DrawnMotion::Tick tick);

    // Off: the view draws the model's own positions, repainting only when they change (what a
    // benchmark compares with). On by default.
    void setDrawsBetweenTicks(bool on) { m_drawsBetweenTicks = on; }

    // Milliseconds on the clock the drawing follows; tests may give their own.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    const DrawnMotion& motion() const { return m_motion; }

    quint64 paintedRevision() const { return m_paintedRevision; }
    int paintCount() const { return m_paintCount; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int frameIntervalMs() const;
    void scheduleFrame();
    qint64 now() const;

    world::ClientModel& m_model;
    ArenaPainter m_painter;
    DrawnMotion m_motion;
    QElapsedTimer m_sinceStart;
    std::function<qint64()> m_clock;
    bool m_drawsBetweenTicks = true;
    quint64 m_paintedRevision = ~0ull;
    int m_paintCount = 0;
    QElapsedTimer m_sinceLastPaint;
    QTimer m_frameTimer;
};

} // namespace zanthe::ui
