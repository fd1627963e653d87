// The session over emulated links (LinkLab: tbf for rate and queue), as a table: how old the
// newest state a slow reader holds is, how late chat reaches it, what share of the snapshots it
// gets, and what the players who keep up see beside it, as a ratio to a run without slow
// readers in the same process. Needs root. Usage: bench_link [seconds per case, default 20]

#include "LinkSession.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

using namespace zanthe::bench;

namespace {

struct Case {
    const char* name;
    int fast;
    int slow; // all behind one link
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const LinkShape slowLink{256, 64 * 1024};
    LinkLab lab({LinkShape{}, slowLink});
    if (!lab.valid()) {
        std::fprintf(stderr, "bench_link: no emulated links: %s\n", lab.whyNot().c_str());
        return 1;
    }
    const Case cases[] = {
        {"32 players, none slow", 32, 0},
        {"31 + 1 behind 256 kbit/s, 64 KB queue", 31, 1},
        {"28 + 4 sharing one 256 kbit/s link", 28, 4},
    };
    std::printf("%d s measured per case after 3 s of warm-up; snapshots 5 a second per player\n\n",
                seconds);
    std::printf("| case | slow: age p50 | p99 | max | chat late p50 | p99 | max | snapshots "
                "got | fast: age p99 | against none slow | cut |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double baselineFastP99 = 0;
    for (const Case& c : cases) {
        const LinkSessionResult r =
            runLinkSession(lab, {{c.fast, c.slow}, 5, 3000, seconds * 1000});
        if (!r.ran) {
            std::fprintf(stderr, "bench_link: %s: %s\n", c.name, r.whyNot.c_str());
            return 1;
        }
        const LinkGroupResult& fast = r.links[0];
        const LinkGroupResult& slow = r.links[1];
        if (c.slow == 0)
            baselineFastP99 = fast.age.p99;
        if (c.slow == 0)
            std::printf("| %s | | | | | | | | %.0f ms | 1.00 | %d |\n", c.name, fast.age.p99,
                        r.cut);
        else {
            char chat[96] = "none arrived | | ";
            if (slow.chatLate.samples > 0)
                std::snprintf(chat, sizeof chat, "%.0f ms | %.0f ms | %.0f ms", slow.chatLate.p50,
                              slow.chatLate.p99, slow.chatLate.max);
            std::printf(
                "| %s | %.0f ms | %.0f ms | %.0f ms | %s | %.0f %% | %.0f ms | %.2f | %d |\n",
                c.name, slow.age.p50, slow.age.p99, slow.age.max, chat, 100 * slow.snapshotShare,
                fast.age.p99, baselineFastP99 > 0 ? fast.age.p99 / baselineFastP99 : 0, r.cut);
        }
        std::fflush(stdout);
    }
    std::printf("\nsnapshot frame: %d bytes\n",
                runLinkSession(lab, {{2, 0}, 5, 0, 500}).snapshotBytes);
    return 0;
}
