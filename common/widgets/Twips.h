#pragma once

// Both programs lay their windows out in twips (1440 to the inch, 20 to the point). At 100 %
// scale a logical pixel is 15 twips; Qt's device-pixel ratio takes care of high-DPI screens.

#include <QColor>
#include <QFont>
#include <QRect>
#include <QStringList>
#include <cmath>

namespace zanthe::widgets {

inline constexpr int kTwipsPerPixel = 15;

inline int twipsToPixels(double twips) {
    return static_cast<int>(std::lround(twips / kTwipsPerPixel));
}

inline QRect twipsRect(int left, int top, int width, int height) {
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width),
                 twipsToPixels(height));
}

// A packed colour (red + 256 * green + 65536 * blue) as a QColor.
inline QColor packedToQColor(qint32 packed) {
    return QColor(packed & 0xff, (packed >> 8) & 0xff, (packed >> 16) & 0xff);
}

// A sans-serif font of `points`, sized in pixels so that text keeps in scale with the layout
// whatever DPI the screen reports.
inline QFont sansSerifFont(double points) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(static_cast<int>(std::lround(points * 20 / kTwipsPerPixel)));
    return font;
}

} // namespace zanthe::widgets
