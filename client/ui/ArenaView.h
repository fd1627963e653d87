#pragma once

// The window's drawing area: paints the model's visual objects and reports the mouse to the
// model's MouseDown / MouseMove handlers in twips.

#include "ClientModel.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace zanthe::ui {

struct ArenaPaintOptions {
    bool antialiasing = true;
};

// Paints the arena's objects (lines, ships, barrels, lasers, name tags) onto a painter whose
// origin is the drawing area's top left in logical pixels. The background is not cleared.
void paintArena(QPainter& painter, const world::ClientModel& model,
                const ArenaPaintOptions& options = {});

class ArenaView : public QWidget {
    Q_OBJECT

public:
    explicit ArenaView(world::ClientModel& model, QWidget* parent = nullptr);

    // Schedules a repaint if the scene changed since the last one, no sooner than one screen
    // frame after it.
    void updateIfChanged();

    quint64 paintedRevision() const { return m_paintedRevision; }
    int paintCount() const { return m_paintCount; }

signals:
    // A mouse event has been handed to the model.
    void mouseHandled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int frameIntervalMs() const;

    world::ClientModel& m_model;
    quint64 m_paintedRevision = ~0ull;
    int m_paintCount = 0;
    QElapsedTimer m_sinceLastPaint;
    QTimer m_frameTimer;
};

} // namespace zanthe::ui
