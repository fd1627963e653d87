#include "ui/ArenaView.h"

#include "replication/Replication.h"
#include "ui/GameWindow.h"
#include "world/Arena.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <cmath>

namespace zanthe::ui {

namespace {

constexpr double kPixelsPerTwip = 1.0 / kTwipsPerPixel;

QPointF toPixels(float x, float y) {
    return QPointF(x * kPixelsPerTwip, y * kPixelsPerTwip);
}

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
        const bool horizontal = a.y() == b.y();
        const double along1 = horizontal ? std::min(a.x(), b.x()) : std::min(a.y(), b.y());
        const double along2 = horizontal ? std::max(a.x(), b.x()) : std::max(a.y(), b.y());
        const double across = horizontal ? a.y() : a.x();
        const int start = static_cast<int>(std::floor(along1));
        const int length = std::max(1, static_cast<int>(std::ceil(along2)) - start);
        const int first = static_cast<int>(std::floor(across - w / 2.0 + 0.5));
        const QRect r =
            horizontal ? QRect(start, first, length, w) : QRect(first, start, w, length);
        p.fillRect(r, colour);
        return;
    }
    p.setPen(QPen(colour, w, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
}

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

const QImage& ArenaPainter::sprite(const SpriteKey& key) {
    auto it = m_sprites.constFind(key);
    if (it != m_sprites.constEnd())
        return *it;
    if (m_sprites.size() >= kCacheLimit)
        m_sprites.clear();
    const QSizeF size(key.width * kPixelsPerTwip, key.height * kPixelsPerTwip);
    QImage image(std::max(1, static_cast<int>(std::ceil(size.width() * key.dpr))),
                 std::max(1, static_cast<int>(std::ceil(size.height() * key.dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(key.dpr);
    image.fill(Qt::transparent);
    {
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

void ArenaPainter::paintShape(QPainter& p, const world::Shape& shape, bool antialiasing,
                              qreal dpr) {
    const QImage& image =
        sprite({shape.kind, shape.width, shape.height, shape.borderColour,
                shape.filled ? shape.fillColour : 0, shape.filled, antialiasing, dpr});
    // Whole device pixels keep the blit a plain copy.
    const QPointF at(std::round(shape.left * kPixelsPerTwip * dpr) / dpr,
                     std::round(shape.top * kPixelsPerTwip * dpr) / dpr);
    p.drawImage(at, image);
}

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

void ArenaPainter::paintLabel(QPainter& p, const world::Label& label) {
    const QRectF r = pixelRect(label.left, label.top, label.width, label.height);
    p.setPen(packedToQColor(label.foreColour));
    const LaidOut& laidOut = text(label);
    p.setFont(laidOut.font);
    const QSizeF size = laidOut.text.size();
    if (size.width() <= r.width() && size.height() <= r.height()) {
        p.drawStaticText(r.topLeft(), laidOut.text);
        return;
    }
    // A caption longer than its label is cut at the label's edge, from the same layout.
    p.save();
    p.setClipRect(r, Qt::IntersectClip);
    p.drawStaticText(r.topLeft(), laidOut.text);
    p.restore();
}

void ArenaPainter::paint(QPainter& p, const world::ClientModel& model,
                         const ArenaPaintOptions& options) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    p.setRenderHint(QPainter::Antialiasing, options.antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing, options.antialiasing);
    paintLine(p, model.Line1);
    paintLine(p, model.Line3);
    paintLine(p, model.Line7);
    model.Ship.forEach([&](int, const world::Shape& s) {
        if (s.visible)
            paintShape(p, s, options.antialiasing, dpr);
    });
    model.Barrel.forEach([&](int, const world::Line& l) { paintLine(p, l); });
    model.Laser.forEach([&](int, const world::Shape& s) {
        if (s.visible)
            paintShape(p, s, options.antialiasing, dpr);
    });
    model.NameTag.forEach([&](int, const world::Label& l) {
        if (l.visible)
            paintLabel(p, l);
    });
}

ArenaView::ArenaView(world::ClientModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves with no button held must arrive too: they aim the barrel.
    setMouseTracking(true);
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { update(); });
}

int ArenaView::frameIntervalMs() const {
    double hz = 60;
    if (const QScreen* s = screen())
        if (s->refreshRate() >= 24)
            hz = s->refreshRate();
    return std::max(1, static_cast<int>(std::ceil(1000.0 / hz)));
}

void ArenaView::updateIfChanged() {
    if (m_model.sceneRevision == m_paintedRevision || m_frameTimer.isActive())
        return;
    const int frame = frameIntervalMs();
    if (!m_sinceLastPaint.isValid() || m_sinceLastPaint.elapsed() >= frame)
        update();
    else
        m_frameTimer.start(frame - static_cast<int>(m_sinceLastPaint.elapsed()));
}

void ArenaView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setClipRegion(event->region());
    p.fillRect(rect(), Qt::black);
    m_painter.paint(p, m_model);
    m_paintedRevision = m_model.sceneRevision;
    m_sinceLastPaint.start();
    ++m_paintCount;
}

void ArenaView::mousePressEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    world::MouseDown(m_model, buttonBit(event->button()), pos.x() * kTwipsPerPixel,
                     pos.y() * kTwipsPerPixel);
    updateIfChanged();
}

void ArenaView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    world::MouseMove(m_model, buttonBits(event->buttons()), pos.x() * kTwipsPerPixel,
                     pos.y() * kTwipsPerPixel);
    updateIfChanged();
}

} // namespace zanthe::ui
