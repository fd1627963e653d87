// The server under attack for the hostile benchmark: the server core on the real session
// transport (see bench/common/BenchServer.h) with production limits and the core's own log on
// stderr, on a free port of 127.0.0.1.
//
// Usage: bench_hostile_server <max players> <guid>

#include "BenchServer.h"
#include "transport/HostProcess.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

using namespace zanthe;

int main(int argc, char** argv) {
    transport::prepareHostProcess(); // as zanthe-server does
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_hostile_server <max players> <guid>\n");
        return 2;
    }
    bench::BenchServerOptions options;
    options.program = "bench_hostile_server";
    options.seats = std::atoi(argv[1]);
    options.guid = QString::fromLatin1(argv[2]);
    options.sessionName = QStringLiteral("hostile bench");
    return bench::runBenchServer(options);
}
