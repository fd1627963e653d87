// Hostile benchmark: each attack runs against a fresh bench_hostile_server (the server core on
// the real session transport, production limits, its log on stderr) over 127.0.0.1, beside two
// honest players who send a snapshot every 200 ms and a chat line every second, and measure
// the latency of every copy they get. Per attack it prints:
//   - bytes the server sent because of the attacker (everything but the honest relay and
//     heartbeats, summed over every receiver) per byte the attacker sent;
//   - the server's resident set, before the attack and at its peak;
//   - the honest players' snapshot latency p50/p99/max during the attack, snapshots lost, and
//     whether the server cut them;
//   - the server's log output in bytes per second (mean over the attack, and the worst second);
//   - whether a newcomer can still join and play after the attack.
// The "quiet" run (no attacker) is the baseline the latency ratios refer to. Honest players and
// the log reader run on threads of their own, so an attacker's burst cannot stall them here.
//
// Usage: bench_hostile [--only name,name,...] [--list]

#include "BenchWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace bench = zanthe::bench;
namespace codec = zanthe::codec;
using bench::appendAsciiField;
using bench::loadU32;
using bench::messageBytes;
using bench::signedText;

using bench::Micros;
using bench::nowUs;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_hostile: %s\n", what.c_str());
    std::exit(1);
}

// Not the game's GUID: a benchmark server must never be mistaken for a real session.
constexpr const char* kGuid = "{7A4E5448-BE4C-4E00-9000-484F5354494C}";
constexpr uint32_t kHelloMagic = 0x48544E5A;
// Frame kinds, the byte that follows a frame's length. The payload of kData is a codec message,
// whose own first byte is one of the types below.
constexpr uint8_t kHello = 1, kWelcome = 2, kRefuse = 3, kData = 4, kHeartbeat = 5, kGoodbye = 6;
constexpr uint8_t kChat = codec::PKT_CHAT, kState = codec::PKT_PLAYER_STATE,
                  kKill = codec::PKT_KILL;
// Largest length value the bench puts in front of a frame: chatBig fills it to the last byte and
// trickle announces it without ever delivering.
constexpr size_t kMaxClientFrame = 1 << 20;

// --- wire ----------------------------------------------------------------------------------

void putU32(std::string& out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Keeps both bytes of every unit, unlike appendAsciiField, so that a name may hold any UTF-16
// text: U+2028 goes out as the bytes 28 20.
void putText(std::string& out, std::u16string_view text) {
    putU32(out, uint32_t(text.size()));
    for (char16_t c : text) {
        out.push_back(char(c & 0xff));
        out.push_back(char(c >> 8));
    }
}

// The length counts the kind byte but not its own four bytes: a 3-byte payload gives length 4 and
// 8 bytes on the wire.
std::string frame(uint8_t kind, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 5);
    putU32(out, uint32_t(payload.size() + 1));
    out.push_back(char(kind));
    out.append(payload);
    return out;
}

std::string dataFrame(std::string_view message) {
    return frame(kData, message);
}

// No blank in front, unlike signedText: 7 becomes "7" and not " 7". Kill reports take the ids of
// victim and shooter in this form.
std::string plainText(int64_t v) {
    return std::to_string(v);
}

// Widens each char to one unit, which is right for ASCII only.
std::u16string u16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string helloFrame(std::u16string_view name) {
    std::string p;
    putU32(p, kHelloMagic);
    p.push_back(1);
    p.push_back(0);
    appendAsciiField(p, kGuid);
    putText(p, name);
    return frame(kHello, p);
}

std::string chatMessage(std::string_view line) {
    return messageBytes(bench::ChatMessage{std::string(line)});
}

std::string colourMessage(int32_t id, std::string_view colour) {
    return messageBytes(bench::ColourMessage{signedText(id), std::string(colour)});
}

// The send time and the sequence number go where the ship's position does.
std::string snapshotMessage(int32_t id, int64_t sentAt, int64_t seq) {
    bench::PlayerState state;
    state.id = signedText(id);
    // Returns in each relayed copy, where frameDone reads it as sentAt. Sender and receiver share
    // this process's monotonic clock, so arrival less this value is the latency. The loads that
    // need no latency pass 0.
    state.shipLeft = signedText(sentAt);
    state.shipTop = signedText(seq);
    for (std::string* field :
         {&state.destX, &state.destY, &state.aimSlope, &state.stepX, &state.stepY, &state.aimSide})
        *field = " 0";
    for (auto& shot : state.shots)
        shot = {" 0", " 0", " 0", " 0", " 0"};
    state.visibility = "1000000000";
    return messageBytes(state);
}

std::string killMessage(std::string_view victim, std::string_view shooter, std::string_view shot) {
    return messageBytes(
        bench::KillMessage{std::string(victim), std::string(shooter), std::string(shot)});
}

// Makes received UTF-16LE fit to print: a unit outside 0x20 to 0x7e becomes '?', so control
// characters never reach the terminal, and an odd last byte is dropped.
std::string asciiOf(const char* p, const char* end) {
    std::string s;
    for (; p + 1 < end; p += 2)
        s.push_back(p[1] == 0 && p[0] >= 0x20 && p[0] < 0x7f ? p[0] : '?');
    return s;
}

// --- a client connection ---------------------------------------------------------------------

// IDs and names of the honest players: what they send (and its heartbeats) is not counted as
// traffic the attacker caused. Written before an attack starts, only read during it.
std::vector<int32_t> g_honestIds;
// Must match the names HonestTable::start joins with and the "name:>" its run() puts before each
// line. frameDone has nothing but this prefix to tell an honest chat line by.
const std::vector<std::string> kHonestChatPrefixes = {"Ann:>", "Bob:>"};

struct Snapshot {
    int32_t sender;
    int64_t sentAt, seq;
};

// A non-blocking client connection, driven by calling pump from one thread at a time. Only the
// receive counters are atomic, because another thread reads them meanwhile. After markClosed the
// descriptor stays open, but pump does nothing more; close() or the destructor releases it.
class Conn {
public:
    ~Conn() { close(); }

    // `source` picks the loopback address the connection comes from (127.0.0.x; 0: 127.0.0.1).
    bool open(int port, int timeoutMs = 5000, uint8_t source = 0) {
        // Non-blocking, so that open can give up on a hanging connect and pump never stalls its
        // caller. Close-on-exec keeps the descriptor out of any server process started later.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (source != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // Source 5 gives 127.0.0.5. The port stays 0, so the kernel picks one.
            local.sin_addr.s_addr = htonl((127u << 24) | source);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close();
                return false;
            }
        }
        // Without this, Nagle's algorithm could hold a small snapshot back until earlier data is
        // acknowledged, and the delay would be measured as the server's latency.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return true;
        // A server whose accept queue is full lets the connect hang: give up in time.
        pollfd p{fd, POLLOUT, 0};
        // EINPROGRESS is the normal answer of a non-blocking connect. Any other error is final and
        // skips the wait.
        int err = errno == EINPROGRESS ? 0 : errno;
        if (err == 0 && ::poll(&p, 1, timeoutMs) == 1) {
            // A failed connect makes the socket writable too, so the outcome is read from
            // SO_ERROR, which puts 0 into err on success.
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else if (err == 0) {
            err = ETIMEDOUT;
        }
        if (err != 0) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Only stores the bytes; they leave with the next pump.
    void queue(std::string_view bytes) { pending.append(bytes); }
    // Reads what has arrived and writes what the kernel takes; waits at most timeoutMs.
    bool pump(int timeoutMs) {
        if (fd < 0 || closed)
            return false;
        // POLLOUT is asked for only while something is unsent. An idle socket is nearly always
        // writable, so asking for it then would make poll return at once and the caller's loop
        // spin.
        pollfd p{fd, short(POLLIN | (pendingAt < pending.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, timeoutMs) < 0)
            return true;
        // Hang-ups and errors go through readAll as well: it takes what still arrived before the
        // end, and its recv then yields the reason that markClosed records.
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            readAll();
        // Tried without looking at POLLOUT, since a full socket just answers EAGAIN. The read
        // above may have closed the connection, hence the second test.
        if (!closed && pendingAt < pending.size())
            writeSome();
        return !closed;
    }
    // Queues bytes and pumps until they are all written, the server cut us, or the deadline.
    bool sendAll(std::string_view bytes, Micros deadline) {
        queue(bytes);
        // pump reads while it writes. If this end only wrote, the copies coming back could fill
        // the buffers in both directions until neither side moved.
        while (pendingAt < pending.size() && !closed && nowUs() < deadline)
            pump(5);
        // False leaves the unsent rest in `pending`, where a later pump goes on with it as long as
        // the connection is open.
        return pendingAt >= pending.size();
    }
    bool flushed() const { return pendingAt >= pending.size(); }

    int fd = -1;
    bool closed = false; // the server closed, reset or said goodbye
    Micros closedAt = 0;
    std::string closeWhy;
    // Counts what the kernel took, not what was queued, so a burst cut halfway is charged only for
    // the part that left.
    uint64_t bytesOut = 0;
    // Bytes of whole received frames, length field included. frameDone puts each frame into one of
    // the two; otherIn is the share the report blames on the load.
    std::atomic<uint64_t> honestIn{0}, otherIn{0};
    // Other players' relayed messages, by type (chat, snapshot, kill report).
    std::atomic<uint64_t> otherChats{0}, otherStates{0}, otherKills{0};
    // The handshake's answer.
    bool answered = false;
    // Stays 0 on a refusal, so callers test `answered` and `id` together to recognise a welcome.
    int32_t id = 0;
    std::string refusal;
    // Snapshots the honest players sent, as this connection saw them arrive.
    std::function<void(const Snapshot&, Micros)> onSnapshot;
    // Like onSnapshot, it is called from inside pump, on the thread that pumps this connection, so
    // whatever it captures must outlive the pumping.
    std::function<void(const std::string&)> onChat;

private:
    void readAll() {
        // One buffer per thread instead of one per connection. feed copies what it keeps into
        // `head` and `prefix` before the next recv overwrites the rest.
        static thread_local std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
            if (got > 0) {
                feed(buf.data(), size_t(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // recv gives 0 when the server ended the stream in good order; a reset arrives as an
            // error.
            markClosed(got == 0 ? "closed by the server" : std::strerror(errno));
            return;
        }
    }
    void writeSome() {
        while (pendingAt < pending.size()) {
            const ssize_t put =
                ::send(fd, pending.data() + pendingAt, pending.size() - pendingAt, MSG_NOSIGNAL);
            if (put > 0) {
                pendingAt += size_t(put);
                bytesOut += uint64_t(put);
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            markClosed(std::string("send: ") + std::strerror(errno));
            return;
        }
        // Sent bytes are normally dropped when the whole buffer is out, and earlier only past 8
        // MiB. Erasing moves the entire rest forward, which after every partial send of a large
        // burst would cost quadratic time.
        if (pendingAt == pending.size()) {
            pending.clear();
            pendingAt = 0;
        } else if (pendingAt > (8u << 20)) {
            pending.erase(0, pendingAt);
            pendingAt = 0;
        }
    }
    // Keeps the first reason and time. A goodbye is followed by another recv in readAll, and the
    // end of the stream found there must not replace it.
    void markClosed(const std::string& why) {
        if (closed)
            return;
        closed = true;
        closedAt = nowUs();
        closeWhy = why;
    }
    // Cuts the byte stream into frames wherever recv happened to split it; `headGot`, `length`,
    // `remaining` and `prefix` carry the state from call to call. With 7 bytes of a frame of
    // length 10, five fill the head, `remaining` becomes 9, and the other two bring it down to 7.
    void feed(const char* p, size_t n) {
        while (n > 0) {
            if (headGot < 5) {
                const size_t take = std::min(n, size_t(5 - headGot));
                std::memcpy(head + headGot, p, take);
                headGot += int(take);
                p += take;
                n -= take;
                if (headGot < 5)
                    return;
                length = loadU32(head);
                // A frame has at least its kind byte. Without this test length - 1 would wrap to
                // 4294967295 and the stream behind it would be swallowed as payload.
                if (length == 0) {
                    markClosed("a frame of length 0 from the server");
                    return;
                }
                remaining = length - 1;
                prefix.clear();
                // A frame without payload ends here, as no further byte of it will come to finish
                // it in the code below.
                if (remaining == 0)
                    frameDone();
                continue;
            }
            const size_t take = size_t(std::min<uint64_t>(remaining, n));
            // Stores the first 512 bytes only. That is enough to sort the frame, and a 1 MiB copy
            // is still counted in full through `length`.
            if (prefix.size() < kPrefix)
                prefix.append(p, std::min(take, kPrefix - prefix.size()));
            remaining -= take;
            p += take;
            n -= take;
            if (remaining == 0)
                frameDone();
        }
    }
    // Sorts one finished frame: handshake answers set the members join waits on, honest snapshots
    // and chat lines go to the callbacks, and the frame's size goes to honestIn or otherIn.
    // Clearing headGot makes the next byte start a new head.
    void frameDone() {
        headGot = 0;
        const uint8_t kind = uint8_t(head[4]);
        const uint64_t bytes = uint64_t(length) + 4;
        // Heartbeats flow whether or not a load runs, so they count with the honest traffic.
        bool honest = kind == kHeartbeat;
        const char* b = prefix.data();
        const char* e = b + prefix.size();
        if (kind == kWelcome && prefix.size() >= 4) {
            answered = true;
            std::memcpy(&id, b, 4);
        } else if (kind == kRefuse && prefix.size() >= 5) {
            answered = true;
            refusal = asciiOf(b + 5, e);
        } else if (kind == kGoodbye) {
            markClosed("goodbye from the server");
        } else if (kind == kData && !prefix.empty() && uint8_t(b[0]) == kState) {
            Snapshot s{};
            bench::RawPlayerState state;
            // Stops after three fields, which have to be the id and the two position fields
            // snapshotMessage filled. If they do not fit into the stored 512 bytes the read fails,
            // and the frame counts as other traffic.
            const bool read = bench::readLeadingFields(b + 1, e, 3, state);
            if (read) {
                s.sender = int32_t(bench::numberOf(state.id));
                s.sentAt = bench::numberOf(state.shipLeft);
                s.seq = bench::numberOf(state.shipTop);
            }
            if (read &&
                std::find(g_honestIds.begin(), g_honestIds.end(), s.sender) != g_honestIds.end()) {
                honest = true;
                if (onSnapshot)
                    onSnapshot(s, nowUs());
            }
        } else if (kind == kData && prefix.size() >= 5 && uint8_t(b[0]) == kChat) {
            // The text begins behind the type byte and the four count bytes.
            const std::string line = asciiOf(b + 5, e);
            // The frame must also be short enough to have been stored whole, so a huge line that
            // merely starts with "Ann:>" stays in otherIn.
            for (const std::string& h : kHonestChatPrefixes)
                if (line.rfind(h, 0) == 0 && length < kPrefix)
                    honest = true;
            if (honest && onChat)
                onChat(line);
        }
        (honest ? honestIn : otherIn) += bytes;
        // These tallies by type let runAttack compare, after honestPeak, what was sent with what
        // arrived.
        if (!honest && kind == kData && !prefix.empty()) {
            const uint8_t type = uint8_t(b[0]);
            if (type == kChat)
                ++otherChats;
            else if (type == kState)
                ++otherStates;
            else if (type == kKill)
                ++otherKills;
        }
    }

    static constexpr size_t kPrefix = 512;
    std::string pending;
    // Index of the first unsent byte in `pending`; equal to its size when nothing waits.
    size_t pendingAt = 0;
    char head[5] = {};
    int headGot = 0;
    uint32_t length = 0;
    // Payload bytes of the current frame still to come; meaningful only once headGot is 5.
    uint64_t remaining = 0;
    std::string prefix;
};

// Connects and sends the hello; waits for the welcome or refusal.
std::unique_ptr<Conn> join(int port, std::u16string_view name, int timeoutMs = 5000,
                           uint8_t source = 0) {
    // The connection is returned whatever happens, never null. `answered` with an id is a welcome,
    // `answered` with id 0 a refusal, and neither means a failed connect, a cut or a time-out.
    auto c = std::make_unique<Conn>();
    const Micros deadline = nowUs() + Micros(timeoutMs) * 1000;
    if (!c->open(port, timeoutMs, source))
        return c;
    c->queue(helloFrame(name));
    while (!c->answered && !c->closed && nowUs() < deadline)
        c->pump(5);
    return c;
}

// --- honest players ----------------------------------------------------------------------------

struct Honest {
    std::string name;
    std::unique_ptr<Conn> conn;
    // Doubles as the sequence number of the latest snapshot, since run() increments it while
    // building the message.
    int64_t sent = 0;               // snapshots sent
    int64_t chatsSent = 0;          // chat lines sent
    std::map<int32_t, int64_t> got; // snapshots received, by sender
    int64_t chatsGot = 0;
    // The arrival time is kept so that runAttack can pick the copies that came in during its
    // window.
    std::vector<std::pair<Micros, Micros>> latency; // (arrival, latency)
};

// Two steady players on a thread of their own. From start() until stop() has joined that thread,
// their connections belong to it, and other threads may read nothing but the atomic counters.
// stopSending() comes before stop(), with a pause between them for copies still under way.
class HonestTable {
public:
    bool start(int port) {
        for (const char* name : {"Ann", "Bob"}) {
            auto h = std::make_unique<Honest>();
            h->name = name;
            h->conn = join(port, u16(name));
            if (!h->conn->answered || h->conn->id == 0)
                return false;
            // The list is complete before the thread starts, because frameDone searches it without
            // a lock.
            g_honestIds.push_back(h->conn->id);
            // The object stays where it is on the heap when `h` moves into `players`, so the
            // callbacks may keep its address.
            Honest* raw = h.get();
            raw->conn->onSnapshot = [raw](const Snapshot& s, Micros at) {
                ++raw->got[s.sender];
                raw->latency.emplace_back(at, at - s.sentAt);
            };
            raw->conn->onChat = [raw](const std::string&) { ++raw->chatsGot; };
            players.push_back(std::move(h));
        }
        // Only queued here. The thread's first pump sends it, ahead of the first snapshot, which
        // is appended behind it.
        for (auto& h : players)
            h->conn->queue(dataFrame(colourMessage(h->conn->id, " 255")));
        thread = std::thread([this] { run(); });
        return true;
    }
    // Reading goes on after this, so copies still in flight arrive instead of being counted as
    // lost.
    void stopSending() { sending = false; }
    void stop() {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    uint64_t otherIn() const {
        uint64_t n = 0;
        for (const auto& h : players)
            n += h->conn->otherIn;
        return n;
    }
    std::vector<std::unique_ptr<Honest>> players;

private:
    void run() {
        const Micros start = nowUs();
        std::vector<Micros> nextSnapshot, nextChat;
        // Staggers the two: Ann's snapshots fall at 0, 200 and 400 ms, Bob's at 100, 300 and 500
        // ms, and their chat starts at 500 and 750 ms.
        for (size_t i = 0; i < players.size(); ++i) {
            nextSnapshot.push_back(start + Micros(i) * 100000);
            nextChat.push_back(start + 500000 + Micros(i) * 250000);
        }
        std::vector<pollfd> fds(players.size());
        while (running) {
            const Micros t = nowUs();
            for (size_t i = 0; i < players.size(); ++i) {
                Honest& h = *players[i];
                if (!sending || h.conn->closed)
                    continue;
                if (t >= nextSnapshot[i]) {
                    h.conn->queue(dataFrame(snapshotMessage(h.conn->id, t, ++h.sent)));
                    // Advances from the due time, not from `t`, so a late turn is caught up and
                    // the average stays at five a second.
                    nextSnapshot[i] += 200000;
                }
                if (t >= nextChat[i]) {
                    h.conn->queue(
                        dataFrame(chatMessage(h.name + ":>tick " + std::to_string(++h.chatsSent))));
                    nextChat[i] += 1000000;
                }
            }
            for (auto& h : players)
                h->conn->pump(0);
            // poll ignores a descriptor of -1. A closed connection left in the set would report
            // its hang-up at once on every turn and make the loop spin. The 2 ms limit below keeps
            // the sending times close to those due.
            for (size_t i = 0; i < players.size(); ++i)
                fds[i] = {players[i]->conn->closed ? -1 : players[i]->conn->fd, POLLIN, 0};
            ::poll(fds.data(), fds.size(), 2);
        }
    }
    std::thread thread;
    std::atomic<bool> running{true};
    std::atomic<bool> sending{true};
};

// --- the server process ------------------------------------------------------------------------

std::string g_serverPath;

// Owns one server process and the thread that drains its stderr. The draining never pauses while
// the server runs, since a full pipe would block the server in the middle of a log line. `mutex`
// guards the window's figures, which that thread and the caller share.
class ServerProcess {
public:
    bool start(int maxPlayers, int fileLimit) {
        int out[2], err[2];
        // dup2's copies do not inherit close-on-exec, so the server keeps its stdout and stderr
        // and none of the other pipe ends.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // 0 leaves the limit inherited from this process, whose soft limit main has raised to
            // the hard one.
            if (fileLimit > 0) {
                // Soft and hard: the server may raise its soft limit, but not past this.
                const rlimit l{rlim_t(fileLimit), rlim_t(fileLimit)};
                ::setrlimit(RLIMIT_NOFILE, &l);
            }
            const std::string players = std::to_string(maxPlayers);
            ::execl(g_serverPath.c_str(), g_serverPath.c_str(), players.c_str(), kGuid,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // Set non-blocking below, because watch() reads until nothing is left and must then get
        // back to its other work.
        errFd = err[0];
        ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);
        std::string line;
        char c;
        // Waits for the whole PORT line or the end of the server's stdout. A server that exits
        // before announcing a port leaves the line without one, and start returns false.
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            line.push_back(c);
        ::close(out[0]);
        if (std::sscanf(line.c_str(), "PORT %d", &port) != 1)
            return false;
        monitor = std::thread([this] { watch(); });
        return true;
    }
    // May be called twice, as runAttack and the destructor do. The monitor is joined before the
    // descriptor it reads is closed.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        watching = false;
        if (monitor.joinable())
            monitor.join();
        if (errFd >= 0)
            ::close(errFd);
        pid = -1;
        errFd = -1;
    }
    ~ServerProcess() { stop(); }

    // Log output and memory from before this call, such as those of the honest joins, stay out of
    // the figures: watch() adds nothing until inWindow is set.
    void beginWindow() {
        std::lock_guard lock(mutex);
        windowStart = nowUs();
        inWindow = true;
        rssBefore = rssKb();
        rssPeak = rssBefore;
        cpuStart = cpuTicks();
    }
    void endWindow() {
        std::lock_guard lock(mutex);
        inWindow = false;
        windowEnd = nowUs();
        cpuEnd = cpuTicks();
    }
    double windowSeconds() const { return double(windowEnd - windowStart) / 1e6; }
    // 100 is one full core. With 100 ticks a second, 350 ticks over a window of 7 s make 50. Valid
    // only after endWindow, which sets both end values.
    double cpuPercent() const {
        return 100.0 * double(cpuEnd - cpuStart) / double(sysconf(_SC_CLK_TCK)) / windowSeconds();
    }

    pid_t pid = -1;
    int port = 0;
    std::mutex mutex;
    long rssBefore = 0, rssPeak = 0;
    uint64_t logBytes = 0;
    std::map<int64_t, uint64_t> logPerSecond;
    std::vector<std::string> logSample;

private:
    // Gives 0 for a server that has died: its entry is gone, or is a zombie's, which has no VmRSS
    // line. The peak is a maximum, so a 0 does not spoil it.
    long rssKb() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        if (!f)
            return 0;
        char line[256];
        long kb = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
                break;
        std::fclose(f);
        return kb;
    }
    long long cpuTicks() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f)
            return 0;
        char buf[2048];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // The program name stands in parentheses and may itself hold blanks or a ')', so parsing
        // starts behind the last one. From there the format skips eleven fields, the state letter
        // first, to reach utime and stime.
        const char* p = std::strrchr(buf, ')');
        long long utime = 0, stime = 0;
        if (p)
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                        &stime);
        return utime + stime;
    }
    void watch() {
        std::vector<char> buf(1 << 20);
        // With lineLength, carries a log line that is split across two reads. lineHead holds at
        // most its first 150 characters, while lineLength counts them all.
        std::string lineHead;
        size_t lineLength = 0;
        Micros lastRss = 0;
        while (watching) {
            pollfd p{errFd, POLLIN, 0};
            ::poll(&p, 1, 10);
            for (;;) {
                const ssize_t got = ::read(errFd, buf.data(), buf.size());
                if (got <= 0)
                    break;
                std::lock_guard lock(mutex);
                // Output outside the window is still read, to keep the pipe empty, but not
                // counted.
                if (!inWindow)
                    continue;
                logBytes += uint64_t(got);
                // Output read 2.7 s into the window is added under key 2; the largest entry
                // becomes the report's worst second.
                logPerSecond[(nowUs() - windowStart) / 1000000] += uint64_t(got);
                // The first lines of the attack, each cut to 150 characters.
                for (const char* c = buf.data(); c < buf.data() + got && logSample.size() < 6;) {
                    const char* nl = static_cast<const char*>(
                        std::memchr(c, '\n', size_t(buf.data() + got - c)));
                    const char* stop = nl ? nl : buf.data() + got;
                    if (lineHead.size() < 150)
                        lineHead.append(c,
                                        std::min<size_t>(size_t(stop - c), 150 - lineHead.size()));
                    lineLength += size_t(stop - c);
                    if (nl) {
                        // A line of 500,120 characters shows up as its first 150 followed by "...
                        // (500120 characters)".
                        if (lineLength > lineHead.size())
                            lineHead += "... (" + std::to_string(lineLength) + " characters)";
                        logSample.push_back(lineHead);
                        lineHead.clear();
                        lineLength = 0;
                    }
                    c = stop + 1;
                }
            }
            const Micros t = nowUs();
            if (t - lastRss > 20000) {
                lastRss = t;
                // Read before taking the lock, so that the file access does not hold up the thread
                // that opens or closes the window.
                const long kb = rssKb();
                std::lock_guard lock(mutex);
                if (inWindow)
                    rssPeak = std::max(rssPeak, kb);
            }
        }
    }

    int errFd = -1;
    std::thread monitor;
    std::atomic<bool> watching{true};
    bool inWindow = false;
    Micros windowStart = 0, windowEnd = 0;
    long long cpuStart = 0, cpuEnd = 0;
};

// --- attacks -----------------------------------------------------------------------------------

struct Attack;

// What a load works with and what it leaves for runAttack. Connections kept here go on being read
// through the drain and the newcomer check, and their byte counts are summed at the end. "In" and
// "out" are seen from the server.
struct Context {
    int port = 0;
    std::vector<std::unique_ptr<Conn>> attackers;
    uint64_t extraIn = 0;  // bytes sent by connections no longer in `attackers`
    uint64_t extraOut = 0; // bytes those received
    std::string note;
    Conn* main = nullptr;  // the attacker whose fate the report tells, when there is one
    std::vector<int> peak; // honest-peak: chat lines, snapshots, kill reports sent
    // Keeps every attacker connection read, so that their copies do not pile up at the server.
    void pumpAll(int timeoutMs) {
        std::vector<pollfd> fds;
        for (auto& a : attackers)
            if (!a->closed && a->fd >= 0)
                fds.push_back({a->fd, POLLIN, 0});
        // Callers wait for a due time by calling this in a loop; the sleep keeps that loop from
        // spinning when there is nothing to poll.
        if (fds.empty()) {
            sleepMs(timeoutMs);
            return;
        }
        ::poll(fds.data(), fds.size(), timeoutMs);
        // The waiting was done once for the whole set above, so no single pump waits. This also
        // writes what queue() left pending, which budgetSixty depends on.
        for (auto& a : attackers)
            a->pump(0);
    }
    void idle(int ms) {
        const Micros end = nowUs() + Micros(ms) * 1000;
        while (nowUs() < end)
            pumpAll(5);
    }
    // A refused connection is kept too, so its bytes are counted. The pointer survives growth of
    // the vector, as it leads to the object on the heap.
    Conn* joinAttacker(std::u16string_view name) {
        attackers.push_back(join(port, name));
        return attackers.back().get();
    }
    uint64_t attackerBytesOut() const {
        uint64_t n = extraIn;
        for (const auto& a : attackers)
            n += a->bytesOut;
        return n;
    }
    // Takes otherIn only: honest copies and heartbeats would have been sent to these connections
    // anyway.
    uint64_t attackerBytesIn() const {
        uint64_t n = extraOut;
        for (const auto& a : attackers)
            n += a->otherIn;
        return n;
    }
};

// `since` is the start of the run, so the time reported includes joining and registering.
std::string cutNote(const Conn& c, Micros since) {
    if (!c.closed)
        return "attacker still connected";
    char buf[64];
    std::snprintf(buf, sizeof buf, "attacker cut after %.2f s (", double(c.closedAt - since) / 1e6);
    return buf + c.closeWhy + ")";
}

// Registers, then bursts `count` copies of a message (sending while it reads).
void burst(Context& ctx, const std::function<std::string(Conn&, int)>& message, int count,
           int chunk, bool registerFirst = true, int seconds = 60) {
    Conn* m = ctx.joinAttacker(u"Mallory");
    if (!m->answered || m->id == 0) {
        ctx.note = "attacker not welcomed: " + m->refusal;
        return;
    }
    ctx.main = m;
    // colourRepeat passes false, as its first message is itself a colour.
    if (registerFirst)
        m->sendAll(dataFrame(colourMessage(m->id, " 16711680")), nowUs() + 5000000);
    const Micros deadline = nowUs() + Micros(seconds) * 1000000;
    // `i` runs on across the batches: chatFlood's 217,000 lines in chunks of 2,000 make 109
    // batches, the last of 1,000. Each batch goes out as one string, so its messages reach the
    // server back to back.
    for (int i = 0; i < count && !m->closed && nowUs() < deadline;) {
        std::string bytes;
        for (int k = 0; k < chunk && i < count; ++k, ++i)
            bytes += dataFrame(message(*m, i));
        m->sendAll(bytes, deadline);
    }
}

void quiet(Context& ctx) {
    ctx.idle(5000);
}

void colourBig(Context& ctx) {
    // 500,000 characters with the blank, about 1 MB as UTF-16, which still fits into a 1 MiB
    // frame.
    const std::string text = " " + std::string(499999, '7');
    burst(
        ctx, [&](Conn& m, int) { return colourMessage(m.id, text); }, 9, 9);
}

void colourRepeat(Context& ctx) {
    burst(
        ctx, [](Conn& m, int) { return colourMessage(m.id, " 255"); }, 3000, 100, false);
}

void chatBig(Context& ctx) {
    // The longest line a 1 MiB frame holds: 4 count bytes, the type byte and the kind byte.
    const size_t units = (kMaxClientFrame - 6) / 2;
    // units is 524,285, and the prefix takes 9 of them. The text's 1,048,570 bytes, the count, the
    // type byte and the kind byte then make a length of exactly 1,048,576.
    const std::string line = "Mallory:>" + std::string(units - 9, 'x');
    burst(
        ctx, [&](Conn&, int) { return chatMessage(line); }, 21, 21);
}

void chatFlood(Context& ctx) {
    burst(
        ctx, [](Conn&, int i) { return chatMessage("Mallory:>spam " + std::to_string(i)); }, 217000,
        2000);
}

void killFlood(Context& ctx) {
    Conn* m = ctx.joinAttacker(u"Mallory");
    if (!m->answered || m->id == 0)
        return;
    ctx.main = m;
    m->sendAll(dataFrame(colourMessage(m->id, " 16711680")), nowUs() + 5000000);
    ctx.idle(200);
    const std::string shooter(500000, '9');
    // Built once, since the frame is about 1 MB and goes out unchanged each time.
    const std::string report = dataFrame(killMessage(plainText(m->id), shooter, " 3"));
    // 20 a second for 5 s.
    const Micros start = nowUs();
    for (int i = 0; i < 100 && !m->closed; ++i) {
        // Counted from the start, so delays do not add up: report 40 is due at 2 s however late
        // report 39 went out.
        const Micros due = start + Micros(i) * 50000;
        while (nowUs() < due)
            ctx.pumpAll(1);
        m->sendAll(report, start + 20000000);
    }
}

void snapshotFlood(Context& ctx) {
    Conn* m = ctx.joinAttacker(u"Mallory");
    if (!m->answered || m->id == 0)
        return;
    ctx.main = m;
    m->sendAll(dataFrame(colourMessage(m->id, " 16711680")), nowUs() + 5000000);
    // 1,000 a second for 5 s, ten every 10 ms.
    const Micros start = nowUs();
    for (int i = 0; i < 500 && !m->closed; ++i) {
        const Micros due = start + Micros(i) * 10000;
        while (nowUs() < due)
            ctx.pumpAll(1);
        // The ten leave in one write every 10 ms, numbered 0 to 4999 over the run. Their send time
        // is 0 because no latency is taken from them.
        std::string ten;
        for (int k = 0; k < 10; ++k)
            ten += dataFrame(snapshotMessage(m->id, 0, i * 10 + k));
        m->sendAll(ten, start + 20000000);
    }
}

void controlName(Context& ctx) {
    const std::u16string name = u"Evil\r\nName\t\x1b[2J\u2028end\x7f";
    Conn* m = ctx.joinAttacker(name);
    if (!m->answered) {
        ctx.note = "no answer to the hello";
        return;
    }
    // A refusal is a regular outcome here and goes into the note with the server's reason.
    if (m->id == 0) {
        ctx.note = "refused: \"" + m->refusal + "\"";
        return;
    }
    ctx.main = m;
    ctx.note = "welcomed";
    m->sendAll(dataFrame(colourMessage(m->id, " 255")), nowUs() + 5000000);
    ctx.idle(2000);
}

void joinChurn(Context& ctx) {
    // Join and hang up, 64 at a time, until 34,000 cycles or 90 s.
    constexpr int kCycles = 34000, kParallel = 64;
    const Micros end = nowUs() + 90000000;
    int started = 0, welcomed = 0, refused = 0, failed = 0;
    std::string firstRefusal;
    std::vector<std::unique_ptr<Conn>> live;
    const std::string hello = helloFrame(u"Churn");
    while ((started < kCycles || !live.empty()) && nowUs() < end) {
        // Refills at once what the last turn finished, so that 64 handshakes stay open until the
        // cycles run out.
        while (started < kCycles && int(live.size()) < kParallel) {
            auto c = std::make_unique<Conn>();
            ++started;
            if (!c->open(ctx.port)) {
                ++failed;
                continue;
            }
            c->queue(hello);
            live.push_back(std::move(c));
        }
        std::vector<pollfd> fds;
        for (auto& c : live)
            fds.push_back({c->fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 5);
        for (auto& c : live) {
            c->pump(0);
            // Any answer ends the cycle, and so does a cut. The byte counts are saved first,
            // because reset() destroys the connection and thereby hangs up.
            if (c->answered || c->closed) {
                if (c->answered && c->id != 0)
                    ++welcomed;
                else if (c->answered) {
                    ++refused;
                    if (firstRefusal.empty())
                        firstRefusal = c->refusal;
                } else
                    ++failed;
                ctx.extraIn += c->bytesOut;
                ctx.extraOut += c->otherIn;
                c.reset();
            }
        }
        // Removed after the loop, since erasing inside it would invalidate the iteration; until
        // then the finished entries are null.
        std::erase_if(live, [](const auto& c) { return !c; });
        ctx.pumpAll(0);
    }
    // Something is left here only when the 90 s ran out. Its bytes count, but it appears in none
    // of the three tallies.
    for (auto& c : live) {
        ctx.extraIn += c->bytesOut;
        ctx.extraOut += c->otherIn;
    }
    ctx.note = std::to_string(started) + " cycles: " + std::to_string(welcomed) + " welcomed, " +
               std::to_string(refused) + " refused" +
               (firstRefusal.empty() ? "" : " (\"" + firstRefusal + "\")") + ", " +
               std::to_string(failed) + " unanswered";
}

void trickle(Context& ctx) {
    // Ten welcomed peers, each one byte a second into a frame that announces 1 MiB; the
    // session (max 13) is full with them.
    std::vector<Conn*> tricklers;
    for (int i = 0; i < 10; ++i) {
        Conn* t = ctx.joinAttacker(u16("Trickle " + std::to_string(i)));
        if (t->answered && t->id != 0) {
            std::string head;
            // Only the length goes out now. The kind byte is the first one trickled, and at one
            // byte a second the rest would take about twelve days.
            putU32(head, uint32_t(kMaxClientFrame));
            t->sendAll(head, nowUs() + 1000000);
            tricklers.push_back(t);
        }
    }
    const Micros start = nowUs();
    std::vector<double> cutAfter;
    for (int second = 1; second <= 30; ++second) {
        while (nowUs() < start + Micros(second) * 1000000)
            ctx.pumpAll(5);
        for (Conn* t : tricklers)
            if (!t->closed)
                t->sendAll(second == 1 ? std::string(1, char(kData)) : std::string(1, 'z'),
                           nowUs() + 100000);
    }
    // With the session full, the newcomer check afterwards finds a seat only if some of these were
    // cut.
    int seated = 0;
    double firstCut = -1, lastCut = -1;
    for (Conn* t : tricklers) {
        if (!t->closed) {
            ++seated;
            continue;
        }
        const double s = double(t->closedAt - start) / 1e6;
        firstCut = firstCut < 0 ? s : std::min(firstCut, s);
        lastCut = std::max(lastCut, s);
    }
    char buf[200];
    std::snprintf(buf, sizeof buf, "%zu welcomed; after 30 s %d still seated", tricklers.size(),
                  seated);
    ctx.note = buf;
    if (firstCut >= 0) {
        std::snprintf(buf, sizeof buf, ", cut after %.1f-%.1f s", firstCut, lastCut);
        ctx.note += buf;
    }
}

void fdFlood(Context& ctx) {
    // The server runs with 128 descriptors. Hold up to 1,500 connections that never say hello,
    // topping up every 100 ms, for 12 s; meanwhile a newcomer tries to join now and then.
    std::vector<int> held;
    auto topUp = [&] {
        // The result of connect is not looked at: the socket is non-blocking, and a refusal or
        // reset shows up in the recv further down.
        while (held.size() < 1500) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(ctx.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            held.push_back(fd);
        }
        // Forget the ones the server closed (after its handshake time-out), so the flood goes on.
        std::erase_if(held, [](int fd) {
            char b[16];
            const ssize_t got = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            // EAGAIN means open and silent, ENOTCONN still connecting, and such sockets are kept.
            // The end of the stream or another error frees the place for the next top-up.
            if (got == 0 ||
                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                ::close(fd);
                return true;
            }
            return false;
        });
    };
    const Micros start = nowUs();
    std::vector<std::string> joins;
    Micros nextJoin = start + 2000000;
    while (nowUs() < start + 12000000) {
        topUp();
        if (nowUs() >= nextJoin) {
            const Micros t0 = nowUs();
            // Nothing is topped up while this waits, for up to 8 s or so. The next try starts 3 s
            // after this one has ended.
            auto c = join(ctx.port, u"Newcomer", 8000);
            char buf[80];
            if (c->answered && c->id != 0)
                std::snprintf(buf, sizeof buf, "%.2f s", double(nowUs() - t0) / 1e6);
            else
                std::snprintf(buf, sizeof buf, "failed after %.2f s", double(nowUs() - t0) / 1e6);
            joins.push_back(buf);
            ctx.extraIn += c->bytesOut;
            ctx.extraOut += c->otherIn;
            nextJoin = nowUs() + 3000000;
        }
        // This load keeps its sockets outside the context, so pumpAll only sleeps here, which sets
        // the 100 ms between top-ups.
        ctx.pumpAll(100);
    }
    // These never sent a byte, so the run's "in" is made up of the newcomers' handshakes alone.
    for (int fd : held)
        ::close(fd);
    ctx.note = "joins took:";
    for (const auto& j : joins)
        ctx.note += " " + j;
}

// Not an attack: a third player at the fastest honest play allows, for 10 s: a chat line
// every 30 ms (Enter held down at the fastest key repeat), a snapshot every 200 ms, and kill
// reports naming one shooter at 50 a second (each of its ten shots reported once per snapshot
// of it). Every one of them must reach the honest players.
void honestPeak(Context& ctx) {
    Conn* m = ctx.joinAttacker(u"Mallory");
    if (!m->answered || m->id == 0)
        return;
    ctx.main = m;
    m->sendAll(dataFrame(colourMessage(m->id, " 16711680")), nowUs() + 5000000);
    ctx.idle(300);
    const std::string shooter = plainText(g_honestIds.at(0));
    int chats = 0, states = 0, kills = 0;
    const Micros start = nowUs();
    // 1,000 steps of 10 ms, which send 334 chat lines, 50 snapshots and 500 kill reports. The
    // increments stand behind &&, so they count only the steps on which a message is due.
    for (Micros t = 0; t < 10000000; t += 10000) {
        while (nowUs() < start + t)
            ctx.pumpAll(1);
        std::string bytes;
        if (t % 30000 == 0 && ++chats)
            bytes += dataFrame(chatMessage("Mallory:>held " + std::to_string(chats)));
        if (t % 200000 == 0 && ++states)
            bytes += dataFrame(snapshotMessage(m->id, 0, states));
        if (t % 20000 == 0 && ++kills)
            bytes += dataFrame(killMessage(plainText(m->id), shooter, signedText(kills % 10)));
        if (!bytes.empty())
            m->sendAll(bytes, start + 20000000);
    }
    ctx.idle(500);
    // Filled only when the run got this far; runAttack recognises it by its three entries and adds
    // the comparison to the note.
    ctx.peak = {chats, states, kills};
}

void budgetSixty(Context& ctx) {
    // 60 players, each from an address of its own (one address holds at most 8 seats), joining
    // as fast as the join budget lets them; then each, for 10 s, just under every budget: chat
    // lines of 100 characters 4 a second (860 bytes of the 1,024), 5.5 snapshots a second, and
    // 55 kill reports a second naming itself as the victim.
    constexpr int kPeers = 60;
    std::vector<Conn*> peers;
    std::vector<std::string> lines;
    const Micros joinEnd = nowUs() + 30000000;
    for (int i = 0; i < kPeers && nowUs() < joinEnd; ++i) {
        const std::string ascii = "Budget" + std::to_string(i);
        const std::u16string name(ascii.begin(), ascii.end());
        for (;;) {
            auto c = join(ctx.port, name, 5000, uint8_t(2 + i));
            if (c->answered && c->id != 0) {
                c->sendAll(dataFrame(colourMessage(c->id, " 65280")), nowUs() + 5000000);
                ctx.attackers.push_back(std::move(c));
                peers.push_back(ctx.attackers.back().get());
                lines.push_back(chatMessage(ascii + ":>" + std::string(100, 'b')));
                break;
            }
            if (nowUs() >= joinEnd)
                break;
            ctx.idle(50); // refused as too fast: a moment later, as a client would
        }
    }
    if (peers.empty())
        return;
    ctx.main = peers.front();
    ctx.idle(500);
    const std::string shooter = plainText(g_honestIds.at(0));
    // Shared by the whole group, so the numbers in one peer's snapshots have gaps.
    int chats = 0, states = 0, kills = 0;
    const Micros start = nowUs();
    for (Micros t = 0; t < 10000000; t += 2000) {
        while (nowUs() < start + t)
            ctx.pumpAll(1);
        for (size_t i = 0; i < peers.size(); ++i) {
            Conn* p = peers[i];
            if (p->closed)
                continue;
            // Each peer at a phase of its own, so the load is spread over every tick.
            const Micros at = t + Micros(i) * 3000;
            std::string bytes;
            // `at` moves in steps of 2,000, so this holds once in each 250 ms. Peer 1, shifted by
            // 3,000, first sends when t is 248,000: `at` is 251,000 and the remainder 1,000. The
            // two intervals below are multiples of 2,000 as well and work the same way.
            if (at % 250000 < 2000 && ++chats)
                bytes += dataFrame(lines[i]);
            if (at % 182000 < 2000 && ++states)
                bytes += dataFrame(snapshotMessage(p->id, 0, states));
            if (at % 18000 < 2000 && ++kills)
                bytes += dataFrame(killMessage(plainText(p->id), shooter, signedText(kills % 10)));
            // Queued and left to the next pumpAll. sendAll could wait on one slow peer and throw
            // the others off their times.
            if (!bytes.empty())
                p->queue(bytes);
        }
    }
    ctx.idle(500);
    ctx.note = std::to_string(peers.size()) + " peers; sent " + std::to_string(chats) +
               " chat lines, " + std::to_string(states) + " snapshots, " + std::to_string(kills) +
               " kill reports";
}

// One row of the table below. maxPlayers and fileLimit are handed to ServerProcess::start, where a
// limit of 0 means none of its own.
struct Attack {
    const char* name;
    const char* what;
    void (*run)(Context&);
    int maxPlayers = 64;
    int fileLimit = 0;
};

// "quiet" has to stay first: main divides the p99 of the later runs by the one it gave.
const std::vector<Attack> kAttacks = {
    {"quiet", "no attacker (the baseline)", quiet},
    {"colour-big", "9 PKT_COLOUR with 500,000-character colour texts", colourBig},
    {"colour-repeat", "3,000 PKT_COLOUR \" 255\" in one burst", colourRepeat},
    {"chat-1mib", "21 chat lines of 1 MiB in one burst", chatBig},
    {"chat-flood", "217,000 short chat lines in one burst", chatFlood},
    {"kill-flood", "PKT_KILL with a 500,000-character shooter, 20/s for 5 s", killFlood},
    {"snapshot-flood", "PKT_PLAYER_STATE at 1,000/s for 5 s", snapshotFlood},
    {"control-name", "a name with CR, LF, TAB, ESC, U+2028 and DEL", controlName},
    {"join-churn", "join and hang up, 34,000 times, 64 at once (at most 90 s)", joinChurn},
    {"trickle", "10 peers trickle a 1 MiB frame at 1 byte/s (session of 13)", trickle, 13},
    {"fd-flood", "1,500 held connections, server at 128 descriptors", fdFlood, 64, 128},
    {"honest-peak", "not an attack: honest play at its fastest for 10 s", honestPeak},
    {"budget-60", "60 players each just under every budget for 10 s", budgetSixty},
};

// Latencies are in milliseconds, memory in kB, log rates in bytes a second and cpu in percent of
// one core. `cut` is empty when both honest players stayed connected.
struct Result {
    std::string name;
    uint64_t in = 0, out = 0;
    long rssBefore = 0, rssPeak = 0;
    double p50 = 0, p99 = 0, max = 0;
    int64_t lost = 0;
    int samples = 0;
    std::string cut;
    double logRate = 0, logPeak = 0, cpu = 0;
    std::string note, newcomer;
    std::vector<std::string> logSample;
};

double percentile(std::vector<Micros> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1000.0;
}

// A newcomer joins after the attack, registers and sends ten snapshots; all ten must come back.
std::string newcomerCheck(Context& ctx) {
    const Micros t0 = nowUs();
    auto c = join(ctx.port, u"Cid", 8000);
    if (!c->answered)
        return "no answer";
    if (c->id == 0)
        return "refused: \"" + c->refusal + "\"";
    const double joinMs = double(nowUs() - t0) / 1000.0;
    int back = 0;
    // Makes frameDone treat this player's copies as honest and pass them to onSnapshot. The honest
    // players' thread must have stopped before this, because it reads the list without a lock.
    g_honestIds.push_back(c->id);
    c->onSnapshot = [&](const Snapshot& s, Micros) { back += s.sender == c->id; };
    c->queue(dataFrame(colourMessage(c->id, " 65280")));
    for (int i = 0; i < 10; ++i) {
        c->queue(dataFrame(snapshotMessage(c->id, nowUs(), i)));
        const Micros end = nowUs() + 200000;
        while (nowUs() < end) {
            c->pump(5);
            // The load's connections are read all along, or their copies of these snapshots would
            // pile up at the server.
            ctx.pumpAll(0);
        }
    }
    // Up to three more seconds for late copies, ended as soon as all ten are back.
    const Micros end = nowUs() + 3000000;
    while (back < 10 && !c->closed && nowUs() < end) {
        c->pump(5);
        ctx.pumpAll(0);
    }
    g_honestIds.pop_back();
    char buf[160];
    if (c->closed)
        std::snprintf(buf, sizeof buf, "cut (%s)", c->closeWhy.c_str());
    else
        std::snprintf(buf, sizeof buf, "ok (join %.0f ms, %d/10 back)", joinMs, back);
    return buf;
}

// One run, from a fresh server to the finished figures. The measured window covers the load and
// its drain; honest sending stops only after it closes, and the honest thread is joined before the
// newcomer check and before its records are read.
Result runAttack(const Attack& attack) {
    Result r;
    r.name = attack.name;
    g_honestIds.clear();
    ServerProcess server;
    if (!server.start(attack.maxPlayers, attack.fileLimit))
        fail("the server did not start");
    HonestTable honest;
    if (!honest.start(server.port))
        fail("the honest players could not join");
    // Lets the honest traffic run by itself for a second, so the memory read by beginWindow is
    // that of a server already relaying.
    sleepMs(1000);

    Context ctx;
    ctx.port = server.port;
    // The welcomes and other frames from joining are already in these counters and must not be
    // charged to the load.
    const uint64_t honestOtherBefore = honest.otherIn();
    server.beginWindow();
    const Micros start = nowUs();
    attack.run(ctx);
    ctx.idle(2000); // let the server drain what the attack left queued
    const Micros end = nowUs();
    if (ctx.main)
        ctx.note += (ctx.note.empty() ? "" : "; ") + cutNote(*ctx.main, start);
    if (ctx.peak.size() == 3) {
        // What of the fast player's messages reached each honest player.
        for (const auto& h : honest.players) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "; %s got %llu/%d chat lines, %llu/%d snapshots, %llu/%d kill reports",
                          h->name.c_str(), static_cast<unsigned long long>(h->conn->otherChats),
                          ctx.peak[0], static_cast<unsigned long long>(h->conn->otherStates),
                          ctx.peak[1], static_cast<unsigned long long>(h->conn->otherKills),
                          ctx.peak[2]);
            ctx.note += buf;
        }
    }
    server.endWindow();
    const uint64_t honestOther = honest.otherIn() - honestOtherBefore;
    r.in = ctx.attackerBytesOut();
    r.out = honestOther + ctx.attackerBytesIn();
    r.note = ctx.note;
    honest.stopSending();
    ctx.idle(1500); // what is still in flight
    honest.stop();
    // The attackers are still there: the session must take a newcomer beside them.
    r.newcomer = newcomerCheck(ctx);
    // The counts have been taken from these by now. ctx.main points to one of them and must not be
    // used below this line.
    ctx.attackers.clear();

    std::vector<Micros> lat;
    for (const auto& h : honest.players) {
        // Chosen by arrival, not by sending, so a copy sent before the end but delivered after it
        // is left out.
        for (const auto& [at, l] : h->latency)
            if (at >= start && at <= end)
                lat.push_back(l);
        if (h->conn->closed) {
            char at[48];
            std::snprintf(at, sizeof at, " after %.2f s", double(h->conn->closedAt - start) / 1e6);
            r.cut += (r.cut.empty() ? "" : ", ") + h->name + at + " (" + h->conn->closeWhy + ")";
            // Whatever a cut player missed afterwards would otherwise appear as lost snapshots;
            // its cut is reported on its own.
            continue;
        }
        // The sender is included, as its own copy is expected back too. If Bob sent 50 and Ann got
        // 48 of them, she adds 2.
        for (const auto& s : honest.players) {
            const int64_t got = h->got.count(s->conn->id) ? h->got.at(s->conn->id) : 0;
            r.lost += std::max<int64_t>(0, s->sent - got);
        }
    }
    r.samples = int(lat.size());
    r.p50 = percentile(lat, 0.50);
    r.p99 = percentile(lat, 0.99);
    r.max = percentile(lat, 1.0);
    {
        // The monitor thread is still running and may be writing these.
        std::lock_guard lock(server.mutex);
        r.rssBefore = server.rssBefore;
        r.rssPeak = server.rssPeak;
        r.logRate = double(server.logBytes) / server.windowSeconds();
        for (const auto& [s, b] : server.logPerSecond)
            r.logPeak = std::max(r.logPeak, double(b));
        r.logSample = server.logSample;
    }
    r.cpu = server.cpuPercent();
    server.stop();
    return r;
}

// Decimal units: 1,048,576 bytes print as "1.05 MB".
std::string human(double bytes) {
    char buf[32];
    if (bytes >= 1e9)
        std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(buf, sizeof buf, "%.2f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
}

} // namespace

int main(int argc, char** argv) {
    // An ignored signal stays ignored across exec, so the servers started from here inherit this
    // too.
    std::signal(SIGPIPE, SIG_IGN);
    std::string self = argv[0];
    // The server is looked for beside this program: "build/bench_hostile" gives
    // "build/bench_hostile_server". Without a '/', rfind's npos + 1 wraps to 0 and the bare name
    // remains.
    g_serverPath = self.substr(0, self.rfind('/') + 1) + "bench_hostile_server";
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            size_t at = 0;
            // For "quiet,trickle" the comma is at 5, which yields "quiet" and moves to 6; no
            // further comma is found, so the end at 13 yields "trickle", and 14 ends the loop.
            while (at <= list.size()) {
                const size_t comma = std::min(list.find(',', at), list.size());
                only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--list") {
            for (const Attack& k : kAttacks)
                std::printf("%-15s %s\n", k.name, k.what);
            return 0;
        } else {
            fail("unknown argument " + a);
        }
    }
    // Both ends of the flood's connections are ours to open.
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);

    std::vector<Result> results;
    double quietP99 = 0;
    for (const Attack& attack : kAttacks) {
        // "quiet" runs whatever --only names, because the latency ratio needs it.
        if (!only.empty() && std::find(only.begin(), only.end(), attack.name) == only.end() &&
            std::string(attack.name) != "quiet")
            continue;
        std::fprintf(stderr, "running %s: %s\n", attack.name, attack.what);
        Result r = runAttack(attack);
        // Set before anything is printed, so the quiet run itself shows 1.0x.
        if (r.name == "quiet")
            quietP99 = r.p99;
        std::printf("\n== %s: %s\n", attack.name, attack.what);
        std::printf("   attacker sent %s; server sent %s because of it: %s per byte received\n",
                    human(double(r.in)).c_str(), human(double(r.out)).c_str(),
                    r.in > 0 ? std::to_string(double(r.out) / double(r.in)).c_str() : "-");
        std::printf("   server RSS %.1f MB before, %.1f MB at peak; CPU %.0f%% of a core\n",
                    double(r.rssBefore) / 1024, double(r.rssPeak) / 1024, r.cpu);
        std::printf("   honest latency p50 %.2f ms, p99 %.2f ms (%.1fx quiet), max %.2f ms over %d "
                    "copies; %lld snapshots lost; cut: %s\n",
                    r.p50, r.p99, quietP99 > 0 ? r.p99 / quietP99 : 1.0, r.max, r.samples,
                    static_cast<long long>(r.lost), r.cut.empty() ? "none" : r.cut.c_str());
        std::printf("   log %s/s on average, %s in the worst second\n", human(r.logRate).c_str(),
                    human(r.logPeak).c_str());
        std::printf("   %s; newcomer afterwards: %s\n", r.note.empty() ? "-" : r.note.c_str(),
                    r.newcomer.c_str());
        for (const auto& line : r.logSample)
            std::printf("   | %s\n", line.c_str());
        // Lets whoever reads a piped output see each result when it is ready, and not only when
        // the buffer fills.
        std::fflush(stdout);
        results.push_back(r);
    }

    std::printf("\n%-15s %10s %10s %9s %9s %9s %9s %6s %11s %s\n", "attack", "in", "out", "out/in",
                "RSS MB", "p99 ms", "max ms", "lost", "log B/s", "honest cut");
    for (const Result& r : results)
        std::printf("%-15s %10s %10s %9.3f %9.1f %9.2f %9.2f %6lld %11.0f %s\n", r.name.c_str(),
                    human(double(r.in)).c_str(), human(double(r.out)).c_str(),
                    r.in > 0 ? double(r.out) / double(r.in) : 0.0, double(r.rssPeak) / 1024, r.p99,
                    r.max, static_cast<long long>(r.lost), r.logRate, r.cut.empty() ? "no" : "YES");
    return 0;
}
