#pragma once

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace zanthe::transport {

// The frames waiting for one peer, in the order they were queued. Three kinds:
// - A frame that must arrive, in order with every other such frame.
// - A sender's latest frame (a player's snapshot), in the sender's slot: a newer one makes it
//   worthless and takes its place in the line while it still waits. A reader who is behind gets
//   fewer of them, never an older one after a newer one of the same sender.
// - A whole (the roster, the scoreboard): it must arrive, but a newer whole of the same kind
//   makes the copy still waiting worthless. Replace::InPlace puts the newer copy where the older
//   one stands, for a list that later frames refer to; Replace::AtEnd drops the older copy and
//   queues the newer at the end, for a state that later frames change (what changed it in
//   between is in the newer copy).
// The writer takes the frames in line order, but while the kernel has no room for latest frames
// it takes the frames that must arrive from behind them (Walk::SkipLatest), so that chat does
// not wait for snapshots.
//
// Slots are small numbers the owner hands out (one per sender, reused once promote() or
// clear() emptied them everywhere), so the queue finds a sender's waiting frame by index.
class SendQueue {
public:
    using Slot = quint32;
    static constexpr Slot kNoSlot = 0;
    enum class Replace { InPlace, AtEnd };
    static constexpr int kWholeKinds = 2;

    // Where a waiting frame stands; valid until the queue is changed.
    struct Ref {
        quint64 index;
        bool latest;
    };
    // What a visitor of forEach() wants next.
    enum class Walk { Stop, Go, SkipLatest };

    void push(const QByteArray& frame);
    void pushLatest(Slot slot, const QByteArray& frame);
    void pushWhole(int kind, Replace where, const QByteArray& frame);
    // The frame still waiting in `slot` must arrive from now on, where it stands, so that a
    // frame pushed after this call (its sender's departure) does not overtake it.
    void promote(Slot slot);
    // Every whole still waiting stays as it is, where it is: a newer copy goes at the end.
    void settleWholes();

    bool isEmpty() const { return m_frames == 0; }
    bool hasLatest() const { return m_latestHead != kNone; }
    bool hasWholes() const {
        for (const quint64 whole : m_wholes)
            if (whole != kNoPlace)
                return true;
        return false;
    }
    // Walks the waiting frames in line order while `visit(ref, frame, latest)` goes on; after
    // Walk::SkipLatest only the frames that must arrive.
    template <typename Visit> void forEach(Visit&& visit) const;
    const QByteArray& frameAt(Ref ref) const {
        return ref.latest ? m_latest[size_t(ref.index)].frame : item(ref.index).frame;
    }
    // Removes the frame at `ref` (written, or handed on).
    void take(Ref ref);
    void clear();

    // Bytes of the frames that must arrive: what the peer must take before it is up to date.
    qint64 reliableBytes() const { return m_reliableBytes; }
    qint64 bytes() const { return m_reliableBytes + m_latestBytes; }

private:
    static constexpr quint32 kNone = std::numeric_limits<quint32>::max();
    static constexpr quint64 kNoPlace = std::numeric_limits<quint64>::max();

    struct Item {
        QByteArray frame;
        quint64 seq = 0;
        qint8 whole = -1;  // the kind of whole it is while it may still be replaced
        bool hole = false; // taken from the middle of the line
    };
    // A latest frame waiting; linked in line order.
    struct Latest {
        QByteArray frame;
        quint64 seq = 0;
        Slot slot = kNoSlot;
        quint32 prev = kNone;
        quint32 next = kNone;
    };

    Item& at(quint64 place) { return m_items[size_t(place - m_frontPlace)]; }
    const Item& item(quint64 place) const { return m_items[size_t(place - m_frontPlace)]; }
    void pushItem(const QByteArray& frame, qint8 whole);
    void holeOut(quint64 place);
    void unlinkLatest(quint32 entry);

    // Frames that must arrive, in line order; seq says where latest frames stand among them.
    std::deque<Item> m_items;
    quint64 m_frontPlace = 0; // the place of m_items.front()
    quint64 m_nextSeq = 0;
    qint64 m_frames = 0; // waiting frames of all kinds
    quint64 m_wholes[kWholeKinds] = {kNoPlace, kNoPlace};
    // Latest frames: a slot's entry in m_latest (kNone while nothing waits), the entries with
    // their free list, and the line of waiting ones.
    std::vector<quint32> m_entryOfSlot;
    std::vector<Latest> m_latest;
    std::vector<quint32> m_freeLatest;
    quint32 m_latestHead = kNone;
    quint32 m_latestTail = kNone;
    qint64 m_reliableBytes = 0;
    qint64 m_latestBytes = 0;
};

template <typename Visit> void SendQueue::forEach(Visit&& visit) const {
    quint64 place = m_frontPlace;
    const quint64 end = m_frontPlace + m_items.size();
    quint32 latest = m_latestHead;
    bool latestToo = true;
    for (;;) {
        while (place < end && item(place).hole)
            ++place;
        const bool haveItem = place < end;
        const bool haveLatest = latestToo && latest != kNone;
        if (!haveItem && !haveLatest)
            return;
        Walk next;
        if (haveLatest && (!haveItem || m_latest[latest].seq < item(place).seq)) {
            const quint32 entry = latest;
            latest = m_latest[entry].next;
            next = visit(Ref{entry, true}, m_latest[entry].frame, true);
        } else {
            const quint64 here = place++;
            next = visit(Ref{here, false}, item(here).frame, false);
        }
        if (next == Walk::Stop)
            return;
        if (next == Walk::SkipLatest)
            latestToo = false;
    }
}

} // namespace zanthe::transport
