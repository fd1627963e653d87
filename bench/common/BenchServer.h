#pragma once

// What both benchmark servers run: the server core on the real session transport, on its own
// event loop, as zanthe-server runs them minus the console. Hosts on a free port, prints
// "PORT <n>" on stdout for the driver and runs until it is killed.

#include "core/ServerCore.h"
#include "transport/TransportTypes.h"

#include <QString>

namespace zanthe::bench {

struct BenchServerOptions {
    const char* program; // for the error line
    transport::Limits limits;
    qint32 seats; // the server's own player included
    QString guid;
    QString sessionName;
    core::ServerCore::LogSink log; // empty: the core's own log on stderr
};

// Returns the program's exit status: 1 when hosting failed.
int runBenchServer(const BenchServerOptions& options);

} // namespace zanthe::bench
