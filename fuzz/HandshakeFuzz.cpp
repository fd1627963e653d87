// The handshake as the server lives it: the input is everything a fresh connection sends. It
// goes over loopback to a real SessionServer, and the outcome must be the one the hello rules
// give for those bytes: a welcome (and a player) only for a readable hello with our magic,
// version, GUID and a name within the limit and free of control characters; a refusal for a
// readable frame that breaks one of them; a plain close for anything else. Afterwards nothing may
// be left behind: no pending connection, no seat, no player.
//
// The hello decoders get the same bytes too, and what they accept must encode back to itself.

#include "FuzzCheck.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <cstdint>
#include <memory>
#include <optional>

using namespace zanthe::transport;
using namespace zanthe::transport::wire;

namespace {

const QString kGuid = QStringLiteral("{0F0F0F0F-FFFF-4000-8000-F022ED0A5E00}");

struct World {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<SessionServer> server;
    int created = 0; // createPlayer for clients (the server's own player not counted)
    int destroyed = 0;
    int received = 0;
    qint32 lastId = 0;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        static int argc = 1;
        static char name[] = "fuzz_handshake";
        static char* argv[] = {name, nullptr};
        w->app = std::make_unique<QCoreApplication>(argc, argv);
        Limits limits;
        limits.maxNameChars = 16; // short, so that both sides of the limit are easy to reach
        w->server = std::make_unique<SessionServer>(limits);
        bool own = true;
        QObject::connect(w->server.get(), &SessionServer::createPlayer,
                         [w, own](qint32 id) mutable {
                             if (own) {
                                 own = false;
                                 return;
                             }
                             FUZZ_CHECK(id != 0);
                             ++w->created;
                             w->lastId = id;
                         });
        QObject::connect(w->server.get(), &SessionServer::destroyPlayer,
                         [w](qint32, const QString&) { ++w->destroyed; });
        QObject::connect(w->server.get(), &SessionServer::receive,
                         [w](qint32, const QByteArray&) { ++w->received; });
        // Two seats: the own player and one client, so a welcomed client never finds it full.
        FUZZ_CHECK(w->server->host(0, kGuid, 2, QStringLiteral("fuzz")).ok());
        return w;
    }();
    return *w;
}

template <typename Pred> bool pumpUntil(Pred done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

enum class Outcome { Welcome, Refuse, Close, Incomplete };

// What the server must do with these bytes, from the handshake rules alone.
Outcome expectedOutcome(QByteArrayView bytes, const Limits& limits) {
    FrameAssembler first(limits.maxHelloBytes);
    first.append(bytes);
    const auto status = first.next();
    if (status == FrameAssembler::Status::NeedMore)
        return Outcome::Incomplete;
    if (status != FrameAssembler::Status::Frame || first.kind() != FrameKind::Hello)
        return Outcome::Close;
    const auto hello = decodeHello(first.payload());
    if (!hello || hello->magic != kHelloMagic ||
        (hello->version != kProtocolVersion && hello->version != kPasswordProtocolVersion))
        return Outcome::Refuse;
    if (hello->guid.compare(kGuid, Qt::CaseInsensitive) != 0)
        return Outcome::Refuse;
    if (hello->name.size() > limits.maxNameChars)
        return Outcome::Refuse;
    for (const QChar c : hello->name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == 0x2028 || u == 0x2029)
            return Outcome::Refuse;
    }
    if (hello->password && hello->password->size() > limits.maxPasswordChars)
        return Outcome::Refuse;
    return Outcome::Welcome;
}

void checkDecoders(QByteArrayView payload) {
    if (const auto hello = decodeHello(payload);
        hello &&
        (hello->version == kProtocolVersion || hello->version == kPasswordProtocolVersion)) {
        QByteArray again = helloPayload(hello->guid, hello->name, hello->password);
        // The encoder writes our magic and version; put the decoded ones back before comparing.
        std::memcpy(again.data(), &hello->magic, 4);
        std::memcpy(again.data() + 4, &hello->version, 2);
        FUZZ_CHECK(again == payload);
    }
    if (const auto welcome = decodeWelcome(payload))
        FUZZ_CHECK(welcomePayload(welcome->playerId, welcome->sessionName) == payload);
    if (const auto refuse = decodeRefuse(payload)) {
        QByteArray again = refusePayload(RefuseReason(refuse->reason), refuse->description);
        FUZZ_CHECK(again == payload);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    checkDecoders(bytes);
    if (size > 5)
        checkDecoders(bytes.sliced(5)); // the payload, when the input is a whole frame

    World& w = world();
    SessionServer& server = *w.server;
    const Outcome expected = expectedOutcome(bytes, server.limits());
    const int created = w.created, destroyed = w.destroyed;

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, server.port());
    FUZZ_CHECK(peer.waitForConnected(5000));
    peer.write(bytes.data(), bytes.size());
    peer.flush();

    QByteArray answer;
    bool closed = false;
    QObject::connect(&peer, &QTcpSocket::readyRead, [&] { answer += peer.readAll(); });
    QObject::connect(&peer, &QTcpSocket::disconnected, [&] { closed = true; });

    if (expected == Outcome::Incomplete) {
        // The server waits for the rest; it must not have answered or made a player so far.
        pumpUntil([&] { return closed || server.pendingConnectionCount() > 0; }, 2000);
        pumpUntil([] { return false; }, 3); // time for the server to misbehave
        FUZZ_CHECK(!closed);
        FUZZ_CHECK(answer.isEmpty());
        FUZZ_CHECK(w.created == created);
    } else {
        FUZZ_CHECK(pumpUntil([&] { return closed || answer.size() >= 5; }, 5000));
        // What the server answered first, if anything.
        std::optional<quint8> kind;
        if (answer.size() >= 5)
            kind = quint8(answer[4]);
        switch (expected) {
        case Outcome::Welcome:
            // The player exists either way; the welcome itself may be lost when what follows
            // the hello (a goodbye, a bad frame) makes the server cut the connection at once.
            FUZZ_CHECK(w.created == created + 1);
            FUZZ_CHECK(kind == quint8(FrameKind::Welcome) || (closed && answer.isEmpty()));
            break;
        case Outcome::Refuse:
            FUZZ_CHECK(kind == quint8(FrameKind::Refuse));
            FUZZ_CHECK(w.created == created);
            break;
        case Outcome::Close:
            FUZZ_CHECK(pumpUntil([&] { return closed; }, 5000));
            FUZZ_CHECK(answer.isEmpty());
            FUZZ_CHECK(w.created == created);
            break;
        case Outcome::Incomplete:
            break;
        }
    }
    // Hang up and check that the connection left nothing behind.
    peer.abort();
    FUZZ_CHECK(pumpUntil(
        [&] { return server.pendingConnectionCount() == 0 && server.connectedClientCount() == 0; },
        5000));
    FUZZ_CHECK(w.destroyed - destroyed == w.created - created);
    FUZZ_CHECK(server.isHosting());
    return 0;
}
