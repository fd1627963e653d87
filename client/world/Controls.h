#pragma once

// Plain value types for the client's visual objects and list/text controls. They hold the
// model's state; the widgets in client/ui only draw and mirror them. No widget headers here.

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <vector>

namespace zanthe::world {

// Packed colour: red + 256 * green + 65536 * blue.
using Colour = qint32;
inline constexpr Colour rgb(int r, int g, int b) {
    return r + 256 * g + 65536 * b;
}

struct Shape {
    enum class Kind { Circle, Rectangle };
    Kind kind = Kind::Circle;
    float left = 0, top = 0, width = 0, height = 0;
    bool visible = false;
    Colour borderColour = 0;
    Colour fillColour = 0;
    bool filled = false; // solid fill; otherwise transparent
};

struct Line {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool visible = true;
    Colour borderColour = 0;
    int borderWidth = 1; // pixels
};

struct Label {
    QString caption;
    float left = 0, top = 0, width = 0, height = 0;
    bool visible = true;
    Colour foreColour = 0;
    QString fontName = QStringLiteral("Sans Serif");
    double fontPoints = 8.25;
};

// A control array: element 0 always exists (it is the designed template); further elements
// are created as copies of element 0 that start hidden, and destroyed by index.
template <class T> class ControlArray {
public:
    explicit ControlArray(T designed = {}) { m_items.emplace_back(std::move(designed)); }

    bool exists(int index) const {
        return index >= 0 && index < static_cast<int>(m_items.size()) && m_items[index].has_value();
    }
    // nullptr for an index that does not exist: callers skip the statement.
    T* at(int index) { return exists(index) ? &*m_items[index] : nullptr; }
    const T* at(int index) const { return exists(index) ? &*m_items[index] : nullptr; }

    // Creates `index` as a hidden copy of element 0. Refuses (false) an index that exists or
    // is negative.
    bool create(int index) {
        if (index < 0 || exists(index))
            return false;
        if (index >= static_cast<int>(m_items.size()))
            m_items.resize(index + 1);
        T copy = *m_items[0];
        copy.visible = false;
        m_items[index] = std::move(copy);
        return true;
    }
    // Destroys `index`; element 0 is never destroyed.
    bool destroy(int index) {
        if (index <= 0 || !exists(index))
            return false;
        m_items[index].reset();
        while (m_items.size() > 1 && !m_items.back().has_value())
            m_items.pop_back();
        return true;
    }
    // The highest index in use (0 when only the template exists).
    int highestIndex() const { return static_cast<int>(m_items.size()) - 1; }

    template <class F> void forEach(F&& f) const {
        for (int i = 0; i < static_cast<int>(m_items.size()); ++i)
            if (m_items[i])
                f(i, *m_items[i]);
    }

private:
    std::vector<std::optional<T>> m_items;
};

// A list box's content. `revision` changes on every edit so a mirroring widget can tell.
struct ListBox {
    QStringList items;
    quint64 revision = 0;

    int count() const { return static_cast<int>(items.size()); }
    void addItem(const QString& text) {
        items.append(text);
        ++revision;
    }
    bool removeItem(int index) {
        if (index < 0 || index >= count())
            return false;
        items.removeAt(index);
        ++revision;
        return true;
    }
    void clear() {
        items.clear();
        ++revision;
    }
    std::optional<QString> text(int index) const {
        if (index < 0 || index >= count())
            return std::nullopt;
        return items.at(index);
    }
    bool setText(int index, const QString& text) {
        if (index < 0 || index >= count())
            return false;
        items[index] = text;
        ++revision;
        return true;
    }
};

struct TextBox {
    QString text;
    int selStart = 0;
    int selLength = 0;
    quint64 revision = 0;
    // Characters ever dropped from the front to keep the box within its limit, so a mirror
    // can drop the same lines instead of rebuilding the whole text.
    qint64 droppedFront = 0;

    void setText(const QString& t) {
        text = t;
        selStart = 0;
        selLength = 0;
        ++revision;
    }
    // Replaces the selection with `t` and leaves the caret behind it.
    void replaceSelection(const QString& t) {
        const int start = std::clamp(selStart, 0, static_cast<int>(text.size()));
        const int length = std::clamp(selLength, 0, static_cast<int>(text.size()) - start);
        text.replace(start, length, t);
        selStart = start + static_cast<int>(t.size());
        selLength = 0;
        ++revision;
    }
};

} // namespace zanthe::world
