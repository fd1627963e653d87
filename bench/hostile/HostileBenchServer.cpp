// The server under attack for the hostile benchmark: the server core on the real session
// transport with production limits and the core's own log on stderr, as zanthe-server runs
// them minus the console window. Hosts on a free port of 127.0.0.1 and prints "PORT <n>" on
// stdout; runs until it is killed.
//
// Usage: bench_hostile_server <max players> <guid>

#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/HostProcess.h"
#include "transport/SessionServer.h"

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
    transport::SessionServer session{transport::Limits{}};
    server::SessionServerTransport transport(&session);
    server::ServerCore core(transport);
    server::routeEvents(session, core);
    const transport::TransportError error = session.host(
        0, QString::fromLatin1(argv[2]), std::atoi(argv[1]), QStringLiteral("hostile bench"));
    if (!error.ok()) {
        std::fprintf(stderr, "bench_hostile_server: host failed: %s\n",
                     qUtf8Printable(error.description));
        return 1;
    }
    std::printf("PORT %u\n", unsigned(session.port()));
    std::fflush(stdout);
    return app.exec();
}
