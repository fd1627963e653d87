/*
 * Drives a real SessionServer and SessionClient against each other over loopback TCP and checks
 * the signals, return values and bytes that come out. The two probe structs hook themselves to the
 * transport's signals and log each one in vectors, so a test acts, waits until a vector or a state
 * reaches the expected shape, and then compares. Where the protocol has to be broken, a raw socket
 * or a bare QTcpServer takes one side and builds its frames by hand. Client, server and raw peers
 * mostly share the test's thread, so a condition that depends on signals has to be waited for with
 * waitUntil or given time with pumpFor.
 */
#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "codec/MessageBuffer.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace zanthe::transport::test;

namespace {

// The handshake timeout of 300 ms is ten times shorter than the connect timeout, so a silent
// connection is dropped by the server quickly while a client under test still has three seconds to
// complete.
Limits fastLimits() {
    Limits l = quickLimits();
    l.handshakeTimeoutMs = 300;
    l.connectTimeoutMs = 3000;
    return l;
}

// The vectors come before the transport object so they outlive its destructor.
struct ServerProbe {
    // Ids in the order of the signals. Entry 0 is the server's own player once host() has
    // succeeded, so the first client is entry 1 and the tests count sizes accordingly.
    std::vector<qint32> created;
    std::vector<std::pair<qint32, QByteArray>> received;
    std::vector<std::pair<qint32, QString>> destroyed;
    SessionServer server;

    // The slots are connected in the constructor, before host() can run, because the server's own
    // player is announced from inside host() and would otherwise be missed.
    explicit ServerProbe(Limits limits = fastLimits()) : server(limits) {
        QObject::connect(&server, &SessionServer::createPlayer,
                         [this](qint32 id) { created.push_back(id); });
        QObject::connect(&server, &SessionServer::receive,
                         [this](qint32 id, const QByteArray& m) { received.emplace_back(id, m); });
        QObject::connect(&server, &SessionServer::destroyPlayer,
                         [this](qint32 id, const QString& r) { destroyed.emplace_back(id, r); });
    }
    quint16 host(qint32 maxPlayers = 10) {
        // Port 0 lets the system pick a free port, so tests can run side by side. A failure is
        // reported with EXPECT because ASSERT cannot be used in a function that returns a value;
        // the caller then still gets whatever port() says.
        const TransportError e = server.host(0, kGuid, maxPlayers, QStringLiteral("Test session"));
        EXPECT_TRUE(e.ok()) << e.number << " " << e.description.toStdString();
        return server.port();
    }
    // Looks at the whole log and not just its last entry, because several players may leave in one
    // test. The reason string is ignored.
    bool destroyedHas(qint32 id) const {
        return std::any_of(destroyed.begin(), destroyed.end(),
                           [id](const auto& d) { return d.first == id; });
    }
};

struct ClientProbe {
    // Holds every completion rather than the last one, so a test can prove that there was exactly
    // one.
    std::vector<ConnectOutcome> outcomes;
    std::vector<QByteArray> received;
    std::vector<QString> terminated;
    SessionClient client;

    explicit ClientProbe(Limits limits = fastLimits()) : client(limits) {
        QObject::connect(&client, &SessionClient::connectComplete,
                         [this](const ConnectOutcome& o) { outcomes.push_back(o); });
        QObject::connect(&client, &SessionClient::receive,
                         [this](const QByteArray& m) { received.push_back(m); });
        QObject::connect(&client, &SessionClient::terminateSession,
                         [this](const QString& r) { terminated.push_back(r); });
    }
    // Starts a connect and waits for its one completion.
    ConnectOutcome connect(quint16 port, const QString& name = QStringLiteral("Player"),
                           const QString& host = QStringLiteral("127.0.0.1"),
                           const QString& guid = kGuid) {
        // The name is set before the connect starts, since the hello carries it.
        EXPECT_TRUE(client.setClientInfo(name).ok());
        const TransportError e = client.connectToSession(host, port, guid);
        EXPECT_TRUE(e.ok()) << e.description.toStdString();
        // The log is not cleared here. A second call on the same probe would find the old outcome
        // and return at once, so each probe is used for one connect.
        EXPECT_TRUE(waitUntil([&] { return !outcomes.empty(); }, 5000));
        // After a timeout the EXPECT above has already failed the test; the default outcome merely
        // avoids reading the back of an empty vector.
        return outcomes.empty() ? ConnectOutcome{} : outcomes.back();
    }
};

// A hand-driven peer for bytes an honest client would never send.
struct RawPeer {
    QTcpSocket socket;
    FrameAssembler rx{16 << 20};

    bool connectTo(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray& bytes) { socket.write(bytes); }
    void sendHello(const QString& name = QStringLiteral("raw"), const QString& guid = kGuid) {
        send(encodeFrame(FrameKind::Hello, helloPayload(guid, name)));
    }
    // Waits for the next frame of the given kind, skipping heartbeats; its payload or nullopt.
    std::optional<QByteArray> nextFrame(FrameKind kind, int ms = 3000) {
        // Frames of any other kind are consumed and dropped, so callers must ask for kinds in the
        // order they arrive. Frames behind the match stay in rx for the next call. The payload is
        // copied out because the result outlives the assembler's current frame.
        std::optional<QByteArray> got;
        waitUntil(
            [&] {
                rx.append(socket.readAll());
                while (rx.next() == FrameAssembler::Status::Frame) {
                    if (rx.kind() == kind) {
                        got = rx.payload().toByteArray();
                        return true;
                    }
                }
                return false;
            },
            ms);
        return got;
    }
    // Closed means that the socket has gone back to the unconnected state, which happens when the
    // server ends the connection, as this struct does not close it itself.
    bool waitClosed(int ms = 3000) {
        return waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
};

// Builds a hello field by field: four bytes of magic, two of version, then guid and name. Unlike
// helloPayload it lets the caller set the magic and the version, so each field can be wrong on its
// own while the rest stays valid.
QByteArray helloWith(quint32 magic, quint16 version, const QString& guid, const QString& name) {
    zanthe::codec::MessageWriter w;
    w.appendBytes(magic, 4);
    w.appendBytes(version, 2);
    w.appendString(guid);
    w.appendString(name);
    return encodeFrame(FrameKind::Hello, w.data());
}

// Binds a listener just to learn a free port number. The listener closes when the function
// returns, so a connect to that port is refused instead of accepted.
quint16 unusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// A plain socket with a 4 KiB receive buffer that says hello as "sleeper" and then reads
// nothing unless told: a reader that falls behind at once. -1 when it cannot.
int helloFromASmallReader(quint16 port) {
    // A plain blocking socket works although the server may live on this same thread: the kernel
    // completes a loopback connect from the listen queue before the server accepts it. On success
    // the caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // The buffer has to shrink before connect, because the receive window is offered to the peer
    // from the TCP handshake on. A small window makes unread data pile up on the sending side
    // early.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"sleeper"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, hello.constData(), size_t(hello.size()), 0) != hello.size()) {
        ::close(fd);
        // A hello that went out only in part also ends here, so a returned descriptor means the
        // whole hello has been handed to the kernel.
        return -1;
    }
    return fd;
}

// Checks the identities: three handshakes, one of them without a name and one with non-ASCII
// letters, must give four distinct non-zero ids, counting the server's own player.
TEST(Session, HandshakeGivesNamesAndUniqueIdsWithTheServersOwnPlayerFirst) {
    ServerProbe s;
    const quint16 port = s.host();
    ASSERT_EQ(s.created.size(), 1u) << "the own player is created inside host()";
    EXPECT_NE(s.server.serverPlayerId(), 0);
    EXPECT_EQ(s.created[0], s.server.serverPlayerId());
    // The own player has an id but no client name, so the lookup yields an empty optional, just as
    // it does for an unknown id at the end of the test.
    EXPECT_FALSE(s.server.clientName(s.server.serverPlayerId()));

    // The empty QString is there on purpose: a client may join without a name, and the server must
    // then report an empty name, not a missing one.
    const QStringList names = {QStringLiteral("Ann"), QString(), QStringLiteral("B\u00f6b \u263a")};
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (const QString& name : names) {
        clients.push_back(std::make_unique<ClientProbe>());
        const ConnectOutcome o = clients.back()->connect(port, name);
        ASSERT_TRUE(o.connected()) << o.description.toStdString();
        EXPECT_EQ(clients.back()->client.sessionName(), u"Test session");
    }
    // connect() returns when the client side is done, so the server's matching signal is waited
    // for separately. Four is the own player plus three clients.
    ASSERT_TRUE(waitUntil([&] { return s.created.size() == 4; }));
    EXPECT_EQ(s.server.connectedClientCount(), 3);

    std::set<qint32> ids(s.created.begin(), s.created.end());
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_FALSE(ids.count(0));
    for (int i = 0; i < 3; ++i) {
        const qint32 id = clients[i]->client.playerId();
        // The index is shifted by one because created[0] is the server's own player.
        EXPECT_EQ(id, s.created[i + 1]) << "createPlayer follows the order of the handshakes";
        EXPECT_EQ(s.server.clientName(id), names[i]);
        EXPECT_EQ(clients[i]->outcomes.size(), 1u);
    }
    EXPECT_FALSE(s.server.clientName(12345));
}

// Sends in both directions and then compares whole logs, which covers the sender's id, the order,
// and the survival of a message with no bytes.
TEST(Session, SendToAllReachesEveryClientButNeverTheServersOwnPlayer) {
    ServerProbe s;
    const quint16 port = s.host();
    ClientProbe a, b;
    ASSERT_TRUE(a.connect(port, "a").connected());
    ASSERT_TRUE(b.connect(port, "b").connected());

    ASSERT_TRUE(a.client.send("from a"));
    ASSERT_TRUE(waitUntil([&] { return s.received.size() == 1; }));
    EXPECT_EQ(s.received[0], std::make_pair(a.client.playerId(), QByteArray("from a")));

    s.server.sendToAll("to all");
    s.server.sendToAll(QByteArray()); // an empty message still travels
    ASSERT_TRUE(waitUntil([&] { return a.received.size() == 2 && b.received.size() == 2; }));
    EXPECT_EQ(a.received, (std::vector<QByteArray>{"to all", QByteArray()}));
    EXPECT_EQ(b.received, a.received);
    // Absence cannot be waited for, so the loops get 100 ms in which a looped-back broadcast would
    // show up in the server's log.
    pumpFor(100);
    EXPECT_EQ(s.received.size(), 1u) << "nothing loops back to the server";
}

// Four clients send 2500 messages each and the server relays all 10000 to everyone, which makes
// 40000 deliveries. Order is promised per sender only; how the senders interleave is left open.
TEST(Session, OrderIsKeptOverTenThousandMessagesFromSeveralClients) {
    constexpr int kClients = 4;
    constexpr int kEach = 2500;
    ServerProbe s;
    const quint16 port = s.host();
    // Relays like the real server: every message straight back to everybody.
    QObject::connect(&s.server, &SessionServer::receive,
                     [&](qint32, const QByteArray& m) { s.server.sendToAll(m); });
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ClientProbe>());
        ASSERT_TRUE(clients.back()->connect(port, QString::number(i)).connected());
    }
    for (int seq = 0; seq < kEach; ++seq)
        for (int c = 0; c < kClients; ++c) {
            // Each message is eight bytes, the client's index in bytes 0 to 3 and its sequence
            // number in bytes 4 to 7, both little-endian. The index has to travel inside the
            // message because a relayed message reaches a client without its sender's id.
            QByteArray m(8, '\0');
            qToLittleEndian<qint32>(c, m.data());
            qToLittleEndian<qint32>(seq, m.data() + 4);
            ASSERT_TRUE(clients[c]->client.send(m));
        }
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) {
                return c->received.size() == size_t(kClients * kEach);
            });
        },
        60000));

    // Keyed by player id. A missing key starts at 0, so the first message of each player must
    // carry sequence 0 and any gap, repeat or swap fails at the first wrong number.
    std::map<qint32, qint32> nextAtServer;
    for (const auto& [sender, m] : s.received) {
        const qint32 seq = qFromLittleEndian<qint32>(m.constData() + 4);
        ASSERT_EQ(seq, nextAtServer[sender]++);
    }
    for (const auto& c : clients) {
        // One counter per sending client for each receiver, since every receiver sees all four
        // streams mixed together.
        std::vector<qint32> next(kClients, 0);
        for (const QByteArray& m : c->received) {
            const qint32 sender = qFromLittleEndian<qint32>(m.constData());
            const qint32 seq = qFromLittleEndian<qint32>(m.constData() + 4);
            ASSERT_EQ(seq, next[sender]++) << "from client " << sender;
        }
    }
}

// Whatever thread reads a connection, its player's events reach the server's thread in their
// order: created, then its messages, then destroyed, and nothing after.
TEST(Session, EachPlayersEventsComeOnTheServersThreadCreatedReceivedDestroyed) {
    constexpr int kClients = 6;
    constexpr int kEach = 300;
    ServerProbe s;
    const quint16 port = s.host();
    QThread* const serverThread = QThread::currentThread();
    // The slots below have no receiver object, so Qt calls them directly on the thread that emits.
    // The current thread inside a slot is therefore the emitting one, and a single emission from
    // elsewhere sets this flag for good.
    bool offThread = false;
    std::map<qint32, std::vector<std::string>> events; // per player, in the order they came
    // Connected after host(), so the server's own player has no entry in the map and only the six
    // clients are compared.
    QObject::connect(&s.server, &SessionServer::createPlayer, [&](qint32 id) {
        offThread |= QThread::currentThread() != serverThread;
        events[id].push_back("created");
    });
    QObject::connect(&s.server, &SessionServer::receive, [&](qint32 id, const QByteArray&) {
        offThread |= QThread::currentThread() != serverThread;
        events[id].push_back("message");
    });
    QObject::connect(&s.server, &SessionServer::destroyPlayer, [&](qint32 id, const QString&) {
        offThread |= QThread::currentThread() != serverThread;
        events[id].push_back("destroyed");
    });
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ClientProbe>());
        ASSERT_TRUE(clients.back()->connect(port, QString::number(i)).connected());
    }
    qint64 sentBytes = 0;
    for (int n = 0; n < kEach; ++n)
        for (const auto& c : clients) {
            const QByteArray m = "message " + QByteArray::number(n);
            ASSERT_TRUE(c->client.send(m));
            // Counts header and payload of the data frames alone. Hellos and heartbeats come on
            // top, which is why the counter is later compared with GE and not for equality.
            sentBytes += kHeaderBytes + m.size();
        }
    // Half of them leave at once, the others are closed by the server.
    std::vector<qint32> ids;
    for (int i = 0; i < kClients; ++i) {
        ids.push_back(clients[size_t(i)]->client.playerId());
        // Clients 0, 2 and 4 shut down with their messages possibly still queued, so their goodbye
        // must come after the data. The id is saved first for the comparison at the end.
        if (i % 2 == 0)
            clients[size_t(i)]->client.shutdown();
    }
    // All 1800 messages must be in before clients 1, 3 and 5 are kicked. A kick during the
    // transfer could cut messages off, and the expected count of 300 per player would no longer be
    // fixed.
    ASSERT_TRUE(waitUntil([&] { return s.received.size() == size_t(kClients * kEach); }, 30000));
    for (int i = 1; i < kClients; i += 2)
        s.server.disconnectPlayer(ids[size_t(i)]);
    ASSERT_TRUE(waitUntil([&] { return s.destroyed.size() == size_t(kClients); }, 10000));
    // Everyone has left by now; this broadcast and the pause after it give a stray event the
    // chance to land behind a player's "destroyed".
    s.server.sendToAll("after");
    pumpFor(100);

    EXPECT_FALSE(offThread);
    // The full log of one player has 302 entries: one creation, 300 messages, one destruction.
    // Comparing the vectors whole checks count and order together.
    std::vector<std::string> expected = {"created"};
    expected.insert(expected.end(), kEach, "message");
    expected.push_back("destroyed");
    for (const qint32 id : ids)
        EXPECT_EQ(events[id], expected) << "player " << id;
    EXPECT_GE(s.server.counters().bytesIn, sentBytes);
    EXPECT_EQ(s.server.connectedClientCount(), 0);
}

TEST(Session, AFullSessionRefusesTheNextClientAndPendingConnectionsTakeNoSeat) {
    ServerProbe s;
    const quint16 port = s.host(3); // the own player and two clients
    RawPeer lurker;                 // connected, never says hello
    ASSERT_TRUE(lurker.connectTo(port));
    // The silent connection must be known to the server before the others join, or the test would
    // not show that a pending connection leaves both client seats free.
    ASSERT_TRUE(waitUntil([&] { return s.server.pendingConnectionCount() == 1; }));

    ClientProbe a, b, c;
    ASSERT_TRUE(a.connect(port).connected());
    ASSERT_TRUE(b.connect(port).connected());
    // The own player, a and b make three, the maximum, so c is turned away. It learns this through
    // its connect outcome, stays unable to send, and gets no player on the server.
    const ConnectOutcome full = c.connect(port);
    EXPECT_EQ(full.result, ConnectResult::SessionFull);
    EXPECT_FALSE(full.description.isEmpty());
    EXPECT_FALSE(c.client.isConnected());
    EXPECT_FALSE(c.client.send("x"));
    EXPECT_EQ(s.created.size(), 3u);

    // A departure frees its seat.
    a.client.shutdown();
    // Wait for the destruction before the next connect, because the seat may still count as taken
    // until the server has noticed the departure.
    ASSERT_TRUE(waitUntil([&] { return s.destroyed.size() == 1; }));
    ClientProbe d;
    EXPECT_TRUE(d.connect(port).connected());
    // A refused client had no session, so there is nothing to terminate: the refusal shows up as
    // an outcome and not as a second signal.
    EXPECT_TRUE(c.terminated.empty());
}

TEST(Session, AWrongApplicationGuidIsRefused) {
    ServerProbe s;
    const quint16 port = s.host();
    ClientProbe c;
    const ConnectOutcome o =
        c.connect(port, "x", "127.0.0.1", QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    EXPECT_EQ(o.result, ConnectResult::WrongApplication);
    EXPECT_FALSE(o.description.isEmpty());
    // Leaves time for a late createPlayer or a second completion, either of which would break the
    // two counts that follow.
    pumpFor(50);
    EXPECT_EQ(s.created.size(), 1u);
    EXPECT_EQ(c.outcomes.size(), 1u);
}

TEST(Session, HandshakeRefusalsCarryTheirReasonCodeAndClose) {
    // One hello frame as raw bytes, with the reason that the refusal must carry.
    struct Case {
        const char* name;
        QByteArray hello;
        RefuseReason reason;
    };
    // The same limits feed the case table and the server, so that "one character too long" is
    // measured against the value the server really uses.
    const Limits limits = fastLimits();
    // Each case breaks one thing in an otherwise good hello, apart from the last. The unreadable
    // one has two payload bytes, too few even for the four-byte magic. The last has maxNameChars
    // letters plus a line feed, so it breaks both name rules, and the length must win.
    const Case cases[] = {
        {"wrong guid", helloWith(kHelloMagic, kProtocolVersion, "{other}", "n"),
         RefuseReason::WrongApplication},
        {"bad magic", helloWith(0x12345678, kProtocolVersion, kGuid, "n"),
         RefuseReason::BadHandshake},
        {"other version", helloWith(kHelloMagic, kPasswordProtocolVersion + 1, kGuid, "n"),
         RefuseReason::BadHandshake},
        {"unreadable hello", encodeFrame(FrameKind::Hello, QByteArray("\x5a\x4e", 2)),
         RefuseReason::BadHandshake},
        {"name too long",
         helloWith(kHelloMagic, kProtocolVersion, kGuid, QString(limits.maxNameChars + 1, 'n')),
         RefuseReason::NameTooLong},
        {"line feed in the name", helloWith(kHelloMagic, kProtocolVersion, kGuid, "Ann\nBob"),
         RefuseReason::NameHasControlCharacters},
        {"NUL in the name",
         helloWith(kHelloMagic, kProtocolVersion, kGuid, QStringLiteral("Ann") + QChar(0)),
         RefuseReason::NameHasControlCharacters},
        {"tab in the name", helloWith(kHelloMagic, kProtocolVersion, kGuid, "\tAnn"),
         RefuseReason::NameHasControlCharacters},
        {"unit separator", helloWith(kHelloMagic, kProtocolVersion, kGuid, "A\x1f"),
         RefuseReason::NameHasControlCharacters},
        {"DEL", helloWith(kHelloMagic, kProtocolVersion, kGuid, "A\x7f"),
         RefuseReason::NameHasControlCharacters},
        {"line separator",
         helloWith(kHelloMagic, kProtocolVersion, kGuid, QStringLiteral("A\u2028")),
         RefuseReason::NameHasControlCharacters},
        {"paragraph separator",
         helloWith(kHelloMagic, kProtocolVersion, kGuid, QStringLiteral("\u2029")),
         RefuseReason::NameHasControlCharacters},
        // The name limit is judged first.
        {"too long and a line feed",
         helloWith(kHelloMagic, kProtocolVersion, kGuid,
                   QString(limits.maxNameChars, 'n') + QStringLiteral("\n")),
         RefuseReason::NameTooLong},
    };
    ServerProbe s(limits);
    const quint16 port = s.host();
    // All cases run against one server with a fresh connection each, so this also shows that a
    // refusal leaves the server able to judge the next hello.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.connectTo(port));
        peer.send(c.hello);
        const auto payload = peer.nextFrame(FrameKind::Refuse);
        ASSERT_TRUE(payload);
        const auto refusal = decodeRefuse(*payload);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->reason, quint8(c.reason));
        EXPECT_FALSE(refusal->description.isEmpty());
        // The refusal has been read by now, so the close comes after the reason and does not
        // swallow it.
        EXPECT_TRUE(peer.waitClosed());
    }
    EXPECT_EQ(s.created.size(), 1u);
    // A name exactly at the limit is fine, and so are the neighbours of the refused characters
    // (C1 controls, the no-break space, other separators).
    ClientProbe ok;
    EXPECT_TRUE(ok.connect(port, QString(limits.maxNameChars, 'n')).connected());
    // These sit right beside refused characters: the space after U+001F, the tilde before DEL,
    // U+0080 after DEL, U+2027 before the line separator and U+202A after the paragraph separator.
    // The emoji takes two UTF-16 units, so it shows that surrogates are not mistaken for controls.
    const QString printable = QStringLiteral(" ~") + QChar(0x80) + QChar(0x9F) + QChar(0xA0) +
                              QChar(0x2027) + QChar(0x202A) + QStringLiteral("\U0001F600");
    ClientProbe odd;
    EXPECT_TRUE(odd.connect(port, printable).connected());
    EXPECT_EQ(s.server.clientName(odd.client.playerId()), printable);

    // The refusal's description reaches the client's outcome whole, for it to show.
    ClientProbe broken;
    // The client's setClientInfo accepts this name, as connect() expects it to, so the refusal
    // comes from the server. The specific reason reaches the application as the general result
    // Failed, and the description carries the detail.
    const ConnectOutcome refused = broken.connect(port, QStringLiteral("two\nlines"));
    EXPECT_EQ(refused.result, ConnectResult::Failed);
    EXPECT_EQ(refused.description, u"The player name may not contain line breaks, tabs or other "
                                   "control characters");
    // The length, in contrast, is checked by the client itself and reported by the return value,
    // with no server involved.
    EXPECT_EQ(ok.client.setClientInfo(QString(limits.maxNameChars + 1, 'n')).number,
              kErrorNameTooLong);
}

// Each bad peer is cut off; the honest client beside it notices nothing.
TEST(Session, ABadPeerIsDisconnectedAndNobodyElseNotices) {
    // handshakeFirst tells whether the bytes are sent by an accepted player or by a connection
    // that has not said a valid hello, as the limits and the expected signals differ.
    struct Case {
        const char* name;
        bool handshakeFirst;
        QByteArray bytes;
    };
    const Limits limits = fastLimits();
    // Only a header is built: a little-endian length one above the limit, then the kind byte. No
    // body follows, so the server has to cut the peer off on the announced length without waiting
    // for the data.
    QByteArray oversize(kHeaderBytes, '\0');
    qToLittleEndian<quint32>(quint32(limits.maxClientFrameBytes + 1), oversize.data());
    oversize[4] = char(FrameKind::Data);
    QByteArray oversizeHello = oversize;
    qToLittleEndian<quint32>(quint32(limits.maxHelloBytes + 1), oversizeHello.data());
    // In the hex cases the first four bytes are the little-endian length. 03000000 announces three
    // bytes, the kind 09 and two of payload; 00000000 announces a frame without room for its kind
    // byte. In the first case the letters "GET " read as a length give 542393671.
    const Case cases[] = {
        {"garbage instead of a hello", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"data before the handshake", false, encodeFrame(FrameKind::Data, "\x01")},
        {"oversize frame before the handshake", false, oversizeHello},
        {"oversize frame", true, oversize},
        {"unknown frame kind", true, QByteArray::fromHex("0300000009aabb")},
        {"zero-length frame", true, QByteArray::fromHex("00000000")},
        {"second hello", true, encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"again"))},
    };
    ServerProbe s(limits);
    const quint16 port = s.host();
    ClientProbe honest;
    ASSERT_TRUE(honest.connect(port, "honest").connected());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t createdBefore = s.created.size();
        RawPeer bad;
        ASSERT_TRUE(bad.connectTo(port));
        // Zero stands for "never became a player", which works because the server does not hand
        // out id 0.
        qint32 badId = 0;
        if (c.handshakeFirst) {
            bad.sendHello();
            ASSERT_TRUE(bad.nextFrame(FrameKind::Welcome));
            // The id is taken from the end of the log, so the new entry must be there first;
            // otherwise the previous player's id would be picked up and checked.
            ASSERT_TRUE(waitUntil([&] { return s.created.size() == createdBefore + 1; }));
            badId = s.created.back();
        }
        bad.send(c.bytes);
        EXPECT_TRUE(bad.waitClosed());
        if (badId) {
            // A peer that was a player must also be reported as destroyed, not just lose its
            // socket.
            EXPECT_TRUE(waitUntil([&] { return s.destroyedHas(badId); }));
        }
    }
    s.server.sendToAll("still here");
    ASSERT_TRUE(waitUntil([&] { return !honest.received.empty(); }));
    // The honest client has been connected through all seven cases, and a broadcast that still
    // arrives proves its connection and the fan-out are intact.
    EXPECT_EQ(honest.received.back(), "still here");
    EXPECT_TRUE(honest.terminated.empty());
    EXPECT_TRUE(honest.client.isConnected());
    EXPECT_FALSE(s.destroyedHas(honest.client.playerId()));
    EXPECT_TRUE(s.received.empty()) << "no bad byte became a message";
}

// Sets two kinds of silence against an honest but idle client. After a hello the dead-peer timeout
// applies, before it the shorter handshake timeout, and the idle client must outlive both although
// it sends no messages.
TEST(Session, SilenceIsDetectedOnBothSidesButAnIdleHonestPeerStays) {
    const Limits limits = fastLimits();
    ServerProbe s(limits);
    const quint16 port = s.host();

    RawPeer mute; // says hello, then nothing, not even heartbeats
    ASSERT_TRUE(mute.connectTo(port));
    mute.sendHello();
    ASSERT_TRUE(mute.nextFrame(FrameKind::Welcome));
    ASSERT_TRUE(waitUntil([&] { return s.created.size() == 2; }));
    const qint32 muteId = s.created.back();

    RawPeer lurker; // never says hello at all
    ASSERT_TRUE(lurker.connectTo(port));

    ClientProbe idle;
    ASSERT_TRUE(idle.connect(port).connected());

    // The extra 1500 ms is slack for a busy machine, not part of the rule.
    EXPECT_TRUE(mute.waitClosed(limits.deadPeerTimeoutMs + 1500));
    EXPECT_TRUE(s.destroyedHas(muteId));
    EXPECT_TRUE(lurker.waitClosed(limits.handshakeTimeoutMs + 1500));
    EXPECT_EQ(s.server.pendingConnectionCount(), 0);

    // Three full timeouts without a single message from the idle client. It can stay only because
    // the transport keeps the connection alive by itself, which the mute raw socket does not do.
    pumpFor(3 * limits.deadPeerTimeoutMs);
    EXPECT_TRUE(idle.client.isConnected());
    EXPECT_TRUE(idle.terminated.empty());
    EXPECT_FALSE(s.destroyedHas(idle.client.playerId()));

    // The client's side: a server that welcomes and then falls silent.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = silent.nextPendingConnection();
        peer->write(encodeFrame(FrameKind::Welcome, welcomePayload(99, u"quiet")));
    });
    ClientProbe c(limits);
    ASSERT_TRUE(c.connect(silent.serverPort()).connected());
    EXPECT_EQ(c.client.playerId(), 99);
    EXPECT_TRUE(waitUntil([&] { return !c.terminated.empty(); }, limits.deadPeerTimeoutMs + 1500));
    EXPECT_FALSE(c.client.isConnected());
    EXPECT_FALSE(c.client.send("x"));
}

// Ending the session from the server's side: each client must get exactly one terminateSession,
// while the server reports no destroyPlayer for the players it drops by its own shutdown.
TEST(Session, ClosingTheServerEndsEveryClientsSessionAndSignalsNothingMore) {
    ServerProbe s;
    const quint16 port = s.host();
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<ClientProbe>());
        ASSERT_TRUE(clients.back()->connect(port).connected());
    }
    s.server.shutdown();
    EXPECT_FALSE(s.server.isHosting());
    EXPECT_FALSE(s.server.localAddressUrl(0));
    for (const auto& c : clients) {
        EXPECT_TRUE(waitUntil([&] { return !c->terminated.empty(); }));
        EXPECT_FALSE(c->client.isConnected());
        EXPECT_FALSE(c->client.send("x"));
    }
    pumpFor(100);
    for (const auto& c : clients)
        EXPECT_EQ(c->terminated.size(), 1u);
    EXPECT_TRUE(s.destroyed.empty());
    s.server.shutdown(); // twice is harmless
    // A shutdown is final. The same server object cannot host again and says so with its own error
    // number.
    EXPECT_EQ(s.server.host(0, kGuid, 2, "again").number, kErrorShutDown);
}

TEST(Session, ClientShutdownFlushesWhatWasSentAndSaysGoodbye) {
    ServerProbe s;
    const quint16 port = s.host();
    ClientProbe c;
    ASSERT_TRUE(c.connect(port).connected());
    // The id is read while the session is still up, for the comparison after the client has shut
    // down.
    const qint32 id = c.client.playerId();
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(c.client.send(QByteArray(1000, char(i))));
    // No wait lies between the sends and this call, so much of the 300000 bytes may still be
    // queued in the client. The shutdown has to push it out before the goodbye, while refusing
    // anything new at once.
    c.client.shutdown();
    EXPECT_FALSE(c.client.send("late"));
    ASSERT_TRUE(waitUntil([&] { return !s.destroyed.empty(); }));
    EXPECT_EQ(s.received.size(), 300u);
    // char(299) keeps the low eight bits, 299 - 256 = 43, so the last message is a thousand bytes
    // of value 43, as the sending loop produced it.
    EXPECT_EQ(s.received.back().second, QByteArray(1000, char(299)));
    EXPECT_EQ(s.destroyed[0].first, id);
    EXPECT_EQ(s.destroyed[0].second, u"The player left the session");
    // The client asked for the end itself, so it gets no terminateSession. The second shutdown
    // that follows must be harmless.
    EXPECT_TRUE(c.terminated.empty());
    c.client.shutdown();
}

TEST(Session, DisconnectPlayerDeliversWhatWasQueuedThenCloses) {
    ServerProbe s;
    const quint16 port = s.host();
    ClientProbe kicked, other;
    ASSERT_TRUE(kicked.connect(port).connected());
    ASSERT_TRUE(other.connect(port).connected());
    // Large enough that the message may still be partly queued when the kick follows directly
    // behind it; the kicked client must nevertheless get it whole.
    s.server.sendToAll(QByteArray(200000, 'q'));
    s.server.disconnectPlayer(kicked.client.playerId());
    EXPECT_TRUE(s.destroyed.empty()) << "no signal from inside the call";
    // The player is still known right after the call. It remains a player until destroyPlayer is
    // emitted, so a caller can still look up the name in between.
    EXPECT_FALSE(s.server.clientName(kicked.client.playerId()) == std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !kicked.terminated.empty(); }));
    ASSERT_EQ(kicked.received.size(), 1u);
    EXPECT_EQ(kicked.received[0].size(), 200000);
    ASSERT_TRUE(waitUntil([&] { return s.destroyedHas(kicked.client.playerId()); }));
    s.server.sendToAll("after");
    // The other client ends with two messages and the kicked one with a single one, so the later
    // broadcast reached only the player who stayed.
    ASSERT_TRUE(waitUntil([&] { return other.received.size() == 2; }));
    EXPECT_TRUE(other.terminated.empty());
    EXPECT_EQ(kicked.received.size(), 1u);
}

// The peer is a plain socket that is never read, so the backlog really builds up.
TEST(Session, AClientThatStopsReadingIsCutOffAtTheBacklogLimit) {
    Limits limits = fastLimits();
    // The limit equals sixteen of the 16 KiB chunks sent below, on top of what the kernel's socket
    // buffers take in.
    limits.maxBacklogBytes = 256 * 1024;
    limits.deadPeerTimeoutMs = 60000; // only the backlog may end it
    ServerProbe s(limits);
    const quint16 port = s.host();
    ClientProbe honest(limits);
    ASSERT_TRUE(honest.connect(port, "reader").connected());

    const int fd = helloFromASmallReader(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return s.created.size() == 3; }));
    const qint32 sleeperId = s.created.back();

    const QByteArray chunk(16 * 1024, 's');
    int sent = 0;
    // The count is a stop for the case that no cut-off comes: 2000 chunks are about 32 MB, far
    // above the limit.
    while (!s.destroyedHas(sleeperId) && sent < 2000) {
        const size_t before = s.destroyed.size();
        s.server.sendToAll(chunk);
        ASSERT_EQ(s.destroyed.size(), before) << "sendToAll must not signal";
        ++sent;
        // Lets the server emit the pending destruction and lets the honest client, which has the
        // same backlog limit, drain its share between two chunks.
        pumpFor(1);
    }
    EXPECT_TRUE(s.destroyedHas(sleeperId));
    ::close(fd);
    s.server.sendToAll("after");
    // The honest reader must have every chunk that was sent plus the final message, including
    // those sent while the other one was stuck.
    ASSERT_TRUE(waitUntil([&] { return honest.received.size() == size_t(sent + 1); }, 20000));
    EXPECT_EQ(honest.received.back(), "after");
    EXPECT_TRUE(honest.terminated.empty());
}

// A reader that is far behind gets only the newest copy of each whole, where the kind of whole
// puts it, and every other message; a departure keeps the copies that wait before it.
TEST(Session, AClientFarBehindGetsOnlyTheNewestWholesInTheirPlaces) {
    Limits limits = fastLimits();
    limits.maxBacklogBytes = 16 << 20; // it catches up in the end
    // The raw socket sends no heartbeats, so with the quick timeout it would be dropped as dead
    // before it starts to read.
    limits.deadPeerTimeoutMs = 60000;
    ServerProbe s(limits);
    const quint16 port = s.host();
    const int fd = helloFromASmallReader(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return s.created.size() == 2; }));

    // More than the kernel holds for it, so that what follows waits in the server.
    constexpr int kFill = 80;
    const QByteArray chunk(16 * 1024, 'f');
    for (int i = 0; i < kFill; ++i) {
        s.server.sendToAll(chunk);
        pumpFor(1);
    }
    // Stream 0 is replaced in place: L1 to L10 take over the slot of L0, ahead of m0. Stream 1 is
    // replaced at the end: each new S drops the waiting copy and queues behind the latest m. At i
    // = 10 the "left" message pins L10 and S10, so L11 and S11 start new slots behind it.
    for (int i = 0; i < 20; ++i) {
        s.server.sendWholeToAll(0, Supersede::InPlace, "L" + QByteArray::number(i));
        s.server.sendToAll("m" + QByteArray::number(i));
        s.server.sendWholeToAll(1, Supersede::AtEnd, "S" + QByteArray::number(i));
        if (i == 10)
            s.server.sendToAllAfterLatest(0, "left");
        pumpFor(1);
    }
    s.server.sendToAll("end");

    std::vector<QByteArray> got;
    QByteArray pending;
    ASSERT_TRUE(waitUntil(
        [&] {
            char buffer[65536];
            ssize_t n;
            // Reads without blocking and drains whatever the kernel has, then returns to the wait.
            // A blocking read could stall the thread on which the server still has to send the
            // rest.
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                pending.append(buffer, qsizetype(n));
            for (;;) {
                // Five bytes are the length field and the kind, the least that a frame can have.
                if (pending.size() < 5)
                    break;
                // The length counts the kind byte but not itself. For "end" it is 4, so the
                // payload is the 3 bytes from offset 5 and the whole frame takes 8. An incomplete
                // frame stays in pending until more arrives.
                const quint32 length = qFromLittleEndian<quint32>(pending.constData());
                if (pending.size() < 4 + qsizetype(length))
                    break;
                // The welcome and other control frames are skipped, so got holds application
                // messages alone.
                if (FrameKind(quint8(pending[4])) == FrameKind::Data)
                    got.push_back(pending.mid(5, qsizetype(length) - 1));
                pending.remove(0, 4 + qsizetype(length));
            }
            return !got.empty() && got.back() == "end";
        },
        20000));
    ::close(fd);
    // This must be an ASSERT, since the checks below step kFill entries into the vector and would
    // run past its end if fewer had arrived.
    ASSERT_GE(got.size(), size_t(kFill));
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kFill,
                            [&](const QByteArray& m) { return m == chunk; }));
    // Of the 20 copies in each stream two survive, the newest before "left" and the newest after
    // it, while all twenty m messages arrive. L19 stands in the slot that L11 opened, right behind
    // "left", and S19 behind m19.
    std::vector<QByteArray> expected = {"L10"};
    for (int i = 0; i <= 10; ++i)
        expected.push_back("m" + QByteArray::number(i));
    expected.insert(expected.end(), {"S10", "left", "L19"});
    for (int i = 11; i < 20; ++i)
        expected.push_back("m" + QByteArray::number(i));
    expected.insert(expected.end(), {"S19", "end"});
    EXPECT_EQ(std::vector<QByteArray>(got.begin() + kFill, got.end()), expected);
    EXPECT_TRUE(s.destroyed.empty());
}

// Each block fails at a different stage of a connect: the TCP connection, the name lookup, the
// wait for an answer, and the answer itself. Each must end in one outcome with its own result.
TEST(Session, ConnectFailuresCompleteOnceWithTheirResult) {
    {
        ClientProbe c;
        const ConnectOutcome o = c.connect(unusedPort());
        EXPECT_EQ(o.result, ConnectResult::NoServer) << o.description.toStdString();
        EXPECT_FALSE(o.description.isEmpty());
    }
    {
        ClientProbe c;
        // The top-level domain .invalid is reserved and does not resolve, so the port has no
        // influence on the result.
        const ConnectOutcome o = c.connect(4000, "x", "no-such-host.invalid");
        EXPECT_EQ(o.result, ConnectResult::HostNotFound) << o.description.toStdString();
    }
    {
        // Accepts the connection but never answers the hello.
        QTcpServer mute;
        ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
        Limits limits = fastLimits();
        // The TCP connection succeeds here, so this shows that the connect timeout also covers the
        // wait for the welcome.
        limits.connectTimeoutMs = 300;
        ClientProbe c(limits);
        const ConnectOutcome o = c.connect(mute.serverPort());
        EXPECT_EQ(o.result, ConnectResult::TimedOut) << o.description.toStdString();
    }
    {
        // A server that answers with something else entirely.
        QTcpServer stranger;
        ASSERT_TRUE(stranger.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&stranger, &QTcpServer::newConnection, [&] {
            // Read as a frame, the first four letters would be a length of 759714643. The client
            // must give up on such an answer and report Failed, not wait for its timeout.
            stranger.nextPendingConnection()->write("SSH-2.0-OpenSSH_9.2\r\n");
        });
        ClientProbe c;
        const ConnectOutcome o = c.connect(stranger.serverPort());
        EXPECT_EQ(o.result, ConnectResult::Failed) << o.description.toStdString();
    }
    ClientProbe idle;
    EXPECT_FALSE(idle.client.send("x"));
    // Bad arguments are rejected by the return value, before any connect begins, so no completion
    // signal is needed to learn of them.
    EXPECT_EQ(idle.client.connectToSession("", 1, kGuid).number, kErrorInvalidParameter);
    // A shutdown in the middle of a connect silences it.
    ClientProbe quitter;
    // The call returns ok before the lookup has finished, which leaves the following shutdown in
    // the middle of the attempt.
    ASSERT_TRUE(quitter.client.connectToSession("no-such-host.invalid", 4000, kGuid).ok());
    quitter.client.shutdown();
    pumpFor(200);
    EXPECT_TRUE(quitter.outcomes.empty());
    // As on the server, a shutdown cannot be undone: the client object refuses later connects.
    EXPECT_EQ(quitter.client.connectToSession("127.0.0.1", 1, kGuid).number, kErrorShutDown);
}

TEST(Session, HostingReportsItsAddressAndAPortInUse) {
    ServerProbe s;
    EXPECT_FALSE(s.server.localAddressUrl(0));
    const quint16 port = s.host();
    const auto url = s.server.localAddressUrl(0);
    ASSERT_TRUE(url);
    // The host name must be a dotted IPv4 address and the port the one actually bound, not the 0
    // that was asked for.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^x-zanthe:/provider=tcp;hostname=\\d+\\.\\d+\\."
                                                  "\\d+\\.\\d+;port=%1$")
                                       .arg(port))
                    .match(*url)
                    .hasMatch())
        << url->toStdString();
    // Index 0 is the single address in the list; the next index gives an empty optional, as index
    // 0 did before hosting.
    EXPECT_FALSE(s.server.localAddressUrl(1));
    EXPECT_EQ(s.server.host(0, kGuid, 2, "x").number, kErrorAlreadyHosting);

    ServerProbe second;
    // Asks for the exact port the first server holds. The failure must leave the second one not
    // hosting and without an own player.
    const TransportError e = second.server.host(port, kGuid, 4, "second");
    EXPECT_EQ(e.number, kErrorAddressInUse);
    EXPECT_EQ(e.description, QStringLiteral("The address is already in use (port %1)").arg(port));
    EXPECT_FALSE(second.server.isHosting());
    EXPECT_TRUE(second.created.empty());
    // A maximum of zero players is rejected, as it would leave no room even for the server's own
    // player.
    EXPECT_EQ(ServerProbe().server.host(0, kGuid, 0, "x").number, kErrorInvalidParameter);
}

TEST(Session, AnIpv6ClientCanJoin) {
    {
        // A trial listen on the IPv6 loopback finds out whether the machine supports it; the skip
        // leaves the test. The inner scope closes the trial listener before the real server
        // starts.
        QTcpServer v6;
        if (!v6.listen(QHostAddress::LocalHostIPv6, 0))
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ServerProbe s;
    const quint16 port = s.host();
    ClientProbe bare, bracketed;
    // An IPv6 literal must be accepted both bare and in the square brackets used in URLs.
    EXPECT_TRUE(bare.connect(port, "v6", "::1").connected());
    EXPECT_TRUE(bracketed.connect(port, "v6", "[::1]").connected());
    ClientProbe byName; // "localhost" may resolve to ::1 first, 127.0.0.1 second, or only one
    EXPECT_TRUE(byName.connect(port, "name", "localhost").connected());
}

// Both programs may end the transport from inside one of its own signals; frames still waiting
// in the same read must then be dropped, not delivered from a dead object.
TEST(Session, ShuttingDownFromInsideASignalStopsEverythingAtOnce) {
    ServerProbe s;
    const quint16 port = s.host();
    // Connected after the probe's own slot. Qt calls slots in the order of connection, so the
    // first message is logged before the shutdown and the count below is 1, not 0.
    QObject::connect(&s.server, &SessionServer::receive,
                     [&](qint32, const QByteArray&) { s.server.shutdown(); });
    ClientProbe c;
    ASSERT_TRUE(c.connect(port).connected());
    for (int i = 0; i < 5; ++i)
        c.client.send("m");
    ASSERT_TRUE(waitUntil([&] { return !c.terminated.empty(); }));
    EXPECT_EQ(s.received.size(), 1u);
    EXPECT_TRUE(s.destroyed.empty());

    // The client side: welcome and data arrive in one read, and the first signal shuts down.
    QTcpServer fake;
    ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, 0));
    // One write carries all three frames, so they can reach the client in a single read. After the
    // shutdown in connectComplete the data must not be received, and the goodbye must not end the
    // session a second time.
    QObject::connect(&fake, &QTcpServer::newConnection, [&] {
        QByteArray burst = encodeFrame(FrameKind::Welcome, welcomePayload(5, u"x"));
        appendFrame(burst, FrameKind::Data, "one");
        appendFrame(burst, FrameKind::Goodbye, {});
        fake.nextPendingConnection()->write(burst);
    });
    auto quitter = std::make_unique<ClientProbe>();
    // The probe logged the outcome in its earlier slot, so connect() still returns a connected
    // outcome although this slot has already shut the client down.
    QObject::connect(&quitter->client, &SessionClient::connectComplete,
                     [&] { quitter->client.shutdown(); });
    ASSERT_TRUE(quitter->connect(fake.serverPort()).connected());
    pumpFor(200);
    EXPECT_TRUE(quitter->received.empty());
    EXPECT_TRUE(quitter->terminated.empty());
}

// Departures from the front, the middle and the end of the fan-out, by goodbye, by kick and by
// a dropped connection: every client still there gets every later broadcast.
TEST(Session, AfterDeparturesInAnyOrderEveryRemainingClientGetsEveryBroadcast) {
    ServerProbe s;
    const quint16 port = s.host(16);
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (int i = 0; i < 7; ++i) {
        clients.push_back(std::make_unique<ClientProbe>());
        ASSERT_TRUE(clients.back()->connect(port, QString::number(i)).connected());
    }
    std::vector<bool> gone(clients.size(), false);
    const auto leave = [&](size_t i, int how) {
        // The id must be read first, because the third way of leaving destroys the client object.
        const qint32 id = clients[i]->client.playerId();
        if (how == 0)
            clients[i]->client.shutdown();
        else if (how == 1)
            s.server.disconnectPlayer(id);
        else
            clients[i].reset(); // the socket just closes
        gone[i] = true;
        // An ASSERT in a lambda leaves just the lambda. Waiting here makes sure the server has
        // dropped the player before the next broadcast goes out.
        ASSERT_TRUE(waitUntil([&] { return s.destroyedHas(id); }));
    };
    int sent = 0;
    const auto broadcastReachesTheRest = [&] {
        // The running number makes each text unique, so a match on the last message received
        // cannot come from an earlier broadcast.
        const QByteArray m = "b" + QByteArray::number(sent++);
        s.server.sendToAll(m);
        for (size_t i = 0; i < clients.size(); ++i) {
            // The flag is tested before the pointer is used, since a dropped client's entry is
            // null.
            if (gone[i])
                continue;
            SCOPED_TRACE(i);
            ASSERT_TRUE(waitUntil(
                [&] { return !clients[i]->received.empty() && clients[i]->received.back() == m; }));
        }
    };
    // The first number is the client, the second how it leaves. After 0, 6 and 3 are gone, client
    // 1 is the new front and client 5 the new end, so both ends are removed twice. Clients 2 and 4
    // remain.
    for (const auto& [index, how] : {std::pair{0, 0}, {6, 1}, {3, 2}, {1, 1}, {5, 0}}) {
        leave(size_t(index), how);
        broadcastReachesTheRest();
    }
    EXPECT_EQ(s.server.connectedClientCount(), 2);
}
