#pragma once

// What the transport's tests share: the names they use unqualified (`using namespace
// zanthe::transport::test` brings them all), the application GUID of their sessions, and
// limits whose housekeeping runs fast enough that a test sees a silent peer cut within a
// second.

#include "TestSupport.h"
#include "transport/TransportTypes.h"
#include "transport/internal/Framing.h"

#include <QString>

namespace zanthe::transport::test {

using namespace zanthe::transport;
using namespace zanthe::transport::wire;
using zanthe::test::pumpFor;
using zanthe::test::waitUntil;

inline const QString kGuid = QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");

// The I/O threads of the servers the tests make: this suite runs once without and once with
// them (transport_threaded_tests).
int testIoThreads();

// A heartbeat every 50 ms, a peer silent for 400 ms gone, a closing connection cut after
// 300 ms; everything else as in production.
Limits quickLimits();

} // namespace zanthe::transport::test
