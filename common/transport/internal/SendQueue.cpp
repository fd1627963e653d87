#include "transport/internal/SendQueue.h"

namespace zanthe::transport {

void SendQueue::push(const QByteArray& frame, qint32 key) {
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

void SendQueue::promote(qint32 key) {
    const auto waiting = m_waiting.constFind(key);
    if (key == 0 || waiting == m_waiting.cend())
        return;
    Item& item = at(*waiting);
    m_keyedBytes -= item.frame.size();
    m_reliableBytes += item.frame.size();
    item.key = 0;
    m_waiting.erase(waiting);
}

void SendQueue::take(Place place) {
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

void SendQueue::clear() {
    m_frontPlace += m_items.size();
    m_items.clear();
    m_frames = 0;
    m_waiting.clear();
    m_reliableBytes = m_keyedBytes = 0;
}

} // namespace zanthe::transport
