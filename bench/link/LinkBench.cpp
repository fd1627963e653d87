// The session over emulated links (LinkLab: a forwarder for rate, queue, delay and loss), as a
// table: how old the newest state a slow reader holds is, how late chat reaches it, what share
// of the snapshots it gets, and what the players who keep up see beside it, as a ratio to a run
// without slow readers with the same server in the same process. Needs root.
//
// Usage: bench_link [seconds per case, default 20] [label=server-program ...]
// Each labelled program (a headless server, run in the server's namespace) goes through every
// case in turn, in one sitting; without one, the server core and transport of this build run
// in this process. ZANTHE_LINK_CC picks the congestion control of the namespaces,
// ZANTHE_BENCH_UNSENT what the in-process server's kernel may hold unsent per client.

#include "LinkSession.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zanthe::bench;

namespace {

// The links of the lab, by index.
enum Link { Fast, Slow, SlowDirect, Long, Links };

struct Case {
    const char* name;
    int link;    // where the slow readers are; Fast for none
    int readers; // behind it
};

struct Server {
    std::string label;
    std::string program; // empty: in this process
};

std::string congestionControl(const LinkLab& lab) {
    const std::string command =
        "ip netns exec " + lab.serverNamespace() + " sysctl -n net.ipv4.tcp_congestion_control";
    FILE* out = ::popen(command.c_str(), "r");
    char line[64] = "";
    if (out) {
        if (!std::fgets(line, sizeof line, out))
            line[0] = 0;
        ::pclose(out);
    }
    std::string name = line;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    return name.empty() ? "unknown" : name;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::vector<Server> servers;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (equals == std::string::npos)
            servers.push_back({arg, arg});
        else
            servers.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
    }
    if (servers.empty())
        servers.push_back({"this build, in process", ""});

    std::vector<LinkShape> shapes(Links);
    shapes[Fast].farAddresses = 40; // every fast player from an address of its own
    shapes[Slow] = {256, 64 * 1024, 150, 1.0, 1};
    shapes[SlowDirect] = {256, 64 * 1024, 0, 0, 1};
    shapes[Long] = {0, 64 * 1024, 300, 2.0, 1};
    LinkLab lab(shapes);
    if (!lab.valid()) {
        std::fprintf(stderr, "bench_link: no emulated links: %s\n", lab.whyNot().c_str());
        return 1;
    }
    // ZANTHE_LINK_CC=reno: the congestion control of every namespace.
    if (const char* cc = std::getenv("ZANTHE_LINK_CC");
        cc && *cc && !lab.setCongestionControl(cc)) {
        std::fprintf(stderr,
                     "bench_link: congestion control %s cannot be set in a namespace here (see "
                     "net.ipv4.tcp_allowed_congestion_control)\n",
                     cc);
        return 1;
    }
    const Case cases[] = {
        {"32 players, none slow", Fast, 0},
        {"31 + 1 behind 256 kbit/s, 64 KB queue, no delay, no loss", SlowDirect, 1},
        {"31 + 1 behind 256 kbit/s, 150 ms, 1 % loss, 64 KB queue", Slow, 1},
        {"28 + 4 sharing one 256 kbit/s, 150 ms, 1 % loss link", Slow, 4},
        {"31 + 1 behind 300 ms, 2 % loss, no rate cap", Long, 1},
    };
    std::printf("%d s measured per case after 3 s of warm-up; snapshots 5 a second per player; "
                "delays are round trips, half each way; loss in each direction; congestion "
                "control %s\n\n",
                seconds, congestionControl(lab).c_str());
    std::printf("| server | case | slow: age p50 | p99 | max | chat late p50 | p99 | max | "
                "snapshots got | fast: age p99 | against none slow | cut |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::string> drops;
    for (const Server& server : servers) {
        double baselineFastP99 = 0;
        for (const Case& c : cases) {
            LinkSessionConfig config;
            config.playersPerLink.assign(Links, 0);
            config.playersPerLink[Fast] = 32 - c.readers;
            config.playersPerLink[size_t(c.link)] += c.readers;
            config.warmUpMs = 3000;
            config.measureMs = seconds * 1000;
            config.serverProgram = server.program;
            const LinkDirectionCounts downBefore = lab.counts(c.link, 0);
            const LinkDirectionCounts upBefore = lab.counts(c.link, 1);
            const LinkSessionResult r = runLinkSession(lab, config);
            if (!r.ran) {
                std::fprintf(stderr, "bench_link: %s: %s: %s\n", server.label.c_str(), c.name,
                             r.whyNot.c_str());
                return 1;
            }
            const LinkGroupResult& fast = r.links[Fast];
            const LinkGroupResult& slow = r.links[size_t(c.link)];
            if (c.readers == 0) {
                baselineFastP99 = fast.age.p99;
                std::printf("| %s | %s | | | | | | | | %.0f ms | 1.00 | %d |\n",
                            server.label.c_str(), c.name, fast.age.p99, r.cut);
            } else {
                char chat[96] = "none arrived | | ";
                if (slow.chatLate.samples > 0)
                    std::snprintf(chat, sizeof chat, "%.0f ms | %.0f ms | %.0f ms",
                                  slow.chatLate.p50, slow.chatLate.p99, slow.chatLate.max);
                std::printf("| %s | %s | %.0f ms | %.0f ms | %.0f ms | %s | %.0f %% | %.0f ms | "
                            "%.2f | %d |\n",
                            server.label.c_str(), c.name, slow.age.p50, slow.age.p99, slow.age.max,
                            chat, 100 * slow.snapshotShare, fast.age.p99,
                            baselineFastP99 > 0 ? fast.age.p99 / baselineFastP99 : 0, r.cut);
                const LinkDirectionCounts down = lab.counts(c.link, 0);
                const LinkDirectionCounts up = lab.counts(c.link, 1);
                char line[320];
                std::snprintf(
                    line, sizeof line,
                    "%s, %s: toward the readers %llu frames, %llu lost, %llu at the "
                    "full queue; toward the server %llu frames, %llu lost",
                    server.label.c_str(), c.name,
                    static_cast<unsigned long long>(down.forwarded - downBefore.forwarded),
                    static_cast<unsigned long long>(down.lost - downBefore.lost),
                    static_cast<unsigned long long>(down.queueFull - downBefore.queueFull),
                    static_cast<unsigned long long>(up.forwarded - upBefore.forwarded),
                    static_cast<unsigned long long>(up.lost - upBefore.lost));
                drops.push_back(line);
            }
            std::fflush(stdout);
        }
    }
    std::printf("\nThe links:\n");
    for (const std::string& line : drops)
        std::printf("- %s\n", line.c_str());
    return 0;
}
