// How many bytes the kernel takes for a loopback peer that does not read, for the system's
// default send buffer and for SO_SNDBUF settings around the server's: what sits there can no
// longer be replaced by a newer snapshot. The reader's own receive buffer is 8 KiB (as the slow
// readers of bench_relay) or the system's default.
//
// Usage: bench_sndbuf_probe

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Taken {
    long accepted = 0; // bytes send() took in all
    int senderQueue = 0;
    int readerQueue = 0;
};

Taken probe(int sndbuf, int rcvbuf) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
        ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int sender = ::accept(listener, nullptr, nullptr);
    if (sndbuf > 0)
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(sender, F_SETFL, O_NONBLOCK);
    char frame[774]; // a relayed snapshot of the benchmark, framed
    std::memset(frame, 'x', sizeof frame);
    Taken t;
    // Retried after short pauses, so that the kernel's own growth of its buffers has happened.
    for (int round = 0; round < 50; ++round) {
        while (::send(sender, frame, sizeof frame, MSG_NOSIGNAL) > 0)
            t.accepted += long(sizeof frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::ioctl(sender, SIOCOUTQ, &t.senderQueue);
    ::ioctl(reader, SIOCINQ, &t.readerQueue);
    ::close(sender);
    ::close(reader);
    ::close(listener);
    return t;
}

} // namespace

int main() {
    std::printf("%-22s %-16s %12s %14s %14s %10s\n", "send buffer", "reader's buffer",
                "kernel took", "sender queue", "reader queue", "/ default");
    for (int rcvbuf : {8192, 0}) {
        const Taken base = probe(0, rcvbuf);
        for (int sndbuf : {0, 4096, 8192, 16384, 32768, 65536}) {
            const Taken t = sndbuf == 0 ? base : probe(sndbuf, rcvbuf);
            const std::string what =
                sndbuf == 0 ? "system default" : "SO_SNDBUF " + std::to_string(sndbuf);
            std::printf("%-22s %-16s %12ld %14d %14d %10.4f\n", what.c_str(),
                        rcvbuf ? "8192" : "system default", t.accepted, t.senderQueue,
                        t.readerQueue, double(t.accepted) / double(base.accepted));
        }
    }
    return 0;
}
