// The session server's fan-out with and without I/O threads, in one process on 127.0.0.1: N
// clients each send a snapshot-sized message R times a second, the server sends each to
// everyone else as the relay sends snapshots (SessionServer::sendLatestToAll), and the clients
// (on threads of their own, plain sockets) time every copy they read. Per number of I/O threads:
// copies a second delivered, the latency of a copy at p50 and p99, as ratios to the run without
// I/O threads (the first of the list) in the same process.
//
// Usage: bench_transport_fan_out [N] [R] [seconds] [I/O thread counts, e.g. 0,1,2,4]
//        (defaults 200, 5, 5, 0,2,4; set R high, e.g. 100, to saturate)

#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport;
using namespace zanthe::transport::wire;

namespace {

// The server hosts under this id and every client's Hello carries the same one.
const QString kGuid = QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
// Payload size without the frame header. It must stay at 8 or more, because the send time
// overwrites the payload's first eight bytes.
constexpr int kMessageBytes = 650;
constexpr int kClientThreads = 4;

// A monotonic clock shared by all threads, so a time stamped by one client thread can be
// subtracted from one taken in another.
qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Peer {
    int fd = -1;
    // Bytes received but not yet parsed; between passes it holds at most the start of an
    // incomplete frame.
    QByteArray in;
    bool welcomed = false;
};

// One client thread: its share of the peers, sending on schedule and reading everything.
struct ClientThread {
    // Filled by runOnce before the thread starts, then touched by that thread alone until it is
    // joined.
    std::vector<Peer> peers;
    // Not atomic, like `copies`: runOnce reads both only after the join.
    std::vector<qint64> latencies; // ns, of copies read while measuring
    qint64 copies = 0;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<int> welcomed{0};

    void run(int rate) {
        std::vector<pollfd> fds(peers.size());
        for (size_t i = 0; i < peers.size(); ++i)
            fds[i] = {peers[i].fd, POLLIN, 0};
        // Integer nanoseconds, so the rate must not be zero; 5 a second gives 200,000,000, or 200
        // ms.
        const qint64 period = 1'000'000'000LL / rate;
        std::vector<qint64> due(peers.size());
        const qint64 start = nowNs();
        // Spreads the first sends over one period: 50 peers at 200 ms start 4 ms apart.
        for (size_t i = 0; i < peers.size(); ++i)
            due[i] = start + period * qint64(i) / qint64(peers.size());
        QByteArray frame(kHeaderBytes + kMessageBytes, 'x');
        // The length counts the kind byte and the payload, 1 + 650 = 651, but not its own four
        // bytes; the parser below steps by 4 + len for the same reason.
        const quint32 length = quint32(1 + kMessageBytes);
        std::memcpy(frame.data(), &length, 4);
        frame[4] = char(FrameKind::Data);
        char buffer[1 << 16];
        while (!stop.load()) {
            // One time serves the whole pass and is also the stamp sent, so a delay between here
            // and a peer's send counts as latency.
            const qint64 t = nowNs();
            for (size_t i = 0; i < peers.size(); ++i) {
                // A peer not yet welcomed keeps its old due time, so its first message goes out on
                // the first pass after the Welcome once that time has come.
                if (!peers[i].welcomed || t < due[i])
                    continue;
                due[i] += period;
                // With a 200 ms period, a send due at 1000 but reached at 1450 moves to 1200,
                // which is still past, so the next is set to 1650 and the missed ones are dropped.
                if (due[i] < t)
                    due[i] = t + period; // behind: skip rather than burst
                std::memcpy(frame.data() + kHeaderBytes, &t, 8);
                (void)::send(peers[i].fd, frame.constData(), size_t(frame.size()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::poll(fds.data(), nfds_t(fds.size()), 1);
            for (size_t i = 0; i < peers.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                Peer& p = peers[i];
                ssize_t n;
                // Empties the socket before parsing; both an error such as "nothing left" and a
                // closed connection end the loop.
                while ((n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                    p.in.append(buffer, qsizetype(n));
                // Taken once per drained socket, so all frames completed by this read share an
                // arrival time, and time spent on earlier peers counts as latency.
                const qint64 at = nowNs();
                qsizetype offset = 0;
                // Five bytes are the length and the kind, the least needed to look at a frame.
                while (p.in.size() - offset >= 5) {
                    quint32 len;
                    std::memcpy(&len, p.in.constData() + offset, 4);
                    // The rest of this frame has not arrived; it stays in the buffer for a later
                    // pass.
                    if (p.in.size() - offset < 4 + qsizetype(len))
                        break;
                    const auto kind = FrameKind(quint8(p.in[offset + 4]));
                    // The flag keeps a peer from being counted twice, since runOnce compares the
                    // sum with n. For Data, 9 is the kind byte plus the eight of the send time;
                    // copies read outside the measured span are parsed but not recorded.
                    if (kind == FrameKind::Welcome && !p.welcomed) {
                        p.welcomed = true;
                        welcomed.fetch_add(1);
                    } else if (kind == FrameKind::Data && len >= 9 && measuring.load()) {
                        qint64 sent;
                        std::memcpy(&sent, p.in.constData() + offset + 5, 8);
                        latencies.push_back(at - sent);
                        ++copies;
                    }
                    offset += 4 + qsizetype(len);
                }
                // Drops all parsed frames in one go rather than shifting the buffer for each.
                p.in.remove(0, offset);
            }
        }
    }
};

struct Result {
    double copiesPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// The server lives on the calling thread and relays only while that thread processes events, hence
// the pumping in every wait below.
Result runOnce(int n, int rate, int seconds, int ioThreads) {
    Limits limits;
    limits.admission = AdmissionLimits::unlimited();
    limits.ioThreads = ioThreads;
    limits.deadPeerTimeoutMs = 60000; // the clients send no heartbeats
    SessionServer server(limits);
    QObject::connect(&server, &SessionServer::receive, &server,
                     [&](qint32 id, const QByteArray& m) { server.sendLatestToAll(id, m); });
    // Port 0 lets the system choose a free port, which the clients then get from server.port().
    if (!server.host(0, kGuid, n + 1, QStringLiteral("fan-out")).ok()) {
        std::fprintf(stderr, "cannot host\n");
        std::exit(1);
    }
    // Sized once and never grown: the atomics make the elements immovable, and the running threads
    // hold references to them.
    std::vector<ClientThread> threads(kClientThreads);
    for (int i = 0; i < n; ++i) {
        Peer p;
        p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"bench"));
        (void)::send(p.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
        threads[size_t(i % kClientThreads)].peers.push_back(std::move(p));
        // After every 64th connect the server gets a turn to accept, so that not all n connections
        // pile up in the listen queue.
        if (i % 64 == 63)
            QCoreApplication::processEvents();
    }
    std::vector<std::thread> running;
    for (ClientThread& t : threads)
        running.emplace_back([&t, rate] { t.run(rate); });
    const auto welcomed = [&] {
        int all = 0;
        for (const ClientThread& t : threads)
            all += t.welcomed.load();
        return all;
    };
    while (welcomed() < n)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // A second to settle, then the measured seconds.
    const auto pump = [](int ms) {
        // The timer fires through the same event loop that drives the server, so the wait ends
        // from within processEvents and may overrun slightly.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(ms);
        while (timer.isActive())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    pump(1000);
    for (ClientThread& t : threads)
        t.measuring.store(true);
    const qint64 start = nowNs();
    pump(seconds * 1000);
    for (ClientThread& t : threads)
        t.measuring.store(false);
    // The real span, not the seconds asked for, since the pump can run over.
    const double elapsed = double(nowNs() - start) / 1e9;
    for (ClientThread& t : threads)
        t.stop.store(true);
    // After the join the plain counters and latencies can be read without locks.
    for (std::thread& t : running)
        t.join();
    server.shutdown();
    std::vector<qint64> all;
    qint64 copies = 0;
    for (ClientThread& t : threads) {
        all.insert(all.end(), t.latencies.begin(), t.latencies.end());
        copies += t.copies;
        for (Peer& p : t.peers)
            ::close(p.fd);
    }
    Result r;
    r.copiesPerSecond = double(copies) / elapsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Indexes into the sorted list: 1000 samples give 500 and 990, and a single sample gives 0
        // for both.
        r.p50Ms = double(all[all.size() / 2]) / 1e6;
        r.p99Ms = double(all[all.size() * 99 / 100]) / 1e6;
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of each connection live in this process, so 200 clients need over 400 descriptors;
    // the soft limit is raised to the hard one before any socket opens.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 5;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<int> counts = {0, 2, 4};
    if (argc > 4) {
        counts.clear();
        // An entry that is not a number becomes 0, a run without I/O threads.
        for (const QString& k : QString::fromLatin1(argv[4]).split(u','))
            counts.push_back(k.toInt());
    }
    // Each message goes to n - 1 others: 200 * 199 * 5 offers 199,000 copies a second.
    std::printf("fan-out: %d clients, %d messages a second each (%.0f copies a second offered), "
                "%d s\n",
                n, rate, double(n) * (n - 1) * rate, seconds);
    std::printf("%10s %14s %10s %10s %12s %10s %10s\n", "io threads", "copies/s", "p50 ms",
                "p99 ms", "copies ratio", "p50 ratio", "p99 ratio");
    Result base;
    for (size_t i = 0; i < counts.size(); ++i) {
        const Result r = runOnce(n, rate, seconds, counts[i]);
        // The first run is its own base, so its ratios come out as 1.00 when it measured copies.
        if (i == 0)
            base = r;
        std::printf("%10d %14.0f %10.2f %10.2f %12.2f %10.2f %10.2f\n", counts[i],
                    r.copiesPerSecond, r.p50Ms, r.p99Ms, r.copiesPerSecond / base.copiesPerSecond,
                    r.p50Ms / base.p50Ms, r.p99Ms / base.p99Ms);
        std::fflush(stdout);
    }
    return 0;
}
