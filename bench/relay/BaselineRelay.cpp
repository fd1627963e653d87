// The yardstick for the relay benchmark: the least a relay can do. One thread, one epoll set,
// length-prefixed frames (uint32le length, then that many bytes) copied whole to every other
// connection, nothing parsed beyond the length. Outgoing bytes are gathered per connection and
// sent once per loop turn, as any sane relay would. A connection is relayed to once it has sent
// a frame of its own, as the real server hands nothing to a connection before its hello.
//
// Listens on 127.0.0.1, port 0, and prints "PORT <n>" on stdout. Runs until it is killed.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Frames are never this large in the benchmark; a bigger length means garbage.
constexpr uint32_t kMaxFrameBytes = 16u << 20;
// A reader with this much unsent is cut (a quarter of a second of a thousand players'
// snapshots), and a buffer that grew past it is given back once empty: past saturation a
// thousand such queues would otherwise take the machine's memory.
constexpr size_t kMaxUnsentBytes = 1u << 20;

struct Conn {
    int fd = -1;
    std::vector<char> rx;
    size_t rxStart = 0;
    std::vector<char> tx;
    size_t txStart = 0;
    bool dirty = false;
    bool wantOut = false;
    bool dead = false;
    bool spoke = false; // has sent a frame: a reader of the relay from then on
};

int g_epoll = -1;
std::vector<Conn*> g_conns;
std::vector<Conn*> g_readers; // the connections that have spoken, in the order they did
std::vector<Conn*> g_dirty;
std::vector<Conn*> g_graveyard; // closed this loop turn; freed once the turn is over

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void markDirty(Conn* c) {
    if (!c->dirty) {
        c->dirty = true;
        g_dirty.push_back(c);
    }
}

void closeConn(Conn* c) {
    if (c->dead)
        return;
    c->dead = true;
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    for (std::vector<Conn*>* list : {&g_conns, &g_readers}) {
        for (size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i] == c) {
                (*list)[i] = list->back();
                list->pop_back();
                break;
            }
        }
    }
    // Freed at the end of the loop turn: the event list and the dirty list may still name it.
    g_graveyard.push_back(c);
}

void relayFrame(const Conn* from, const char* frame, size_t bytes) {
    for (Conn* to : g_readers) {
        // Over its limit already: it is cut when the turn's writes go out.
        if (to == from || to->tx.size() - to->txStart > kMaxUnsentBytes)
            continue;
        to->tx.insert(to->tx.end(), frame, frame + bytes);
        markDirty(to);
    }
}

void onReadable(Conn* c) {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(c->fd, chunk, sizeof chunk);
        if (got > 0) {
            c->rx.insert(c->rx.end(), chunk, chunk + got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeConn(c);
            return;
        }
        if (errno == EINTR)
            continue;
        break;
    }
    for (;;) {
        const size_t have = c->rx.size() - c->rxStart;
        if (have < 4)
            break;
        uint32_t length;
        std::memcpy(&length, c->rx.data() + c->rxStart, 4);
        if (length == 0 || length > kMaxFrameBytes) {
            closeConn(c);
            return;
        }
        if (have < 4 + size_t(length))
            break;
        if (!c->spoke) {
            c->spoke = true;
            g_readers.push_back(c);
        }
        relayFrame(c, c->rx.data() + c->rxStart, 4 + size_t(length));
        c->rxStart += 4 + size_t(length);
    }
    if (c->rxStart == c->rx.size()) {
        c->rx.clear();
        c->rxStart = 0;
    } else if (c->rxStart > 256 * 1024) {
        c->rx.erase(c->rx.begin(), c->rx.begin() + long(c->rxStart));
        c->rxStart = 0;
    }
}

void flush(Conn* c) {
    while (c->txStart < c->tx.size()) {
        const ssize_t put =
            ::send(c->fd, c->tx.data() + c->txStart, c->tx.size() - c->txStart, MSG_NOSIGNAL);
        if (put > 0) {
            c->txStart += size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        closeConn(c);
        return;
    }
    if (c->txStart == c->tx.size()) {
        c->tx.clear();
        if (c->tx.capacity() > kMaxUnsentBytes)
            std::vector<char>().swap(c->tx);
        c->txStart = 0;
    } else if (c->tx.size() - c->txStart > kMaxUnsentBytes) {
        closeConn(c);
        return;
    } else if (c->txStart > kMaxUnsentBytes) {
        c->tx.erase(c->tx.begin(), c->tx.begin() + long(c->txStart));
        c->txStart = 0;
    }
    const bool wantOut = !c->tx.empty();
    if (wantOut != c->wantOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | (wantOut ? uint32_t(EPOLLOUT) : 0u);
        ev.data.ptr = c;
        epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev);
        c->wantOut = wantOut;
    }
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        die("socket");
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        die("bind");
    if (::listen(listener, 1024) < 0)
        die("listen");
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("PORT %u\n", unsigned(ntohs(addr.sin_port)));
    std::fflush(stdout);

    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0)
        die("epoll_create1");
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &lev);

    std::vector<epoll_event> events(512);
    for (;;) {
        const int n = epoll_wait(g_epoll, events.data(), int(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                for (;;) {
                    const int fd =
                        accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* c = new Conn;
                    c->fd = fd;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = c;
                    epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev);
                    g_conns.push_back(c);
                }
                continue;
            }
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c->dead)
                continue;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                onReadable(c);
            if (!c->dead && (events[i].events & EPOLLOUT))
                markDirty(c);
        }
        for (Conn* c : g_dirty) {
            c->dirty = false;
            if (!c->dead)
                flush(c);
        }
        g_dirty.clear();
        for (Conn* c : g_graveyard)
            delete c;
        g_graveyard.clear();
    }
}
