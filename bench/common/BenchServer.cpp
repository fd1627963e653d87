/*
 * Stacks the core on a transport adapter over the session and routes the session's events before
 * hosting, so that none arrives unhandled; the event loop starts only after the port is announced.
 */
#include "BenchServer.h"

#include "core/ServerTransport.h"
#include "transport/SessionServer.h"

#include <QCoreApplication>
#include <cstdio>

namespace zanthe::bench {

int runBenchServer(const BenchServerOptions& options) {
    transport::SessionServer session{options.limits};
    core::SessionServerTransport transport(&session);
    core::ServerCore core(transport, options.log);
    core::routeEvents(session, core);
    const transport::TransportError error =
        session.host(0, options.guid, options.seats, options.sessionName);
    if (!error.ok()) {
        std::fprintf(stderr, "%s: host failed: %s\n", options.program,
                     qUtf8Printable(error.description));
        return 1;
    }
    std::printf("PORT %u\n", unsigned(session.port()));
    // Stdout to a pipe is block-buffered, so the driver would wait in vain.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace zanthe::bench
