// LAN discovery across a link: two network namespaces joined by a veth pair, a server in each
// on the same port, and the player's browser in the second one, sending as it does on a real
// network (every interface's broadcast address, the IPv6 all-nodes group, the own machine).
// Sockets stay in the namespace they were made in, so the test makes each side's sockets
// after entering that side's namespace and runs them all on its one event loop.

#include "TestSupport.h"
#include "codec/SessionConstants.h"
#include "console/HeadlessConsole.h"
#include "discovery/DiscoveryBrowser.h"
#include "transport/SessionServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace zanthe {
namespace {

using codec::kSessionName;
using test::waitUntil;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces, A and B, joined by veth va (10.200.20.1) and vb (10.200.20.2), with IPv6
// link-local addresses on both ends at once (no duplicate detection to wait for).
class LinkedNamespaces {
public:
    LinkedNamespaces()
        : a("zanthe-disc-a-" + std::to_string(::getpid())),
          b("zanthe-disc-b-" + std::to_string(::getpid())) {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || !run("ip netns add " + a) || !run("ip netns add " + b))
            return;
        for (const std::string& ns : {a, b}) {
            for (const char* key : {"all", "default"})
                run("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + key + ".accept_dad=0");
            run("ip -n " + ns + " link set lo up");
        }
        ok = run("ip -n " + a + " link add va type veth peer name vb netns " + b) &&
             run("ip -n " + a + " addr add 10.200.20.1/24 broadcast + dev va") &&
             run("ip -n " + b + " addr add 10.200.20.2/24 broadcast + dev vb") &&
             run("ip -n " + a + " link set va up") && run("ip -n " + b + " link set vb up") &&
             // The carrier comes a moment later; a link without it is no link to send on.
             test::waitUntil(
                 [&] {
                     return run("ip -n " + a + " link show va | grep -q 'state UP'") &&
                            run("ip -n " + b + " link show vb | grep -q 'state UP'") &&
                            run("ip -n " + b + " -6 addr show dev vb scope link | grep -q inet6") &&
                            !run("ip -n " + b + " -6 addr show dev vb | grep -q tentative");
                 },
                 20000);
    }
    ~LinkedNamespaces() {
        leave();
        run("ip netns del " + a);
        run("ip netns del " + b);
        if (m_home >= 0)
            ::close(m_home);
    }
    bool enter(const std::string& ns) {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        return entered;
    }
    void leave() {
        if (m_home >= 0)
            ::setns(m_home, CLONE_NEWNET);
    }

    const std::string a, b;
    bool ok = false;

private:
    int m_home = -1;
};

std::unique_ptr<console::HeadlessConsole> host(quint16 port, qint32 maxPlayers) {
    console::HeadlessConsole::Options options;
    options.port = port;
    options.maxPlayers = maxPlayers;
    options.reply = [](const QString&) {};
    options.log = [](const QString&) {};
    auto console = std::make_unique<console::HeadlessConsole>(options);
    return console->start() ? std::move(console) : nullptr;
}

class DiscoveryOverVeth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.ok)
            GTEST_SKIP() << "cannot make two network namespaces joined by veth (needs root and "
                            "iproute2); discovery across a link is not tested here";
        ASSERT_TRUE(net.enter(net.a));
        serverA = host(0, 5);
        ASSERT_TRUE(serverA);
        port = serverA->sessionServer()->port();
        ASSERT_TRUE(net.enter(net.b));
        serverB = host(port, 9);
        ASSERT_TRUE(serverB);
        browser = std::make_unique<discovery::DiscoveryBrowser>(QList<quint16>{port});
        net.leave();
    }
    void TearDown() override { net.leave(); }

    const discovery::FoundSession* withSeats(int seats) const {
        for (const auto& s : browser->sessions())
            if (s.announcement.seats == seats)
                return &s;
        return nullptr;
    }

    LinkedNamespaces net;
    std::unique_ptr<console::HeadlessConsole> serverA, serverB;
    std::unique_ptr<discovery::DiscoveryBrowser> browser;
    quint16 port = 0;
};

TEST_F(DiscoveryOverVeth, AQueryFindsTheServersOnBothSidesOfTheLink) {
    browser->start(200);
    ASSERT_TRUE(waitUntil(
        [&] {
            return browser->sessions().size() == 2 && withSeats(4) &&
                   withSeats(4)->addressText == QStringLiteral("10.200.20.1");
        },
        30000))
        << browser->sessions().size();
    for (int seats : {4, 8}) {
        const discovery::FoundSession* found = withSeats(seats);
        ASSERT_TRUE(found) << seats;
        EXPECT_EQ(found->announcement.sessionName, codec::kSessionName);
        EXPECT_EQ(found->announcement.tcpPort, port);
        EXPECT_EQ(found->announcement.players, 0);
    }
}

TEST_F(DiscoveryOverVeth, IPv6MulticastAloneFindsTheServerAcrossTheLink) {
    QHostAddress allNodes(QStringLiteral("ff02::1"));
    allNodes.setScopeId(QStringLiteral("vb"));
    browser->setTargets({allNodes});
    browser->start(200);
    ASSERT_TRUE(waitUntil(
        [&] {
            return withSeats(4) && withSeats(4)->addressText.startsWith(QStringLiteral("fe80::"));
        },
        30000));
    // With its interface: a link-local address is no address without one.
    EXPECT_TRUE(withSeats(4)->addressText.contains(u'%'));
    EXPECT_EQ(withSeats(4)->announcement.sessionName, codec::kSessionName);
}

} // namespace
} // namespace zanthe
