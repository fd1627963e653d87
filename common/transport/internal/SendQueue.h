#pragma once

#include <QByteArray>
#include <QHash>
#include <deque>

namespace zanthe::transport {

// The frames waiting for one peer beyond what its socket holds, oldest first. A frame without a
// key must arrive, in order with every other one. A frame with a key makes the earlier one with
// the same key worthless (a player's newest snapshot is all that a reader who is behind needs):
// while that one still waits here, the new frame takes its place in the line. So a reader gets
// fewer keyed frames, never an older one after a newer one of the same key, and never a keyed
// frame later than it would have got the one it replaced.
class SendQueue {
public:
    // key 0: a frame that must arrive.
    void push(const QByteArray& frame, qint32 key = 0);
    bool isEmpty() const { return m_items.empty(); }
    const QByteArray& front() const { return m_items.front().frame; }
    qint32 frontKey() const { return m_items.front().key; }
    void pop();
    void clear();

    // Bytes of the frames without a key: what the peer must take before it is up to date.
    qint64 reliableBytes() const { return m_reliableBytes; }
    qint64 bytes() const { return m_reliableBytes + m_keyedBytes; }

private:
    struct Item {
        QByteArray frame;
        qint32 key;
    };
    std::deque<Item> m_items;
    quint64 m_frontSerial = 0;        // the serial number of m_items.front()
    QHash<qint32, quint64> m_waiting; // key -> serial number of its frame in m_items
    qint64 m_reliableBytes = 0;
    qint64 m_keyedBytes = 0;
};

} // namespace zanthe::transport
