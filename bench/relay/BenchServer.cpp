// The real relay for the benchmark: the server core on the real session transport, on its own
// event loop, as zanthe-server runs them, minus the console window. Hosts on a free port and
// prints "PORT <n>" on stdout; runs until it is killed.
//
// Usage: bench_relay_server [max players, default 1000]

#include "RelayWire.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionServer.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

using namespace zanthe;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int maxPlayers = argc > 1 ? std::atoi(argv[1]) : 1000;

    transport::Limits limits;
    // For measuring what the kernel may hold unsent per client: ZANTHE_BENCH_UNSENT=<bytes>, 0
    // for the kernel's own.
    if (const char* unsent = std::getenv("ZANTHE_BENCH_UNSENT"))
        limits.kernelUnsentBytes = std::atoi(unsent);
    transport::SessionServer session{limits};
    server::SessionServerTransport transport(&session);
    // Quiet: a log line per join would be measured along with the relay.
    server::ServerCore core(transport, [](const QString&) {});
    server::routeEvents(session, core);

    const transport::TransportError error =
        session.host(0, QString::fromLatin1(bench::kGuid), maxPlayers + 1,
                     QStringLiteral("Zanthe relay benchmark"));
    if (!error.ok()) {
        std::fprintf(stderr, "bench_relay_server: host failed: %s\n",
                     qUtf8Printable(error.description));
        return 1;
    }
    std::printf("PORT %u\n", unsigned(session.port()));
    std::fflush(stdout);
    return app.exec();
}
