// LAN discovery over loopback: the datagrams' sizes, two real servers found with their texts,
// the budgets against a flood, and a server started without discovery that stays silent.

#include "TestSupport.h"
#include "codec/SessionConstants.h"
#include "console/HeadlessConsole.h"
#include "console/ServerCommandLine.h"
#include "discovery/DiscoveryBrowser.h"
#include "discovery/DiscoveryResponder.h"
#include "discovery/DiscoveryWire.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <optional>

#include <memory>
#include <tuple>
#include <variant>
#include <vector>

namespace zanthe {
namespace {

using codec::kApplicationGuid;
using codec::kSessionName;
using discovery::kQueryBytes;
using test::waitUntil;

// An answer no larger than its query means a forged sender address cannot turn the server into an
// amplifier. Long names are therefore cut to fit.
TEST(DiscoveryWire, AnAnswerIsNeverLargerThanItsQuery) {
    const QString longAscii(300, u'x');
    const QString longWide = QString(100, QChar(0x00e9)); // two bytes each in UTF-8
    // The last two names take 300 and 200 bytes in UTF-8, more than a whole datagram of 96, so
    // both must be cut.
    for (const QString& name : {QString(), codec::kSessionName, longAscii, longWide}) {
        SCOPED_TRACE(name.left(20).toStdString());
        discovery::Announcement a{name, 3, 10, 4000, true, 77};
        const QByteArray answer = discovery::encodeAnswer(a, 0x01020304);
        EXPECT_LE(answer.size(), kQueryBytes);
        const auto decoded = discovery::decodeAnswer(answer);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->nonce, 0x01020304u);
        // Whatever was cut, the rest must be an unchanged beginning of the name.
        EXPECT_EQ(name.left(decoded->announcement.sessionName.size()),
                  decoded->announcement.sessionName);
        // The fixed part takes 21 bytes, leaving at most 75 for the name. A cut at byte 75 would
        // split a two-byte character, which would decode to the replacement character.
        EXPECT_FALSE(decoded->announcement.sessionName.contains(QChar::ReplacementCharacter));
        EXPECT_EQ(decoded->announcement.players, 3);
        EXPECT_TRUE(decoded->announcement.isPrivate);
        EXPECT_EQ(decoded->announcement.server, 77u);
    }
    // The worked examples of docs/PROTOCOL.md, byte for byte.
    EXPECT_EQ(discovery::encodeQuery(0x1a2b3c4d).toHex(),
              QByteArray("5a515259010000004d3c2b1a") + QByteArray(84 * 2, '0'));
    // Numbers go out low byte first: port 4000 is 0x0fa0 and appears as a00f, and the nonce
    // 0x1a2b3c4d as 4d3c2b1a.
    EXPECT_EQ(
        discovery::encodeAnswer({codec::kSessionName, 2, 10, 4000, false, 0x5e6f7081}, 0x1a2b3c4d)
            .toHex(),
        QByteArray("5a414e53010002000a00a00f4d3c2b1a81706f5e29") +
            codec::kSessionName.toLatin1().toHex());
    // The 12 bytes of content and 84 zeros in the example above make 96. The padding is what gives
    // the answer its room.
    EXPECT_EQ(discovery::encodeQuery(5).size(), kQueryBytes);
    EXPECT_EQ(discovery::decodeQuery(discovery::encodeQuery(5)), 5u);
    // Only a whole query is one: shorter (an amplifier's dream) or longer is not.
    for (qsizetype size : {qsizetype(0), qsizetype(8), kQueryBytes - 1, kQueryBytes + 1})
        EXPECT_FALSE(
            discovery::decodeQuery(discovery::encodeQuery(5).leftJustified(size, '\0', true)))
            << size;
    // Byte 20 holds the name's length and the name follows it, so this datagram is 23 bytes long
    // with 2 of name.
    QByteArray lying = discovery::encodeAnswer({QStringLiteral("ab"), 1, 2, 3, false, 0}, 1);
    lying[20] = char(50); // claims more name than the datagram holds
    EXPECT_FALSE(discovery::decodeAnswer(lying));
}

// A real headless server with discovery on or off. Starting can fail, so tests check ok before
// they use port(). The log callback captures this, so the object must not be moved.
struct Server {
    explicit Server(qint32 maxPlayers, bool discovery = true,
                    std::optional<QString> password = std::nullopt) {
        console::HeadlessConsole::Options options;
        // Port 0 lets the system pick a free one, so several servers can run side by side.
        options.port = 0;
        options.maxPlayers = maxPlayers;
        options.discovery = discovery;
        options.join.password = std::move(password);
        options.reply = [](const QString&) {};
        options.log = [this](const QString& line) { log << line; };
        console = std::make_unique<console::HeadlessConsole>(options);
        ok = console->start();
    }
    // The TCP port; the server answers discovery queries on the UDP port of the same number.
    quint16 port() const { return console->sessionServer()->port(); }
    // Declared before console and so destroyed after it: a line logged while the console shuts
    // down still finds its list.
    QStringList log;
    std::unique_ptr<console::HeadlessConsole> console;
    bool ok = false;
};

TEST(Discovery, AQueryFindsTwoServersWithTheirTexts) {
    // The five-player session is private: it says so, and only that.
    Server five(5, true, QStringLiteral("hunter2")), nine(9);
    ASSERT_TRUE(five.ok && nine.ok);
    // Alpha joins the second server alone, so the two must report different player counts.
    transport::SessionClient alpha;
    alpha.setClientInfo(QStringLiteral("Alpha"));
    alpha.connectToSession(QStringLiteral("127.0.0.1"), nine.port(), codec::kApplicationGuid);

    discovery::DiscoveryBrowser browser({five.port(), nine.port()});
    // Loopback only, so that the test sends nothing to the real network and finds no strangers'
    // servers.
    browser.setTargets({QHostAddress(QHostAddress::LocalHost)});
    browser.start(100);
    // The result points into the browser's list, which later answers may change, so it is looked
    // up again after a wait rather than kept.
    auto find = [&](quint16 port) -> const discovery::FoundSession* {
        for (const auto& s : browser.sessions())
            if (s.announcement.tcpPort == port)
                return &s;
        return nullptr;
    };
    // Waiting for two sessions is not enough: the first answer may have been sent before Alpha was
    // in, with a count of 0.
    ASSERT_TRUE(waitUntil(
        [&] {
            return browser.sessions().size() == 2 && find(nine.port()) &&
                   find(nine.port())->announcement.players == 1;
        },
        20000));
    // Seats are one fewer than maxPlayers: 5 gives 4 and 9 gives 8.
    for (const auto& [server, seats, players, isPrivate] :
         {std::tuple{&five, 4, 0, true}, std::tuple{&nine, 8, 1, false}}) {
        const discovery::FoundSession* found = find(server->port());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->announcement.sessionName, codec::kSessionName);
        EXPECT_EQ(found->announcement.seats, seats);
        EXPECT_EQ(found->announcement.players, players);
        EXPECT_EQ(found->announcement.isPrivate, isPrivate);
        EXPECT_EQ(found->addressText, QStringLiteral("127.0.0.1"));
    }
    // A server that is gone drops out of the list.
    five.console->close(QStringLiteral("the test"));
    EXPECT_TRUE(waitUntil([&] { return browser.sessions().size() == 1; }, 20000));
}

// Sources that send queries from loopback addresses of their own and count the answers.
struct Flooder {
    // The address makes this a source of its own for the per-source budget; port 0 takes any free
    // port.
    explicit Flooder(const QHostAddress& from) { socket.bind(from, 0); }
    void send(quint16 port, int queries) {
        for (int i = 0; i < queries; ++i)
            socket.writeDatagram(discovery::encodeQuery(quint32(i)), QHostAddress::LocalHost, port);
    }
    // In batches small enough for the kernel's buffers, each taken in before the next.
    void flood(discovery::DiscoveryResponder& responder, int queries) {
        // Every query ends up either answered or over budget, so the sum of both counters tells
        // when a batch is through: 100 queries go out as ten batches of 10. Nobody else may query
        // the responder meanwhile, or the sum would overshoot.
        for (int sent = 0; sent < queries; sent += 10) {
            const int batch = qMin(10, queries - sent);
            const qint64 before = responder.answered() + responder.overBudget();
            send(responder.port(), batch);
            EXPECT_TRUE(test::waitUntil(
                [&] { return responder.answered() + responder.overBudget() == before + batch; },
                20000));
        }
    }
    int drain() {
        while (socket.hasPendingDatagrams()) {
            // One byte more than allowed, so that an oversized answer shows up as too long instead
            // of being truncated to a size that passes.
            const QNetworkDatagram d = socket.receiveDatagram(kQueryBytes + 1);
            EXPECT_LE(d.data().size(), kQueryBytes);
            ++answers;
        }
        // The total since the Flooder was made, not the number read by this call. Expected values
        // in the tests add up accordingly.
        return answers;
    }
    QUdpSocket socket;
    int answers = 0;
};

TEST(Discovery, AFloodGetsAnswersWithinTheBudgetsOnly) {
    qint64 now = 1000; // frozen: no token comes back unless the test moves time on
    discovery::ResponderLimits limits;
    discovery::DiscoveryResponder responder(
        [] { return discovery::Announcement{codec::kSessionName, 0, 10, 4000, false, 0}; }, limits);
    // Set before start(), so that no query is measured against the real clock.
    responder.setClock([&] { return now; });
    QString why;
    ASSERT_TRUE(responder.start(0, &why, QHostAddress::LocalHost)) << why.toStdString();

    // Waits until the responder has handled `sent` queries in all, then until the answers have
    // arrived. It returns the count itself, so the caller also notices answers beyond those
    // expected.
    auto settle = [&](qint64 sent, std::vector<std::unique_ptr<Flooder>>& from, int expected) {
        EXPECT_TRUE(waitUntil([&] { return responder.answered() + responder.overBudget() == sent; },
                              20000));
        int got = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                // Reset at each poll, because drain() reports running totals and adding them up
                // twice would count answers again.
                got = 0;
                for (auto& f : from)
                    got += f->drain();
                return got >= expected;
            },
            20000));
        return got;
    };

    // One address: its own budget's burst, then nothing until time passes.
    std::vector<std::unique_ptr<Flooder>> one;
    one.push_back(std::make_unique<Flooder>(QHostAddress(QStringLiteral("127.0.0.2"))));
    one[0]->flood(responder, 100);
    EXPECT_EQ(settle(100, one, int(limits.perSourceBurst)), int(limits.perSourceBurst));
    // One second gives back perSourcePerSecond tokens. The next 100 queries therefore add that
    // many answers to the first burst.
    now += 1000;
    one[0]->flood(responder, 100);
    EXPECT_EQ(settle(200, one, int(limits.perSourceBurst + limits.perSourcePerSecond)),
              int(limits.perSourceBurst + limits.perSourcePerSecond));

    // Forty addresses, each within its own budget: together no more than the total's burst.
    now += 10000; // every budget full again
    std::vector<std::unique_ptr<Flooder>> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(
            std::make_unique<Flooder>(QHostAddress(QStringLiteral("127.0.1.%1").arg(10 + i))));
    // Guards the premise: if forty single bursts fitted into the total, the total's limit would
    // not be tested.
    ASSERT_GT(40 * limits.perSourceBurst, limits.totalBurst);
    for (auto& f : many)
        f->flood(responder, 10);
    // The 200 queries of the single address still count as handled, hence 600, but its answers do
    // not, since `many` holds just the new sources.
    EXPECT_EQ(settle(200 + 400, many, int(limits.totalBurst)), int(limits.totalBurst));
}

TEST(Discovery, NoDiscoveryAnswersNothing) {
    // The command line is checked down to the parsed option; the servers below get the same option
    // set directly.
    const auto parsed = console::parseServerCommandLine({QStringLiteral("zanthe-server"),
                                                         QStringLiteral("--headless"),
                                                         QStringLiteral("--no-discovery")});
    ASSERT_TRUE(std::holds_alternative<console::ServerOptions>(parsed));
    EXPECT_FALSE(std::get<console::ServerOptions>(parsed).discovery);

    Server silent(5, false), answering(5, true);
    ASSERT_TRUE(silent.ok && answering.ok);
    EXPECT_TRUE(silent.log.contains(QStringLiteral("LAN discovery is off (--no-discovery)")));
    // Nothing listens on the silent server's UDP port: another program may take it.
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::AnyIPv4, silent.port()))
        << probe.errorString().toStdString();
    // Released before the queries go out, so the silent server's port has no listener when it is
    // asked.
    probe.close();
    QUdpSocket taken;
    // The counterpart: the same bind fails where a responder listens, so the success above does
    // mean a free port.
    EXPECT_FALSE(taken.bind(QHostAddress::AnyIPv4, answering.port()));

    // Queries to both, the silent one first, twice: every answer is the other's.
    Flooder asker(QHostAddress::LocalHost);
    // An answer from the silent server that came too late for the first round would still be read
    // in the second.
    for (int round = 1; round <= 2; ++round) {
        asker.send(silent.port(), 1);
        asker.send(answering.port(), 1);
        std::vector<QByteArray> answers;
        ASSERT_TRUE(waitUntil(
            [&] {
                // Read directly rather than with drain(), which counts answers but drops their
                // content.
                while (asker.socket.hasPendingDatagrams())
                    answers.push_back(asker.socket.receiveDatagram(kQueryBytes + 1).data());
                return !answers.empty();
            },
            20000));
        // The port inside the answer tells which server sent it.
        for (const QByteArray& a : answers)
            EXPECT_EQ(discovery::decodeAnswer(a)->announcement.tcpPort, answering.port());
    }
}

} // namespace
} // namespace zanthe
