#include "TransportTestSupport.h"

namespace zanthe::transport::test {

Limits quickLimits() {
    Limits l;
    l.heartbeatIntervalMs = 50;
    l.deadPeerTimeoutMs = 400;
    l.closeGraceMs = 300;
    return l;
}

} // namespace zanthe::transport::test
