#include "eventloop/EpollDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zanthe::eventloop {

namespace {

// Descriptors taken from the kernel per turn; the rest wait for the next one (level-triggered,
// epoll hands them out in turn), so that timers and posted events are not held back by a
// turn over thousands of busy connections.
constexpr int kEventsPerTurn = 1024;

// Longer intervals are cut to this, so that a deadline stays within the clock's range.
constexpr qint64 kLongestIntervalMs = qint64(50) * 365 * 24 * 3600 * 1000;

constexpr uint32_t kInterest[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
// What wakes a notifier of each type, as poll() reports it to Qt's own dispatchers.
constexpr uint32_t kWakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                EPOLLPRI | EPOLLHUP | EPOLLERR};

int typeIndex(QSocketNotifier::Type type) {
    switch (type) {
    case QSocketNotifier::Read:
        return 0;
    case QSocketNotifier::Write:
        return 1;
    case QSocketNotifier::Exception:
        return 2;
    }
    return 0;
}

// Whole milliseconds until `deadline`, rounded up so that a wait never ends before it.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline,
                      std::chrono::steady_clock::time_point now) {
    if (deadline <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return int(std::min<qint64>(ms, INT_MAX));
}

} // namespace

QAbstractEventDispatcher* createEventDispatcher() {
    return new EpollDispatcher;
}

EpollDispatcher::EpollDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0)
        qFatal("EpollDispatcher: cannot create the epoll or the wake-up descriptor: %s",
               std::strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0)
        qFatal("EpollDispatcher: cannot watch the wake-up descriptor: %s", std::strerror(errno));
}

EpollDispatcher::~EpollDispatcher() {
    ::close(m_wakeFd);
    ::close(m_epoll);
}

uint32_t EpollDispatcher::wantedEvents(const Watch& watch) {
    uint32_t events = 0;
    for (int type = 0; type < 3; ++type)
        if (watch.notifiers[type])
            events |= kInterest[type];
    return events;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const qintptr fd = notifier->socket();
    if (fd < 0 || fd == m_wakeFd || fd == m_epoll || fd > INT_MAX - 1)
        return;
    if (size_t(fd) >= m_watches.size())
        m_watches.resize(size_t(fd) + 1);
    Watch& watch = m_watches[size_t(fd)];
    const int type = typeIndex(notifier->type());
    if (watch.notifiers[type] && watch.notifiers[type] != notifier)
        qWarning("EpollDispatcher: a second notifier of the same type for descriptor %d", int(fd));
    watch.notifiers[type] = notifier;
    // A readiness seen before this notifier existed belongs to whatever held the slot before.
    watch.pending &= quint8(~(1u << type));
    applyChange(int(fd));
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const qintptr fd = notifier->socket();
    if (fd < 0 || size_t(fd) >= m_watches.size())
        return;
    Watch& watch = m_watches[size_t(fd)];
    const int type = typeIndex(notifier->type());
    if (watch.notifiers[type] != notifier)
        return;
    watch.notifiers[type] = nullptr;
    watch.pending &= quint8(~(1u << type));
    applyChange(int(fd));
}

// A descriptor that loses its last notifier leaves epoll at once, while it is surely still
// open (its owner closes it next). Every other change waits for the next wait, so a write
// notifier switched on and off within one turn costs no system call.
void EpollDispatcher::applyChange(int fd) {
    Watch& watch = m_watches[size_t(fd)];
    if (wantedEvents(watch) != 0) {
        if (!watch.queued) {
            watch.queued = true;
            m_changed.push_back(fd);
        }
        return;
    }
    if (watch.alwaysReady) {
        m_alwaysReady.erase(std::find(m_alwaysReady.begin(), m_alwaysReady.end(), fd));
        watch.alwaysReady = false;
    } else if (watch.armed != 0) {
        // Fails only when the descriptor was closed first, which took it out of epoll already.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    watch.armed = 0;
    watch.pending = 0;
}

void EpollDispatcher::applyChanges() {
    for (const int fd : m_changed) {
        Watch& watch = m_watches[size_t(fd)];
        watch.queued = false;
        const uint32_t wanted = wantedEvents(watch);
        if (wanted == 0 || wanted == watch.armed || watch.alwaysReady)
            continue;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        int op = watch.armed == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        int result = ::epoll_ctl(m_epoll, op, fd, &event);
        // The descriptor was closed and its number reused without its notifiers being switched
        // off in between: epoll has forgotten the old one.
        if (result != 0 && errno == ENOENT && op == EPOLL_CTL_MOD)
            result = ::epoll_ctl(m_epoll, op = EPOLL_CTL_ADD, fd, &event);
        else if (result != 0 && errno == EEXIST && op == EPOLL_CTL_ADD)
            result = ::epoll_ctl(m_epoll, op = EPOLL_CTL_MOD, fd, &event);
        if (result == 0) {
            watch.armed = wanted;
        } else if (errno == EPERM) {
            // A regular file or the like, which poll() reports as always ready.
            watch.alwaysReady = true;
            watch.armed = 0;
            m_alwaysReady.push_back(fd);
        } else {
            qWarning("EpollDispatcher: cannot watch descriptor %d: %s", fd, std::strerror(errno));
        }
    }
    m_changed.clear();
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject* object) {
    if (timerId <= 0 || interval < 0 || !object)
        return;
    if (m_timers.count(timerId))
        unregisterTimer(timerId);
    Timer timer;
    timer.object = object;
    timer.intervalMs = std::min(interval, kLongestIntervalMs);
    timer.type = timerType;
    timer.deadline = Clock::now() + std::chrono::milliseconds(timer.intervalMs);
    m_timerQueue.emplace(timer.deadline, timerId);
    m_timersByObject[object].push_back(timerId);
    m_timers.emplace(timerId, timer);
}

void EpollDispatcher::forgetTimer(int timerId, std::unordered_map<int, Timer>::iterator it) {
    m_timerQueue.erase({it->second.deadline, timerId});
    m_timers.erase(it);
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    const auto owner = m_timersByObject.find(it->second.object);
    if (owner != m_timersByObject.end()) {
        std::vector<int>& ids = owner->second;
        ids.erase(std::find(ids.begin(), ids.end(), timerId));
        if (ids.empty())
            m_timersByObject.erase(owner);
    }
    forgetTimer(timerId, it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    const auto owner = m_timersByObject.find(object);
    if (owner == m_timersByObject.end())
        return false;
    for (const int id : owner->second)
        forgetTimer(id, m_timers.find(id));
    m_timersByObject.erase(owner);
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> infos;
    const auto owner = m_timersByObject.find(object);
    if (owner == m_timersByObject.end())
        return infos;
    for (const int id : owner->second) {
        const Timer& timer = m_timers.at(id);
        infos.append(TimerInfo(id, int(std::min<qint64>(timer.intervalMs, INT_MAX)), timer.type));
    }
    return infos;
}

int EpollDispatcher::remainingTime(int timerId) {
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    return millisecondsUntil(it->second.deadline, Clock::now());
}

int EpollDispatcher::timeUntilNextTimer() const {
    const Clock::time_point now = Clock::now();
    for (const auto& [deadline, id] : m_timerQueue)
        if (!m_timers.at(id).delivering)
            return millisecondsUntil(deadline, now);
    return -1;
}

// Each timer that is due fires once, in deadline order, and is due next one interval after
// the deadline it met (after now, if the loop fell behind), as Qt's precise timers do. A timer
// stopped or deleted by an earlier one of the same turn does not fire.
int EpollDispatcher::sendTimerEvents() {
    if (m_timerQueue.empty())
        return 0;
    const Clock::time_point now = Clock::now();
    std::vector<int> due;
    for (const auto& [deadline, id] : m_timerQueue) {
        if (deadline > now)
            break;
        if (!m_timers.at(id).delivering)
            due.push_back(id);
    }
    int sent = 0;
    for (const int id : due) {
        auto it = m_timers.find(id);
        // Stopped by an earlier timer's receiver, or stopped and started again under its ID.
        if (it == m_timers.end() || it->second.deadline > now || it->second.delivering)
            continue;
        Timer& timer = it->second;
        m_timerQueue.erase({timer.deadline, id});
        timer.deadline += std::chrono::milliseconds(timer.intervalMs);
        if (timer.deadline <= now)
            timer.deadline = now + std::chrono::milliseconds(timer.intervalMs);
        m_timerQueue.emplace(timer.deadline, id);
        timer.delivering = true;
        QObject* const object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++sent;
        // The reference is gone if the receiver stopped the timer.
        it = m_timers.find(id);
        if (it != m_timers.end())
            it->second.delivering = false;
    }
    return sent;
}

// Readiness is first marked on every descriptor of the turn, then delivered: a notifier
// switched off, deleted or replaced by an earlier receiver of the same turn is not woken.
int EpollDispatcher::sendSocketEvents(const epoll_event* events, int count) {
    const auto mark = [this](int fd, uint32_t happened) {
        if (fd == m_wakeFd || size_t(fd) >= m_watches.size())
            return;
        Watch& watch = m_watches[size_t(fd)];
        for (int type = 0; type < 3; ++type)
            if (watch.notifiers[type] && (happened & kWakes[type]))
                watch.pending |= quint8(1u << type);
    };
    int sent = 0;
    QEvent activation(QEvent::SockAct);
    const auto deliver = [&](int fd) {
        for (int type = 0; type < 3; ++type) {
            // Looked up afresh: a receiver may register descriptors and grow the table.
            if (fd == m_wakeFd || size_t(fd) >= m_watches.size())
                return;
            Watch& watch = m_watches[size_t(fd)];
            if (!(watch.pending & (1u << type)))
                continue;
            watch.pending &= quint8(~(1u << type));
            if (QSocketNotifier* notifier = watch.notifiers[type]) {
                QCoreApplication::sendEvent(notifier, &activation);
                ++sent;
            }
        }
    };
    // Files epoll cannot watch are ready whenever asked, as poll() has them.
    const std::vector<int> alwaysReady = m_alwaysReady;
    for (int i = 0; i < count; ++i)
        mark(events[i].data.fd, events[i].events);
    for (const int fd : alwaysReady)
        mark(fd, EPOLLIN | EPOLLOUT);
    for (int i = 0; i < count; ++i)
        deliver(events[i].data.fd);
    for (const int fd : alwaysReady)
        deliver(fd);
    return sent;
}

void EpollDispatcher::takeWakeUp() {
    quint64 count = 0;
    // Read before the flag is cleared: a wakeUp() in between then writes again, so none is lost
    // before the loop would block.
    while (::read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    m_wakeUpPending.store(false, std::memory_order_release);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    m_interrupted.store(false, std::memory_order_relaxed);
    emit awake();
    // Every event posted from now on calls wakeUp(), so a wait below cannot sleep past it.
    QCoreApplication::sendPostedEvents();

    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait =
        (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load(std::memory_order_relaxed);
    if (mayWait)
        emit aboutToBlock();
    if (m_interrupted.load(std::memory_order_relaxed))
        return false;

    int timeout = 0;
    if (mayWait && !(sockets && !m_alwaysReady.empty()))
        timeout = timeUntilNextTimer();

    int sent = 0;
    if (sockets) {
        applyChanges();
        if (size_t(m_depth) >= m_eventBuffers.size())
            m_eventBuffers.emplace_back(size_t(kEventsPerTurn));
        // Its data stays put while a nested loop adds buffers of its own.
        epoll_event* const events = m_eventBuffers[size_t(m_depth)].data();
        int count = ::epoll_wait(m_epoll, events, kEventsPerTurn, timeout);
        if (count < 0)
            count = 0; // EINTR: a signal; the caller turns again
        for (int i = 0; i < count; ++i)
            if (events[i].data.fd == m_wakeFd)
                takeWakeUp();
        ++m_depth;
        sent += sendSocketEvents(events, count);
        --m_depth;
    } else {
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0)
            takeWakeUp();
    }
    sent += sendTimerEvents();
    return sent > 0;
}

void EpollDispatcher::wakeUp() {
    if (m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        return;
    const quint64 one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollDispatcher::interrupt() {
    m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

} // namespace zanthe::eventloop
