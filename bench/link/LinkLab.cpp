/*
 * Builds the lab by running `ip`, `sysctl` and `ethtool` as shell commands, and tears it down the
 * same way. The constructor makes the server's namespace, then one link after another, and stops
 * at the first failure with the reason in m_whyNot; m_valid turns true only once every link
 * stands. Each namespace is listed as soon as it exists, so the destructor can also clear a
 * half-built lab. Entering and leaving act on the calling thread alone, through the namespace
 * handle opened at the start.
 */
#include "LinkLab.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace zanthe::bench {

namespace {

std::string linkNamespace(const std::string& prefix, int index) {
    return prefix + "l" + std::to_string(index);
}

constexpr int kMaxFarAddresses = 250; // 10.77.<link>.2 to .251

} // namespace

LinkLab::LinkLab(const std::vector<LinkShape>& links, std::uint64_t seed) : m_links(links) {
    if (::geteuid() != 0) {
        m_whyNot = "network namespaces need root";
        return;
    }
    // Network namespaces belong to threads, so this is the constructing thread's own. The
    // descriptor stays open for the lab's life because leave() returns through it.
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0) {
        m_whyNot = "cannot open this thread's network namespace";
        return;
    }
    // The process id keeps the names of two labs in different processes apart. For pid 1234 the
    // server is zl1234s, link 0's far side zl1234l0 and its middle zf1234m0.
    m_prefix = "zl" + std::to_string(::getpid());
    m_middlePrefix = "zf" + std::to_string(::getpid());
    const std::string server = m_prefix + "s";
    if (!run("ip netns add " + server)) {
        m_whyNot = "`ip netns add` failed (no iproute2, or no permission to make namespaces)";
        return;
    }
    m_namespaces.push_back(server);
    run("ip -n " + server + " link set lo up");
    // LinkForwarder doubles its seed and adds the direction, so each link needs a different one:
    // with seed 1, links 0 and 1 get 1000 and 1001, and their directions draw from 2000, 2001 and
    // 2002, 2003.
    for (int i = 0; i < int(links.size()); ++i) {
        if (!makeLink(i, links[size_t(i)], seed * 1000 + std::uint64_t(i)))
            return;
    }
    m_valid = true;
}

bool LinkLab::makeLink(int i, const LinkShape& shape, std::uint64_t seed) {
    const std::string server = m_prefix + "s";
    const std::string far = linkNamespace(m_prefix, i);
    const std::string near = m_prefix + "s" + std::to_string(i);
    const std::string farEnd = m_prefix + "c" + std::to_string(i);
    if (!run("ip netns add " + far)) {
        m_whyNot = "`ip netns add` failed for a link";
        return false;
    }
    m_namespaces.push_back(far);
    // The empty slot goes in before any later step can fail or return, so that m_forwarders keeps
    // the same index as the links; it stays null for an unshaped link.
    m_forwarders.emplace_back();
    bool made = true;
    if (!shape.shaped()) {
        made = run("ip link add " + near + " netns " + server + " type veth peer name " + farEnd +
                   " netns " + far);
    } else {
        // server | near ==veth== toServer | middle: forwarder | toFar ==veth== farEnd | far.
        // The middle ends have no address, so the kernel there passes nothing on by itself.
        const std::string middle = m_middlePrefix + "m" + std::to_string(i);
        if (!run("ip netns add " + middle)) {
            m_whyNot = "`ip netns add` failed for a link's middle";
            return false;
        }
        m_namespaces.push_back(middle);
        // The names toserver and tofar can repeat for every link since each middle is a namespace
        // of its own; the near ends share the server's namespace and so carry the link's index.
        made = run("ip link add " + near + " netns " + server +
                   " type veth peer name toserver netns " + middle) &&
               run("ip link add tofar netns " + middle + " type veth peer name " + farEnd +
                   " netns " + far) &&
               run("ip netns exec " + middle + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
               run("ip netns exec " + middle + " sysctl -qw net.ipv4.ip_forward=0");
        // Frames stay one packet each with their checksums filled in, as on a real wire:
        // otherwise a sender hands the veth 64 KB segments with the checksum left to do.
        for (const auto& [ns, dev] :
             {std::pair{server, near}, std::pair{middle, std::string("toserver")},
              std::pair{middle, std::string("tofar")}, std::pair{far, farEnd}})
            made = made && run("ip netns exec " + ns + " ethtool -K " + dev +
                               " tx off tso off gso off gro off");
        if (!made) {
            m_whyNot = "cannot make a link's middle (veth pairs, or `ethtool -K ... off`: is "
                       "ethtool installed?)";
            return false;
        }
        made = run("ip -n " + middle + " link set toserver promisc on up") &&
               run("ip -n " + middle + " link set tofar promisc on up");
    }
    // Each link has its own /24, so the server's route to a far address leads over that link.
    made = made && run("ip -n " + server + " addr add " + serverAddress(i) + "/24 dev " + near) &&
           run("ip -n " + far + " addr add " + farAddress(i) + "/24 dev " + farEnd) &&
           run("ip -n " + server + " link set " + near + " up") &&
           run("ip -n " + far + " link set " + farEnd + " up") &&
           run("ip -n " + far + " link set lo up");
    // Address 0 was added above. With farAddresses = 40 this adds n = 1 to 39, so the far side
    // holds .2 to .41.
    for (int n = 1; made && n < std::min(shape.farAddresses, kMaxFarAddresses); ++n)
        made = run("ip -n " + far + " addr add " + farAddress(i, n) + "/24 dev " + farEnd);
    if (!made) {
        m_whyNot = "cannot make a veth pair between namespaces";
        return false;
    }
    if (!shape.shaped())
        return true;

    const auto direction = [&] {
        LinkDirection d;
        d.rateKbit = shape.rateKbit;
        d.queueBytes = shape.queueBytes;
        // Half the round trip, in microseconds: 150 ms gives 75000 each way.
        d.delayUs = shape.roundTripMs * 500;
        d.loss = shape.lossPercent / 100;
        return d;
    };
    auto forwarder = std::make_unique<LinkForwarder>();
    // The forwarder opens its packet sockets in the calling thread's namespace, so the thread must
    // be in the middle during start(). The sockets stay there after leave(), which runs before the
    // result is looked at so that a failure doesn't strand the thread.
    if (!enter(m_middlePrefix + "m" + std::to_string(i))) {
        m_whyNot = "cannot enter a link's middle namespace";
        return false;
    }
    const bool started = forwarder->start("toserver", "tofar", direction(), direction(), seed);
    leave();
    if (!started) {
        m_whyNot = "the link's forwarder: " + forwarder->whyNot();
        return false;
    }
    m_forwarders.back() = std::move(forwarder);
    return true;
}

LinkLab::~LinkLab() {
    leave();
    // Forwarders stop first: their open sockets would keep the middle namespaces alive after `ip
    // netns del` has removed the names.
    m_forwarders.clear();
    // Deleting a namespace deletes the veth ends in it, and with them their peers.
    for (const std::string& name : m_namespaces)
        run("ip netns del " + name);
    if (m_home >= 0)
        ::close(m_home);
}

std::string LinkLab::serverAddress(int index) {
    return "10.77." + std::to_string(index) + ".1";
}

std::string LinkLab::farAddress(int index, int n) {
    return "10.77." + std::to_string(index) + "." + std::to_string(2 + n);
}

LinkDirectionCounts LinkLab::counts(int index, int direction) const {
    // Zero counts for an unshaped link as well as for an index out of range.
    if (index < 0 || index >= int(m_forwarders.size()) || !m_forwarders[size_t(index)])
        return {};
    return m_forwarders[size_t(index)]->counts(direction);
}

bool LinkLab::setCongestionControl(const std::string& name) {
    bool set = m_valid;
    for (int i = 0; set && i < links(); ++i)
        set = run("ip netns exec " + linkNamespace(m_prefix, i) +
                  " sysctl -qw net.ipv4.tcp_congestion_control=" + name);
    // The leading "s" completes the server namespace's name. The server comes last, so a failure
    // can leave far sides already changed.
    return set && run("ip netns exec " + m_prefix +
                      "s sysctl -qw net.ipv4.tcp_congestion_control=" + name);
}

bool LinkLab::run(const std::string& command) {
    // Only the exit status counts; the command's output is dropped, so callers word the reason
    // themselves.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool LinkLab::enter(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // `ip netns add` leaves a handle under this path. Once setns() has moved the thread, the
    // handle is no longer needed.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

bool LinkLab::enterServer() {
    return m_valid && enter(m_prefix + "s");
}

bool LinkLab::enterLink(int index) {
    return m_valid && index >= 0 && index < links() && enter(linkNamespace(m_prefix, index));
}

void LinkLab::leave() {
    // Goes to the namespace the lab was constructed in, whichever thread calls; without m_home it
    // does nothing.
    if (m_home >= 0)
        ::setns(m_home, CLONE_NEWNET);
}

} // namespace zanthe::bench
