/*
 * Draws the client model with QPainter and passes mouse input on to the world in twips. Ticks and
 * mouse events end in updateIfChanged, which compares the model's scene revision with the one last
 * painted and asks scheduleFrame for a repaint no sooner than the screen can show it. paintEvent
 * then hands the model to ArenaPainter, which draws from cached shape images and text layouts.
 * With drawing between ticks switched on, DrawnMotion supplies the positions, and each paint
 * starts the timer for the next one while anything still moves.
 */
#include "ui/ArenaView.h"

#include "replication/Replication.h"
#include "ui/GameWindow.h"
#include "world/Aim.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <optional>

namespace zanthe::ui {

using widgets::packedToQColor;

namespace {

constexpr double kPixelsPerTwip = 1.0 / kTwipsPerPixel;

QPointF toPixels(float x, float y) {
    return QPointF(x * kPixelsPerTwip, y * kPixelsPerTwip);
}

// Maps the one button that caused a press; a button the world does not know gives 0.
int buttonBit(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return world::kLeftButton;
    case Qt::RightButton:
        return world::kRightButton;
    case Qt::MiddleButton:
        return world::kMiddleButton;
    default:
        return 0;
    }
}

// Maps the set of buttons held during a move: left and right together give both bits, none gives
// 0.
int buttonBits(Qt::MouseButtons buttons) {
    int bits = 0;
    if (buttons & Qt::LeftButton)
        bits |= world::kLeftButton;
    if (buttons & Qt::RightButton)
        bits |= world::kRightButton;
    if (buttons & Qt::MiddleButton)
        bits |= world::kMiddleButton;
    return bits;
}

// A line as the window draws it: `borderWidth` pixels wide. Horizontal and vertical lines are
// filled as pixel-aligned rectangles, which is exact and avoids stroking long antialiased paths.
void paintLine(QPainter& p, const world::Line& line) {
    if (!line.visible)
        return;
    const QColor colour = packedToQColor(line.borderColour);
    const int w = std::max(1, line.borderWidth);
    const QPointF a = toPixels(line.x1, line.y1);
    const QPointF b = toPixels(line.x2, line.y2);
    if (a.y() == b.y() || a.x() == b.x()) {
        // Two equal end points count as horizontal and come out one pixel long.
        const bool horizontal = a.y() == b.y();
        const double along1 = horizontal ? std::min(a.x(), b.x()) : std::min(a.y(), b.y());
        const double along2 = horizontal ? std::max(a.x(), b.x()) : std::max(a.y(), b.y());
        const double across = horizontal ? a.y() : a.x();
        const int start = static_cast<int>(std::floor(along1));
        // Pixels touched in part are filled whole: a line from 2.3 to 7.2 starts at 2 and is 8 - 2
        // = 6 long.
        const int length = std::max(1, static_cast<int>(std::ceil(along2)) - start);
        // Centres the width on the line: at 10, a width of 1 fills pixel 10 and a width of 3 fills
        // 9 to 11. An even width leans to the lower side, so 2 fills 9 and 10.
        const int first = static_cast<int>(std::floor(across - w / 2.0 + 0.5));
        const QRect r =
            horizontal ? QRect(start, first, length, w) : QRect(first, start, w, length);
        p.fillRect(r, colour);
        return;
    }
    // The flat cap ends a slanted line at its end points; a square one would add half the width at
    // each end.
    p.setPen(QPen(colour, w, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
}

// A 9 point label gives 9 * 20 / 15 = 12 pixels. The floor of 1 is there because QFont takes no
// pixel size of 0 or less.
QFont labelFont(const world::Label& label) {
    QFont font;
    font.setFamilies({label.fontName, QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    // Points to twips (20 a point) to pixels, so that text keeps its size against the layout.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(label.fontPoints * 20 / 15))));
    return font;
}

QRectF pixelRect(float left, float top, float width, float height) {
    return QRectF(toPixels(left, top), QSizeF(width * kPixelsPerTwip, height * kPixelsPerTwip));
}

// Colour and caption changes make new entries; past this many the caches start afresh. Room for
// a ship, a laser and a name tag of every slot a client keeps, so a full board never thrashes.
constexpr int kCacheLimit = 4 * replication::kMaxListedPlayers;
// No name tag shows more than a few dozen characters; a longer caption is laid out only that far.
constexpr qsizetype kMaxShownCaption = 64;

} // namespace

// Returns a reference into the cache, to be used before the next call, since a miss may empty the
// cache. The key holds what shapes the pixels but not the position, so equal shapes share one
// image wherever they stand.
const QImage& ArenaPainter::sprite(const SpriteKey& key) {
    auto it = m_sprites.constFind(key);
    if (it != m_sprites.constEnd())
        return *it;
    if (m_sprites.size() >= kCacheLimit)
        m_sprites.clear();
    const QSizeF size(key.width * kPixelsPerTwip, key.height * kPixelsPerTwip);
    // Sized in device pixels, so 20 logical pixels at a ratio of 1.5 make 30. At least one each
    // way, as a painter cannot open on an empty image.
    QImage image(std::max(1, static_cast<int>(std::ceil(size.width() * key.dpr))),
                 std::max(1, static_cast<int>(std::ceil(size.height() * key.dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(key.dpr);
    image.fill(Qt::transparent);
    {
        // The painter lives in a block of its own because it must be finished before the image is
        // moved into the cache.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, key.antialiasing);
        // The border lies inside the shape's bounds, one pixel wide.
        const QRectF r = QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(packedToQColor(key.border), 1));
        p.setBrush(key.filled ? QBrush(packedToQColor(key.fill)) : QBrush(Qt::NoBrush));
        if (key.kind == world::Shape::Kind::Circle)
            p.drawEllipse(r);
        else
            p.drawRect(r);
    }
    return *m_sprites.insert(key, std::move(image));
}

// Takes topLeft in twips. At a ratio of 1.5, an edge at 10.3 pixels is 15.45 device pixels, rounds
// to 15 and is drawn at 10.
void ArenaPainter::paintShape(QPainter& p, const world::Shape& shape, QPointF topLeft,
                              bool antialiasing, qreal dpr) {
    // An unfilled shape passes 0 as its fill, so that a colour it does not show makes no separate
    // entry.
    const QImage& image =
        sprite({shape.kind, shape.width, shape.height, shape.borderColour,
                shape.filled ? shape.fillColour : 0, shape.filled, antialiasing, dpr});
    // Whole device pixels keep the blit a plain copy.
    const QPointF at(std::round(topLeft.x() * kPixelsPerTwip * dpr) / dpr,
                     std::round(topLeft.y() * kPixelsPerTwip * dpr) / dpr);
    p.drawImage(at, image);
}

// Lays out a caption once per cut text, font name and size. The colour is not in the key, because
// paintLabel sets it on the painter for each draw. The reference holds until the next call, as
// with sprite().
const ArenaPainter::LaidOut& ArenaPainter::text(const world::Label& label) {
    const TextKey key{label.caption.left(kMaxShownCaption), label.fontName, label.fontPoints};
    auto it = m_texts.constFind(key);
    if (it != m_texts.constEnd())
        return *it;
    if (m_texts.size() >= kCacheLimit)
        m_texts.clear();
    LaidOut laidOut{QStaticText(key.caption), labelFont(label)};
    laidOut.text.setTextFormat(Qt::PlainText); // names come from players
    laidOut.text.setPerformanceHint(QStaticText::AggressiveCaching);
    laidOut.text.prepare(QTransform(), laidOut.font);
    return *m_texts.insert(key, std::move(laidOut));
}

void ArenaPainter::paintLabel(QPainter& p, const world::Label& label, QPointF topLeft) {
    const QRectF r = pixelRect(float(topLeft.x()), float(topLeft.y()), label.width, label.height);
    p.setPen(packedToQColor(label.foreColour));
    const LaidOut& laidOut = text(label);
    // Must be the font the layout was prepared with, or QStaticText lays the text out again when
    // drawn.
    p.setFont(laidOut.font);
    const QSizeF size = laidOut.text.size();
    if (size.width() <= r.width() && size.height() <= r.height()) {
        p.drawStaticText(r.topLeft(), laidOut.text);
        return;
    }
    // A caption longer than its label is cut at the label's edge, from the same layout.
    p.save();
    // Intersecting keeps the clip that paintEvent set; replacing it would let the text paint
    // outside the exposed region.
    p.setClipRect(r, Qt::IntersectClip);
    p.drawStaticText(r.topLeft(), laidOut.text);
    p.restore();
}

// Later groups cover earlier ones: edge lines, ships, barrels, lasers, then name tags. Without
// motion everything is drawn where the model has it; the model itself is not changed either way.
void ArenaPainter::paint(QPainter& p, const world::ClientModel& model,
                         const ArenaPaintOptions& options, const DrawnMotion* motion,
                         qint64 nowMs) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    p.setRenderHint(QPainter::Antialiasing, options.antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing, options.antialiasing);
    paintLine(p, model.arenaEdge);
    paintLine(p, model.chatDivider);
    paintLine(p, model.scoreboardEdge);
    // Where each slot's ship is drawn; its barrel and name tag go with it.
    auto drawnShip = [&](int slot) -> std::optional<QPointF> {
        const world::Shape* ship = model.ships.at(slot);
        if (!ship || !ship->visible)
            return std::nullopt;
        return motion ? motion->shipTopLeft(slot, *ship, nowMs) : QPointF(ship->left, ship->top);
    };
    model.ships.forEach([&](int slot, const world::Shape& s) {
        if (s.visible)
            paintShape(p, s, *drawnShip(slot), options.antialiasing, dpr);
    });
    model.barrels.forEach([&](int slot, const world::Line& l) {
        const world::Shape* ship = model.ships.at(slot);
        // Left empty without motion or with a hidden ship, and the barrel is then painted as the
        // model has it.
        const std::optional<QPointF> at = motion ? drawnShip(slot) : std::nullopt;
        if (!at || !l.visible) {
            paintLine(p, l);
            return;
        }
        // The barrel starts at the drawn ship's centre, at its drawn angle.
        const double dx = double(l.x2) - l.x1, dy = double(l.y2) - l.y1;
        const double angle = motion->barrelAngle(slot, std::atan2(dy, dx), nowMs);
        // The length comes from the model and only the direction from the motion: offsets of 300
        // and 400 give 500, and at a drawn angle of 0 the barrel ends 500 twips right of the
        // ship's centre.
        const double length = std::hypot(dx, dy);
        world::Line drawn = l;
        drawn.x1 = float(at->x() + ship->width * 0.5);
        drawn.y1 = float(at->y() + ship->height * 0.5);
        drawn.x2 = float(drawn.x1 + length * std::cos(angle));
        drawn.y2 = float(drawn.y1 + length * std::sin(angle));
        paintLine(p, drawn);
    });
    model.lasers.forEach([&](int index, const world::Shape& s) {
        if (s.visible)
            paintShape(p, s,
                       motion ? motion->laserTopLeft(index, s, nowMs) : QPointF(s.left, s.top),
                       options.antialiasing, dpr);
    });
    model.nameTags.forEach([&](int slot, const world::Label& l) {
        if (!l.visible)
            return;
        const std::optional<QPointF> at = motion ? drawnShip(slot) : std::nullopt;
        if (at) {
            // A tag sits under its ship (the ship tick puts it there).
            const world::Shape* ship = model.ships.at(slot);
            // The tag shifts by as much as its ship: a ship at 1000 drawn at 940 moves the tag 60
            // twips left.
            paintLabel(p, l, QPointF(l.left, l.top) + (*at - QPointF(ship->left, ship->top)));
        } else {
            paintLabel(p, l, QPointF(l.left, l.top));
        }
    });
}

ArenaView::ArenaView(world::ClientModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    m_sinceStart.start();
    // Qt then skips clearing the background, which is why paintEvent fills the widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves with no button held must arrive too: they aim the barrel.
    setMouseTracking(true);
    // Single-shot, so frames stop by themselves once nothing asks for another.
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { update(); });
}

// A reported rate below 24 Hz is not believed and 60 is used. Rounding up keeps frames from
// outrunning the screen: 60 Hz gives 17 ms, 144 Hz gives 7.
int ArenaView::frameIntervalMs() const {
    double hz = 60;
    if (const QScreen* s = screen())
        if (s->refreshRate() >= 24)
            hz = s->refreshRate();
    return std::max(1, static_cast<int>(std::ceil(1000.0 / hz)));
}

// The time base for motion, replaceable through m_clock. The frame limit does not use it; that
// runs on m_sinceLastPaint.
qint64 ArenaView::now() const {
    return m_clock ? m_clock() : m_sinceStart.elapsed();
}

void ArenaView::ticked(DrawnMotion::Tick tick) {
    m_motion.ticked(m_model, tick, now());
    updateIfChanged();
}

void ArenaView::updateIfChanged() {
    const qint64 t = now();
    // The motion hears of the change before it is asked whether anything moves.
    m_motion.changed(m_model, t);
    if (m_model.sceneRevision != m_paintedRevision || (m_drawsBetweenTicks && m_motion.moving(t)))
        scheduleFrame();
}

// With a 17 ms frame and the last paint 5 ms ago, the timer is set for 12 ms, and requests made
// meanwhile fold into that frame. Before the first paint the update is asked for at once.
void ArenaView::scheduleFrame() {
    if (m_frameTimer.isActive())
        return;
    const int frame = frameIntervalMs();
    if (!m_sinceLastPaint.isValid() || m_sinceLastPaint.elapsed() >= frame)
        update();
    else
        m_frameTimer.start(frame - static_cast<int>(m_sinceLastPaint.elapsed()));
}

void ArenaView::paintEvent(QPaintEvent* event) {
    // One time for the whole paint, so that ships, barrels and tags agree and the check for a next
    // frame judges the moment just drawn.
    const qint64 t = now();
    QPainter p(this);
    p.setClipRegion(event->region());
    p.fillRect(rect(), Qt::black);
    m_painter.paint(p, m_model, {}, m_drawsBetweenTicks ? &m_motion : nullptr, t);
    // Recorded at the paint rather than at the request, so changes made while a frame was waiting
    // count as shown, and so do paints the window system asked for.
    m_paintedRevision = m_model.sceneRevision;
    m_sinceLastPaint.start();
    ++m_paintCount;
    // While something is drawn between two model positions, the next frame follows.
    if (m_drawsBetweenTicks && m_motion.moving(t))
        m_frameTimer.start(frameIntervalMs());
}

void ArenaView::mousePressEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    world::mouseDown(m_model, buttonBit(event->button()), pos.x() * kTwipsPerPixel,
                     pos.y() * kTwipsPerPixel);
    updateIfChanged();
}

// Passes the buttons held, where a press passes the one that went down; a move with none held
// still goes through, with 0.
void ArenaView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    world::mouseMove(m_model, buttonBits(event->buttons()), pos.x() * kTwipsPerPixel,
                     pos.y() * kTwipsPerPixel);
    updateIfChanged();
}

} // namespace zanthe::ui
