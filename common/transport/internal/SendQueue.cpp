/*
 * Holds the waiting frames in two structures that together form one line: a deque of frames that
 * must arrive and a linked list of latest frames inside a vector. Both draw sequence numbers from
 * one counter, and comparing those numbers merges them again. Wholes are found by place, an
 * absolute position that stays valid when the front of the deque is popped. Each change keeps the
 * byte totals and the frame count in step.
 */
#include "transport/internal/SendQueue.h"

#include <algorithm>

namespace zanthe::transport {

void SendQueue::pushItem(const QByteArray& frame, qint8 whole) {
    m_items.push_back({frame, m_nextSeq++, whole, false});
    m_reliableBytes += frame.size();
    ++m_frames;
}

void SendQueue::push(const QByteArray& frame) {
    pushItem(frame, -1);
}

void SendQueue::pushLatest(Slot slot, const QByteArray& frame) {
    // Without a slot no later frame could replace this one, so it is queued as one that must
    // arrive.
    if (slot == kNoSlot) {
        push(frame);
        return;
    }
    if (slot >= m_entryOfSlot.size())
        m_entryOfSlot.resize(size_t(slot) + 1, kNone);
    const quint32 waiting = m_entryOfSlot[slot];
    if (waiting != kNone) {
        Latest& entry = m_latest[waiting];
        // The newer frame keeps the old one's sequence number and links, and so its position. Only
        // the difference in size counts: 200 bytes over 300 lowers the total by 100.
        m_latestBytes += frame.size() - entry.frame.size();
        entry.frame = frame;
        return;
    }
    quint32 entry;
    if (!m_freeLatest.empty()) {
        entry = m_freeLatest.back();
        m_freeLatest.pop_back();
    } else {
        entry = quint32(m_latest.size());
        m_latest.emplace_back();
    }
    Latest& e = m_latest[entry];
    e.frame = frame;
    e.seq = m_nextSeq++;
    e.slot = slot;
    e.prev = m_latestTail;
    e.next = kNone;
    if (m_latestTail != kNone)
        m_latest[m_latestTail].next = entry;
    else
        m_latestHead = entry;
    m_latestTail = entry;
    m_entryOfSlot[slot] = entry;
    m_latestBytes += frame.size();
    ++m_frames;
}

void SendQueue::pushWhole(int kind, Replace where, const QByteArray& frame) {
    quint64& waiting = m_wholes[kind];
    if (waiting != kNoPlace) {
        if (where == Replace::InPlace) {
            Item& item = at(waiting);
            m_reliableBytes += frame.size() - item.frame.size();
            item.frame = frame;
            return;
        }
        holeOut(waiting);
    }
    // Worked out after holeOut(), which may pop the front. With front place 10 and three items,
    // the new place is 13; if the old copy stood at 10 and is popped, 11 plus two items is still
    // 13.
    waiting = m_frontPlace + m_items.size();
    pushItem(frame, qint8(kind));
}

void SendQueue::promote(Slot slot) {
    if (slot == kNoSlot || slot >= m_entryOfSlot.size() || m_entryOfSlot[slot] == kNone)
        return;
    const quint32 entry = m_entryOfSlot[slot];
    Latest& e = m_latest[entry];
    // Into the line of frames that must arrive, where its sequence number puts it.
    const auto at = std::upper_bound(m_items.begin(), m_items.end(), e.seq,
                                     [](quint64 seq, const Item& item) { return seq < item.seq; });
    const quint64 place = m_frontPlace + quint64(at - m_items.begin());
    // Inserting moves everything behind it by one. With front place 20, items numbered 4 and 9 and
    // a latest frame numbered 6, the frame goes to place 21, and a whole that stood at 21 is now
    // at 22.
    for (quint64& whole : m_wholes)
        if (whole != kNoPlace && whole >= place)
            ++whole;
    m_items.insert(at, Item{std::move(e.frame), e.seq, -1, false});
    // The frame was moved out of its entry, so its size is read where it now stands. m_frames
    // stays the same, as the frame only changed lines.
    m_latestBytes -= m_items[size_t(place - m_frontPlace)].frame.size();
    m_reliableBytes += m_items[size_t(place - m_frontPlace)].frame.size();
    unlinkLatest(entry);
}

void SendQueue::settleWholes() {
    for (quint64& whole : m_wholes) {
        // The mark on the item must go too, or taking it later would make holeOut() forget a newer
        // whole of the same kind.
        if (whole != kNoPlace)
            at(whole).whole = -1;
        whole = kNoPlace;
    }
}

void SendQueue::unlinkLatest(quint32 entry) {
    Latest& e = m_latest[entry];
    if (e.prev != kNone)
        m_latest[e.prev].next = e.next;
    else
        m_latestHead = e.next;
    if (e.next != kNone)
        m_latest[e.next].prev = e.prev;
    else
        m_latestTail = e.prev;
    m_entryOfSlot[e.slot] = kNone;
    e = Latest{};
    m_freeLatest.push_back(entry);
}

void SendQueue::holeOut(quint64 place) {
    Item& item = at(place);
    m_reliableBytes -= item.frame.size();
    if (item.whole >= 0)
        m_wholes[item.whole] = kNoPlace;
    // An item taken from the middle stays as an empty hole, so the places behind it do not shift,
    // and it keeps its number so that promote() can still search by order. Holes are popped once
    // they reach the front.
    item = Item{QByteArray(), item.seq, -1, true};
    --m_frames;
    while (!m_items.empty() && m_items.front().hole) {
        m_items.pop_front();
        ++m_frontPlace;
    }
}

void SendQueue::take(Ref ref) {
    if (!ref.latest) {
        holeOut(ref.index);
        return;
    }
    const auto entry = quint32(ref.index);
    // Counted before unlinkLatest(), which empties the entry.
    m_latestBytes -= m_latest[entry].frame.size();
    --m_frames;
    unlinkLatest(entry);
}

void SendQueue::clear() {
    // Moves past all the old places instead of starting again at zero.
    m_frontPlace += m_items.size();
    m_items.clear();
    m_frames = 0;
    std::fill(std::begin(m_wholes), std::end(m_wholes), kNoPlace);
    std::fill(m_entryOfSlot.begin(), m_entryOfSlot.end(), kNone);
    m_latest.clear();
    m_freeLatest.clear();
    m_latestHead = m_latestTail = kNone;
    m_reliableBytes = m_latestBytes = 0;
}

} // namespace zanthe::transport
