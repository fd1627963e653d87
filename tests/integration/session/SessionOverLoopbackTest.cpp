// Client sessions against the real server core over TCP on 127.0.0.1.

#include "TestSupport.h"
#include "core/PasswordGate.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "session/Session.h"
#include "session/SessionClientTransport.h"
#include "transport/SessionServer.h"
#include "ui/ChatText.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTimer>

namespace zanthe::session {
namespace {

using zanthe::test::pumpFor;
using zanthe::test::waitUntil;

// Each test hosts a Server on a free port and points Clients at that port. Server chains the
// network session, its transport adapter and the core, while Client joins the session under test
// to a model, a chat box and prompts answered in advance. Client::start() only sets the connect
// going. The tests then wait until the chat text, the scoreboard or the exit count shows the
// outcome. Members are built in declaration order and destroyed in reverse, so whatever refers to
// another member stands below it.
struct Server {
    transport::SessionServer session;
    core::SessionServerTransport transport{&session};
    core::ServerCore core{transport, [](const QString&) {}};

    Server() { core::routeEvents(session, core); }
    // Port 0 lets the system pick a free port, so tests can run side by side; the clients read the
    // real one from session.port().
    bool host() { return session.host(0, codec::kApplicationGuid, 11, codec::kSessionName).ok(); }
};

// One client program without its window: model, scripted prompts, session, exit timer.
struct Client {
    // The session is handed the model, the dialogs and, through its options, the exit counter, so
    // all three must stay declared above it.
    world::ClientModel model;
    ui::ChatText chatBox;
    dialogs::ScriptedDialogs dialogs;
    int ends = 0;
    ClientSession session;
    QTimer timer1;

    // Static because it runs in the initializer list, before the Client is complete. It gets the
    // counter by reference, and the stored callback keeps that reference for as long as the
    // session holds it.
    static ClientSession::Options options(quint16 port, int& ends) {
        ClientSession::Options o;
        o.port = port;
        o.createTransport = sessionClientFactory();
        o.endProgram = [&ends] { ++ends; };
        return o;
    }

    Client(quint16 port, const QString& name, qint32 colour)
        : session(model, dialogs, options(port, ends)) {
        model.chat = &chatBox;
        model.ownColour = colour;
        // Answers are used up in the order of the prompts: the host first, then the player name. A
        // test that expects a password prompt queues a third.
        dialogs.answer(QStringLiteral("127.0.0.1"));
        dialogs.answer(name);
        // The timer is only prepared here, not started. The tests pass it to beginExit, and from
        // then on each timeout takes the exit one step further.
        timer1.setInterval(1);
        QObject::connect(&timer1, &QTimer::timeout, [this] { session.stepExit(timer1); });
    }
    // True means the attempt has begun, not that it succeeded: with no server on the port this
    // still returns true, and the failure shows up later in the chat box.
    bool start() { return session.setUpTransport() && session.connectToServer(); }
    // An id alone is not enough. The player's own row must also be on the scoreboard, which means
    // a roster from the server has arrived.
    bool joined() const { return model.ownId != 0 && world::ownSlot(model) >= 0; }
    // The chat box after the line that the connect starts with.
    QString chat() const {
        const QString connecting = QStringLiteral("*** Connecting to 127.0.0.1 ... ***\r\n");
        EXPECT_TRUE(chatBox.text().startsWith(connecting)) << chatBox.text().toStdString();
        return chatBox.text().mid(connecting.size());
    }
};

// Compared letter by letter, spelling included. It ends with its own line break, so the reason the
// tests append stands on the next line.
const QString kLost = QStringLiteral(
    "*** Connection with server lost. Attempting to send messages may casue errors - So you "
    "should probably just quit or wait or something...***\r\n");

TEST(SessionOverLoopback, TwoClientsJoinLearnTheirIdsRegisterAndChat) {
    Server server;
    ASSERT_TRUE(server.host());
    const quint16 port = server.session.port();

    Client ann(port, "Ann", 75);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(waitUntil([&] { return ann.joined(); }, 10000)) << ann.chat().toStdString();
    EXPECT_EQ(ann.chat(), "**Connected to Chat Server**\r\n");

    Client bob(port, "Bob", 16777215);
    ASSERT_TRUE(bob.start());
    // Both programs are waited for, since Ann's scoreboard can gain the second row before or after
    // Bob's own is ready.
    ASSERT_TRUE(
        waitUntil([&] { return bob.joined() && ann.model.scoreboard.ids.count() == 2; }, 10000));

    EXPECT_NE(ann.model.ownId, bob.model.ownId);
    // Rows stand in join order on both sides, so one expected list serves both clients.
    const QStringList ids{QString::number(ann.model.ownId), QString::number(bob.model.ownId)};
    EXPECT_EQ(ann.model.scoreboard.ids.items, ids);
    EXPECT_EQ(bob.model.scoreboard.ids.items, ids);
    EXPECT_EQ(ann.model.scoreboard.names.items, QStringList({"Ann", "Bob"}));
    // Colours are kept as text with a space before the number: 75 is listed as " 75".
    EXPECT_EQ(bob.model.scoreboard.colours.items, QStringList({" 75", " 16777215"}));
    // Registered once each: a roster after the own row is listed sends no further colour.
    EXPECT_EQ(server.core.scoreboard().rowCount(), 2);

    world::TextBox bobInput;
    bobInput.setText("hello, Ann");
    bob.session.chatInputKeyDown(kKeyEnter, bobInput);
    // Enter does not write the line into the sender's own box. Bob sees it only when the server
    // sends it back, and the count of one below rules out a second, local copy.
    EXPECT_FALSE(bob.chat().contains("Bob:>hello, Ann"));
    const QString line = QStringLiteral("Bob:>hello, Ann\r\n");
    ASSERT_TRUE(waitUntil([&] { return ann.chat().endsWith(line) && bob.chat().endsWith(line); }));
    EXPECT_EQ(bob.chat().count(line), 1);

    // Ann leaves: the server drops her, Bob's scoreboard closes up, and Ann's program ends on
    // its own about a second later.
    ann.session.beginExit(ann.timer1);
    ASSERT_TRUE(waitUntil([&] { return bob.model.scoreboard.ids.count() == 1; }));
    EXPECT_EQ(bob.model.scoreboard.ids.items, QStringList({ids[1]}));
    EXPECT_EQ(server.core.roster().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return ann.ends == 1; }, 5000));
    // Her own departure comes back from the server too, on a line of its own behind the exit
    // line.
    EXPECT_TRUE(ann.chat().contains("\r\nPlease Wait While Program Exits\r\n"));
    // By the time the program's end is reported the session has already let go of its transport.
    EXPECT_FALSE(ann.session.hasTransport());
}

TEST(SessionOverLoopback, ConnectToAPortNobodyServesShowsTheFailure) {
    quint16 port = 0;
    {
        // The probe takes a free port and gives it up at the end of the block, which leaves a port
        // number that was valid a moment ago but has no listener.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    Client lonely(port, "Nobody", 255);
    ASSERT_TRUE(lonely.start());
    ASSERT_TRUE(waitUntil([&] { return !lonely.chat().isEmpty(); }, 15000));
    EXPECT_TRUE(lonely.chat().startsWith("*** Could not connect to 127.0.0.1: "))
        << lonely.chat().toStdString();
    EXPECT_TRUE(lonely.chat().endsWith(" ***\r\n"));
    EXPECT_EQ(lonely.chat().count("\r\n"), 1);
    EXPECT_EQ(lonely.model.ownId, 0);
    EXPECT_TRUE(lonely.dialogs.boxes.empty());
    EXPECT_EQ(lonely.ends, 0);

    // The player can still type and close; the sends go nowhere, quietly.
    world::TextBox lonelyInput;
    lonely.session.chatInputKeyDown(kKeyEnter, lonelyInput);
    // Gives an unwanted second line time to appear before the count is taken again.
    pumpFor(50);
    EXPECT_EQ(lonely.chat().count("\r\n"), 1);
}

TEST(SessionOverLoopback, ANameTheServerRefusesShowsTheServersReason) {
    Server server;
    ASSERT_TRUE(server.host());
    // The client passes the line break on unchecked, so the refusal, and its wording, come from
    // the server.
    Client typo(server.session.port(), QStringLiteral("Ann\r\nBob"), 255);
    ASSERT_TRUE(typo.start());
    ASSERT_TRUE(waitUntil([&] { return !typo.chat().isEmpty(); }, 10000));
    EXPECT_EQ(typo.chat(), "*** Could not connect to 127.0.0.1: The player name may not contain "
                           "line breaks, tabs or other control characters ***\r\n");
    EXPECT_TRUE(server.core.roster().empty());
    EXPECT_EQ(typo.ends, 0);
}

// A connection the server closes (a cut) while the session goes on is not the session's end.
TEST(SessionOverLoopback, AConnectionClosedByTheServerIsNotTheSessionsEnd) {
    auto server = std::make_unique<Server>();
    ASSERT_TRUE(server->host());
    Client ann(server->session.port(), "Ann", 255);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(waitUntil([&] { return ann.joined(); }, 10000));

    // Ann is the only player, so the front of the roster is her. Cutting her at the session rather
    // than through core.kick gives the connection-closed reason instead of the removed one.
    server->session.disconnectPlayer(server->core.roster().front().id);
    const QString lost = kLost + kConnectionClosedReason + "\r\n";
    ASSERT_TRUE(waitUntil([&] { return ann.chat().endsWith(lost); }, 10000))
        << ann.chat().toStdString();
    EXPECT_TRUE(server->session.isHosting());
}

// A private session: the client asks for the password only when the server says it needs one,
// then connects again with it; a wrong one or a cancelled prompt is reported, never asked twice.
TEST(SessionOverLoopback, APrivateSessionAsksForThePasswordOnceAndConnectsAgain) {
    struct Case {
        const char* name;
        // nullopt makes the session public.
        std::optional<QString> sessionPassword;
        std::optional<QString> typed; // nullopt: the prompt is cancelled
        int prompts;                  // host, name and the password prompt if shown
        const char* chatAfterConnecting;
    };
    const Case cases[] = {
        {"public session", std::nullopt, QString(), 2, "**Connected to Chat Server**\r\n"},
        {"right password", QStringLiteral("pw 1"), QStringLiteral("pw 1"), 3,
         "*** Connecting to 127.0.0.1 ... ***\r\n**Connected to Chat Server**\r\n"},
        {"wrong password", QStringLiteral("pw 1"), QStringLiteral("pw 2"), 3,
         "*** Connecting to 127.0.0.1 ... ***\r\n"
         "*** Could not connect to 127.0.0.1: wrong password ***\r\n"},
        {"cancelled prompt", QStringLiteral("pw 1"), std::nullopt, 3,
         "*** Could not connect to 127.0.0.1: password required ***\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        core::PasswordGate gate(c.sessionPassword, [] { return qint64(0); }, {});
        // Installed before host(), so that even the first join request passes through the gate.
        server.session.setAdmissionCheck([&gate](const transport::JoinRequest& request) {
            return gate.check(request.address, request.password);
        });
        ASSERT_TRUE(server.host());
        Client ann(server.session.port(), "Ann", 255);
        // Queued behind host and name in every case. The public session never asks for it, which
        // is why its prompt count stays at 2.
        ann.dialogs.answer(c.typed);
        ASSERT_TRUE(ann.start());
        const QString expected = QString::fromLatin1(c.chatAfterConnecting);
        // Waits for the length, not the exact text, so that a wrong text of that length fails in
        // the comparison below, where both versions are printed. The short pump after it lets
        // surplus lines show up.
        EXPECT_TRUE(waitUntil([&] { return ann.chat().size() >= expected.size(); }, 15000));
        pumpFor(50);
        EXPECT_EQ(ann.chat(), expected);
        // A wrong password also stops at 3: a second password prompt would make it 4.
        ASSERT_EQ(int(ann.dialogs.prompts.size()), c.prompts);
        if (c.prompts == 3) {
            EXPECT_EQ(ann.dialogs.prompts[2].title, QStringLiteral("Password required"));
            EXPECT_EQ(ann.dialogs.prompts[2].defaultAnswer, QString());
        }
        // The expected text decides the roster size. "Connected" is matched with its case, so
        // neither "Connecting" nor "Could not connect" counts as a join.
        EXPECT_EQ(server.core.roster().size(), expected.contains("Connected") ? 1u : 0u);
        EXPECT_EQ(ann.ends, 0);
    }
}

TEST(SessionOverLoopback, ServerClosingGivesTheSessionLostLine) {
    // Held by pointer so that the test can destroy the whole server while the client lives on.
    auto server = std::make_unique<Server>();
    ASSERT_TRUE(server->host());
    Client ann(server->session.port(), "Ann", 255);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(waitUntil([&] { return ann.joined(); }, 10000));

    server->session.shutdown();
    const QString lost = kLost + kServerClosedReason + "\r\n";
    ASSERT_TRUE(waitUntil([&] { return ann.chat().endsWith(lost); }, 10000))
        << ann.chat().toStdString();
    // From here on there is no peer at all, so the steps below rest on the client alone.
    server.reset();

    // Nothing stops: chat still "sends" (into nothing) and the exit still runs to its end.
    world::TextBox annInput;
    annInput.setText("anyone?");
    ann.session.chatInputKeyDown(kKeyEnter, annInput);
    ann.session.beginExit(ann.timer1);
    ASSERT_TRUE(waitUntil([&] { return ann.ends == 1; }, 5000));
    EXPECT_TRUE(ann.dialogs.boxes.empty());
}

TEST(SessionOverLoopback, AKickedPlayerIsToldTheServerRemovedIt) {
    Server server;
    ASSERT_TRUE(server.host());
    Client ann(server.session.port(), "Ann", 255);
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(waitUntil([&] { return ann.joined(); }, 10000));
    // The id the client learned is the one the core knows her by, so it must have arrived before
    // the kick.
    ASSERT_TRUE(server.core.kick(ann.model.ownId));
    const QString lost = kLost + kRemovedReason + "\r\n";
    ASSERT_TRUE(waitUntil([&] { return ann.chat().endsWith(lost); }, 10000))
        << ann.chat().toStdString();
}

} // namespace
} // namespace zanthe::session
