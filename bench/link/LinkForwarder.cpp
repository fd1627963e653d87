#include "LinkForwarder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace zanthe::bench {

namespace {

// Beyond what any queue holds, a line with no rate cap but a long delay still holds what the
// interfaces deliver during the delay; past this much a direction drops, so a flood cannot take
// the machine's memory.
constexpr std::size_t kMaxHeldBytes = 64u << 20;
constexpr int kMaxFrameBytes = 65536;
constexpr int kFramesPerWake = 256;

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int openInterface(const std::string& name, std::string& whyNot) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        whyNot = "no interface " + name;
        return -1;
    }
    // Protocol 0 until bound, so that no frame of another interface slips in before bind().
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        whyNot = "cannot open a packet socket (needs root): " + std::string(std::strerror(errno));
        return -1;
    }
    // Bursts from a fast sender arrive faster than one thread reads them at times.
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    // What this socket sends out of the interface is not to be read back as arriving.
    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        whyNot = "cannot bind to " + name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Frame {
    std::int64_t dueNs;
    std::vector<unsigned char> bytes;
};

// One direction's queue and line. Frames leave in the order they came: the delay is the same
// for all, so the time each is due only grows.
struct Line {
    LinkDirection shape;
    std::mt19937_64 random;
    std::deque<Frame> frames;
    std::size_t heldBytes = 0;
    std::int64_t freeAtNs = 0; // when the line has sent what waits in the queue

    bool lose() {
        if (shape.loss <= 0)
            return false;
        // 53 random bits as a fraction, the same on every standard library.
        return double(random() >> 11) * 0x1.0p-53 < shape.loss;
    }
};

} // namespace

LinkForwarder::~LinkForwarder() {
    stop();
}

bool LinkForwarder::start(const std::string& a, const std::string& b, const LinkDirection& aToB,
                          const LinkDirection& bToA, std::uint64_t seed) {
    stop();
    m_fd[0] = openInterface(a, m_whyNot);
    if (m_fd[0] >= 0)
        m_fd[1] = openInterface(b, m_whyNot);
    if (m_fd[1] < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop();
        return false;
    }
    m_shape[0] = aToB;
    m_shape[1] = bToA;
    m_seed = seed;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void LinkForwarder::stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    for (int* fd : {&m_fd[0], &m_fd[1], &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

LinkDirectionCounts LinkForwarder::counts(int direction) const {
    const Counters& c = m_counts[direction == 0 ? 0 : 1];
    return {c.forwarded.load(), c.lost.load(), c.queueFull.load(), c.sendFailed.load(),
            c.bytes.load()};
}

void LinkForwarder::run() {
    // The kernel's default slack of 50 us would add itself to every frame's delay.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    Line lines[2];
    for (int d = 0; d < 2; ++d) {
        lines[d].shape = m_shape[d];
        lines[d].random.seed(m_seed * 2 + std::uint64_t(d));
    }
    std::vector<unsigned char> buffer(kMaxFrameBytes);

    const auto arrive = [&](int d, const unsigned char* data, std::size_t size, std::int64_t now) {
        Line& line = lines[d];
        Counters& count = m_counts[d];
        if (line.lose()) {
            ++count.lost;
            return;
        }
        std::int64_t leavesAt = now;
        if (line.shape.rateKbit > 0) {
            const std::int64_t start = std::max(now, line.freeAtNs);
            // What still waits for the line, in bytes, at the line's rate.
            const std::int64_t waiting =
                (start - now) * std::int64_t(line.shape.rateKbit) / 8 / 1000000;
            if (waiting + std::int64_t(size) > line.shape.queueBytes) {
                ++count.queueFull;
                return;
            }
            leavesAt = start + std::int64_t(size) * 8 * 1000000 / line.shape.rateKbit;
            line.freeAtNs = leavesAt;
        }
        if (line.heldBytes + size > kMaxHeldBytes) {
            ++count.queueFull;
            return;
        }
        line.frames.push_back({leavesAt + std::int64_t(line.shape.delayUs) * 1000,
                               std::vector<unsigned char>(data, data + size)});
        line.heldBytes += size;
    };

    while (!m_stop) {
        std::int64_t now = nowNs();
        std::int64_t next = now + 100000000; // look at the stop flag at least every 100 ms
        for (int d = 0; d < 2; ++d) {
            Line& line = lines[d];
            while (!line.frames.empty() && line.frames.front().dueNs <= now) {
                const Frame& frame = line.frames.front();
                const ssize_t sent =
                    ::send(m_fd[1 - d], frame.bytes.data(), frame.bytes.size(), MSG_DONTWAIT);
                if (sent == ssize_t(frame.bytes.size())) {
                    ++m_counts[d].forwarded;
                    m_counts[d].bytes += frame.bytes.size();
                } else {
                    ++m_counts[d].sendFailed;
                }
                line.heldBytes -= frame.bytes.size();
                line.frames.pop_front();
            }
            if (!line.frames.empty())
                next = std::min(next, line.frames.front().dueNs);
        }
        pollfd polled[3] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const std::int64_t waitNs = std::max<std::int64_t>(0, next - now);
        const timespec timeout{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
        if (::ppoll(polled, 3, &timeout, nullptr) <= 0)
            continue;
        now = nowNs();
        for (int d = 0; d < 2; ++d) {
            if (!(polled[d].revents & POLLIN))
                continue;
            for (int i = 0; i < kFramesPerWake; ++i) {
                sockaddr_ll from{};
                socklen_t fromSize = sizeof from;
                const ssize_t n =
                    ::recvfrom(m_fd[d], buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (n < 0)
                    break;
                if (from.sll_pkttype == PACKET_OUTGOING || n > kMaxFrameBytes)
                    continue;
                arrive(d, buffer.data(), std::size_t(n), now);
            }
        }
    }
}

} // namespace zanthe::bench
