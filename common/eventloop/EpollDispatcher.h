#pragma once

// An event dispatcher for Qt on Linux's epoll. Qt's own dispatchers hand the kernel every
// registered socket on every turn of the event loop, so a turn costs in proportion to the
// connections held, idle or not; here the kernel keeps the set, and a turn costs what is ready.
//
// It serves QObjects as Qt's dispatchers do: socket notifiers (level-triggered, as poll()
// reports them: a hang-up or an error wakes every notifier of the descriptor), timers delivered
// as QTimerEvent, posted events, wakeUp() and interrupt() from any thread. It has no window
// system: a QGuiApplication's main thread keeps the dispatcher of its platform.

#include <QAbstractEventDispatcher>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

struct epoll_event;

namespace zanthe::eventloop {

// A new dispatcher, for QCoreApplication::setEventDispatcher() before the application object
// exists or QThread::setEventDispatcher() before the thread starts; the one it is given to owns
// it.
QAbstractEventDispatcher* createEventDispatcher();

class EpollDispatcher final : public QAbstractEventDispatcher {
public:
    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    // The notifiers of one descriptor, which share one epoll registration.
    struct Watch {
        QSocketNotifier* notifiers[3] = {}; // by QSocketNotifier::Type
        uint32_t armed = 0;                 // the events epoll watches for now
        quint8 pending = 0;                 // types reported ready and not yet delivered
        bool queued = false;                // in m_changed
        bool alwaysReady = false;           // a file epoll cannot watch (a regular file)
    };
    struct Timer {
        QObject* object = nullptr;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        Clock::time_point deadline;
        bool delivering = false; // its event is being sent (a nested loop must not send it again)
    };

    static uint32_t wantedEvents(const Watch& watch);
    void applyChange(int fd);
    void applyChanges();
    void takeWakeUp();
    // Milliseconds until the next timer that may fire, -1 for none.
    int timeUntilNextTimer() const;
    int sendSocketEvents(const epoll_event* events, int count);
    int sendTimerEvents();
    void forgetTimer(int timerId, std::unordered_map<int, Timer>::iterator it);

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};

    std::vector<Watch> m_watches; // by descriptor
    std::vector<int> m_changed;   // descriptors whose registration epoll has not seen yet
    std::vector<int> m_alwaysReady;
    // One buffer per nesting level: a notifier's slot may run an event loop of its own.
    std::vector<std::vector<epoll_event>> m_eventBuffers;
    int m_depth = 0;

    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<Clock::time_point, int>> m_timerQueue; // by deadline, then ID
    std::unordered_map<QObject*, std::vector<int>> m_timersByObject;
};

} // namespace zanthe::eventloop
