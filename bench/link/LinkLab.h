#pragma once

// Emulated links on one machine: a server namespace and, for each link, a namespace of its own
// joined to the server's by a veth pair, shaped in both directions by a token bucket (tc tbf:
// a rate and a queue in bytes). A thread enters a namespace for as long as it creates sockets
// there; a socket stays in the namespace it was made in. Needs root and iproute2.

#include <string>
#include <vector>

namespace zanthe::bench {

struct LinkShape {
    int rateKbit = 0;           // 0: unshaped
    int queueBytes = 64 * 1024; // what the link holds before it drops
};

class LinkLab {
public:
    // Empty (valid() false, whyNot() says why) where namespaces cannot be made.
    explicit LinkLab(const std::vector<LinkShape>& links);
    ~LinkLab();
    LinkLab(const LinkLab&) = delete;
    LinkLab& operator=(const LinkLab&) = delete;

    bool valid() const { return m_valid; }
    const std::string& whyNot() const { return m_whyNot; }
    int links() const { return int(m_links.size()); }
    // The server's address on link `index`, and the one of the far side.
    static std::string serverAddress(int index);
    static std::string farAddress(int index);

    // Moves the calling thread into the server's namespace or into link `index`'s, and back.
    bool enterServer();
    bool enterLink(int index);
    void leave();

private:
    bool run(const std::string& command);
    bool enter(const std::string& name);

    std::vector<LinkShape> m_links;
    std::string m_prefix;
    std::vector<std::string> m_namespaces;
    int m_home = -1;
    bool m_valid = false;
    std::string m_whyNot;
};

} // namespace zanthe::bench
