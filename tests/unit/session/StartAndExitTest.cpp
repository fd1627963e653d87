// Setting up and connecting, the error boxes, and the exit sequence.

#include "SessionFixture.h"

#include <QTimer>

namespace zanthe::session::test {
namespace {

// Covers a session's start and end: transport setup, the host and name prompts, the connect call,
// the error boxes and the timed exit. Prompts take scripted answers in order, and the fake
// transport records what it was asked to do. Failures and cancelling the host prompt end the
// program through a callback that merely counts here, so the tests can look at the state
// afterwards. The exit is driven by calling stepExit by hand in place of timer ticks.
TEST_F(SessionTest, HostPromptRepeatsUntilAnswered) {
    init();
    dialogs.answer(QString());    // empty
    dialogs.answer(QString());    // empty again
    dialogs.answer(" 10.0.0.7 "); // used as typed
    dialogs.answer(std::nullopt); // name cancelled
    ASSERT_TRUE(session.connectToServer());

    ASSERT_EQ(dialogs.prompts.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dialogs.prompts[i].prompt, "Please enter a hostname/IP address");
        EXPECT_EQ(dialogs.prompts[i].title, "Hostname required");
        EXPECT_EQ(dialogs.prompts[i].defaultAnswer, "127.0.0.1");
    }
    EXPECT_EQ(dialogs.prompts[3].prompt, "Playername?");
    EXPECT_EQ(dialogs.prompts[3].title, "Playername");
    EXPECT_EQ(dialogs.prompts[3].defaultAnswer, "Myself");

    // Cancelling the name prompt, unlike the host prompt, does not stop the connect; the player
    // goes on with an empty name.
    EXPECT_EQ(model.ownName, "");
    // Holds only if the name was registered as an empty string; an optional that was never set
    // would not compare equal.
    EXPECT_EQ(log->clientName, QString());
    EXPECT_EQ(log->host, " 10.0.0.7 ");
    EXPECT_EQ(log->port, 4000);
    EXPECT_EQ(log->guid, "{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}");
    EXPECT_EQ(log->connects, 1);
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(ends, 0);
}

TEST_F(SessionTest, CancellingTheHostPromptEndsTheProgram) {
    init();
    dialogs.answer(QString());
    dialogs.answer(std::nullopt); // Cancel, Escape or the prompt's close box
    EXPECT_FALSE(session.connectToServer());
    EXPECT_EQ(dialogs.prompts.size(), 2u);
    EXPECT_EQ(ends, 1);
    // Ending the program here also shuts the transport down, although no connect was started.
    EXPECT_TRUE(log->shutDown);
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(log->connects, 0);
    EXPECT_FALSE(log->clientName.has_value());
}

TEST_F(SessionTest, DefaultsAreUsedWhenAccepted) {
    // No answers are scripted, so both prompts return their defaults.
    init();
    ASSERT_TRUE(session.connectToServer());
    EXPECT_EQ(model.ownName, "Myself");
    EXPECT_EQ(log->clientName, "Myself");
    EXPECT_EQ(log->host, "127.0.0.1");
}

TEST(SessionErrors, InitFailureShowsItsBoxAndEnds) {
    world::ClientModel model;
    dialogs::ScriptedDialogs dialogs;
    auto log = std::make_shared<TransportLog>();
    int ends = 0;
    // With this error the factory returns no transport, so setup has to report it and leave the
    // session without one.
    ClientSession session(model, dialogs,
                          fakeOptions(log, [&] { ++ends; }, {-2005270527, "No transport"}));
    EXPECT_FALSE(session.setUpTransport());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, "DirectPlayInit");
    EXPECT_EQ(dialogs.boxes[0].text, "Error #-2005270527: No transport");
    EXPECT_TRUE(dialogs.boxes[0].critical);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(session.hasTransport());
}

// The name is registered before the connect starts, and the first error stops the sequence. A
// refused name therefore leaves the connect count at 0, while a failing connect leaves it at 1,
// because the fake counts the call before returning its error.
TEST_F(SessionTest, ConnectFailuresShowTheConnectBoxAndEnd) {
    struct Case {
        const char* what;
        transport::TransportError clientInfo, connect;
        int connects;
    };
    const std::vector<Case> cases{
        {"name registration", {7, "Name too long"}, {}, 0},
        {"start of the connect", {}, {-3, "Bad host"}, 1},
    };
    for (const Case& c : cases) {
        // These locals hide the fixture's members of the same names, giving each case a fresh
        // session and its own count of ends.
        world::ClientModel model;
        dialogs::ScriptedDialogs dialogs;
        auto log = std::make_shared<TransportLog>();
        log->clientInfoError = c.clientInfo;
        log->connectError = c.connect;
        int ends = 0;
        ClientSession session(model, dialogs, fakeOptions(log, [&] { ++ends; }));
        ASSERT_TRUE(session.setUpTransport());
        EXPECT_FALSE(session.connectToServer()) << c.what;
        ASSERT_EQ(dialogs.boxes.size(), 1u) << c.what;
        EXPECT_EQ(dialogs.boxes[0].title, "mdlDirectPlayConnect");
        // Each case injects one error, so the box must show whichever of the two is not ok.
        const transport::TransportError& e = c.clientInfo.ok() ? c.connect : c.clientInfo;
        EXPECT_EQ(dialogs.boxes[0].text, QString("Error #%1: %2").arg(e.number).arg(e.description));
        EXPECT_TRUE(dialogs.boxes[0].critical);
        EXPECT_EQ(ends, 1) << c.what;
        EXPECT_EQ(log->connects, c.connects) << c.what;
    }
}

TEST_F(SessionTest, ExitSendsTheDepartureFirstThenWaitsTenDoublingTicks) {
    init();
    model.ownId = 77;
    world::addChatLine(model, "**Connected to Chat Server**");
    const QString before = chat.text();
    QString chatAtDeparture;
    // Captures the chat at the moment of sending. Finding it unchanged proves the departure goes
    // out before the exit notice is written.
    log->onSend = [&](const QByteArray&) { chatAtDeparture = chat.text(); };

    QTimer timer1;
    timer1.setInterval(1);
    session.beginExit(timer1);

    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], wireInt(3, 1) + wireInt(77, 4));
    EXPECT_EQ(chatAtDeparture, before);
    EXPECT_EQ(chat.text(), before + "Please Wait While Program Exits\r\n");
    EXPECT_TRUE(timer1.isActive());

    // A second close request while exiting neither re-sends nor restarts anything.
    session.beginExit(timer1);
    EXPECT_EQ(log->sent.size(), 1u);

    // Each tick doubles the interval: 1 ms becomes 2 after the first and 512 after the ninth. The
    // transport must stay up all this while, so that the departure has time to leave.
    for (int tick = 1; tick <= 9; ++tick) {
        EXPECT_FALSE(session.stepExit(timer1)) << tick;
        EXPECT_EQ(timer1.interval(), 1 << tick);
    }
    EXPECT_FALSE(log->shutDown);
    EXPECT_EQ(ends, 0);

    // The tenth tick doubles once more to 1024, then stops the timer, shuts the transport down and
    // ends the program. The waits before the ten ticks add up to 1 + 2 + ... + 512 = 1023 ms.
    EXPECT_TRUE(session.stepExit(timer1));
    EXPECT_EQ(timer1.interval(), 1024);
    EXPECT_FALSE(timer1.isActive());
    EXPECT_TRUE(log->shutDown);
    EXPECT_FALSE(session.hasTransport());
    EXPECT_EQ(ends, 1);

    // Nothing after the end.
    EXPECT_FALSE(session.send(codec::buildChat(u"late")));
    EXPECT_EQ(log->sent.size(), 1u);
}

// Without a roster the own ID is still 0, and the departure is sent with that value. The second
// half shows that the exit notice, the ten ticks and the end do not depend on having a transport.
TEST_F(SessionTest, ExitBeforeAnyRosterSendsIdZeroAndWithoutSessionStillEnds) {
    init();
    QTimer timer1;
    timer1.setInterval(1);
    session.beginExit(timer1);
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], wireInt(3, 1) + wireInt(0, 4));

    world::ClientModel lonely;
    ui::ChatText lonelyChat;
    lonely.chat = &lonelyChat;
    dialogs::ScriptedDialogs quiet;
    int ended = 0;
    // No transport factory is set and setUpTransport is not called, so beginExit has nothing to
    // send through.
    ClientSession::Options noTransport;
    noTransport.endProgram = [&] { ++ended; };
    ClientSession unconnected(lonely, quiet, noTransport);
    QTimer exitTimer;
    exitTimer.setInterval(1);
    unconnected.beginExit(exitTimer);
    EXPECT_EQ(lonelyChat.text(), "Please Wait While Program Exits\r\n");
    int ticks = 0;
    while (!unconnected.stepExit(exitTimer))
        ++ticks;
    // The loop counts only the ticks that returned false, nine of them; the one that ended it is
    // added here.
    EXPECT_EQ(ticks + 1, 10);
    EXPECT_EQ(ended, 1);
}

} // namespace
} // namespace zanthe::session::test
