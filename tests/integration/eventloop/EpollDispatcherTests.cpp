// The epoll dispatcher under the QObjects that run on it: each test drives a QThread whose
// event loop it is, from the test's own thread.

#include "eventloop/EpollDispatcher.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zanthe::eventloop::createEventDispatcher;

namespace {

// Generous: the machine may be loaded by others.
constexpr int kPatienceMs = 20000;

bool eventually(const std::function<bool()>& condition, int timeoutMs = kPatienceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread running its event loop on the epoll dispatcher. Objects made in run() with
// context() as parent are deleted on the thread before it ends: declare it after what they use.
class LoopThread {
public:
    LoopThread() : m_context(new QObject) {
        m_thread.setEventDispatcher(createEventDispatcher());
        m_context->moveToThread(&m_thread);
        m_thread.start();
    }
    ~LoopThread() {
        if (m_thread.isRunning()) {
            run([this] { delete m_context; });
            m_thread.quit();
            m_thread.wait();
        } else {
            delete m_context;
        }
    }
    // Runs `work` on the thread, between two turns of its loop, and waits for it.
    void run(const std::function<void()>& work) {
        QMetaObject::invokeMethod(m_context, work, Qt::BlockingQueuedConnection);
    }
    void post(const std::function<void()>& work) {
        QMetaObject::invokeMethod(m_context, work, Qt::QueuedConnection);
    }
    QObject* context() const { return m_context; }
    QThread& thread() { return m_thread; }

private:
    QThread m_thread;
    QObject* m_context;
};

struct SocketPair {
    int loop = -1; // watched on the loop thread
    int peer = -1; // written by the test
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            loop = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair() {
        ::close(loop);
        ::close(peer);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    void poke() const { (void)!::write(peer, "x", 1); }
    void drain() const {
        char buffer[64];
        while (::read(loop, buffer, sizeof buffer) > 0) {
        }
    }
};

TEST(EpollDispatcher, EchoesAMegabyteStreamOverLoopback) {
    constexpr qsizetype kBytes = 4 << 20;
    QByteArray sent(kBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < kBytes; ++i)
        sent[i] = char((i * 7 + i / 4096) & 0xff);
    QByteArray received;
    std::atomic<qsizetype> receivedBytes{0};
    std::atomic<bool> serverSawHangUp{false};
    QTcpSocket* client = nullptr;
    LoopThread loop;

    loop.run([&] {
        auto* server = new QTcpServer(loop.context());
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        QObject::connect(server, &QTcpServer::newConnection, server, [&, server] {
            QTcpSocket* echo = server->nextPendingConnection();
            QObject::connect(echo, &QTcpSocket::readyRead, echo,
                             [echo] { echo->write(echo->readAll()); });
            QObject::connect(echo, &QTcpSocket::disconnected, echo,
                             [&serverSawHangUp] { serverSawHangUp = true; });
        });
        client = new QTcpSocket(loop.context());
        QObject::connect(client, &QTcpSocket::connected, client, [&] { client->write(sent); });
        QObject::connect(client, &QTcpSocket::readyRead, client, [&] {
            received += client->readAll();
            receivedBytes = received.size();
        });
        client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    });

    ASSERT_TRUE(eventually([&] { return receivedBytes.load() >= kBytes; }))
        << receivedBytes.load() << " of " << kBytes << " bytes came back";
    loop.run([&] {
        EXPECT_TRUE(received == sent);
        client->disconnectFromHost();
    });
    EXPECT_TRUE(eventually([&] { return serverSawHangUp.load(); }));
}

// Counts its timer events, and where they came from.
class Ticker : public QObject {
public:
    std::atomic<int> ticks{0};
    std::atomic<QThread*> firedOn{nullptr};
    std::function<void(Ticker&)> onTick;

protected:
    void timerEvent(QTimerEvent*) override {
        ++ticks;
        firedOn = QThread::currentThread();
        if (onTick)
            onTick(*this);
    }
};

TEST(EpollDispatcher, TimersFireOnceRepeatAndStopFromTheirOwnReceiver) {
    std::atomic<int> singleShots{0}, repeats{0}, clockTicks{0};
    int remainingOfLongTimer = -2;
    LoopThread loop;
    loop.run([&] {
        auto* once = new QTimer(loop.context());
        once->setSingleShot(true);
        QObject::connect(once, &QTimer::timeout, [&] { ++singleShots; });
        once->start(5);

        auto* selfStopping = new QTimer(loop.context());
        selfStopping->setTimerType(Qt::PreciseTimer);
        QObject::connect(selfStopping, &QTimer::timeout, [&, selfStopping] {
            if (++repeats == 3)
                selfStopping->stop();
        });
        selfStopping->start(2);

        auto* clock = new QTimer(loop.context());
        QObject::connect(clock, &QTimer::timeout, [&] { ++clockTicks; });
        clock->start(10);

        auto* longTimer = new QTimer(loop.context());
        longTimer->start(10000);
        remainingOfLongTimer = longTimer->remainingTime();
    });
    EXPECT_GT(remainingOfLongTimer, 9000);
    EXPECT_LE(remainingOfLongTimer, 10000);
    // The clock timer's ticks show the loop went on long after the others were due.
    ASSERT_TRUE(eventually([&] { return clockTicks.load() >= 20; }));
    EXPECT_EQ(singleShots.load(), 1);
    EXPECT_EQ(repeats.load(), 3);
}

// A timer that an earlier receiver of the same turn deletes must not be delivered (it would be
// sent to a deleted object), and a nested loop in a receiver must not deliver its timer again.
TEST(EpollDispatcher, TimersDeletedOrBusyInTheSameTurnAreNotDelivered) {
    std::atomic<int> victimTicks{0}, nestedTicks{0}, deepest{0};
    std::atomic<bool> nestedDone{false};
    LoopThread loop;
    loop.run([&] {
        auto* victim = new Ticker;
        victim->setParent(loop.context());
        victim->onTick = [&](Ticker&) { ++victimTicks; };
        auto* killer = new Ticker;
        killer->setParent(loop.context());
        killer->onTick = [victim](Ticker& self) {
            delete victim;
            self.killTimer(self.property("timer").toInt());
        };
        killer->setProperty("timer", killer->startTimer(1, Qt::PreciseTimer));
        victim->startTimer(1, Qt::PreciseTimer);
        // Both are due when the loop next looks; the killer's deadline comes first.
        QThread::msleep(20);
    });

    loop.run([&] {
        auto* nesting = new Ticker;
        nesting->setParent(loop.context());
        int depth = 0;
        nesting->onTick = [&, depth](Ticker& self) mutable {
            ++nestedTicks;
            deepest = std::max(deepest.load(), ++depth);
            if (nestedTicks == 1) {
                QEventLoop inner;
                QTimer::singleShot(50, &inner, &QEventLoop::quit);
                inner.exec();
                self.killTimer(self.property("timer").toInt());
                nestedDone = true;
            }
            --depth;
        };
        nesting->setProperty("timer", nesting->startTimer(1, Qt::PreciseTimer));
    });
    ASSERT_TRUE(eventually([&] { return nestedDone.load(); }));
    EXPECT_EQ(victimTicks.load(), 0);
    EXPECT_EQ(nestedTicks.load(), 1);
    EXPECT_EQ(deepest.load(), 1);
}

TEST(EpollDispatcher, TimerMovedToAnotherThreadKeepsFiringThere) {
    LoopThread from, to;
    auto ticker = std::make_unique<Ticker>();
    ticker->moveToThread(&from.thread());
    Ticker* const t = ticker.get();
    from.run([t] { t->startTimer(2); });
    ASSERT_TRUE(eventually([t] { return t->ticks.load() >= 3; }));

    from.run([t, &to] { t->moveToThread(&to.thread()); });
    const int before = t->ticks.load();
    ASSERT_TRUE(eventually([&] { return t->ticks.load() >= before + 3; }));
    EXPECT_EQ(t->firedOn.load(), &to.thread());
    to.run([&] { ticker.reset(); });
}

// Every post calls wakeUp() from the posting thread; one lost wake-up would leave an event
// waiting while the loop sleeps with nothing else to wake it.
TEST(EpollDispatcher, EventsPostedFromOtherThreadsEndItsWait) {
    std::atomic<int> blocked{0}, woken{0}, delivered{0};
    LoopThread loop;
    loop.run([&] {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, loop.context(),
                         [&] { ++blocked; });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, loop.context(),
                         [&] { ++woken; });
    });
    constexpr int kPosters = 4;
    constexpr int kPostsEach = 5000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < kPostsEach; ++i) {
                loop.post([&] { ++delivered; });
                if (i % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_TRUE(eventually([&] { return delivered.load() == kPosters * kPostsEach; }))
        << delivered.load() << " of " << kPosters * kPostsEach << " delivered";
    EXPECT_GT(blocked.load(), 0);
    EXPECT_GT(woken.load(), 0);

    // quit() from here interrupts the idle wait.
    loop.thread().quit();
    EXPECT_TRUE(loop.thread().wait(kPatienceMs));
}

// Thousands of idle descriptors registered: only those that become ready wake, each once per
// byte it holds, and the rest stay silent.
TEST(EpollDispatcher, OnlyReadyNotifiersWakeAmongManyIdleOnes) {
    // Two descriptors a pair, within the open-file limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int kIdle = int(std::min<rlim_t>(2000, (limit.rlim_cur - 200) / 2));
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < kIdle; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_GE(pairs.back()->loop, 0);
    }
    std::vector<std::atomic<int>> wakes(static_cast<size_t>(kIdle));
    LoopThread loop;
    loop.run([&] {
        for (int i = 0; i < kIdle; ++i) {
            auto* notifier =
                new QSocketNotifier(pairs[size_t(i)]->loop, QSocketNotifier::Read, loop.context());
            QObject::connect(notifier, &QSocketNotifier::activated, [&, i] {
                ++wakes[size_t(i)];
                pairs[size_t(i)]->drain();
            });
        }
    });
    std::vector<int> poked;
    for (int i = 3; i < kIdle; i += 97) {
        pairs[size_t(i)]->poke();
        poked.push_back(i);
    }
    ASSERT_TRUE(eventually([&] {
        for (const int i : poked)
            if (wakes[size_t(i)].load() == 0)
                return false;
        return true;
    }));
    // A few more turns, and the one that is poked again wakes again.
    pairs[size_t(poked[0])]->poke();
    ASSERT_TRUE(eventually([&] { return wakes[size_t(poked[0])].load() == 2; }));
    int woken = 0;
    for (int i = 0; i < kIdle; ++i)
        woken += wakes[size_t(i)].load() > 0;
    EXPECT_EQ(woken, int(poked.size()));
    for (size_t k = 1; k < poked.size(); ++k)
        EXPECT_EQ(wakes[size_t(poked[k])].load(), 1) << "descriptor pair " << poked[k];
}

// Two descriptors ready in one turn: whichever wakes first deletes the other's notifier, closes
// it and watches a fresh descriptor that likely takes the same number. Neither the deleted
// notifier nor the fresh one (which holds nothing) may be woken by that turn's readiness.
TEST(EpollDispatcher, NotifierReplacedByAnEarlierReceiverIsNotWoken) {
    std::atomic<int> originalWakes{0}, freshWakes{0}, clockTicks{0};
    std::unique_ptr<SocketPair> pairs[2] = {std::make_unique<SocketPair>(),
                                            std::make_unique<SocketPair>()};
    std::unique_ptr<SocketPair> fresh;
    LoopThread loop;
    loop.run([&] {
        QSocketNotifier* notifiers[2];
        for (int i = 0; i < 2; ++i)
            notifiers[i] =
                new QSocketNotifier(pairs[i]->loop, QSocketNotifier::Read, loop.context());
        for (int i = 0; i < 2; ++i)
            QObject::connect(notifiers[i], &QSocketNotifier::activated, [&, i, notifiers] {
                ++originalWakes;
                pairs[i]->drain();
                if (fresh)
                    return;
                delete notifiers[1 - i];
                pairs[1 - i].reset();
                fresh = std::make_unique<SocketPair>();
                auto* replacement =
                    new QSocketNotifier(fresh->loop, QSocketNotifier::Read, loop.context());
                QObject::connect(replacement, &QSocketNotifier::activated, [&] { ++freshWakes; });
            });
        pairs[0]->poke();
        pairs[1]->poke();
        auto* clock = new QTimer(loop.context());
        QObject::connect(clock, &QTimer::timeout, [&] { ++clockTicks; });
        clock->start(5);
    });
    ASSERT_TRUE(eventually([&] { return clockTicks.load() >= 5; }));
    EXPECT_EQ(originalWakes.load(), 1);
    EXPECT_EQ(freshWakes.load(), 0);
}

// A command file or /dev/null as standard input: epoll refuses them, poll() reports them
// readable, and a reader waiting for its end of input must see it.
TEST(EpollDispatcher, FilesEpollCannotWatchAreAlwaysReadable) {
    QTemporaryFile commands;
    ASSERT_TRUE(commands.open());
    commands.write("status\nquit\n");
    commands.flush();
    for (const QString& path : {commands.fileName(), QStringLiteral("/dev/null")}) {
        SCOPED_TRACE(path.toStdString());
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::atomic<bool> ended{false};
        auto loop = std::make_unique<LoopThread>();
        loop->run([&] {
            auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, loop->context());
            QObject::connect(notifier, &QSocketNotifier::activated, [&, notifier] {
                char buffer[4];
                if (::read(fd, buffer, sizeof buffer) <= 0) {
                    notifier->setEnabled(false);
                    ended = true;
                }
            });
        });
        EXPECT_TRUE(eventually([&] { return ended.load(); }));
        loop.reset();
        ::close(fd);
    }
}

TEST(EpollDispatcher, ExcludeSocketNotifiersHoldsReadySocketsBack) {
    SocketPair pair;
    int wakes = 0;
    LoopThread loop;
    loop.run([&] {
        auto* notifier = new QSocketNotifier(pair.loop, QSocketNotifier::Read, loop.context());
        QObject::connect(notifier, &QSocketNotifier::activated, [&] {
            ++wakes;
            pair.drain();
        });
        pair.poke();
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        for (int i = 0; i < 3; ++i)
            dispatcher->processEvents(QEventLoop::ExcludeSocketNotifiers);
        EXPECT_EQ(wakes, 0);
        dispatcher->processEvents(QEventLoop::AllEvents);
        EXPECT_EQ(wakes, 1);
        delete notifier;
    });
}

} // namespace
