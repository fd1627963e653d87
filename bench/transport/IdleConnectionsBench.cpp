// What idle connections cost the players who play: a SessionServer relaying every data frame
// to everyone, on a thread of its own, with Qt's poll dispatcher and with the epoll one, each
// with and without many idle connections beside the players, in one run, so that the figures
// read as ratios.
//
//  - players: P plain sockets in a driver thread of this process; each sends a 64-byte data
//    frame R times a second (phases spread over the period) carrying its send time, and
//    measures the latency of every copy the server relays back to it.
//  - idle: I connections from a child process (the server holds one descriptor for each, the
//    child the other; one process could not hold both ends of ten thousand) that say nothing,
//    as peers that never finish their handshake, given all the time they want.
//
// Usage: bench_transport_idle [--idle I] [--players P] [--rate R] [--seconds S] [--repeat N]
//        (defaults 10000, 100, 5, 5, 3)

#include "eventloop/EpollDispatcher.h"
#include "transport/HostProcess.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport;
using namespace zanthe::transport::wire;

namespace {

const QString kGuid = QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
constexpr int kFrameBytes = 64;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_transport_idle: %s (%s)\n", what, std::strerror(errno));
    std::exit(1);
}

int64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int connectTo(quint16 port, bool blocking) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        fail("connect");
    return fd;
}

// The child that holds the idle connections. Commands on `in`: "open <port> <count>" (answers
// "<opened>" on `out` once every connect has completed) and "close" (answers "0").
[[noreturn]] void holdIdleConnections(int in, int out) {
    std::vector<int> fds;
    char line[128];
    for (;;) {
        ssize_t n = ::read(in, line, sizeof line - 1);
        if (n <= 0)
            std::_Exit(0);
        line[n] = 0;
        unsigned port = 0;
        int count = 0;
        if (std::sscanf(line, "open %u %d", &port, &count) == 2) {
            // In steps the listen queue holds, so that no SYN waits for a retry.
            for (int done = 0; done < count;) {
                const int step = std::min(500, count - done);
                std::vector<pollfd> pending;
                for (int i = 0; i < step; ++i)
                    pending.push_back({connectTo(quint16(port), false), POLLOUT, 0});
                for (size_t left = pending.size(); left > 0;) {
                    if (::poll(pending.data(), pending.size(), 10000) <= 0)
                        break;
                    for (pollfd& p : pending)
                        if (p.fd >= 0 && p.revents) {
                            fds.push_back(p.fd);
                            p.fd = -1;
                            --left;
                        }
                }
                done += step;
            }
        } else {
            for (const int fd : fds)
                ::close(fd);
            fds.clear();
        }
        const std::string answer = std::to_string(fds.size()) + "\n";
        (void)!::write(out, answer.data(), answer.size());
    }
}

class IdleHolder {
public:
    IdleHolder() {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            fail("pipe");
        m_child = ::fork();
        if (m_child < 0)
            fail("fork");
        if (m_child == 0) {
            ::close(down[1]);
            ::close(up[0]);
            holdIdleConnections(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        m_in = up[0];
        m_out = down[1];
    }
    ~IdleHolder() {
        ::close(m_out);
        ::close(m_in);
        ::waitpid(m_child, nullptr, 0);
    }
    int command(const std::string& line) {
        (void)!::write(m_out, line.data(), line.size());
        char answer[64];
        const ssize_t n = ::read(m_in, answer, sizeof answer - 1);
        if (n <= 0)
            fail("the idle holder ended");
        answer[n] = 0;
        return std::atoi(answer);
    }

private:
    pid_t m_child = -1;
    int m_in = -1, m_out = -1;
};

Limits benchLimits() {
    Limits l;
    l.handshakeTimeoutMs = 3600 * 1000; // the idle peers may stay as long as the bench runs
    l.deadPeerTimeoutMs = 120000;
    l.admission = AdmissionLimits::unlimited(); // every peer comes from 127.0.0.1
    return l;
}

// The relay on a thread of its own, on the dispatcher asked for.
class RelayThread {
public:
    RelayThread(bool epoll, int seats) {
        if (epoll)
            m_thread.setEventDispatcher(zanthe::eventloop::createEventDispatcher());
        m_context.moveToThread(&m_thread);
        m_thread.start();
        run([&] {
            m_server = new SessionServer(benchLimits());
            QObject::connect(m_server, &SessionServer::receive,
                             [this](qint32, const QByteArray& m) { m_server->sendToAll(m); });
            if (!m_server->host(0, kGuid, seats, QStringLiteral("bench")).ok())
                fail("host");
            m_port = m_server->port();
        });
    }
    ~RelayThread() {
        run([&] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }
    template <class F> void run(F work) {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }
    quint16 port() const { return m_port; }
    int pending() {
        int n = 0;
        run([&] { n = m_server->pendingConnectionCount(); });
        return n;
    }
    int connected() {
        int n = 0;
        run([&] { n = m_server->connectedClientCount(); });
        return n;
    }
    // CPU time of the relay's thread, in microseconds.
    int64_t cpuUs() {
        int64_t us = 0;
        run([&] {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        });
        return us;
    }

private:
    QThread m_thread;
    // Runs the work handed to the thread; deleted once the thread has ended.
    QObject m_context;
    SessionServer* m_server = nullptr;
    quint16 m_port = 0;
};

template <class Pred> bool waitFor(Pred done, int ms) {
    const int64_t end = nowUs() + int64_t(ms) * 1000;
    while (!done()) {
        if (nowUs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Player {
    int fd = -1;
    FrameAssembler frames{1 << 20};
    int64_t nextSend = 0;
};

struct Figures {
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double serverCpu = 0; // the relay thread's share of one core
    size_t copies = 0;
};

// P players join, then send for warm-up + S seconds; latencies of the last S seconds.
Figures play(RelayThread& relay, int players, int rate, double seconds) {
    std::vector<Player> all(static_cast<size_t>(players));
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"player"));
    for (Player& p : all) {
        p.fd = connectTo(relay.port(), true);
        const int one = 1;
        ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::send(p.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size())
            fail("hello");
    }
    // Welcomes, read blocking, one player at a time.
    for (Player& p : all) {
        bool welcomed = false;
        char buffer[4096];
        while (!welcomed) {
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                fail("no welcome");
            p.frames.append(QByteArrayView(buffer, n));
            while (p.frames.next() == FrameAssembler::Status::Frame)
                welcomed |= p.frames.kind() == FrameKind::Welcome;
        }
        ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
    }
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < all.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, all[i].fd, &e);
    }
    const int64_t periodUs = 1000000 / rate;
    const int64_t start = nowUs();
    const int64_t measureFrom = start + 1000000;
    const int64_t end = measureFrom + int64_t(seconds * 1e6);
    for (size_t i = 0; i < all.size(); ++i)
        all[i].nextSend = start + periodUs * int64_t(i) / players;

    std::vector<int32_t> latencies;
    latencies.reserve(size_t(players) * size_t(players) * size_t(rate) * size_t(seconds + 1));
    QByteArray frame;
    std::vector<epoll_event> events(static_cast<size_t>(players));
    char buffer[65536];
    int64_t cpu0 = 0, wall0 = 0;
    bool measuring = false;
    for (int64_t now = nowUs(); now < end; now = nowUs()) {
        if (!measuring && now >= measureFrom) {
            measuring = true;
            cpu0 = relay.cpuUs();
            wall0 = nowUs();
        }
        int64_t next = end;
        for (Player& p : all) {
            if (p.nextSend <= now) {
                char payload[kFrameBytes - kHeaderBytes] = {};
                const int64_t sent = nowUs();
                std::memcpy(payload, &sent, sizeof sent);
                frame.clear();
                appendFrame(frame, FrameKind::Data, QByteArrayView(payload, sizeof payload));
                (void)!::send(p.fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
                p.nextSend += periodUs;
            }
            next = std::min(next, p.nextSend);
        }
        const int waitMs = int(std::max<int64_t>(0, (next - nowUs()) / 1000));
        const int n = ::epoll_wait(epfd, events.data(), players, waitMs);
        for (int k = 0; k < n; ++k) {
            Player& p = all[size_t(events[size_t(k)].data.u64)];
            for (ssize_t got; (got = ::recv(p.fd, buffer, sizeof buffer, 0)) > 0;) {
                const int64_t arrived = nowUs();
                p.frames.append(QByteArrayView(buffer, got));
                while (p.frames.next() == FrameAssembler::Status::Frame) {
                    if (p.frames.kind() != FrameKind::Data || p.frames.payload().size() < 8)
                        continue;
                    int64_t sent;
                    std::memcpy(&sent, p.frames.payload().data(), sizeof sent);
                    if (sent >= measureFrom)
                        latencies.push_back(int32_t(arrived - sent));
                }
            }
        }
    }
    Figures f;
    f.serverCpu = double(relay.cpuUs() - cpu0) / double(nowUs() - wall0);
    for (Player& p : all)
        ::close(p.fd);
    ::close(epfd);
    std::sort(latencies.begin(), latencies.end());
    f.copies = latencies.size();
    if (!latencies.empty()) {
        f.p50Ms = latencies[latencies.size() / 2] / 1000.0;
        f.p99Ms = latencies[latencies.size() * 99 / 100] / 1000.0;
        f.maxMs = latencies.back() / 1000.0;
    }
    return f;
}

int argument(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int idle = argument(argc, argv, "--idle", 10000);
    const int players = argument(argc, argv, "--players", 100);
    const int rate = std::max(1, argument(argc, argv, "--rate", 5));
    const int seconds = std::max(1, argument(argc, argv, "--seconds", 5));
    const int repeat = std::max(1, argument(argc, argv, "--repeat", 3));
    // The open-file limit raised, and threads made without a dispatcher get Qt's poll one, as
    // in zanthe-server; the holder is forked before any thread exists.
    prepareHostProcess(MainThreadLoop::Qt);
    IdleHolder holder;
    QCoreApplication app(argc, argv);

    std::printf("%d players at %d frames a second (%d copies a second), %d idle connections, "
                "%d s measured, %d repeats\n",
                players, rate, players * players * rate, idle, seconds, repeat);
    std::printf("%-6s %6s %9s %9s %9s %10s %9s\n", "loop", "idle", "p50 ms", "p99 ms", "max ms",
                "relay CPU", "copies");
    struct Row {
        std::vector<double> p99;
    } rows[2][2];
    for (int r = 0; r < repeat; ++r) {
        for (int epoll = 0; epoll < 2; ++epoll) {
            for (int withIdle = 0; withIdle < 2; ++withIdle) {
                RelayThread relay(epoll != 0, players + idle + 1);
                int held = 0;
                if (withIdle) {
                    held = holder.command("open " + std::to_string(relay.port()) + " " +
                                          std::to_string(idle) + "\n");
                    if (!waitFor([&] { return relay.pending() >= held; }, 60000))
                        std::printf("  only %d of %d idle connections accepted\n", relay.pending(),
                                    held);
                }
                const Figures f = play(relay, players, rate, seconds);
                rows[epoll][withIdle].p99.push_back(f.p99Ms);
                std::printf("%-6s %6d %9.2f %9.2f %9.2f %9.0f%% %9zu\n", epoll ? "epoll" : "poll",
                            held, f.p50Ms, f.p99Ms, f.maxMs, f.serverCpu * 100, f.copies);
                std::fflush(stdout);
                if (withIdle)
                    holder.command("close\n");
            }
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto spread = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::to_string(*lo).substr(0, 5) + "-" + std::to_string(*hi).substr(0, 5);
    };
    std::printf("\nmedian p99 over %d repeats (spread):\n", repeat);
    for (int epoll = 0; epoll < 2; ++epoll)
        std::printf("  %-5s  without idle %.2f ms (%s), beside %d idle %.2f ms (%s): %.2fx\n",
                    epoll ? "epoll" : "poll", median(rows[epoll][0].p99),
                    spread(rows[epoll][0].p99).c_str(), idle, median(rows[epoll][1].p99),
                    spread(rows[epoll][1].p99).c_str(),
                    median(rows[epoll][1].p99) / median(rows[epoll][0].p99));
    std::printf("  beside %d idle, epoll against poll: %.2fx; without idle: %.2fx\n", idle,
                median(rows[1][1].p99) / median(rows[0][1].p99),
                median(rows[1][0].p99) / median(rows[0][0].p99));
    return 0;
}
