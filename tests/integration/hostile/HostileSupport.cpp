/*
 * Gives the hostile tests their two kinds of peer, the server they meet and a source of bad
 * messages. Server and Honest turn transport signals into plain vectors and flags that a test can
 * poll. RawPeer keeps unsent bytes in m_out and unparsed bytes in m_in, and its waits repeat
 * send({}) and poll() inside waitUntil, so one thread drives both ends. BadMessages draws
 * candidates from a seeded generator and rejects those that mention its own player. The helpers at
 * the end measure or widen process limits.
 */
#include "HostileSupport.h"

#include "TestSupport.h"
#include "codec/NumberText.h"
#include "transport/internal/Framing.h"

#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Weak, so a build without a sanitizer still links; the address is then null, which
// allocatedBytes() tests before it calls.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace zanthe::hostile {

using namespace transport::wire;
using test::waitUntil;

transport::Limits testLimits() {
    transport::Limits l;
    l.handshakeTimeoutMs = 1000;
    l.heartbeatIntervalMs = 200;
    // 5000 ms of silence is 25 heartbeat intervals of 200 ms, so a few late heartbeats on a loaded
    // machine do not end an honest player.
    l.deadPeerTimeoutMs = 5000;
    l.closeGraceMs = 500;
    // Every peer of these tests comes from 127.0.0.1; the admission tests set their own.
    l.admission = transport::AdmissionLimits::unlimited();
    return l;
}

Server::Server(const transport::Limits& limits, qint32 maxPlayers) : session(limits) {
    // Everything is connected before host(), so that no event raised while the session starts is
    // missed.
    core::routeEvents(session, core);
    QObject::connect(&session, &transport::SessionServer::createPlayer, [this](qint32 id) {
        if (id != session.serverPlayerId())
            created.emplace_back(id, session.clientName(id).value_or(QString()));
    });
    QObject::connect(&session, &transport::SessionServer::destroyPlayer,
                     [this](qint32 id, const QString&) { ended.push_back(id); });
    // Port 0 lets the system pick a free port, so parallel runs do not collide; tests read the
    // result from port().
    const transport::TransportError e =
        session.host(0, kGuid, maxPlayers, QStringLiteral("hostile test"));
    if (!e.ok())
        qFatal("host failed: %s", qPrintable(e.description));
}

Server::~Server() {
    // Members are destroyed in reverse order, the session last. Shutting it down here lets its
    // final signals find the core and both vectors still alive.
    session.shutdown();
}

bool Server::hasEnded(qint32 id) const {
    return std::find(ended.begin(), ended.end(), id) != ended.end();
}

bool Server::inRoster(qint32 id) const {
    const auto& roster = core.roster();
    return std::any_of(roster.begin(), roster.end(), [id](const auto& e) { return e.id == id; });
}

Honest::Honest(QString playerName, const transport::Limits& limits)
    : name(std::move(playerName)), link(limits) {
    QObject::connect(&link, &transport::SessionClient::receive,
                     [this](const QByteArray& m) { received.push_back(m); });
    QObject::connect(&link, &transport::SessionClient::terminateSession,
                     [this](const QString&) { terminated = true; });
}

Honest::~Honest() {
    // The link outlives `received` during destruction, so it is shut down while its slots can
    // still write there.
    link.shutdown();
}

bool Honest::join(quint16 port) {
    bool done = false, connected = false;
    const auto c = QObject::connect(&link, &transport::SessionClient::connectComplete,
                                    [&](const transport::ConnectOutcome& o) {
                                        done = true;
                                        connected = o.connected();
                                    });
    link.setClientInfo(name);
    link.connectToSession(QStringLiteral("127.0.0.1"), port, kGuid);
    const bool ok = waitUntil([&] { return done; }, 20000) && connected;
    // The slot holds references to locals of this call. It must be disconnected on every path,
    // also after a time-out, or a late outcome would write to a dead stack frame.
    QObject::disconnect(c);
    return ok;
}

RawPeer::~RawPeer() {
    close();
}

void RawPeer::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    // The reset lets the destructor call close() again harmlessly. m_closed stays untouched, since
    // it records the connection's end as seen by send() or poll().
    m_fd = -1;
}

bool RawPeer::connectTo(quint16 port, int receiveBuffer, quint8 source, quint32 destination) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    if (source != 0) {
        // All of 127/8 is this machine, so a test can be many addresses at once.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // A source of 5 gives 127.0.0.5. The port stays 0, so the kernel chooses one.
        local.sin_addr.s_addr = htonl((127u << 24) | source);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
    }
    // Must come before connect(): TCP settles its window scaling in the opening handshake, and a
    // small buffer is what makes a peer that stops reading fill up the server's backlog soon.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(destination);
    // On loopback the kernel completes the connect by itself; the accept comes with the loop.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    return waitUntil(
        [&] {
            // SO_ERROR is 0 while the connect is still under way, so getpeername() must also
            // succeed to prove it finished. Reading SO_ERROR clears it, so a refused connect is
            // not reported early but runs into the 5 s limit.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            return err == 0 && ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
        },
        5000);
}

void RawPeer::send(const QByteArray& bytes) {
    // New bytes queue behind older unsent ones, which keeps frames whole and in order. An empty
    // argument therefore just retries the leftovers, as flush() and handshake() do.
    m_out += bytes;
    while (!m_out.isEmpty() && !m_closed) {
        const ssize_t put = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL);
        if (put > 0) {
            m_out.remove(0, qsizetype(put));
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        m_closed = true; // the server cut us off
    }
}

bool RawPeer::flush(int timeoutMs) {
    return waitUntil(
               [&] {
                   send({});
                   poll(); // keep reading, or the server's copies to us would stop it writing
                   // A cut connection also ends the wait, but its leftovers stay in m_out, so the
                   // last check makes flush() return false.
                   return m_out.isEmpty() || m_closed;
               },
               timeoutMs) &&
           m_out.isEmpty();
}

bool RawPeer::poll() {
    if (m_fd < 0)
        return false;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
        // The size is tested before the append, so m_in can pass 1 MiB by just under one 64 KiB
        // buffer. Later data is still read off the socket, only not kept.
        if (got > 0) {
            // Keep what a test may look at, but not a whole flood of copies.
            if (m_in.size() < (1 << 20))
                m_in.append(buf, qsizetype(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Nothing more to read now. An earlier send() may already have found the connection dead,
        // hence m_closed and not plain true.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return !m_closed;
        m_closed = true;
        return false;
    }
}

qint32 RawPeer::handshake(const QString& name, int timeoutMs) {
    send(encodeFrame(FrameKind::Hello, helloPayload(kGuid, name)));
    if (!waitUntil(
            [&] {
                send({});
                poll();
                // The length counts the kind byte and the payload but not itself: with length 9
                // the frame takes 13 bytes, and its payload is the 8 bytes from offset 5.
                return m_closed ||
                       (m_in.size() >= 5 &&
                        m_in.size() >= 4 + qFromLittleEndian<quint32>(m_in.constData()));
            },
            timeoutMs))
        return 0;
    if (m_in.size() < 5 || quint8(m_in[4]) != quint8(FrameKind::Welcome))
        return 0;
    const quint32 length = qFromLittleEndian<quint32>(m_in.constData());
    const auto welcome = decodeWelcome(QByteArrayView(m_in).sliced(5, length - 1));
    // Removed only after decoding, because the view points into m_in. Bytes behind the welcome
    // stay for the test; a refuse frame is left whole for refusalReason().
    m_in.remove(0, 4 + length);
    return welcome ? welcome->playerId : 0;
}

int RawPeer::refusalReason() const {
    if (m_in.size() < 6 || quint8(m_in[4]) != quint8(FrameKind::Refuse))
        return 0;
    return quint8(m_in[5]);
}

bool RawPeer::waitClosed(int timeoutMs) {
    return waitUntil(
        [&] {
            poll();
            return m_closed;
        },
        timeoutMs);
}

QByteArray dataFrame(const QByteArray& message) {
    return encodeFrame(FrameKind::Data, message);
}

QByteArray snapshotFrom(qint32 id, int serial) {
    std::array<QString, codec::kPlayerStateFields> fields;
    fields.fill(QStringLiteral(" 0"));
    fields[0] = codec::signedForm(id);
    // The serial makes otherwise equal snapshots differ, so comparing received messages in order
    // reveals a lost or swapped one.
    fields[1] = codec::signedForm(serial);
    fields[2] = codec::floatText(1234.5f);
    fields[codec::kPlayerStateFields - 1] = QStringLiteral("1000000000");
    return codec::buildPlayerState(fields);
}

BadMessages::BadMessages(quint32 seed, qint32 self, QString selfName,
                         std::vector<QByteArray> templates, std::vector<qint32> victims,
                         std::vector<QString> victimNames)
    : m_rng(seed), m_selfName(std::move(selfName)), m_templates(std::move(templates)),
      m_victims(std::move(victims)), m_victimNames(std::move(victimNames)) {
    m_selfInt.resize(4);
    qToLittleEndian<qint32>(self, m_selfInt.data());
    // Digits without a sign match both forms: for -12 the text "12" is found in "-12", " 12" and
    // even "120". Widening to 64 bits first keeps qAbs defined for the smallest int32.
    const QString digits = QString::number(qAbs(qint64(self)));
    m_selfText = QByteArray(reinterpret_cast<const char*>(digits.utf16()), digits.size() * 2);
    m_selfNameBytes =
        QByteArray(reinterpret_cast<const char*>(m_selfName.utf16()), m_selfName.size() * 2);
}

bool BadMessages::namesSelf(const QByteArray& m) const {
    // Conservative: anything that holds our ID or name in any form is thrown away, so that no
    // message that the server might rightly act on is ever sent.
    return m.contains(m_selfInt) || m.contains(m_selfText) || m.contains(m_selfNameBytes);
}

// Rejection sampling: draws until a candidate is free of our ID and name. The own name must not be
// empty, since every byte array contains the empty one and the loop would never end.
QByteArray BadMessages::next() {
    for (;;) {
        QByteArray m = candidate();
        if (!namesSelf(m))
            return m;
    }
}

QByteArray BadMessages::candidate() {
    // Of 100 draws, 0-24 give random bytes, 25-44 well-formed messages and 45-99 mutated
    // templates. All three lists must be non-empty, as they are indexed without a check.
    const quint32 pick = m_rng.bounded(100u);
    if (pick < 25) {
        // Random bytes behind a type byte that is mostly a real one.
        QByteArray m(qsizetype(m_rng.bounded(300u)), Qt::Uninitialized);
        for (char& c : m)
            c = char(m_rng.bounded(256u));
        if (!m.isEmpty() && m_rng.bounded(4u) != 0)
            m[0] = char(m_rng.bounded(9u));
        return m;
    }
    const qint32 victim = m_victims[m_rng.bounded(quint32(m_victims.size()))];
    const QString& victimName = m_victimNames[m_rng.bounded(quint32(m_victimNames.size()))];
    if (pick < 45) {
        // Well-formed, in somebody else's name.
        switch (m_rng.bounded(6u)) {
        case 0:
            return snapshotFrom(victim, int(m_rng.bounded(1000u)));
        case 1:
            return codec::buildChat(victimName + QStringLiteral(":>I did not say this"));
        case 2:
            return codec::buildKill(codec::plainForm(victim), codec::plainForm(m_victims[0]),
                                    QStringLiteral(" 3"));
        case 3:
            return codec::buildPlayerLeft(victim);
        case 4:
            return codec::buildColour(codec::signedForm(victim), codec::signedForm(0xffffff));
        default:
            return codec::buildChat(QStringLiteral(":>") + victimName);
        }
    }
    return mutate(m_templates[m_rng.bounded(quint32(m_templates.size()))]);
}

QByteArray BadMessages::mutate(QByteArray m) {
    const int steps = 1 + int(m_rng.bounded(4u));
    for (int i = 0; i < steps; ++i) {
        // Drawn anew for each step, because earlier steps may have changed the size or emptied the
        // message.
        const quint32 at = m.isEmpty() ? 0 : m_rng.bounded(quint32(m.size()));
        switch (m_rng.bounded(7u)) {
        case 0: // flip a bit
            if (!m.isEmpty())
                m[at] = char(m[at] ^ (1 << m_rng.bounded(8u)));
            break;
        case 1: // a random byte
            if (!m.isEmpty())
                m[at] = char(m_rng.bounded(256u));
            break;
        case 2: // cut short
            m.truncate(at);
            break;
        case 3: // a string count that lies: huge, negative as int32, or just too long
            if (m.size() >= 5) {
                static const quint32 lies[] = {0xffffffffu, 0x7fffffffu, 0x80000000u, 1000u};
                // The modulus keeps all four bytes inside: with 10 bytes the offset is 0 to 5, so
                // the last write ends at byte 9.
                qToLittleEndian<quint32>(lies[m_rng.bounded(4u)], m.data() + (at % (m.size() - 4)));
            }
            break;
        case 4: // a repeated piece
            if (!m.isEmpty())
                m.insert(at, m.mid(at, qsizetype(m_rng.bounded(64u))));
            break;
        case 5: // junk behind the last field
            m.append(QByteArray(qsizetype(m_rng.bounded(32u)), char(m_rng.bounded(256u))));
            break;
        default: // another type byte
            if (!m.isEmpty())
                m[0] = char(m_rng.bounded(10u));
            break;
        }
    }
    return m;
}

bool raiseFileLimit(int wanted) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
        return false;
    if (l.rlim_cur >= rlim_t(wanted))
        return true;
    // A hard limit below `wanted` still raises the soft one as far as it goes, but the result is
    // then false. A limit already high enough is never lowered.
    l.rlim_cur = std::min<rlim_t>(l.rlim_max, rlim_t(wanted));
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur >= rlim_t(wanted);
}

qint64 allocatedBytes() {
    if (__sanitizer_get_current_allocated_bytes)
        return qint64(__sanitizer_get_current_allocated_bytes());
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so both
    // are needed to see a big buffer come and go.
    return qint64(info.uordblks + info.hblkhd);
}

} // namespace zanthe::hostile
