// The real relay for the benchmark: the server core on the real session transport (see
// bench/common/BenchServer.h), its log silenced, in a process set up as the headless
// zanthe-server sets up its own (the epoll event loop, the open-file limit raised).
//
// Usage: bench_relay_server [max players, default 1000]

#include "BenchServer.h"
#include "RelayWire.h"
#include "transport/HostProcess.h"

#include <QCoreApplication>
#include <cstdlib>

using namespace zanthe;

int main(int argc, char** argv) {
    transport::prepareHostProcess(); // as the headless zanthe-server does
    QCoreApplication app(argc, argv);
    const int maxPlayers = argc > 1 ? std::atoi(argv[1]) : 1000;

    bench::BenchServerOptions options;
    options.program = "bench_relay_server";
    // For measuring what the kernel may hold unsent per client: ZANTHE_BENCH_UNSENT=<bytes>, 0
    // for the kernel's own.
    if (const char* unsent = std::getenv("ZANTHE_BENCH_UNSENT"))
        options.limits.kernelUnsentBytes = std::atoi(unsent);
    // Threads for the sockets' reading, framing and writing: ZANTHE_BENCH_IO_THREADS=<n>, 0 (the
    // default, as zanthe-server) for all on the server's thread.
    if (const char* io = std::getenv("ZANTHE_BENCH_IO_THREADS"))
        options.limits.ioThreads = std::atoi(io);
    // Idle connections that never send a hello may then stay for the whole run:
    // ZANTHE_BENCH_HANDSHAKE_MS=<ms>.
    if (const char* handshake = std::getenv("ZANTHE_BENCH_HANDSHAKE_MS"))
        options.limits.handshakeTimeoutMs = std::atoi(handshake);
    options.seats = maxPlayers + 1;
    // Every bench client comes from 127.0.0.1, all joining at once.
    options.limits.admission = transport::AdmissionLimits::unlimited();
    options.guid = QString::fromLatin1(bench::kGuid);
    options.sessionName = QStringLiteral("Zanthe relay benchmark");
    // Quiet: a log line per join would be measured along with the relay.
    options.log = [](const QString&) {};
    return bench::runBenchServer(options);
}
