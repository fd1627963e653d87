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

} // namespace

LinkLab::LinkLab(const std::vector<LinkShape>& links) : m_links(links) {
    if (::geteuid() != 0) {
        m_whyNot = "network namespaces need root";
        return;
    }
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0) {
        m_whyNot = "cannot open this thread's network namespace";
        return;
    }
    m_prefix = "zl" + std::to_string(::getpid());
    const std::string server = m_prefix + "s";
    if (!run("ip netns add " + server)) {
        m_whyNot = "`ip netns add` failed (no iproute2, or no permission to make namespaces)";
        return;
    }
    m_namespaces.push_back(server);
    run("ip -n " + server + " link set lo up");
    for (int i = 0; i < int(links.size()); ++i) {
        const std::string far = linkNamespace(m_prefix, i);
        const std::string near = m_prefix + "s" + std::to_string(i);
        const std::string farEnd = m_prefix + "c" + std::to_string(i);
        if (!run("ip netns add " + far)) {
            m_whyNot = "`ip netns add` failed for a link";
            return;
        }
        m_namespaces.push_back(far);
        const bool made =
            run("ip link add " + near + " netns " + server + " type veth peer name " + farEnd +
                " netns " + far) &&
            run("ip -n " + server + " addr add " + serverAddress(i) + "/24 dev " + near) &&
            run("ip -n " + far + " addr add " + farAddress(i) + "/24 dev " + farEnd) &&
            run("ip -n " + server + " link set " + near + " up") &&
            run("ip -n " + far + " link set " + farEnd + " up") &&
            run("ip -n " + far + " link set lo up");
        if (!made) {
            m_whyNot = "cannot make a veth pair between namespaces";
            return;
        }
        if (links[i].rateKbit > 0) {
            // The burst is a few full packets: enough for the rate at the kernel's timer
            // granularity, small enough that the link does not run ahead of its rate.
            const std::string tbf = " root tbf rate " + std::to_string(links[i].rateKbit) +
                                    "kbit burst 4096 limit " + std::to_string(links[i].queueBytes);
            if (!run("tc -n " + server + " qdisc add dev " + near + tbf) ||
                !run("tc -n " + far + " qdisc add dev " + farEnd + tbf)) {
                m_whyNot = "`tc qdisc add ... tbf` failed";
                return;
            }
        }
    }
    m_valid = true;
}

LinkLab::~LinkLab() {
    leave();
    // Deleting a namespace deletes the veth ends in it, and with them their peers.
    for (const std::string& name : m_namespaces)
        run("ip netns del " + name);
    if (m_home >= 0)
        ::close(m_home);
}

std::string LinkLab::serverAddress(int index) {
    return "10.77." + std::to_string(index) + ".1";
}

std::string LinkLab::farAddress(int index) {
    return "10.77." + std::to_string(index) + ".2";
}

bool LinkLab::run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool LinkLab::enter(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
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
    if (m_home >= 0)
        ::setns(m_home, CLONE_NEWNET);
}

} // namespace zanthe::bench
