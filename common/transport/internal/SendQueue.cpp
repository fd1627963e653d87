#include "transport/internal/SendQueue.h"

namespace zanthe::transport {

void SendQueue::push(const QByteArray& frame, qint32 key) {
    if (key == 0) {
        m_items.push_back({frame, 0});
        m_reliableBytes += frame.size();
        return;
    }
    const auto waiting = m_waiting.constFind(key);
    if (waiting != m_waiting.cend()) {
        Item& item = m_items[size_t(*waiting - m_frontSerial)];
        m_keyedBytes += frame.size() - item.frame.size();
        item.frame = frame;
        return;
    }
    m_waiting.insert(key, m_frontSerial + m_items.size());
    m_items.push_back({frame, key});
    m_keyedBytes += frame.size();
}

void SendQueue::pop() {
    Item& item = m_items.front();
    if (item.key == 0) {
        m_reliableBytes -= item.frame.size();
    } else {
        m_keyedBytes -= item.frame.size();
        m_waiting.remove(item.key);
    }
    m_items.pop_front();
    ++m_frontSerial;
}

void SendQueue::clear() {
    m_frontSerial += m_items.size();
    m_items.clear();
    m_waiting.clear();
    m_reliableBytes = m_keyedBytes = 0;
}

} // namespace zanthe::transport
