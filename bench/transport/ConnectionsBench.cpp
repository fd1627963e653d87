// What many connections cost the session server, all in one process on 127.0.0.1:
//
//  1. Mass departures: N welcomed peers hang up at once; the time until the server has
//     ended them all, per connection, at a small and a large N (the ratio shows whether
//     one departure costs more when there are more connections), and the worst round trip
//     of an honest player pinging through the server meanwhile.
//  2. Churn: N idle peers held while others join and hang up in a loop; the honest round
//     trip meanwhile.
//  3. The descriptor limit: with the soft limit lowered to what is open, connections wait in
//     the listen queue that the server cannot accept; its CPU share and its log lines over
//     two seconds, then how long the waiting ones take to get in once descriptors are free.
//
// Usage: bench_transport_connections [small N] [large N]   (defaults 1000 and 8000)

#include "transport/HostProcess.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport;
using namespace zanthe::transport::wire;

namespace {

const QString kGuid = QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");

void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename Pred> bool pumpUntil(Pred done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        pump();
    }
    return true;
}

int openTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

qint64 cpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

int openFiles() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n - 3;
}

Limits benchLimits() {
    Limits l;
    l.deadPeerTimeoutMs = 120000;               // nobody is cut for silence while the bench sets up
    l.admission = AdmissionLimits::unlimited(); // every peer comes from 127.0.0.1
    return l;
}

struct Honest {
    SessionClient client{benchLimits()};
    std::vector<QByteArray> echoes;
    bool connected = false;
    explicit Honest(quint16 port) {
        QObject::connect(&client, &SessionClient::receive,
                         [this](const QByteArray& m) { echoes.push_back(m); });
        QObject::connect(&client, &SessionClient::connectComplete,
                         [this](const ConnectOutcome& o) { connected = o.connected(); });
        client.setClientInfo(QStringLiteral("honest"));
        client.connectToSession(QStringLiteral("127.0.0.1"), port, kGuid);
        pumpUntil([this] { return connected; }, 10000);
    }
};

// N peers on plain sockets, welcomed and idle.
std::vector<int> welcomedPeers(SessionServer& server, int n) {
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"peer"));
    std::vector<int> fds;
    while (int(fds.size()) < n) {
        // In steps the listen queue holds, so that no SYN is dropped and retried.
        for (int i = 0; i < 200 && int(fds.size()) < n; ++i)
            fds.push_back(openTo(server.port()));
        pumpUntil(
            [&] {
                return server.pendingConnectionCount() + server.connectedClientCount() >=
                       int(fds.size()) + 1;
            },
            10000);
    }
    char scratch[4096];
    for (int fd : fds)
        ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
    const int before = server.connectedClientCount();
    pumpUntil([&] { return server.connectedClientCount() == before + n; }, 60000);
    for (int fd : fds)
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }

    return fds;
}

struct Departures {
    double totalMs = 0;
    double perConnectionUs = 0;
    qint64 worstRttMs = 0;
};

Departures departures(int n) {
    SessionServer server(benchLimits());
    int ended = 0;
    QObject::connect(&server, &SessionServer::destroyPlayer,
                     [&](qint32, const QString&) { ++ended; });
    QObject::connect(&server, &SessionServer::receive, [&](qint32, const QByteArray& m) {
        if (m.startsWith("ping"))
            server.sendToAll(m);
    });
    server.host(0, kGuid, n + 2, QStringLiteral("bench"));
    Honest honest(server.port());
    const std::vector<int> fds = welcomedPeers(server, n);

    QElapsedTimer clock;
    clock.start();
    for (int fd : fds)
        ::close(fd);
    Departures d;
    int pings = 0;
    while (ended < n && clock.elapsed() < 120000) {
        const QByteArray ping = "ping" + QByteArray::number(pings++);
        QElapsedTimer rtt;
        rtt.start();
        honest.client.send(ping);
        pumpUntil([&] { return !honest.echoes.empty() && honest.echoes.back() == ping; }, 30000);
        d.worstRttMs = qMax(d.worstRttMs, rtt.elapsed());
    }
    d.totalMs = double(clock.nsecsElapsed()) / 1e6;
    d.perConnectionUs = d.totalMs * 1000.0 / n;
    if (ended < n)
        std::printf("  only %d of %d departures seen\n", ended, n);
    return d;
}

// N idle peers are held while peers join and hang up in a loop and an honest player pings
// through the server: its round trips, p50 and p99.
void churn(int n) {
    SessionServer server(benchLimits());
    QObject::connect(&server, &SessionServer::receive, [&](qint32, const QByteArray& m) {
        if (m.startsWith("ping"))
            server.sendToAll(m);
    });
    server.host(0, kGuid, n + 100, QStringLiteral("bench"));
    Honest honest(server.port());
    const std::vector<int> held = welcomedPeers(server, n);
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"churn"));
    std::vector<qint64> rtts;
    int cycles = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000) {
        for (int i = 0; i < 10; ++i) {
            const int fd = openTo(server.port());
            ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
            ::close(fd);
            ++cycles;
        }
        const QByteArray ping = "ping" + QByteArray::number(qint64(rtts.size()));
        QElapsedTimer rtt;
        rtt.start();
        honest.client.send(ping);
        pumpUntil([&] { return !honest.echoes.empty() && honest.echoes.back() == ping; }, 30000);
        rtts.push_back(rtt.nsecsElapsed() / 1000);
    }
    std::sort(rtts.begin(), rtts.end());
    std::printf("%d held peers, %d join-and-hang-up cycles in 3 s: honest round trip p50 %.1f ms, "
                "p99 %.1f ms\n",
                n, cycles, double(rtts[rtts.size() / 2]) / 1000.0,
                double(rtts[rtts.size() * 99 / 100]) / 1000.0);
    for (int fd : held)
        ::close(fd);
    pumpUntil([&] { return server.connectedClientCount() == 1; }, 30000);
}

void descriptorLimit() {
    SessionServer server(benchLimits());
    server.host(0, kGuid, 1000, QStringLiteral("bench"));
    Honest honest(server.port());
    constexpr int kFlood = 200;
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.push_back(openTo(server.port()));
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = rlim_t(openFiles() + 2);
    ::setrlimit(RLIMIT_NOFILE, &low);

    // The transport logs to stderr: count its lines meanwhile.
    std::fflush(stderr);
    std::FILE* log = std::tmpfile();
    const int savedErr = ::dup(2);
    ::dup2(::fileno(log), 2);
    const qint64 cpu0 = cpuMicros();
    QElapsedTimer wall;
    wall.start();
    {
        // A loop that sleeps while nothing happens, so what it burns is the server's.
        QEventLoop idle;
        QTimer::singleShot(2000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    const double share = double(cpuMicros() - cpu0) / double(wall.nsecsElapsed() / 1000);
    std::fflush(stderr);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    std::rewind(log);
    int lines = 0;
    long bytes = 0;
    for (int c; (c = std::fgetc(log)) != EOF; ++bytes)
        lines += c == '\n';
    std::fclose(log);

    ::setrlimit(RLIMIT_NOFILE, &saved);
    QElapsedTimer after;
    after.start();
    const bool all = pumpUntil(
        [&] {
            return server.pendingConnectionCount() + server.connectedClientCount() >= kFlood + 1;
        },
        20000);
    std::printf("descriptor limit, %d connections waiting for 2 s: server CPU share %.2f, %d log "
                "lines (%ld bytes); once descriptors are free all %s in %lld ms\n",
                kFlood, share, lines, bytes, all ? "accepted" : "NOT accepted",
                static_cast<long long>(after.elapsed()));
    for (int fd : flood)
        ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    // As zanthe-server sets itself up: the open-file limit raised, the epoll event loop
    // (ZANTHE_EVENT_DISPATCHER=poll for Qt's poll one).
    prepareHostProcess();
    QCoreApplication app(argc, argv);
    const int small = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int large = argc > 2 ? std::atoi(argv[2]) : 8000;

    const Departures a = departures(small);
    const Departures b = departures(large);
    std::printf("departures of %d peers at once: %.0f ms, %.1f us each, honest worst round trip "
                "%lld ms\n",
                small, a.totalMs, a.perConnectionUs, static_cast<long long>(a.worstRttMs));
    std::printf("departures of %d peers at once: %.0f ms, %.1f us each, honest worst round trip "
                "%lld ms\n",
                large, b.totalMs, b.perConnectionUs, static_cast<long long>(b.worstRttMs));
    std::printf("cost of one departure at %d against %d peers: %.2fx\n", large, small,
                b.perConnectionUs / a.perConnectionUs);
    churn(small);
    churn(large);
    descriptorLimit();
    return 0;
}
