#pragma once

// A link in user space: every Ethernet frame that arrives on one interface leaves on the other
// after the link's queue, rate and delay, unless the link loses it. Two raw packet sockets, one
// per interface, and one thread that serves both directions. Made inside the namespace that
// holds both interfaces; the kernel there must not route between them (no addresses on them),
// and their offloads must be off so that frames stay the size of one packet.
//
// Each direction is a modem and a line: a frame that arrives is lost with the given
// probability, else waits in a drop-tail queue of `queueBytes` until the line is free, takes
// its size at `rateKbit` to leave, and arrives `delayUs` later. Loss is drawn from a seeded
// generator, so a run with the same seed and the same traffic loses the same frames.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zanthe::bench {

struct LinkDirection {
    int rateKbit = 0;           // 0: as fast as the interfaces go
    int queueBytes = 64 * 1024; // waiting for the line; beyond it frames are dropped
    int delayUs = 0;            // one way, after the frame has left the queue
    double loss = 0;            // probability that a frame is lost, 0 to 1
};

struct LinkDirectionCounts {
    std::uint64_t forwarded = 0;
    std::uint64_t lost = 0;       // drawn by the loss probability
    std::uint64_t queueFull = 0;  // dropped at a full queue
    std::uint64_t sendFailed = 0; // the outgoing interface took no more
    std::uint64_t bytes = 0;      // forwarded, Ethernet headers included
};

class LinkForwarder {
public:
    LinkForwarder() = default;
    ~LinkForwarder();
    LinkForwarder(const LinkForwarder&) = delete;
    LinkForwarder& operator=(const LinkForwarder&) = delete;

    // Opens both interfaces in the calling thread's namespace and starts forwarding: `aToB`
    // shapes what arrives on `a` and leaves on `b`. False, with `whyNot` set, when either
    // interface cannot be opened.
    bool start(const std::string& a, const std::string& b, const LinkDirection& aToB,
               const LinkDirection& bToA, std::uint64_t seed);
    void stop();
    bool running() const { return m_thread.joinable(); }
    const std::string& whyNot() const { return m_whyNot; }

    // Counts so far; exact once stopped.
    LinkDirectionCounts counts(int direction) const;

private:
    void run();

    struct Counters {
        std::atomic<std::uint64_t> forwarded{0}, lost{0}, queueFull{0}, sendFailed{0}, bytes{0};
    };

    int m_fd[2] = {-1, -1};
    int m_wake[2] = {-1, -1};
    LinkDirection m_shape[2];
    std::uint64_t m_seed = 0;
    Counters m_counts[2];
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_whyNot;
};

} // namespace zanthe::bench
