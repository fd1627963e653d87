// The real server core on the real transport over 127.0.0.1, with bare transport clients that
// record every message they receive.

#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "dialogs/Dialogs.h"
#include "session/Session.h"
#include "session/SessionClientTransport.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"
#include "ui/ChatText.h"

#include <gtest/gtest.h>
#include <memory>

namespace zanthe::core {
namespace {

using test::pumpFor;
using test::waitUntil;

const QString kGuid = QStringLiteral("{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}");

struct Server {
    transport::SessionServer session;
    SessionServerTransport transport{&session};
    QStringList log;
    ServerCore core{transport, [this](const QString& line) { log << line; }};

    Server() { routeEvents(session, core); }
    ~Server() { session.shutdown(); }
};

struct Client {
    QString name;
    transport::SessionClient link;
    std::vector<QByteArray> received;
    // What this client must have received so far, in order.
    std::vector<QByteArray> expected;
    bool terminated = false;

    explicit Client(QString playerName) : name(std::move(playerName)) {
        QObject::connect(&link, &transport::SessionClient::receive,
                         [this](const QByteArray& m) { received.push_back(m); });
        QObject::connect(&link, &transport::SessionClient::terminateSession,
                         [this](const QString&) { terminated = true; });
    }
    ~Client() { link.shutdown(); }

    bool connect(quint16 port) {
        bool done = false, connected = false;
        QObject::connect(&link, &transport::SessionClient::connectComplete,
                         [&](const transport::ConnectOutcome& o) {
                             done = true;
                             connected = o.connected();
                         });
        link.setClientInfo(name);
        link.connectToSession(QStringLiteral("127.0.0.1"), port, kGuid);
        return waitUntil([&] { return done; }) && connected;
    }
    qint32 id() const { return link.playerId(); }
    QString chatLine(const QString& text) const { return name + QStringLiteral(":>") + text; }
};

class ServerOverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.session.host(0, kGuid, 11, QStringLiteral("test session")).ok());
    }

    Client& join(const QString& name) {
        clients.push_back(std::make_unique<Client>(name));
        Client& client = *clients.back();
        EXPECT_TRUE(client.connect(server.session.port()));
        std::vector<codec::RosterEntryWire> roster;
        for (const auto& c : clients)
            roster.push_back({c->id(), c->name});
        expectAll(codec::buildRoster(roster));
        return client;
    }
    void expectAll(const QByteArray& message) {
        for (const auto& c : clients)
            if (!c->terminated && c->link.isConnected())
                c->expected.push_back(message);
    }
    // Waits until every client holds what it must, then checks it holds exactly that.
    void settle() {
        for (const auto& c : clients) {
            EXPECT_TRUE(waitUntil([&] { return c->received.size() >= c->expected.size(); }))
                << c->name.toStdString() << " has " << c->received.size() << " of "
                << c->expected.size();
        }
        for (const auto& c : clients)
            EXPECT_EQ(c->received, c->expected) << c->name.toStdString();
    }
    // A refused message leaves no trace, which the drop counter lets us wait for.
    void sendRefused(Client& from, const QByteArray& message) {
        const qint64 dropped = server.core.droppedMessages();
        from.link.send(message);
        EXPECT_TRUE(waitUntil([&] { return server.core.droppedMessages() == dropped + 1; }));
    }
    QByteArray scoreboardNow() {
        const Scoreboard& b = server.core.scoreboard();
        return codec::buildScoreboard({b.ids, b.colours, b.kills, b.deaths});
    }

    Server server;
    std::vector<std::unique_ptr<Client>> clients;
};

QByteArray snapshot(qint32 id, const QString& position) {
    std::array<QString, codec::kPlayerStateFields> fields;
    fields.fill(QStringLiteral(" 0"));
    fields[0] = codec::signedForm(id);
    fields[1] = position;
    fields[codec::kPlayerStateFields - 1] = QStringLiteral("0100000000");
    return codec::buildPlayerState(fields);
}

TEST_F(ServerOverLoopback, ThreePlayersJoinRegisterChatPlayLeaveAndAreKicked) {
    Client& ann = join("Ann");
    settle();
    Client& bob = join("Bob");
    Client& cy = join("Cy");
    settle();
    EXPECT_EQ(server.core.roster().size(), 3u);

    // Registration: a whole scoreboard to everybody after each colour.
    const std::pair<Client*, const char*> colours[] = {
        {&ann, " 255"}, {&bob, " 65280"}, {&cy, " 16711680"}};
    for (const auto& entry : colours) {
        Client* const client = entry.first; // a plain variable: lambdas below capture it
        const char* const colour = entry.second;
        client->link.send(
            codec::buildColour(codec::signedForm(client->id()), QString::fromLatin1(colour)));
        ASSERT_TRUE(waitUntil([&] {
            return server.core.scoreboard().rowCount() > 0 &&
                   server.core.scoreboard().ids.last() == codec::plainForm(client->id());
        }));
        expectAll(scoreboardNow());
        settle();
    }
    EXPECT_EQ(server.core.scoreboard().names, QStringList({"Ann", "Bob", "Cy"}));

    // Chat comes back to everyone, the speaker included; a line under another name goes nowhere.
    sendRefused(bob, codec::buildChat(ann.chatLine("I am Ann")));
    bob.link.send(codec::buildChat(bob.chatLine("hello")));
    expectAll(codec::buildChat(bob.chatLine("hello")));
    settle();

    // Snapshots are relayed as sent; one naming another player, or cut short, is refused.
    sendRefused(cy, snapshot(ann.id(), " 100"));
    sendRefused(cy, snapshot(cy.id(), " 100").chopped(3));
    cy.link.send(snapshot(cy.id(), " 2280"));
    expectAll(snapshot(cy.id(), " 2280"));
    settle();

    // Bob's shot hit Ann: Ann reports it, the server counts it and relays it unchanged.
    const QByteArray kill =
        codec::buildKill(codec::plainForm(ann.id()), codec::plainForm(bob.id()), u" 3");
    sendRefused(bob, kill); // only the victim may report
    ann.link.send(kill);
    expectAll(kill);
    settle();
    EXPECT_EQ(server.core.scoreboard().kills, QStringList({"0", "1", "0"}));
    EXPECT_EQ(server.core.scoreboard().deaths, QStringList({"1", "0", "0"}));

    // Garbage from Ann disturbs nobody.
    for (const QByteArray& junk : {QByteArray("\x02\x00\x00", 3), QByteArray("\x09zz", 3),
                                   QByteArray("\x05\xff\xff\xff\x7f", 5)})
        sendRefused(ann, junk);
    settle();

    // Cy leaves: everyone hears it, Cy too; what Cy says afterwards is not relayed.
    cy.link.send(codec::buildPlayerLeft(cy.id()));
    expectAll(codec::buildPlayerLeft(cy.id()));
    settle();
    sendRefused(cy, codec::buildChat(cy.chatLine("still here?")));
    EXPECT_EQ(server.core.scoreboard().ids,
              QStringList({codec::plainForm(ann.id()), codec::plainForm(bob.id())}));

    // The kick: Bob learns he was removed, then his connection is closed.
    ASSERT_TRUE(server.core.kick(bob.id()));
    expectAll(codec::buildPlayerLeft(bob.id()));
    settle();
    ASSERT_TRUE(waitUntil([&] { return bob.terminated; }));
    EXPECT_EQ(server.core.roster(), (std::vector<ServerRosterEntry>{{"Ann", ann.id()}}));

    ann.link.send(codec::buildChat(ann.chatLine("alone")));
    ann.expected.push_back(codec::buildChat(ann.chatLine("alone")));
    cy.expected.push_back(codec::buildChat(ann.chatLine("alone"))); // Cy is still connected
    settle();
    pumpFor(100);
    for (const auto& c : clients)
        EXPECT_EQ(c->received, c->expected) << c->name.toStdString();
}

// A client program without its window: model, scripted prompts and session.
struct Player {
    world::ClientModel model;
    ui::ChatText chatBox;
    dialogs::ScriptedDialogs dialogs;
    session::ClientSession session;

    static session::ClientSession::Options options(quint16 port) {
        session::ClientSession::Options o;
        o.port = port;
        o.createTransport = session::sessionClientFactory();
        o.endProgram = [] {};
        return o;
    }
    Player(quint16 port, const QString& name, qint32 colour)
        : session(model, dialogs, options(port)) {
        model.chat = &chatBox;
        model.ownColour = colour;
        dialogs.answer(QStringLiteral("127.0.0.1"));
        dialogs.answer(name);
    }
    bool start() { return session.setUpTransport() && session.connectToServer(); }
    bool joined() const { return model.ownId != 0 && world::ownSlot(model) >= 0; }
    QString chat() const { return chatBox.text(); }
};

TEST_F(ServerOverLoopback, TwoPlayersJoiningWithinOneRoundTripGetOneRowEach) {
    const quint16 port = server.session.port();
    // Both connect before either is answered, so the first one's second roster usually
    // reaches it before the scoreboard that answers its colour, and it sends its colour again.
    Player ann(port, "Ann", 255);
    Player bob(port, "Bob", 65280);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(bob.start());
    ASSERT_TRUE(waitUntil(
        [&] {
            return ann.joined() && bob.joined() && ann.model.scoreboard.ids.count() >= 2 &&
                   bob.model.scoreboard.ids.count() >= 2;
        },
        10000));
    pumpFor(200); // any late second registration would show by now

    const QStringList ids = server.core.scoreboard().ids;
    ASSERT_EQ(ids.size(), 2);
    EXPECT_NE(ids[0], ids[1]);
    for (const Player* p : {&ann, &bob}) {
        EXPECT_EQ(p->model.scoreboard.ids.items, ids);
        EXPECT_EQ(p->model.scoreboard.names.count(), 2);
    }
}

TEST_F(ServerOverLoopback, AConnectionEndingWithoutPktPlayerLeftIsADepartureEveryoneSees) {
    Player ann(server.session.port(), "Ann", 255);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(waitUntil([&] { return ann.joined(); }, 10000));
    auto bob = std::make_unique<Client>("Bob");
    ASSERT_TRUE(bob->connect(server.session.port()));
    bob->link.send(codec::buildColour(codec::signedForm(bob->id()), u" 65280"));
    ASSERT_TRUE(waitUntil([&] { return ann.model.scoreboard.ids.count() == 2; }));
    const qint32 bobId = bob->id();

    bob->link.shutdown(); // a goodbye, and no PKT_PLAYER_LEFT before it
    bob.reset();
    ASSERT_TRUE(waitUntil([&] { return ann.model.scoreboard.ids.count() == 1; }));
    EXPECT_TRUE(ann.chat().endsWith(QStringLiteral("Bob has left\r\n")))
        << ann.chat().toStdString();
    EXPECT_EQ(ann.model.scoreboard.ids.items, QStringList({codec::plainForm(ann.model.ownId)}));
    EXPECT_EQ(server.core.roster(), (std::vector<ServerRosterEntry>{{"Ann", ann.model.ownId}}));
    EXPECT_TRUE(server.log.last().contains(QStringLiteral("it left")))
        << server.log.last().toStdString();

    // Bob comes back under the same name: a new ID, listed once everywhere.
    Client again("Bob");
    ASSERT_TRUE(again.connect(server.session.port()));
    EXPECT_NE(again.id(), bobId);
    again.link.send(codec::buildColour(codec::signedForm(again.id()), u" 65280"));
    ASSERT_TRUE(waitUntil([&] { return ann.model.scoreboard.ids.count() == 2; }));
    pumpFor(50);
    EXPECT_EQ(ann.model.scoreboard.names.items, QStringList({"Ann", "Bob"}));
    EXPECT_EQ(server.core.scoreboard().names, QStringList({"Ann", "Bob"}));
    EXPECT_EQ(server.core.roster().size(), 2u);
}

} // namespace
} // namespace zanthe::core
