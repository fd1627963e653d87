/*
 * Starts from a default Limits and replaces just the I/O thread count, chosen at compile time, and
 * three timings.
 */
#include "TransportTestSupport.h"

namespace zanthe::transport::test {

int testIoThreads() {
#ifdef ZANTHE_TEST_IO_THREADS
    return ZANTHE_TEST_IO_THREADS;
#else
    return 0;
#endif
}

Limits quickLimits() {
    Limits l;
    l.ioThreads = testIoThreads();
    l.heartbeatIntervalMs = 50;
    l.deadPeerTimeoutMs = 400;
    l.closeGraceMs = 300;
    return l;
}

} // namespace zanthe::transport::test
