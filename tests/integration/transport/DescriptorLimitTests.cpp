// At the open-file limit the server cannot take a connection from the listen queue. It must
// then rest instead of retrying in a busy loop, say so once, and take the waiting connections
// as soon as descriptors are free again.

#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport::test;

namespace {

qint64 cpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

} // namespace

TEST(DescriptorLimit, TheServerRestsQuietlyAtTheLimitAndTakesTheWaitingConnectionsAfter) {
    Limits limits;
    limits.admission = AdmissionLimits::unlimited(); // every connection comes from 127.0.0.1
    SessionServer server(limits);
    int created = 0;
    QObject::connect(&server, &SessionServer::createPlayer, [&](qint32) { ++created; });
    ASSERT_TRUE(server.host(0, kGuid, 64, QStringLiteral("full house")).ok());

    // The sanitizer needs a pipe to check a type it has not seen yet; at the limit there is
    // none, so the idle loop's types are seen once before.
    const auto idleFor = [](int ms) {
        QEventLoop idle;
        QTimer::singleShot(ms, &idle, &QEventLoop::quit);
        idle.exec();
    };
    idleFor(1);

    // Connections the kernel completes on its own, each with its hello already sent; the
    // server gets to them only once the limit is down.
    constexpr int kWaiting = 20;
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"waiting"));
    std::vector<int> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL), hello.size());
        waiting.push_back(fd);
    }
    std::fflush(stderr);
    std::FILE* log = std::tmpfile();
    ASSERT_TRUE(log);
    const int savedErr = ::dup(2);
    ::dup2(::fileno(log), 2);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The lowest free descriptor: with the limit there, no new one can be made.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    low.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const qint64 cpu0 = cpuMicros();
    QElapsedTimer wall;
    wall.start();
    idleFor(1000); // sleeps while nothing happens: the CPU burnt meanwhile is the server's
    const double cpuShare = double(cpuMicros() - cpu0) / double(wall.nsecsElapsed() / 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::fflush(stderr);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    std::rewind(log);
    QByteArray text;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, log))
        text.append(buffer, qsizetype(n));
    std::fclose(log);

    EXPECT_EQ(created, 1) << "nobody can have got in";
    // Failing accepts retried in a busy loop take a whole core.
    EXPECT_LT(cpuShare, 0.3);
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    EXPECT_TRUE(text.contains("open-file limit")) << text.toStdString();

    EXPECT_TRUE(waitUntil([&] { return server.connectedClientCount() == kWaiting; }, 10000))
        << server.connectedClientCount() << " of " << kWaiting << " got in";
    for (int fd : waiting)
        ::close(fd);
}
