#pragma once

// Emulated links on one machine: a server namespace and, for each link, a namespace of its own
// for the far side. An unshaped link is one veth pair between the two; a shaped one runs
// through a middle namespace, two veth pairs joined by a LinkForwarder that adds the link's
// rate, queue, delay and loss in each direction. A thread enters a namespace for as long as it
// creates sockets there; a socket stays in the namespace it was made in. Needs root, iproute2
// and ethtool.

#include "LinkForwarder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zanthe::bench {

struct LinkShape {
    int rateKbit = 0;           // 0: unshaped
    int queueBytes = 64 * 1024; // what the link holds before it drops, in each direction
    int roundTripMs = 0;        // half of it each way
    double lossPercent = 0;     // of the frames, in each direction
    int farAddresses = 1;       // addresses on the far side, farAddress(index, 0 ...)

    bool shaped() const { return rateKbit > 0 || roundTripMs > 0 || lossPercent > 0; }
};

class LinkLab {
public:
    // Empty (valid() false, whyNot() says why) where namespaces cannot be made. `seed` picks
    // which frames the lossy links lose.
    explicit LinkLab(const std::vector<LinkShape>& links, std::uint64_t seed = 1);
    ~LinkLab();
    LinkLab(const LinkLab&) = delete;
    LinkLab& operator=(const LinkLab&) = delete;

    bool valid() const { return m_valid; }
    const std::string& whyNot() const { return m_whyNot; }
    int links() const { return int(m_links.size()); }
    const LinkShape& shape(int index) const { return m_links[size_t(index)]; }
    // The server's address on link `index`, and the far side's `n`th.
    static std::string serverAddress(int index);
    static std::string farAddress(int index, int n = 0);
    const std::string& serverNamespace() const { return m_namespaces.front(); }

    // Moves the calling thread into the server's namespace or into link `index`'s, and back.
    bool enterServer();
    bool enterLink(int index);
    void leave();

    // Sets the TCP congestion control of the server's and the far sides' namespaces (the
    // kernel's default there otherwise); false if the kernel has no such one.
    bool setCongestionControl(const std::string& name);

    // What a shaped link's forwarder did so far; toward the far side (0) or the server (1).
    LinkDirectionCounts counts(int index, int direction) const;

private:
    bool run(const std::string& command);
    bool enter(const std::string& name);
    bool makeLink(int index, const LinkShape& shape, std::uint64_t seed);

    std::vector<LinkShape> m_links;
    std::string m_prefix;
    std::string m_middlePrefix;
    std::vector<std::string> m_namespaces;                    // the server's first
    std::vector<std::unique_ptr<LinkForwarder>> m_forwarders; // per link, null when unshaped
    int m_home = -1;
    bool m_valid = false;
    std::string m_whyNot;
};

} // namespace zanthe::bench
