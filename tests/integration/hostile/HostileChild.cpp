// A player in a process of its own, for the tests that kill or freeze one: it joins, registers
// a colour, then sends a heartbeat every 100 ms and reads whatever comes, until the server
// closes the connection or 60 s have passed (so it never outlives a test that lost track of it).
//
// Usage: hostile_child <port> <name> <guid>     (127.0.0.1 only)

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void appendU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

void appendString(std::string& out, const std::string& ascii) {
    appendU32(out, uint32_t(ascii.size()));
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
}

std::string frame(uint8_t kind, const std::string& payload) {
    std::string out;
    appendU32(out, uint32_t(payload.size() + 1));
    out.push_back(char(kind));
    return out + payload;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        at += size_t(put);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 3;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string hello;
    appendU32(hello, 0x48544E5A);
    hello.push_back(1);
    hello.push_back(0);
    appendString(hello, argv[3]);
    appendString(hello, argv[2]);
    if (!sendAll(fd, frame(1, hello)))
        return 4;

    // The welcome: length, kind 2, then the player ID.
    std::string in;
    char buf[65536];
    while (in.size() < 9) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return 5;
        in.append(buf, size_t(got));
    }
    if (uint8_t(in[4]) != 2)
        return 6;
    int32_t id;
    std::memcpy(&id, in.data() + 5, 4);
    std::string idText(1, id < 0 ? '-' : ' ');
    idText += std::to_string(id < 0 ? -int64_t(id) : int64_t(id));
    std::string colour(1, char(5));
    appendString(colour, idText);
    appendString(colour, " 65535");
    if (!sendAll(fd, frame(4, colour)))
        return 7;

    const std::string heartbeat = frame(5, {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return 0;
        }
        if (!sendAll(fd, heartbeat))
            return 0;
    }
    return 0;
}
