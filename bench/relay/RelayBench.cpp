// Relay benchmark: N simulated players on loopback against the real server (bench_relay_server:
// server core + session transport, its own process and event loop) and against a minimal epoll
// fan-out relay (bench_relay_baseline), in the same run, so that every figure can be read as a
// ratio. One process for all N clients, a few epoll threads (shards) each owning a share of
// them: n client processes would compete with the server for the cores and skew what is
// measured, and a single thread would itself saturate before the relay does.
//
// Each client connects, (real server) does the handshake and registers a colour, then sends a
// PKT_PLAYER_STATE `rate` times a second, the clients' phases spread evenly over the period.
// Field 2 carries the send time in microseconds (CLOCK_MONOTONIC, one clock for every thread),
// field 3 a per-sender sequence number, so each receiver measures the latency of every copy it
// gets and checks that each sender's copies arrive complete and in order.
//
// The slow-link cases (--slow) run only against the real server: N players of which K read at a
// fraction of the rate the session sends them, and one player whose reads stall for a while.
// They measure how old the newest snapshot of each sender is that a reader holds (sampled every
// 100 ms), how many snapshots a slow reader gets, whether it is cut, and what the readers that
// keep up pay for them. --before runs the same cases against a second server binary (an older
// build) in the same run.
//
// Joins: against the real server every join sends the whole roster to every player, so a
// thousand joining at once ask for gigabytes at once; --join-rate paces them (see joinAt()).
// --idle M adds a case of M connections that connect and say nothing beside --idle-n players,
// against the same players without them. --server-cpus and --gen-cpus put the relays and the
// generator on CPUs of their own.
//
// Usage: bench_relay [--ns 10,50,100,200] [--seconds S] [--warmup S] [--rate R]
//                    [--only ours|baseline] [--threads T] [--repeat R] [--csv FILE]
//                    [--join-rate J] [--server-cpus LIST] [--gen-cpus LIST] [--io-threads T]
//                    [--no-load]
//                    [--saturate N0] [--sat-max-n N] [--sat-seconds S]
//                    [--idle M] [--idle-n N] [--idle-seconds S]
//                    [--slow] [--slow-n N] [--slow-k K] [--slow-seconds S] [--slow-factor F]
//                    [--stall-seconds S] [--before PATH] [--slow-csv FILE]

#include "RelayWire.h"
#include "codec/FieldStreams.h"
#include "codec/MessageBuffer.h"
#include "codec/Messages.h"
#include "transport/internal/Framing.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace zanthe;
using namespace zanthe::bench;

namespace {

using bench::Micros;
using bench::nowUs;

// The relay running now, so that a failing run does not leave it behind.
std::atomic<pid_t> g_serverPid{-1};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
    if (const pid_t pid = g_serverPid.exchange(-1); pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Other shard threads may still run: no static destructors under their feet.
    std::fflush(stdout);
    _exit(1);
}

// "0-6,8" to a CPU set; an empty text is no set (the scheduler's choice).
std::optional<cpu_set_t> parseCpus(const std::string& list) {
    if (list.empty())
        return std::nullopt;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string part = list.substr(at, comma - at);
        int first = -1, last = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &first, &last) == 1)
            last = first;
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            fail("bad CPU list " + list + " (e.g. 0-6,8)");
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
        at = comma + 1;
    }
    return set;
}

std::optional<cpu_set_t> g_serverCpus; // where the relays run; the generator keeps the rest
int g_ioThreads = 0;                   // the real server's I/O threads (0: its own thread only)

enum class Kind { Ours, Baseline };

const char* kindName(Kind k) {
    return k == Kind::Ours ? "ours" : "baseline";
}

struct Config;
const char* relayName(const Config& cfg);

// --- the relay under test, as a child process ---------------------------------------------

struct ServerProcess {
    pid_t pid = -1;
    uint16_t port = 0;
};

std::string g_binDir;

// `binary` overrides the relay beside the generator (another build of the real server).
// `handshakeMs` > 0 gives the real server that long for a handshake instead of its own limit.
ServerProcess spawnServer(Kind kind, const std::string& binary, int handshakeMs) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        fail("pipe");
    const std::string path =
        !binary.empty()
            ? binary
            : g_binDir + (kind == Kind::Ours ? "/bench_relay_server" : "/bench_relay_baseline");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (g_serverCpus)
            sched_setaffinity(0, sizeof *g_serverCpus, &*g_serverCpus);
        if (handshakeMs > 0)
            setenv("ZANTHE_BENCH_HANDSHAKE_MS", std::to_string(handshakeMs).c_str(), 1);
        if (kind == Kind::Ours && g_ioThreads > 0)
            setenv("ZANTHE_BENCH_IO_THREADS", std::to_string(g_ioThreads).c_str(), 1);
        execl(path.c_str(), path.c_str(), "6000", static_cast<char*>(nullptr));
        std::perror(path.c_str());
        _exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    const Micros deadline = nowUs() + 10'000'000;
    while (line.find('\n') == std::string::npos) {
        const int left = int((deadline - nowUs()) / 1000);
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            fail("no PORT line from " + path);
        char buf[128];
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got <= 0)
            fail(path + " ended before printing its port");
        line.append(buf, size_t(got));
    }
    ::close(out[0]);
    g_serverPid = pid;
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535)
        fail("bad PORT line from " + path + ": " + line);
    return {pid, uint16_t(port)};
}

void stopServer(ServerProcess& s) {
    if (s.pid <= 0)
        return;
    g_serverPid = -1;
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

// CPU seconds of a process so far: the scheduler's nanosecond run time of each of its threads
// (/proc/<pid>/stat counts in 10 ms ticks, too coarse for a few seconds of light load).
double processCpuSeconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (!tasks)
        return 0;
    double total = 0;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1)
            total += double(ns) / 1e9;
        std::fclose(f);
    }
    closedir(tasks);
    return total;
}

// A line of /proc/<pid>/status in kB, e.g. "VmHWM".
long processStatusKb(pid_t pid, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    const size_t keyLen = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
            kb = std::atol(line + keyLen + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// Open descriptors of a process: its sockets, for knowing when it has accepted a batch.
int processOpenFiles(pid_t pid) {
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return 0;
    int count = 0;
    while (const dirent* e = readdir(fds))
        count += e->d_name[0] != '.';
    closedir(fds);
    return count;
}

double selfCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// --- the simulated clients -----------------------------------------------------------------

struct Client {
    int fd = -1;
    int index = 0;
    int32_t id = 0;
    bool connected = false;
    bool welcomed = false;
    bool ready = false; // has seen the scoreboard listing every client (real server)
    bool closed = false;
    // Received bytes are rx[rxStart, rxEnd); the vector only grows, so reads never clear memory.
    std::vector<char> rx;
    size_t rxStart = 0;
    size_t rxEnd = 0;
    std::string tx;
    size_t txStart = 0;
    bool wantOut = false;
    uint32_t nextSeq = 0;
    Micros lastTx = 0;
    uint32_t syncRound = 0; // baseline: the round of the syncs counted in syncSeen
    int syncSeen = 0;
    // Slow-link cases. A slow reader takes at most readRate bytes a second from its socket; a
    // stalled one reads nothing until resumeAt, then as fast as it can.
    bool slow = false;
    bool stalled = false;
    double readRate = 0;
    double tokens = 0;
    Micros lastRefill = 0;
    bool paused = false; // a stalled reader inside its stall
    Micros stallAt = 0, resumeAt = 0;
    std::vector<Micros> newest; // per sender: send time of the newest snapshot received
    uint64_t snapshotsInWindow = 0;
};

struct Config {
    Kind kind = Kind::Ours;
    int n = 10;
    double rate = 5;    // messages per second per client
    double seconds = 5; // measured
    double warmup = 1;  // sent but not measured
    double drainLimit = 10;
    std::string label;       // the row's name; the relay kind's name when empty
    std::string binary;      // another server binary than the one beside the generator
    int slowReaders = 0;     // clients 0 .. K-1 read slowly
    double slowFactor = 0.5; // of the bytes a second the session sends each client
    int slowRcvBuf = 8192;   // the slow readers' SO_RCVBUF, so the backlog stays at the server
    double stallAfter = 0;   // > 0: client N-1 stops reading this long into the window
    double stallSeconds = 0; // ... for this long, then reads at full speed
    bool sampleAges = false;
    double joinRate = 0; // real server: joins a second, 0 for all at once
    int idle = 0;        // connections that connect and then send nothing, opened before traffic
    int handshakeMs = 0; // > 0: the real server's handshake limit, so idle ones may stay
};

const char* relayName(const Config& cfg) {
    return cfg.label.empty() ? kindName(cfg.kind) : cfg.label.c_str();
}

struct Result {
    Config cfg;
    double msgsInPerSec = 0;
    double copiesPerSec = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double firstP99Ms = 0, lastP99Ms = 0; // the first and the last measured second
    double serverCpuPerSec = 0;
    double serverCpuUsPerCopy = 0;
    double serverPeakRssMb = 0;
    double serverRssGrowthMb = 0; // over the measured window
    double genCpuPerSec = 0;
    double achievedRate = 0; // messages per second per client actually sent
    uint64_t copiesExpected = 0, copiesReceived = 0, outOfOrder = 0;
    int disconnects = 0;
    double drainMs = 0;
    size_t maxClientBacklog = 0; // the generator's own unsent bytes, worst client
    // Slow-link cases. Ages: now minus the send time of the newest snapshot a reader holds of
    // a sender, over every reader of the group and every sender, sampled every 100 ms.
    double slowAgeP50Ms = 0, slowAgeP99Ms = 0, slowAgeMaxMs = 0;
    double fastAgeP99Ms = 0;
    double slowSnapshotsPerSec = 0; // per slow reader
    double slowLatencyP99Ms = 0;    // of the copies the slow readers got
    uint64_t skipped = 0;           // copies a reader never got because a newer one came
    int slowCut = 0;                // slow or stalled readers the relay disconnected
    double serverEndRssMb = 0;
    double catchUpMs = -1;       // stall: from the resume until every sender's latest is in
    uint64_t staleDelivered = 0; // stall: copies handed over in that time
    double stallerMaxAgeMs = 0;  // stall: oldest state held while stalled or catching up
    double slowReadRate = 0;     // bytes a second a slow reader takes
    int idleClosed = 0;          // idle connections the relay had closed by the end
    bool inOrder() const {
        return copiesExpected == copiesReceived && outOfOrder == 0 && disconnects == 0;
    }
    // The relay kept up: nothing lost, no backlog building (latency flat, quick drain).
    bool held() const { return inOrder() && drainMs < 250 && lastP99Ms < 2 * firstP99Ms + 5; }
};

// One epoll set, its own clients and its own counters. Set-up runs on one shard holding every
// client; the measured traffic runs on several, each on a thread of its own, so that the
// generator stays well below the relay it measures (one thread reading 200,000 copies a second
// would itself be a bottleneck, and would add its queueing to every latency).
struct Shard {
    int epoll = -1;
    int timer = -1;
    std::vector<int> clients; // indices into LoadRun::m_clients
    std::atomic<uint64_t> received{0};
    uint64_t outOfOrder = 0;
    int disconnects = 0;
    Micros lastCopyAt = 0;
    size_t maxBacklog = 0;
    Micros lastHeartbeatCheck = 0;
    PlayerState snapshot; // the shard's copy of LoadRun's, for its senders to fill in
    std::vector<std::vector<uint32_t>> perSecond; // latencies in µs by measured second
    std::atomic<uint64_t> receivedFast{0};        // copies that readers keeping up got
    uint64_t skipped = 0;
    int slowCut = 0;
    std::vector<uint32_t> slowAges, fastAges, slowLatencies; // µs
    Micros nextAgeSample = 0;

    Shard() {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event tev{};
        tev.events = EPOLLIN;
        tev.data.u64 = UINT64_MAX;
        epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &tev);
    }
    ~Shard() {
        ::close(epoll);
        ::close(timer);
    }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
};

class LoadRun {
public:
    LoadRun(const Config& cfg, int threads) : m_cfg(cfg), m_threads(std::max(1, threads)) {}
    ~LoadRun() {
        for (auto& c : m_clients)
            if (c.fd >= 0)
                ::close(c.fd);
        for (int fd : m_idle)
            ::close(fd);
        stopServer(m_server);
    }

    Result run();

private:
    void prepareClients();
    void connectClient(Shard& s, Client& c);
    void joinAll();
    void join(Shard& s, const std::vector<int>& mine, Micros start);
    Micros joinAt(Micros start, int i) const;
    void syncAll(Shard& s);
    void openIdle();
    void traffic();
    void sendLoop(Shard& s, Micros start, Micros period);
    void drainLoop(Shard& s);
    void pump(Shard& s, int timeoutMs);
    void onReadable(Shard& s, Client& c, size_t budget = SIZE_MAX);
    void slowReads(Shard& s, Micros at);
    void sampleAges(Shard& s, Micros at);
    uint32_t interest(const Client& c) const;
    void onWritable(Shard& s, Client& c);
    void handleFrame(Shard& s, Client& c, uint8_t kind, const char* payload, size_t size,
                     Micros at);
    void queue(Shard& s, Client& c, const char* bytes, size_t size);
    void queueData(Shard& s, Client& c, const std::string& payload);
    void flush(Shard& s, Client& c);
    void sendState(Shard& s, Client& c, Micros at);
    void closeClient(Shard& s, Client& c, const char* why);
    void heartbeats(Shard& s, Micros at);
    void watch(Shard& s, Client& c);
    uint64_t expectedFor(const Client& c) const;

    Config m_cfg;
    int m_threads;
    ServerProcess m_server;
    bool m_trafficStarted = false;
    // The stalled reader's catch-up: per sender the sequence number of its last snapshot sent
    // before the resume, and how many senders' have arrived since.
    std::vector<uint32_t> m_catchUpSeq;
    std::vector<bool> m_caughtUp;
    int m_caughtUpCount = 0;
    bool m_resumed = false;
    Micros m_resumedAt = 0;
    std::vector<Client> m_clients;
    std::unordered_map<int32_t, int> m_indexOfId; // built after set-up, then read-only
    std::vector<int> m_idle;                      // idle connections' descriptors
    PlayerState m_snapshot; // what every snapshot carries but its sender, send time and number
    // Per receiver r and sender s: the next sequence number expected (r * n + s). Row r is
    // only touched by the shard that owns client r.
    std::vector<uint32_t> m_expect;
    std::vector<uint64_t> m_sent; // per sender, written by its shard until sending stops
    std::atomic<int> m_sendersDone{0};
    Micros m_windowStart = 0, m_windowEnd = 0;
    Micros m_stopAt = 0;
    uint32_t m_syncRound = 0;
    std::vector<std::unique_ptr<Shard>> m_shards;
    Result m_result;
};

// Slow and stalled readers are read by slowReads(), not when their socket is readable.
uint32_t LoadRun::interest(const Client& c) const {
    const bool polled = !(m_trafficStarted && (c.slow || c.paused));
    return (polled ? uint32_t(EPOLLIN) : 0u) | (c.wantOut ? uint32_t(EPOLLOUT) : 0u);
}

void LoadRun::watch(Shard& s, Client& c) {
    epoll_event ev{};
    ev.events = interest(c);
    ev.data.u64 = uint64_t(c.index);
    epoll_ctl(s.epoll, EPOLL_CTL_ADD, c.fd, &ev);
    s.clients.push_back(c.index);
}

void LoadRun::queue(Shard& s, Client& c, const char* bytes, size_t size) {
    if (c.closed)
        return;
    c.tx.append(bytes, size);
    flush(s, c);
}

void LoadRun::queueData(Shard& s, Client& c, const std::string& payload) {
    std::string frame(5, '\0');
    storeU32(frame.data(), uint32_t(payload.size() + 1));
    frame[4] = char(kFrameData);
    frame += payload;
    queue(s, c, frame.data(), frame.size());
}

void LoadRun::flush(Shard& s, Client& c) {
    if (c.closed || !c.connected)
        return;
    while (c.txStart < c.tx.size()) {
        const ssize_t put =
            ::send(c.fd, c.tx.data() + c.txStart, c.tx.size() - c.txStart, MSG_NOSIGNAL);
        if (put > 0) {
            c.txStart += size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        closeClient(s, c, "send failed");
        return;
    }
    s.maxBacklog = std::max(s.maxBacklog, c.tx.size() - c.txStart);
    if (c.txStart == c.tx.size()) {
        c.tx.clear();
        c.txStart = 0;
    } else if (c.txStart > 1 << 20) {
        c.tx.erase(0, c.txStart);
        c.txStart = 0;
    }
    c.lastTx = nowUs();
    const bool wantOut = !c.tx.empty();
    if (wantOut != c.wantOut) {
        c.wantOut = wantOut;
        epoll_event ev{};
        ev.events = interest(c);
        ev.data.u64 = uint64_t(c.index);
        epoll_ctl(s.epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }
}

void LoadRun::closeClient(Shard& s, Client& c, const char* why) {
    if (c.closed)
        return;
    c.closed = true;
    if (m_trafficStarted && (c.slow || c.stalled))
        ++s.slowCut;
    else
        ++s.disconnects;
    std::fprintf(stderr, "bench_relay: %s n=%d: %sclient %d lost its connection (%s)\n",
                 relayName(m_cfg), m_cfg.n,
                 c.slow      ? "slow "
                 : c.stalled ? "stalled "
                             : "",
                 c.index, why);
    epoll_ctl(s.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
}

void LoadRun::prepareClients() {
    m_clients.resize(size_t(m_cfg.n));
    for (int i = 0; i < m_cfg.n; ++i) {
        Client& c = m_clients[size_t(i)];
        c.index = i;
        c.slow = i < m_cfg.slowReaders;
        c.stalled = m_cfg.stallSeconds > 0 && i == m_cfg.n - 1;
        c.newest.assign(size_t(m_cfg.n), 0);
    }
}

void LoadRun::connectClient(Shard& s, Client& c) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_server.port);
    c.rx.resize(128 * 1024);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        fail("socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Before the connect, so that the window it announces is small from the start: what a
    // slow link cannot carry then waits at the server, not in this socket.
    if (c.slow)
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &m_cfg.slowRcvBuf, sizeof m_cfg.slowRcvBuf);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
        errno != EINPROGRESS)
        fail("connect: " + std::string(std::strerror(errno)));
    c.wantOut = true;
    watch(s, c);
}

void LoadRun::onWritable(Shard& s, Client& c) {
    if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            fail("connect to 127.0.0.1 port " + std::to_string(m_server.port) + ": " +
                 std::strerror(err));
        c.connected = true;
        if (m_cfg.kind == Kind::Ours) {
            const QByteArray hello = transport::wire::encodeFrame(
                transport::wire::FrameKind::Hello,
                transport::wire::helloPayload(QString::fromLatin1(kGuid),
                                              QStringLiteral("Bench %1").arg(c.index)));
            c.tx.append(hello.constData(), size_t(hello.size()));
        } else {
            c.id = c.index + 1;
            c.welcomed = true;
        }
    }
    flush(s, c);
}

void LoadRun::onReadable(Shard& s, Client& c, size_t budget) {
    while (budget > 0) {
        if (c.rx.size() - c.rxEnd < 64 * 1024) {
            if (c.rxStart > 0) {
                std::memmove(c.rx.data(), c.rx.data() + c.rxStart, c.rxEnd - c.rxStart);
                c.rxEnd -= c.rxStart;
                c.rxStart = 0;
            }
            if (c.rx.size() - c.rxEnd < 64 * 1024)
                c.rx.resize(c.rx.size() * 2);
        }
        const ssize_t got =
            ::read(c.fd, c.rx.data() + c.rxEnd, std::min(c.rx.size() - c.rxEnd, budget));
        if (got > 0) {
            if (budget != SIZE_MAX)
                budget -= size_t(got);
            c.rxEnd += size_t(got);
            // Frames are handled after every read so that the latency stamp is that read's.
            const Micros at = nowUs();
            while (c.rxEnd - c.rxStart >= 5) {
                const char* p = c.rx.data() + c.rxStart;
                const uint32_t length = loadU32(p);
                if (length == 0 || length > (64u << 20))
                    fail("garbage from the relay");
                if (c.rxEnd - c.rxStart < 4 + size_t(length))
                    break;
                handleFrame(s, c, uint8_t(p[4]), p + 5, length - 1, at);
                if (c.closed)
                    return;
                c.rxStart += 4 + size_t(length);
            }
            if (c.rxStart == c.rxEnd)
                c.rxStart = c.rxEnd = 0;
            continue;
        }
        if (got == 0) {
            closeClient(s, c, "closed by the relay");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            closeClient(s, c, std::strerror(errno));
        return;
    }
}

void LoadRun::handleFrame(Shard& s, Client& c, uint8_t kind, const char* payload, size_t size,
                          Micros at) {
    namespace wire = transport::wire;
    if (kind == uint8_t(wire::FrameKind::Welcome)) {
        const auto welcome = wire::decodeWelcome(QByteArrayView(payload, qsizetype(size)));
        if (!welcome)
            fail("unreadable welcome");
        c.id = welcome->playerId;
        c.welcomed = true;
        queueData(s, c,
                  messageBytes(ColourMessage{signedText(c.id), signedText(0x40C0FF - c.index)}));
        return;
    }
    if (kind == uint8_t(wire::FrameKind::Refuse))
        fail("the server refused a client: " +
             wire::decodeRefuse(QByteArrayView(payload, qsizetype(size)))
                 .value_or(wire::Refuse{})
                 .description.toStdString());
    if (kind != kFrameData || size == 0)
        return; // heartbeats, goodbye
    const uint8_t type = uint8_t(payload[0]);
    const char* end = payload + size;
    if (type == codec::PKT_PLAYER_STATE) {
        RawPlayerState state;
        if (!readLeadingFields(payload + 1, end, 3, state))
            fail("a relayed snapshot was cut short");
        const int64_t id = numberOf(state.id), sentAt = numberOf(state.shipLeft),
                      seq = numberOf(state.shipTop);
        int sender;
        if (m_cfg.kind == Kind::Baseline) {
            sender = int(id) - 1;
        } else {
            const auto it = m_indexOfId.find(int32_t(id));
            sender = it == m_indexOfId.end() ? -1 : it->second;
        }
        if (sender < 0 || sender >= m_cfg.n)
            fail("a snapshot from an unknown sender");
        // A relay may leave out a copy that a newer one of the same sender replaced, but it
        // must never hand over an older one after a newer one.
        uint32_t& expect = m_expect[size_t(c.index) * size_t(m_cfg.n) + size_t(sender)];
        if (uint32_t(seq) < expect)
            ++s.outOfOrder;
        else
            s.skipped += uint32_t(seq) - expect;
        expect = std::max(expect, uint32_t(seq) + 1);
        c.newest[size_t(sender)] = std::max(c.newest[size_t(sender)], Micros(sentAt));
        s.received.fetch_add(1, std::memory_order_relaxed);
        const bool keepsUp = !c.slow && !c.stalled;
        if (keepsUp)
            s.receivedFast.fetch_add(1, std::memory_order_relaxed);
        s.lastCopyAt = at;
        if (sentAt >= m_windowStart && sentAt < m_windowEnd) {
            const auto latency = uint32_t(std::min<Micros>(at - sentAt, UINT32_MAX));
            const size_t second = size_t((sentAt - m_windowStart) / 1000000);
            if (keepsUp && second < s.perSecond.size())
                s.perSecond[second].push_back(latency);
            if (c.slow)
                s.slowLatencies.push_back(latency);
        }
        if (at >= m_windowStart && at < m_windowEnd)
            ++c.snapshotsInWindow;
        if (c.stalled && m_resumed && m_caughtUpCount < m_cfg.n) {
            ++m_result.staleDelivered;
            if (!m_caughtUp[size_t(sender)] && uint32_t(seq) >= m_catchUpSeq[size_t(sender)]) {
                m_caughtUp[size_t(sender)] = true;
                if (++m_caughtUpCount == m_cfg.n)
                    m_result.catchUpMs = double(at - m_resumedAt) / 1000.0;
            }
        }
        return;
    }
    if (type == codec::PKT_SCOREBOARD && size >= 3) {
        int16_t rows;
        std::memcpy(&rows, payload + 1, 2);
        if (rows == m_cfg.n)
            c.ready = true;
        return;
    }
    if (type == kSyncType && size >= 5) {
        if (loadU32(payload + 1) == c.syncRound)
            ++c.syncSeen;
        return;
    }
}

void LoadRun::pump(Shard& s, int timeoutMs) {
    epoll_event events[256];
    const int n = epoll_wait(s.epoll, events, 256, timeoutMs);
    if (n < 0) {
        if (errno == EINTR)
            return;
        fail("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == UINT64_MAX) {
            uint64_t expirations;
            [[maybe_unused]] ssize_t r = ::read(s.timer, &expirations, sizeof expirations);
            continue;
        }
        Client& c = m_clients[size_t(events[i].data.u64)];
        if (c.closed)
            continue;
        if (events[i].events & EPOLLOUT)
            onWritable(s, c);
        if (!c.closed && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            onReadable(s, c);
    }
    const Micros at = nowUs();
    heartbeats(s, at);
    if (m_trafficStarted) {
        slowReads(s, at);
        sampleAges(s, at);
    }
}

void LoadRun::slowReads(Shard& s, Micros at) {
    for (int i : s.clients) {
        Client& c = m_clients[size_t(i)];
        if (c.closed)
            continue;
        if (c.slow) {
            // A token bucket: the bytes a link of readRate would have carried since the last
            // read, never more than 20 ms of them at once.
            if (c.lastRefill == 0)
                c.lastRefill = at;
            c.tokens = std::min(c.tokens + double(at - c.lastRefill) * c.readRate / 1e6,
                                c.readRate * 0.02);
            c.lastRefill = at;
            const auto budget = size_t(c.tokens);
            if (budget == 0)
                continue;
            // A read takes what there is, up to the budget; bytes not there are not owed.
            onReadable(s, c, budget);
            c.tokens = 0;
        } else if (c.stalled && !c.paused && !m_resumed && at >= c.stallAt) {
            c.paused = true;
            epoll_event ev{};
            ev.events = interest(c);
            ev.data.u64 = uint64_t(c.index);
            epoll_ctl(s.epoll, EPOLL_CTL_MOD, c.fd, &ev);
        } else if (c.paused && at >= c.resumeAt) {
            // The sequence numbers every sender had sent by now: caught up once each has
            // arrived.
            c.paused = false;
            m_resumed = true;
            m_resumedAt = at;
            m_catchUpSeq.resize(size_t(m_cfg.n));
            m_caughtUp.assign(size_t(m_cfg.n), false);
            for (int k = 0; k < m_cfg.n; ++k)
                m_catchUpSeq[size_t(k)] =
                    m_clients[size_t(k)].nextSeq == 0 ? 0 : m_clients[size_t(k)].nextSeq - 1;
            epoll_event ev{};
            ev.events = interest(c);
            ev.data.u64 = uint64_t(c.index);
            epoll_ctl(s.epoll, EPOLL_CTL_MOD, c.fd, &ev);
            onReadable(s, c);
        }
    }
}

void LoadRun::sampleAges(Shard& s, Micros at) {
    if (!m_cfg.sampleAges || at < m_windowStart || at >= m_windowEnd || at < s.nextAgeSample)
        return;
    s.nextAgeSample = at + 100'000;
    for (int i : s.clients) {
        const Client& c = m_clients[size_t(i)];
        if (c.closed)
            continue;
        for (Micros sentAt : c.newest) {
            const auto age = uint32_t(std::min<Micros>(at - sentAt, UINT32_MAX));
            if (c.slow)
                s.slowAges.push_back(age);
            else if (c.stalled)
                m_result.stallerMaxAgeMs = std::max(m_result.stallerMaxAgeMs, age / 1000.0);
            else
                s.fastAges.push_back(age);
        }
    }
}

// The real server drops a client that stays silent; when no snapshot is due, say hello.
void LoadRun::heartbeats(Shard& s, Micros at) {
    if (m_cfg.kind != Kind::Ours || at - s.lastHeartbeatCheck < 100'000)
        return;
    s.lastHeartbeatCheck = at;
    static const char frame[5] = {1, 0, 0, 0, char(kFrameHeartbeat)};
    for (int i : s.clients) {
        Client& c = m_clients[size_t(i)];
        if (c.welcomed && !c.closed && at - c.lastTx > 1'000'000)
            queue(s, c, frame, sizeof frame);
    }
}

// When client i connects. Paced joins come at joinRate a second once the session is nearly
// full and faster before: every join sends the whole roster to every player, so the i-th
// costs the server about i x i roster entries, and a gap growing with i x i keeps what it sends
// a second even over the join (the whole join takes N / (3 x joinRate) seconds).
Micros LoadRun::joinAt(Micros start, int i) const {
    if (m_cfg.joinRate <= 0)
        return start;
    const double n = m_cfg.n;
    return start + Micros(1e6 * double(i) * i * i / (3 * n * n * m_cfg.joinRate));
}

// Real server: each shard connects its share of the clients, each at its turn when joins are
// paced, and reads until every one of them has seen the scoreboard that lists all N. The
// shards run on threads of their own: at a thousand players every client reads megabytes of
// rosters and scoreboards while the others join.
void LoadRun::join(Shard& s, const std::vector<int>& mine, Micros start) {
    const Micros deadline = joinAt(start, m_cfg.n) + 60'000'000 + Micros(m_cfg.n) * 60'000;
    size_t next = 0;
    for (;;) {
        const Micros now = nowUs();
        while (next < mine.size() && joinAt(start, mine[next]) <= now)
            connectClient(s, m_clients[size_t(mine[next++])]);
        if (next == mine.size() && std::all_of(mine.begin(), mine.end(),
                                               [&](int i) { return m_clients[size_t(i)].ready; }))
            return;
        if (now > deadline || s.disconnects > 0)
            fail("the clients did not all join and register");
        int wait = 10;
        if (next < mine.size())
            wait = int(std::clamp<Micros>((joinAt(start, mine[next]) - now) / 1000, 0, 10));
        pump(s, wait);
    }
}

void LoadRun::joinAll() {
    const int threads = std::min(m_threads, m_cfg.n);
    std::vector<std::unique_ptr<Shard>> shards;
    auto mine = std::vector<std::vector<int>>(size_t(threads));
    for (int i = 0; i < m_cfg.n; ++i)
        mine[size_t(i % threads)].push_back(i);
    const Micros start = nowUs();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        shards.push_back(std::make_unique<Shard>());
        workers.emplace_back([this, &shard = *shards.back(), &list = mine[size_t(t)], start] {
            join(shard, list, start);
            for (int i : list)
                epoll_ctl(shard.epoll, EPOLL_CTL_DEL, m_clients[size_t(i)].fd, nullptr);
        });
    }
    for (auto& w : workers)
        w.join();
}

// Baseline: rounds of probes until a round where every client hears every other one, so that
// the relay has surely accepted everybody before the first snapshot.
void LoadRun::syncAll(Shard& s) {
    for (Client& c : m_clients)
        connectClient(s, c);
    const Micros deadline = nowUs() + 60'000'000;
    for (;;) {
        if (nowUs() > deadline || s.disconnects > 0)
            fail("the clients did not all connect to the baseline relay");
        if (!std::all_of(m_clients.begin(), m_clients.end(), [](auto& c) { return c.connected; })) {
            pump(s, 10);
            continue;
        }
        ++m_syncRound;
        std::string probe(1, char(kSyncType));
        probe.append(4, '\0');
        storeU32(probe.data() + 1, m_syncRound);
        for (Client& c : m_clients) {
            c.syncRound = m_syncRound;
            c.syncSeen = 0;
        }
        for (Client& c : m_clients)
            queueData(s, c, probe);
        const Micros roundEnd = nowUs() + 500'000;
        while (nowUs() < roundEnd) {
            if (std::all_of(m_clients.begin(), m_clients.end(),
                            [this](auto& c) { return c.syncSeen == m_cfg.n - 1; }))
                return;
            pump(s, 5);
        }
    }
}

// Connections that connect and then say nothing, beside the players: what they cost the
// relay is what the players' latency shows. Opened in batches, each accepted (the relay's open
// descriptors count it) before the next, so that none waits in the listen queue.
void LoadRun::openIdle() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_server.port);
    const int base = processOpenFiles(m_server.pid);
    constexpr int kBatch = 500;
    const Micros deadline = nowUs() + 60'000'000;
    while (int(m_idle.size()) < m_cfg.idle) {
        const int batch = std::min(kBatch, m_cfg.idle - int(m_idle.size()));
        for (int k = 0; k < batch; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                fail("socket for an idle connection: " + std::string(std::strerror(errno)));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
                errno != EINPROGRESS)
                fail("connect: " + std::string(std::strerror(errno)));
            m_idle.push_back(fd);
        }
        while (processOpenFiles(m_server.pid) < base + int(m_idle.size())) {
            if (nowUs() > deadline)
                fail("the relay did not accept the idle connections");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

void LoadRun::sendState(Shard& s, Client& c, Micros at) {
    // The sender's ID (the real server checks it), then the send time and the sequence number
    // where the ship's position goes; the rest is a realistic snapshot that nobody reads.
    PlayerState& state = s.snapshot;
    state.id = signedText(c.id);
    state.shipLeft = signedText(at);
    state.shipTop = signedText(c.nextSeq);
    std::string frame(5, '\0');
    frame.reserve(5 + size_t(codec::measure(state)));
    appendMessage(frame, state);
    storeU32(frame.data(), uint32_t(frame.size() - 4));
    frame[4] = char(kFrameData);
    ++c.nextSeq;
    ++m_sent[size_t(c.index)];
    queue(s, c, frame.data(), frame.size());
}

void LoadRun::sendLoop(Shard& s, Micros start, Micros period) {
    const int n = m_cfg.n;
    uint64_t k = 0;
    size_t next = 0; // position in s.clients, which is in index order
    s.snapshot = m_snapshot;
    for (;;) {
        const int index = s.clients[next];
        const Micros due = start + Micros(k) * period + Micros(index) * period / n;
        if (due >= m_windowEnd)
            break;
        const Micros now = nowUs();
        if (now >= due) {
            Client& c = m_clients[size_t(index)];
            if (!c.closed)
                sendState(s, c, now);
            if (++next == s.clients.size()) {
                next = 0;
                ++k;
            }
            // Reading between sends keeps the stamps honest when many sends fall due at once.
            if (next % 8 == 0)
                pump(s, 0);
            continue;
        }
        itimerspec its{};
        its.it_value.tv_sec = due / 1000000;
        its.it_value.tv_nsec = (due % 1000000) * 1000;
        timerfd_settime(s.timer, TFD_TIMER_ABSTIME, &its, nullptr);
        pump(s, -1);
    }
}

uint64_t LoadRun::expectedFor(const Client& c) const {
    uint64_t total = 0;
    for (size_t sender = 0; sender < m_sent.size(); ++sender)
        if (m_cfg.kind == Kind::Ours || int(sender) != c.index)
            total += m_sent[sender];
    return total;
}

void LoadRun::drainLoop(Shard& s) {
    // Until every shard has stopped sending, nobody knows how many copies are still due.
    while (m_sendersDone.load(std::memory_order_acquire) < int(m_shards.size()))
        pump(s, 1);
    uint64_t due = 0;
    for (int i : s.clients)
        if (!m_clients[size_t(i)].slow && !m_clients[size_t(i)].stalled)
            due += expectedFor(m_clients[size_t(i)]);
    const Micros deadline = nowUs() + Micros(m_cfg.drainLimit * 1e6);
    while (s.receivedFast.load(std::memory_order_relaxed) < due && nowUs() < deadline &&
           s.disconnects == 0)
        pump(s, 5);
}

void LoadRun::traffic() {
    const Micros period = Micros(1e6 / m_cfg.rate);
    const Micros start = nowUs() + 20'000;
    m_windowStart = start + Micros(m_cfg.warmup * 1e6);
    m_windowEnd = m_windowStart + Micros(m_cfg.seconds * 1e6);

    // The slow-link bookkeeping reads across clients: one shard holds them all.
    const bool slowLink = m_cfg.slowReaders > 0 || m_cfg.stallSeconds > 0;
    const int threads = slowLink ? 1 : std::min(m_threads, m_cfg.n);
    if (slowLink) {
        // The bytes a second the session sends each client: every sender's snapshots, each
        // as long as the ones sent now (the send time's digits do not change in a run).
        PlayerState sample = m_snapshot;
        sample.id = signedText(m_clients[0].id);
        sample.shipLeft = signedText(start);
        sample.shipTop = signedText(Micros(m_cfg.rate * m_cfg.seconds));
        const size_t frameBytes = 5 + size_t(codec::measure(sample));
        const double sessionRate = double(frameBytes) * m_cfg.n * m_cfg.rate;
        for (Client& c : m_clients) {
            c.newest.assign(size_t(m_cfg.n), start);
            if (c.slow)
                c.readRate = m_cfg.slowFactor * sessionRate;
            if (c.stalled) {
                c.stallAt = m_windowStart + Micros(m_cfg.stallAfter * 1e6);
                c.resumeAt = c.stallAt + Micros(m_cfg.stallSeconds * 1e6);
            }
        }
        m_result.slowReadRate = m_cfg.slowFactor * sessionRate;
    }
    m_trafficStarted = true;

    // Hand the clients over to the shards, in index order within each.
    for (int t = 0; t < threads; ++t) {
        m_shards.push_back(std::make_unique<Shard>());
        m_shards.back()->perSecond.assign(size_t(std::ceil(m_cfg.seconds)), {});
        // A second's copies for this shard's receivers, so recording never reallocates.
        for (auto& v : m_shards.back()->perSecond)
            v.reserve(size_t(double(m_cfg.n) * m_cfg.rate * 1.1 * m_cfg.n / threads));
    }
    for (Client& c : m_clients)
        watch(*m_shards[size_t(c.index % threads)], c);

    std::vector<std::thread> workers;
    for (auto& shard : m_shards) {
        workers.emplace_back([this, &shard, start, period] {
            sendLoop(*shard, start, period);
            m_sendersDone.fetch_add(1, std::memory_order_release);
            drainLoop(*shard);
        });
    }

    auto receivedNow = [this] {
        uint64_t total = 0;
        for (auto& s : m_shards)
            total += s->received.load(std::memory_order_relaxed);
        return total;
    };
    auto sleepUntil = [](Micros t) {
        const Micros now = nowUs();
        if (t > now)
            std::this_thread::sleep_for(std::chrono::microseconds(t - now));
    };
    sleepUntil(m_windowStart);
    const double serverCpu0 = processCpuSeconds(m_server.pid);
    const double genCpu0 = selfCpuSeconds();
    const long rss0 = processStatusKb(m_server.pid, "VmRSS");
    const uint64_t received0 = receivedNow();
    sleepUntil(m_windowEnd);
    const Micros end = nowUs();
    const double wall = double(end - m_windowStart) / 1e6;
    m_result.serverCpuPerSec = (processCpuSeconds(m_server.pid) - serverCpu0) / wall;
    m_result.genCpuPerSec = (selfCpuSeconds() - genCpu0) / wall;
    m_result.serverRssGrowthMb = double(processStatusKb(m_server.pid, "VmRSS") - rss0) / 1024.0;
    m_result.copiesPerSec = double(receivedNow() - received0) / wall;
    m_stopAt = m_windowEnd; // the last snapshot was due just before

    for (auto& w : workers)
        w.join();
    uint64_t sentTotal = 0;
    for (uint64_t s : m_sent)
        sentTotal += s;
    // Every client sends the same number of snapshots per period, so the window's share of
    // the sends is its share of the sending time.
    const double sendingSeconds = double(m_windowEnd - start) / 1e6;
    m_result.msgsInPerSec = double(sentTotal) / sendingSeconds;
    m_result.achievedRate = m_result.msgsInPerSec / m_cfg.n;
}

double percentileMs(std::vector<uint32_t>& v, double q) {
    if (v.empty())
        return 0;
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return v[i] / 1000.0;
}

// A snapshot in flight: a ship under way, three shots out, seven spent.
PlayerState benchSnapshot() {
    PlayerState state;
    state.destX = " 9000";
    state.destY = " 800";
    state.aimSlope = " -0.3466666666666667";
    state.stepX = " -150";
    state.stepY = " 52";
    state.aimSide = " 1";
    for (int k = 0; k < PlayerState::kShots; ++k) {
        const bool live = k < 3;
        state.shots[size_t(k)] = {live ? signedText(4000 + 311 * k) + ".5" : " 5870",
                                  live ? signedText(2000 + 97 * k) : " 3120",
                                  live ? signedText(30 - 7 * k) : " -1", live ? " 300" : " 0",
                                  live ? " -104" : " 0"};
    }
    state.visibility = "1110000000";
    return state;
}

Result LoadRun::run() {
    m_result.cfg = m_cfg;
    m_snapshot = benchSnapshot();
    m_expect.assign(size_t(m_cfg.n) * size_t(m_cfg.n), 0);
    m_sent.assign(size_t(m_cfg.n), 0);
    m_server = spawnServer(m_cfg.kind, m_cfg.binary, m_cfg.handshakeMs);
    prepareClients();
    if (m_cfg.kind == Kind::Ours) {
        joinAll();
        for (const Client& c : m_clients)
            m_indexOfId[c.id] = c.index;
    } else {
        Shard setup;
        syncAll(setup);
        for (Client& c : m_clients)
            epoll_ctl(setup.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    openIdle();
    traffic();
    for (int fd : m_idle) {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ++m_result.idleClosed;
    }
    // Every copy is due to the readers that keep up; slow and stalled ones get what they get.
    uint64_t expected = 0;
    for (const Client& c : m_clients)
        if (!c.slow && !c.stalled)
            expected += expectedFor(c);
    m_result.copiesExpected = expected;
    std::vector<uint32_t> all;
    std::vector<uint32_t> first, last;
    std::vector<uint32_t> slowAges, fastAges, slowLatencies;
    Micros lastCopyAt = 0;
    for (auto& s : m_shards) {
        m_result.copiesReceived += s->receivedFast.load();
        m_result.skipped += s->skipped;
        m_result.slowCut += s->slowCut;
        slowAges.insert(slowAges.end(), s->slowAges.begin(), s->slowAges.end());
        fastAges.insert(fastAges.end(), s->fastAges.begin(), s->fastAges.end());
        slowLatencies.insert(slowLatencies.end(), s->slowLatencies.begin(), s->slowLatencies.end());
        m_result.outOfOrder += s->outOfOrder;
        m_result.disconnects += s->disconnects;
        m_result.maxClientBacklog = std::max(m_result.maxClientBacklog, s->maxBacklog);
        lastCopyAt = std::max(lastCopyAt, s->lastCopyAt);
        for (auto& v : s->perSecond)
            all.insert(all.end(), v.begin(), v.end());
        if (!s->perSecond.empty()) {
            first.insert(first.end(), s->perSecond.front().begin(), s->perSecond.front().end());
            last.insert(last.end(), s->perSecond.back().begin(), s->perSecond.back().end());
        }
    }
    m_result.drainMs = double(std::max<Micros>(lastCopyAt - m_stopAt, 0)) / 1000.0;
    m_result.serverPeakRssMb = double(processStatusKb(m_server.pid, "VmHWM")) / 1024.0;
    m_result.serverCpuUsPerCopy =
        m_result.copiesPerSec > 0 ? m_result.serverCpuPerSec / m_result.copiesPerSec * 1e6 : 0;
    m_result.p50Ms = percentileMs(all, 0.50);
    m_result.p99Ms = percentileMs(all, 0.99);
    m_result.maxMs = all.empty() ? 0 : *std::max_element(all.begin(), all.end()) / 1000.0;
    m_result.firstP99Ms = percentileMs(first, 0.99);
    m_result.lastP99Ms = percentileMs(last, 0.99);
    m_result.serverEndRssMb = double(processStatusKb(m_server.pid, "VmRSS")) / 1024.0;
    m_result.slowAgeP50Ms = percentileMs(slowAges, 0.50);
    m_result.slowAgeP99Ms = percentileMs(slowAges, 0.99);
    m_result.slowAgeMaxMs =
        slowAges.empty() ? 0 : *std::max_element(slowAges.begin(), slowAges.end()) / 1000.0;
    m_result.fastAgeP99Ms = percentileMs(fastAges, 0.99);
    m_result.slowLatencyP99Ms = percentileMs(slowLatencies, 0.99);
    if (m_cfg.slowReaders > 0) {
        uint64_t got = 0;
        for (const Client& c : m_clients)
            if (c.slow)
                got += c.snapshotsInWindow;
        m_result.slowSnapshotsPerSec = double(got) / m_cfg.slowReaders / m_cfg.seconds;
    }
    stopServer(m_server);
    return m_result;
}

// Checks the generator's snapshot against the codec once: the real server must take it whole.
void checkSnapshotAgainstCodec() {
    PlayerState sent = benchSnapshot();
    sent.id = signedText(42);
    sent.shipLeft = signedText(123456789);
    sent.shipTop = signedText(7);
    const std::string payload = messageBytes(sent);
    codec::MessageReader reader(QByteArrayView(payload.data(), qsizetype(payload.size())), 1);
    const auto state = codec::readPlayerState(reader);
    if (!state || !reader.atEnd() || state->id != QStringLiteral(" 42") ||
        state->visibility != QStringLiteral("1110000000"))
        fail("the benchmark's snapshot does not match the codec");
}

struct Options {
    std::vector<int> ns{10, 50, 100, 200};
    double seconds = 5;
    double warmup = 1;
    double rate = 5;
    bool ours = true, baseline = true;
    bool load = true;
    // Generator threads (shards), for the joins and the measured traffic: enough that the
    // generator stays well below the relay it measures at every N (0: one per CPU it has).
    int threads = 0;
    int repeat = 1;
    int saturateN = 0; // first N of the saturation steps, 0 for none
    int saturateMaxN = 3000;
    double satSeconds = 3;
    double joinRate = 0; // real server: joins a second, 0 for all at once
    std::string serverCpus, genCpus;
    int ioThreads = 0; // the real server's I/O threads
    // Idle connections beside idleN players, against the same players without them.
    int idle = 0;
    int idleN = 100;
    double idleSeconds = 5;
    std::string csv;
    // The slow-link cases.
    bool slow = false;
    int slowN = 64;
    int slowK = 8;
    double slowSeconds = 60;
    double slowFactor = 0.5;
    double stallSeconds = 5;
    std::string before; // a second server binary, measured in the same run
    std::string slowCsv;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--ns") {
            o.ns.clear();
            const std::string list = value();
            for (size_t at = 0; at < list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                o.ns.push_back(std::atoi(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--warmup") {
            o.warmup = std::atof(value().c_str());
        } else if (a == "--rate") {
            o.rate = std::atof(value().c_str());
        } else if (a == "--only") {
            const std::string k = value();
            o.ours = k == "ours";
            o.baseline = k == "baseline";
        } else if (a == "--saturate") {
            o.saturateN = std::atoi(value().c_str());
        } else if (a == "--sat-max-n") {
            o.saturateMaxN = std::atoi(value().c_str());
        } else if (a == "--join-rate") {
            o.joinRate = std::atof(value().c_str());
        } else if (a == "--server-cpus") {
            o.serverCpus = value();
        } else if (a == "--io-threads") {
            o.ioThreads = std::max(0, std::atoi(value().c_str()));
        } else if (a == "--gen-cpus") {
            o.genCpus = value();
        } else if (a == "--idle") {
            o.idle = std::atoi(value().c_str());
        } else if (a == "--idle-n") {
            o.idleN = std::atoi(value().c_str());
        } else if (a == "--idle-seconds") {
            o.idleSeconds = std::atof(value().c_str());
        } else if (a == "--sat-seconds") {
            o.satSeconds = std::atof(value().c_str());
        } else if (a == "--csv") {
            o.csv = value();
        } else if (a == "--threads") {
            o.threads = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--repeat") {
            o.repeat = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--no-load") {
            o.load = false;
        } else if (a == "--slow") {
            o.slow = true;
        } else if (a == "--slow-n") {
            o.slowN = std::atoi(value().c_str());
        } else if (a == "--slow-k") {
            o.slowK = std::atoi(value().c_str());
        } else if (a == "--slow-seconds") {
            o.slowSeconds = std::atof(value().c_str());
        } else if (a == "--slow-factor") {
            o.slowFactor = std::atof(value().c_str());
        } else if (a == "--stall-seconds") {
            o.stallSeconds = std::atof(value().c_str());
        } else if (a == "--before") {
            o.before = value();
        } else if (a == "--slow-csv") {
            o.slowCsv = value();
        } else {
            fail("unknown option " + a +
                 " (see the head of bench/relay/RelayBench.cpp for the usage)");
        }
    }
    for (int n : o.ns)
        if (n < 2 || n > 5000)
            fail("each N must lie between 2 and 5000");
    if (o.saturateN < 0 || o.saturateMaxN > 5000 || o.idle < 0 || o.idle > 100000 || o.idleN < 2 ||
        o.idleN > 5000 || o.joinRate < 0 || o.idleSeconds < 1)
        fail("--saturate and --sat-max-n up to 5000, --idle 0 to 100000, --idle-n 2 to 5000, "
             "--join-rate 0 or more, --idle-seconds at least 1");
    if (o.seconds < 1 || o.rate <= 0 || o.warmup < 0)
        fail("--seconds must be at least 1, --rate above 0, --warmup 0 or more");
    if (o.slowN < 2 || o.slowN > 5000 || o.slowK < 1 || o.slowK >= o.slowN || o.slowSeconds < 1 ||
        o.slowFactor <= 0 || o.stallSeconds <= 0)
        fail("--slow-n 2 to 5000, --slow-k 1 to N-1, --slow-seconds at least 1, --slow-factor "
             "and --stall-seconds above 0");
    return o;
}

const char* yes(bool b) {
    return b ? "yes" : "NO";
}

void printHeader() {
    std::printf("%-13s %5s %6s %10s %11s %8s %8s %8s %9s %10s %8s %7s %8s %5s %8s\n", "relay", "N",
                "rate", "msgs in/s", "copies/s", "p50 ms", "p99 ms", "max ms", "cpu s/s",
                "cpu us/cp", "rss MB", "KB/pl", "drain ms", "order", "gen s/s");
}

void printRow(const Result& r) {
    std::printf("%-13s %5d %6.1f %10.0f %11.0f %8.3f %8.3f %8.3f %9.3f %10.3f %8.1f %7.1f %8.1f "
                "%5s %8.2f\n",
                relayName(r.cfg), r.cfg.n, r.achievedRate, r.msgsInPerSec, r.copiesPerSec, r.p50Ms,
                r.p99Ms, r.maxMs, r.serverCpuPerSec, r.serverCpuUsPerCopy, r.serverPeakRssMb,
                r.serverPeakRssMb * 1024.0 / r.cfg.n, r.drainMs, yes(r.inOrder()), r.genCpuPerSec);
    std::fflush(stdout);
}

// Ours against another server, for every N both were measured at.
void printRatios(const char* other, const std::unordered_map<int, Result>& ours,
                 const std::unordered_map<int, Result>& theirs, const std::vector<int>& ns,
                 int nproc) {
    std::printf("\nours / %s (nproc = %d):\n", other, nproc);
    std::printf("%5s %10s %10s %14s\n", "N", "p50 ratio", "p99 ratio", "cpu/copy ratio");
    for (int n : ns) {
        if (!ours.count(n) || !theirs.count(n))
            continue;
        const Result& o = ours.at(n);
        const Result& t = theirs.at(n);
        std::printf("%5d %10.2f %10.2f %14.2f\n", n, o.p50Ms / t.p50Ms, o.p99Ms / t.p99Ms,
                    o.serverCpuUsPerCopy / t.serverCpuUsPerCopy);
    }
}

void writeCsvRow(FILE* f, const char* mode, int nproc, const Result& r) {
    if (!f)
        return;
    std::fprintf(f,
                 "%s,%d,%s,%d,%.3f,%.1f,%.0f,%.0f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.1f,%.2f,%.4f,"
                 "%llu,%llu,%llu,%d,%.1f,%zu,%d,%d\n",
                 mode, nproc, relayName(r.cfg), r.cfg.n, r.achievedRate, r.cfg.seconds,
                 r.msgsInPerSec, r.copiesPerSec, r.p50Ms, r.p99Ms, r.maxMs, r.firstP99Ms,
                 r.lastP99Ms, r.serverCpuPerSec, r.serverCpuUsPerCopy, r.serverPeakRssMb,
                 r.genCpuPerSec, (unsigned long long)r.copiesExpected,
                 (unsigned long long)r.copiesReceived, (unsigned long long)r.outOfOrder,
                 r.disconnects, r.drainMs, r.maxClientBacklog, r.inOrder() ? 1 : 0,
                 r.held() ? 1 : 0);
    std::fflush(f);
}

// The CSV file at `path` with its header line written, or nullptr when no path was given.
FILE* openCsv(const std::string& path, const char* header) {
    if (path.empty())
        return nullptr;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        fail("cannot write " + path);
    std::fputs(header, f);
    return f;
}

void goal(const char* what, bool met, const std::string& figures) {
    std::printf("  %-58s %-4s %s\n", what, met ? "met" : "MISS", figures.c_str());
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// --- the slow-link cases -------------------------------------------------------------------

struct SlowRow {
    std::string server;
    Result none;  // no slow readers: the yardstick of the fast readers' latency
    Result slow;  // K slow readers
    Result stall; // one stalled reader
};

void printSlowHeader() {
    std::printf("%-8s %3s %9s %9s %9s %8s %5s %9s %7s %9s %9s %8s %8s %9s %5s\n", "server", "K",
                "age p50", "age p99", "age max", "snaps/s", "cut", "fast p99", "/ K=0", "fast age",
                "peak RSS", "end RSS", "rss/slow", "skipped", "order");
    std::printf("%-8s %3s %9s %9s %9s %8s %5s %9s %7s %9s %9s %8s %8s %9s %5s\n", "", "", "ms",
                "ms", "ms", "(slow)", "", "ms", "", "p99 ms", "MB", "MB", "KB", "", "");
}

void printSlowRow(const Result& r, const Result& none) {
    // What the server's memory grew by over the window, beyond the run without slow readers.
    const double perSlow = r.cfg.slowReaders > 0 ? (r.serverRssGrowthMb - none.serverRssGrowthMb) *
                                                       1024.0 / r.cfg.slowReaders
                                                 : 0;
    std::printf(
        "%-8s %3d %9.0f %9.0f %9.0f %8.1f %2d/%-2d %9.3f %7.2f %9.0f %9.1f %8.1f %8.0f "
        "%9llu %5s\n",
        r.cfg.label.c_str(), r.cfg.slowReaders, r.slowAgeP50Ms, r.slowAgeP99Ms, r.slowAgeMaxMs,
        r.slowSnapshotsPerSec, r.slowCut, r.cfg.slowReaders, r.p99Ms,
        none.p99Ms > 0 ? r.p99Ms / none.p99Ms : 0, r.fastAgeP99Ms, r.serverPeakRssMb,
        r.serverEndRssMb, perSlow, (unsigned long long)r.skipped,
        yes(r.outOfOrder == 0 && r.disconnects == 0 && r.copiesExpected == r.copiesReceived));
    std::fflush(stdout);
}

void writeSlowCsvRow(FILE* f, const char* mode, int nproc, const Result& r) {
    if (!f)
        return;
    std::fprintf(f,
                 "%s,%d,%s,%d,%d,%.1f,%.2f,%.0f,%.1f,%.1f,%.1f,%.2f,%d,%.3f,%.3f,%.1f,%.2f,%.2f,"
                 "%.2f,%llu,%llu,%llu,%llu,%d,%.1f,%llu,%.1f\n",
                 mode, nproc, r.cfg.label.c_str(), r.cfg.n, r.cfg.slowReaders, r.cfg.seconds,
                 r.cfg.slowFactor, r.slowReadRate, r.slowAgeP50Ms, r.slowAgeP99Ms, r.slowAgeMaxMs,
                 r.slowSnapshotsPerSec, r.slowCut, r.p50Ms, r.p99Ms, r.fastAgeP99Ms,
                 r.serverPeakRssMb, r.serverEndRssMb, r.serverRssGrowthMb,
                 (unsigned long long)r.copiesExpected, (unsigned long long)r.copiesReceived,
                 (unsigned long long)r.outOfOrder, (unsigned long long)r.skipped, r.disconnects,
                 r.catchUpMs, (unsigned long long)r.staleDelivered, r.stallerMaxAgeMs);
    std::fflush(f);
}

void runSlowCases(const Options& opt, int nproc) {
    FILE* csv = openCsv(opt.slowCsv,
                        "mode,nproc,server,n,slow_readers,seconds,slow_factor,slow_read_bytes_"
                        "per_s,slow_age_p50_ms,slow_age_p99_ms,slow_age_max_ms,slow_snapshots_"
                        "per_s,slow_cut,fast_p50_ms,fast_p99_ms,fast_age_p99_ms,server_peak_rss_"
                        "mb,server_end_rss_mb,server_rss_growth_mb,fast_copies_expected,fast_"
                        "copies_received,out_of_"
                        "order,skipped,fast_disconnects,catch_up_ms,copies_until_caught_up,"
                        "staller_max_age_ms\n");
    std::vector<SlowRow> rows;
    if (!opt.before.empty())
        rows.push_back({"before", {}, {}, {}});
    rows.push_back({"ours", {}, {}, {}});
    auto config = [&](const SlowRow& row) {
        Config cfg;
        cfg.kind = Kind::Ours;
        cfg.label = row.server;
        cfg.binary = row.server == "before" ? opt.before : std::string();
        cfg.n = opt.slowN;
        cfg.rate = opt.rate;
        cfg.seconds = opt.slowSeconds;
        cfg.warmup = 1;
        cfg.slowFactor = opt.slowFactor;
        cfg.sampleAges = true;
        return cfg;
    };
    std::printf("\nslow link: N = %d at %.0f snapshots/s; K = %d of them read at %.2f of the "
                "rate the session sends each player (SO_RCVBUF %d), %.0f s; nproc = %d\n",
                opt.slowN, opt.rate, opt.slowK, opt.slowFactor, Config{}.slowRcvBuf,
                opt.slowSeconds, nproc);
    std::printf("ages: now minus the send time of the newest snapshot a reader holds of each "
                "sender, every 100 ms; fast: the readers that keep up\n");
    // The servers alternate, so that each meets the same state of the machine.
    for (SlowRow& row : rows) {
        row.none = LoadRun(config(row), 1).run();
        writeSlowCsvRow(csv, "none", nproc, row.none);
    }
    for (SlowRow& row : rows) {
        Config cfg = config(row);
        cfg.slowReaders = opt.slowK;
        row.slow = LoadRun(cfg, 1).run();
        writeSlowCsvRow(csv, "slow", nproc, row.slow);
    }
    printSlowHeader();
    for (const SlowRow& row : rows) {
        printSlowRow(row.none, row.none);
        printSlowRow(row.slow, row.none);
    }
    for (const SlowRow& row : rows)
        std::printf("  %s: a slow reader takes %.0f bytes/s\n", row.server.c_str(),
                    row.slow.slowReadRate);

    const double stallAfter = 2;
    std::printf("\nstall: one of N = %d stops reading %.0f s into the window, for %.0f s, then "
                "reads at full speed\n",
                opt.slowN, stallAfter, opt.stallSeconds);
    std::printf("%-8s %12s %22s %16s %5s %9s %9s\n", "server", "catch-up ms",
                "copies until caught up", "oldest state ms", "cut", "fast p99", "peak RSS");
    for (SlowRow& row : rows) {
        Config cfg = config(row);
        cfg.seconds = stallAfter + opt.stallSeconds + 3;
        cfg.stallAfter = stallAfter;
        cfg.stallSeconds = opt.stallSeconds;
        row.stall = LoadRun(cfg, 1).run();
        writeSlowCsvRow(csv, "stall", nproc, row.stall);
        const Result& r = row.stall;
        std::printf("%-8s %12.1f %22llu %16.0f %5s %9.3f %9.1f\n", row.server.c_str(), r.catchUpMs,
                    (unsigned long long)r.staleDelivered, r.stallerMaxAgeMs,
                    r.slowCut ? "yes" : "no", r.p99Ms, r.serverPeakRssMb);
        std::fflush(stdout);
    }

    std::printf("\ngoals (%s):\n", rows.back().server.c_str());
    const SlowRow& o = rows.back();
    const double perSlowKb =
        (o.slow.serverRssGrowthMb - o.none.serverRssGrowthMb) * 1024.0 / opt.slowK;
    goal("slow readers stay connected for the whole run", o.slow.slowCut == 0,
         fmt("%.0f of %.0f cut", o.slow.slowCut, opt.slowK));
    goal("slow readers' state at most 1 s old at p99", o.slow.slowAgeP99Ms <= 1000,
         fmt("p99 %.0f ms, max %.0f ms", o.slow.slowAgeP99Ms, o.slow.slowAgeMaxMs));
    goal("server memory per slow reader under N x 1 KB + reliable backlog",
         perSlowKb <= opt.slowN * 1.0 + 64,
         fmt("%.0f KB per slow reader (RSS grew %.1f MB, without slow readers %.1f MB)", perSlowKb,
             o.slow.serverRssGrowthMb, o.none.serverRssGrowthMb));
    goal("fast readers' p99 within 10 % of the run without slow readers",
         o.slow.p99Ms <= 1.1 * o.none.p99Ms,
         fmt("%.3f ms vs %.3f ms (%.2fx)", o.slow.p99Ms, o.none.p99Ms,
             o.none.p99Ms > 0 ? o.slow.p99Ms / o.none.p99Ms : 0));
    goal("never an older snapshot after a newer one", o.slow.outOfOrder == 0,
         fmt("%.0f out of order", double(o.slow.outOfOrder)));
    goal("a stalled reader catches up within one snapshot interval",
         o.stall.catchUpMs >= 0 && o.stall.catchUpMs <= 1000.0 / opt.rate && !o.stall.slowCut,
         fmt("%.1f ms after it resumed, %.0f copies", o.stall.catchUpMs,
             double(o.stall.staleDelivered)));
    if (csv)
        std::fclose(csv);
}

} // namespace

// --- idle connections ----------------------------------------------------------------------

// idleN players, with and without opt.idle connections that connect and send nothing, on each
// relay, the runs alternating; each line the run with the median p99 of the players.
void runIdleCase(const Options& opt, const std::vector<Kind>& kinds, int nproc, FILE* csv) {
    // Long enough that the real server does not close them for want of a hello while measured.
    const int handshakeMs = int((opt.idleSeconds + opt.warmup + 120) * 1000);
    std::printf("\nidle connections: N = %d players at %.0f snapshots/s beside %d connections "
                "that connect and send nothing (no hello; the real server's handshake limit "
                "set to %d s for the run), %.0f s measured, %d runs each, the median p99\n",
                opt.idleN, opt.rate, opt.idle, handshakeMs / 1000, opt.idleSeconds, opt.repeat);
    printHeader();
    std::unordered_map<int, std::vector<Result>> runs; // by kind * 2 + with idle
    for (int rep = 0; rep < opt.repeat; ++rep) {
        for (Kind k : kinds) {
            for (int withIdle = 0; withIdle < 2; ++withIdle) {
                Config cfg;
                cfg.kind = k;
                cfg.n = opt.idleN;
                cfg.rate = opt.rate;
                cfg.seconds = opt.idleSeconds;
                cfg.warmup = opt.warmup;
                cfg.joinRate = opt.joinRate;
                cfg.handshakeMs = handshakeMs;
                cfg.idle = withIdle ? opt.idle : 0;
                cfg.label = std::string(kindName(k)) + (withIdle ? "+idle" : "");
                const Result r = LoadRun(cfg, opt.threads).run();
                printRow(r);
                writeCsvRow(csv, withIdle ? "idle" : "idle-none", nproc, r);
                if (r.idleClosed > 0)
                    std::printf("  (%d of the idle connections were closed by the end)\n",
                                r.idleClosed);
                runs[int(k) * 2 + withIdle].push_back(r);
            }
        }
    }
    std::printf("\nplayers' p99 beside %d idle connections / without them (nproc = %d):\n",
                opt.idle, nproc);
    std::printf("%-9s %12s %12s %8s %12s %14s\n", "relay", "p99 none ms", "p99 idle ms", "ratio",
                "RSS none MB", "RSS idle MB");
    for (Kind k : kinds) {
        auto median = [](std::vector<Result> list) {
            std::sort(list.begin(), list.end(),
                      [](const Result& a, const Result& b) { return a.p99Ms < b.p99Ms; });
            return list[list.size() / 2];
        };
        const Result none = median(runs[int(k) * 2]);
        const Result idle = median(runs[int(k) * 2 + 1]);
        std::printf("%-9s %12.3f %12.3f %8.2f %12.1f %14.1f\n", kindName(k), none.p99Ms, idle.p99Ms,
                    none.p99Ms > 0 ? idle.p99Ms / none.p99Ms : 0, none.serverPeakRssMb,
                    idle.serverPeakRssMb);
    }
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options opt = parse(argc, argv);
    // The relays on their cores, the generator on the others, so that the two do not fight.
    g_serverCpus = parseCpus(opt.serverCpus);
    g_ioThreads = opt.ioThreads;
    if (const auto gen = parseCpus(opt.genCpus))
        if (sched_setaffinity(0, sizeof *gen, &*gen) < 0)
            fail("sched_setaffinity: " + std::string(std::strerror(errno)));
    if (opt.threads == 0) {
        cpu_set_t mine;
        sched_getaffinity(0, sizeof mine, &mine);
        opt.threads = std::max(1, CPU_COUNT(&mine));
    }
    {
        char self[4096];
        const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0)
            fail("cannot find my own executable");
        self[len] = 0;
        g_binDir = self;
        g_binDir.resize(g_binDir.rfind('/'));
    }
    // A thousand players, or ten thousand idle connections, are as many sockets here.
    rlimit fdLimit{};
    getrlimit(RLIMIT_NOFILE, &fdLimit);
    fdLimit.rlim_cur = fdLimit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fdLimit);
    checkSnapshotAgainstCodec();

    const int nproc = int(std::thread::hardware_concurrency());
    FILE* csv =
        openCsv(opt.csv, "mode,nproc,relay,n,rate_per_client,seconds,msgs_in_per_s,copies_per_s,"
                         "p50_ms,p99_ms,max_ms,first_second_p99_ms,last_second_p99_ms,"
                         "server_cpu_s_per_s,server_cpu_us_per_copy,server_peak_rss_mb,"
                         "generator_cpu_s_per_s,copies_expected,copies_received,out_of_order,"
                         "disconnects,drain_ms,generator_max_backlog_bytes,in_order,held\n");

    std::vector<Kind> kinds;
    if (opt.ours)
        kinds.push_back(Kind::Ours);
    if (opt.baseline)
        kinds.push_back(Kind::Baseline);

    std::printf("Relay benchmark on 127.0.0.1, nproc = %d, %.0f s measured after %.1f s warm-up, "
                "%.1f snapshots/s per client, load generator on %d threads (CPUs %s), relays on "
                "CPUs %s, joins %s, server I/O threads %d\n\n",
                nproc, opt.seconds, opt.warmup, opt.rate, opt.threads,
                opt.genCpus.empty() ? "any" : opt.genCpus.c_str(),
                opt.serverCpus.empty() ? "any" : opt.serverCpus.c_str(),
                opt.joinRate > 0 ? fmt("%.0f a second", opt.joinRate).c_str() : "all at once",
                opt.ioThreads);
    std::unordered_map<int, Result> ours, base;
    if (opt.load) {
        // Repeated runs of ours and the baseline alternate, so that both meet the same state of
        // the machine; each kind's figures are then those of its run with the median p99.
        printHeader();
        std::unordered_map<int, std::vector<Result>> oursRuns, baseRuns, beforeRuns;
        // One run of the load table: printed, written to the CSV and kept in `runs`.
        const auto measure = [&](Config cfg, int n, std::vector<Result>& runs) {
            cfg.n = n;
            cfg.rate = opt.rate;
            cfg.seconds = opt.seconds;
            cfg.warmup = opt.warmup;
            cfg.joinRate = opt.joinRate;
            const Result r = LoadRun(cfg, opt.threads).run();
            printRow(r);
            writeCsvRow(csv, "load", nproc, r);
            runs.push_back(r);
        };
        for (int n : opt.ns) {
            for (int rep = 0; rep < opt.repeat; ++rep) {
                for (Kind k : kinds) {
                    Config cfg;
                    cfg.kind = k;
                    measure(cfg, n, (k == Kind::Ours ? oursRuns : baseRuns)[n]);
                }
                if (!opt.before.empty() && opt.ours) {
                    Config cfg;
                    cfg.kind = Kind::Ours;
                    cfg.label = "before";
                    cfg.binary = opt.before;
                    measure(cfg, n, beforeRuns[n]);
                }
            }
        }
        auto median = [](std::vector<Result> runs) {
            std::sort(runs.begin(), runs.end(),
                      [](const Result& a, const Result& b) { return a.p99Ms < b.p99Ms; });
            return runs[runs.size() / 2];
        };
        std::unordered_map<int, Result> before;
        for (auto* runs : {&oursRuns, &baseRuns, &beforeRuns})
            for (auto& [n, list] : *runs)
                (runs == &oursRuns ? ours : runs == &baseRuns ? base : before)[n] = median(list);
        if (opt.repeat > 1) {
            std::printf("\nmedian run of %d by p99:\n", opt.repeat);
            printHeader();
            for (int n : opt.ns)
                for (const auto* table : {&ours, &before, &base})
                    if (table->count(n)) {
                        printRow(table->at(n));
                        writeCsvRow(csv, "median", nproc, table->at(n));
                    }
        }
        printRatios("baseline", ours, base, opt.ns, nproc);
        if (!before.empty())
            printRatios("before", ours, before, opt.ns, nproc);
        std::printf("\ngoals:\n");
        if (ours.count(50)) {
            const Result& o = ours[50];
            goal("N=50: p99 under 2 ms", o.p99Ms < 2, fmt("p99 %.3f ms", o.p99Ms));
            // Over every run, not only the median one.
            double worst = 0;
            bool inOrder = true;
            for (const Result& r : oursRuns[50]) {
                worst = std::max(worst, r.maxMs);
                inOrder = inOrder && r.inOrder();
            }
            goal("N=50: no copy later than 40 ms", worst <= 40 && inOrder,
                 fmt("max %.3f ms over all runs", worst));
        }
        if (ours.count(100)) {
            const Result& o = ours[100];
            goal("N=100: p99 under 5 ms", o.p99Ms < 5, fmt("p99 %.3f ms", o.p99Ms));
            if (base.count(100)) {
                const Result& b = base[100];
                goal("N=100: p99 at most 2x baseline + 0.5 ms", o.p99Ms <= 2 * b.p99Ms + 0.5,
                     fmt("%.3f ms vs limit %.3f ms", o.p99Ms, 2 * b.p99Ms + 0.5));
                goal("N=100: CPU per copy at most 2x baseline",
                     o.serverCpuUsPerCopy <= 2 * b.serverCpuUsPerCopy,
                     fmt("%.3f us vs %.3f us (ratio %.2f)", o.serverCpuUsPerCopy,
                         b.serverCpuUsPerCopy, o.serverCpuUsPerCopy / b.serverCpuUsPerCopy));
            }
        }
        if (ours.count(200)) {
            const Result& o = ours[200];
            goal("N=200: 200,000 copies/s held, no backlog growing", o.held(),
                 fmt("%.0f copies/s, drain %.1f ms, p99 first/last second %.3f/", o.copiesPerSec,
                     o.drainMs, o.firstP99Ms) +
                     fmt("%.3f ms", o.lastP99Ms));
        }
        for (const auto* runs : {&oursRuns, &baseRuns, &beforeRuns})
            for (const auto& [n, list] : *runs)
                for (const Result& r : list)
                    if (!r.inOrder())
                        std::printf("  %s N=%d: %llu of %llu copies, %llu out of order, %d lost "
                                    "connections\n",
                                    relayName(r.cfg), n, (unsigned long long)r.copiesReceived,
                                    (unsigned long long)r.copiesExpected,
                                    (unsigned long long)r.outOfOrder, r.disconnects);
    }

    if (opt.saturateN > 0) {
        // The snapshot budget (6 a second per player) stops a rate beyond honest play, so the
        // load grows by players instead: copies a second are 5 N (N - 1).
        std::printf("\nsaturation, nproc = %d, load generator on %d threads: %.0f snapshots/s per "
                    "player, N rising by a quarter each step until p99 passes 50 ms or a copy "
                    "goes missing, then halving the last gap twice\n",
                    nproc, opt.threads, opt.rate);
        printHeader();
        std::unordered_map<int, double> reached;
        for (Kind k : kinds) {
            double best = 0;
            int bestN = 0;
            // One step: true when the relay held it (and the generator kept its rate).
            bool generatorLimited = false;
            const auto step = [&](int n) {
                Config cfg;
                cfg.kind = k;
                cfg.n = n;
                cfg.rate = opt.rate;
                cfg.seconds = opt.satSeconds;
                cfg.warmup = 0.5;
                cfg.drainLimit = 5;
                cfg.joinRate = opt.joinRate;
                const Result r = LoadRun(cfg, opt.threads).run();
                printRow(r);
                writeCsvRow(csv, "saturation", nproc, r);
                const bool ok = r.p99Ms <= 50 && r.inOrder();
                if (ok && r.copiesPerSec > best) {
                    best = r.copiesPerSec;
                    bestN = n;
                }
                // When the generator can no longer keep the rate, the figure is its limit, not
                // the relay's.
                if (r.genCpuPerSec > 0.9 * opt.threads)
                    std::printf("  (the load generator was busy %.2f s/s of its %d threads)\n",
                                r.genCpuPerSec, opt.threads);
                if (r.achievedRate < 0.95 * opt.rate) {
                    std::printf("  (the load generator could not keep %.0f/s per player; "
                                "the relay's limit lies higher)\n",
                                opt.rate);
                    generatorLimited = true;
                }
                return ok && !generatorLimited;
            };
            int good = 0, bad = 0;
            for (int n = opt.saturateN; n <= opt.saturateMaxN; n = std::max(n + 1, n * 5 / 4)) {
                if (!step(n)) {
                    bad = n;
                    break;
                }
                good = n;
            }
            // Two halvings between the last step held and the first one missed.
            for (int k2 = 0; k2 < 2 && good > 0 && bad > good + 1 && !generatorLimited; ++k2) {
                const int mid = (good + bad) / 2;
                (step(mid) ? good : bad) = mid;
            }
            std::printf("  %s: %.0f copies/s reached with p99 <= 50 ms and every copy in order "
                        "(N = %d)\n",
                        kindName(k), best, bestN);
            reached[int(k)] = best;
        }
        if (reached.size() == 2 && reached[int(Kind::Baseline)] > 0)
            std::printf("  ours / baseline: %.2f\n",
                        reached[int(Kind::Ours)] / reached[int(Kind::Baseline)]);
    }
    if (opt.idle > 0)
        runIdleCase(opt, kinds, nproc, csv);
    if (csv)
        std::fclose(csv);
    if (opt.slow)
        runSlowCases(opt, nproc);
    return 0;
}
