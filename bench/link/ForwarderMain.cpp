// A user-space link between two interfaces of one namespace, for links made by hand (see
// bench/link/README.md). Runs until SIGINT or SIGTERM, then prints what it forwarded and
// dropped in each direction.
//
// Usage: bench_link_forwarder <interface a> <interface b> [--rate KBIT] [--queue BYTES]
//            [--rtt MS] [--loss PERCENT] [--seed N]
// Each option applies to both directions; --rtt is split half each way.

#include "LinkForwarder.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace zanthe::bench;

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr, "usage: bench_link_forwarder <interface a> <interface b> [--rate KBIT] "
                         "[--queue BYTES] [--rtt MS] [--loss PERCENT] [--seed N]\n");
    return 2;
}

void print(const char* from, const char* to, const LinkDirectionCounts& c) {
    std::printf(
        "from %s to %s: %llu frames (%llu bytes) forwarded, %llu lost, %llu at a full queue, %llu "
        "not taken by the interface\n",
        from, to, static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.lost),
        static_cast<unsigned long long>(c.queueFull),
        static_cast<unsigned long long>(c.sendFailed));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    LinkDirection shape;
    unsigned long long seed = 1;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--rate")
            shape.rateKbit = std::atoi(value);
        else if (option == "--queue")
            shape.queueBytes = std::atoi(value);
        else if (option == "--rtt")
            shape.delayUs = std::atoi(value) * 500;
        else if (option == "--loss")
            shape.loss = std::atof(value) / 100;
        else if (option == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else
            return usage();
    }
    if (shape.rateKbit < 0 || shape.queueBytes < 0 || shape.delayUs < 0 || shape.loss < 0 ||
        shape.loss > 1)
        return usage();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    LinkForwarder forwarder;
    if (!forwarder.start(argv[1], argv[2], shape, shape, seed)) {
        std::fprintf(stderr, "bench_link_forwarder: %s\n", forwarder.whyNot().c_str());
        return 1;
    }
    while (!g_stop)
        ::pause();
    forwarder.stop();
    print(argv[1], argv[2], forwarder.counts(0));
    print(argv[2], argv[1], forwarder.counts(1));
    return 0;
}
