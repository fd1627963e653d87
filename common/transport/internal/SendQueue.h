#pragma once

#include <QByteArray>
#include <QHash>
#include <deque>

namespace zanthe::transport {

// The frames waiting for one peer, in the order they were queued. A frame without a key must
// arrive, in order with every other such frame. A frame with a key makes the earlier one with
// the same key worthless (a player's newest snapshot is all that a reader who is behind needs):
// while that one still waits, the new frame takes its place in the line. The writer takes the
// frames in line order, but while the kernel has no room for keyed frames it takes the frames
// that must arrive from behind them (take()), so that chat does not wait for snapshots. A
// reader gets fewer keyed frames, never an older one after a newer one of the same key.
class SendQueue {
public:
    // Where a frame stands in the line; stays the same while the frame waits.
    using Place = quint64;

    // key 0: a frame that must arrive.
    void push(const QByteArray& frame, qint32 key = 0);
    // The frame still waiting for `key` must arrive from now on, where it stands, so that a
    // frame pushed after this call (its sender's departure) does not overtake it.
    void promote(qint32 key);
    bool isEmpty() const { return m_frames == 0; }
    bool hasKeyed() const { return !m_waiting.isEmpty(); }
    // Walks the waiting frames in line order while `visit(place, frame, key)` returns true.
    template <typename Visit> void forEach(Visit&& visit) const {
        Place place = m_frontPlace;
        for (const Item& item : m_items) {
            if (!item.hole && !visit(place, item.frame, item.key))
                return;
            ++place;
        }
    }
    const QByteArray& frameAt(Place place) const { return item(place).frame; }
    qint32 keyAt(Place place) const { return item(place).key; }
    // Removes the frame at `place` (written, or handed on).
    void take(Place place);
    void clear();

    // Bytes of the frames without a key: what the peer must take before it is up to date.
    qint64 reliableBytes() const { return m_reliableBytes; }
    qint64 bytes() const { return m_reliableBytes + m_keyedBytes; }

private:
    struct Item {
        QByteArray frame;
        qint32 key = 0;
        bool hole = false; // taken from the middle of the line
    };
    Item& at(Place place) { return m_items[size_t(place - m_frontPlace)]; }
    const Item& item(Place place) const { return m_items[size_t(place - m_frontPlace)]; }

    std::deque<Item> m_items;
    Place m_frontPlace = 0;         // the place of m_items.front()
    qsizetype m_frames = 0;         // items that are not holes
    QHash<qint32, Place> m_waiting; // key -> place of its frame
    qint64 m_reliableBytes = 0;
    qint64 m_keyedBytes = 0;
};

} // namespace zanthe::transport
