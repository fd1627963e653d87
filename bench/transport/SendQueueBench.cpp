// The send queue of one peer against the one it replaced (a hash of keys and a deque of every
// frame, kept below as the baseline), in one process: the time a frame spends being queued,
// replaced and taken, as a ratio new / baseline.
//
//  fast reader: every turn each sender's snapshot and a chat line are queued and all of it is
//               taken (the writer keeps up)
//  slow reader: every turn each sender's snapshot is queued, the writer takes a tenth of the
//               senders' worth, the rest is replaced by the next turn's
//  departures:  as the slow reader, and every tenth turn one sender leaves (its snapshot
//               promoted, its departure queued behind it)
//
// Usage: bench_transport_send_queue [senders] [turns]   (defaults 200 and 20000)

#include "transport/internal/SendQueue.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

using zanthe::transport::SendQueue;

namespace baseline {

// The frames waiting for one peer, in the order they were queued. A frame without a key must
// arrive, in order with every other such frame. A frame with a key makes the earlier one with
// the same key worthless (a player's newest snapshot is all that a reader who is behind needs):
// while that one still waits, the new frame takes its place in the line. The writer takes the
// frames in line order, but while the kernel has no room for keyed frames it takes the frames
// that must arrive from behind them (take()), so that chat does not wait for snapshots. A
// reader gets fewer keyed frames, never an older one after a newer one of the same key.
class HashedSendQueue {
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

void HashedSendQueue::push(const QByteArray& frame, qint32 key) {
    if (key != 0) {
        const auto waiting = m_waiting.constFind(key);
        if (waiting != m_waiting.cend()) {
            Item& item = at(*waiting);
            m_keyedBytes += frame.size() - item.frame.size();
            item.frame = frame;
            return;
        }
        m_waiting.insert(key, m_frontPlace + m_items.size());
        m_keyedBytes += frame.size();
    } else {
        m_reliableBytes += frame.size();
    }
    m_items.push_back({frame, key, false});
    ++m_frames;
}

void HashedSendQueue::promote(qint32 key) {
    const auto waiting = m_waiting.constFind(key);
    if (key == 0 || waiting == m_waiting.cend())
        return;
    Item& item = at(*waiting);
    m_keyedBytes -= item.frame.size();
    m_reliableBytes += item.frame.size();
    item.key = 0;
    m_waiting.erase(waiting);
}

void HashedSendQueue::take(Place place) {
    Item& item = at(place);
    if (item.key == 0) {
        m_reliableBytes -= item.frame.size();
    } else {
        m_keyedBytes -= item.frame.size();
        m_waiting.remove(item.key);
    }
    item = {QByteArray(), 0, true};
    --m_frames;
    while (!m_items.empty() && m_items.front().hole) {
        m_items.pop_front();
        ++m_frontPlace;
    }
}

void HashedSendQueue::clear() {
    m_frontPlace += m_items.size();
    m_items.clear();
    m_frames = 0;
    m_waiting.clear();
    m_reliableBytes = m_keyedBytes = 0;
}

} // namespace baseline

namespace {

using baseline::HashedSendQueue;

// Both queues behind one interface; the sender's slot is its key in the baseline.
struct NewQueue {
    SendQueue q;
    void push(const QByteArray& f) { q.push(f); }
    void latest(quint32 slot, const QByteArray& f) { q.pushLatest(slot, f); }
    void promote(quint32 slot) { q.promote(slot); }
    int take(int limit) {
        SendQueue::Ref refs[64];
        int taken = 0;
        while (taken < limit && !q.isEmpty()) {
            int n = 0;
            q.forEach([&](SendQueue::Ref ref, const QByteArray&, bool) {
                refs[n++] = ref;
                return n < 64 && taken + n < limit ? SendQueue::Walk::Go : SendQueue::Walk::Stop;
            });
            for (int i = 0; i < n; ++i)
                q.take(refs[i]);
            taken += n;
        }
        return taken;
    }
};

struct OldQueue {
    HashedSendQueue q;
    void push(const QByteArray& f) { q.push(f); }
    void latest(quint32 slot, const QByteArray& f) { q.push(f, qint32(slot) + 65536); }
    void promote(quint32 slot) { q.promote(qint32(slot) + 65536); }
    int take(int limit) {
        HashedSendQueue::Place places[64];
        int taken = 0;
        while (taken < limit && !q.isEmpty()) {
            int n = 0;
            q.forEach([&](HashedSendQueue::Place place, const QByteArray&, qint32) {
                places[n++] = place;
                return n < 64 && taken + n < limit;
            });
            for (int i = 0; i < n; ++i)
                q.take(places[i]);
            taken += n;
        }
        return taken;
    }
};

enum class Load { Fast, Slow, Departures };

template <class Queue> double run(Load load, int senders, int turns, qint64& frames) {
    const QByteArray snapshot(700, 's');
    const QByteArray chat(60, 'c');
    Queue queue;
    frames = 0;
    QElapsedTimer timer;
    timer.start();
    for (int turn = 0; turn < turns; ++turn) {
        for (int s = 1; s <= senders; ++s)
            queue.latest(quint32(s), snapshot);
        frames += senders;
        if (load == Load::Fast) {
            queue.push(chat);
            ++frames;
            queue.take(1 << 30);
            continue;
        }
        if (load == Load::Departures && turn % 10 == 0) {
            const auto leaver = quint32(1 + turn / 10 % senders);
            queue.promote(leaver);
            queue.push(chat);
            ++frames;
        }
        queue.take(std::max(1, senders / 10));
    }
    return double(timer.nsecsElapsed());
}

} // namespace

int main(int argc, char** argv) {
    const int senders = argc > 1 ? std::atoi(argv[1]) : 200;
    const int turns = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::printf("send queue, %d senders, %d turns; ns per frame queued (median of 5)\n", senders,
                turns);
    std::printf("%-12s %12s %12s %8s\n", "load", "baseline", "slots", "ratio");
    const struct {
        const char* name;
        Load load;
    } loads[] = {
        {"fast reader", Load::Fast}, {"slow reader", Load::Slow}, {"departures", Load::Departures}};
    for (const auto& l : loads) {
        std::vector<double> old, now;
        for (int repeat = 0; repeat < 5; ++repeat) {
            qint64 frames = 0;
            old.push_back(run<OldQueue>(l.load, senders, turns, frames) / double(frames));
            now.push_back(run<NewQueue>(l.load, senders, turns, frames) / double(frames));
        }
        std::sort(old.begin(), old.end());
        std::sort(now.begin(), now.end());
        std::printf("%-12s %12.1f %12.1f %8.2f\n", l.name, old[2], now[2], now[2] / old[2]);
    }
    return 0;
}
