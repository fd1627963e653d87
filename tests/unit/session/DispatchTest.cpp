// The receive dispatch, chat and the transport's notices.

#include "SessionFixture.h"

#include "replication/Replication.h"

namespace zanthe::session::test {
namespace {

// Feeds raw wire messages to a session over a recording transport and checks the client model, the
// chat box text and the log of sent bytes. In the fixture tests init() creates the transport and
// deliver() hands bytes to the session as if they had arrived. Chat also runs the other way: Enter
// sends a line, the log keeps it, and the test delivers it back in place of the relay. The last
// part feeds lines straight to the chat box to check its length limit. Tests that build their own
// model and session per case do so to keep state from leaking between cases.
QByteArray scoreboard(QStringList ids, QStringList colours) {
    codec::ScoreboardMessage board;
    board.ids = ids;
    board.colours = colours;
    // One kills and one deaths entry per ID keeps those columns as long as the ID column. Colours
    // are passed through as given, so the caller must supply one for each ID.
    for (qsizetype i = 0; i < ids.size(); ++i) {
        board.kills << "0";
        board.deaths << "0";
    }
    return codec::buildScoreboard(board);
}

// Received text must not be able to fake a second speaker's line. CR, LF and tab become the
// visible symbol at 0x2400 plus their code, so 0x0D turns into U+240D, and DEL becomes U+2421. The
// Unicode separators U+2028 and U+2029 and the control U+0085 become U+FFFD, while accented and
// Chinese letters pass unchanged.
TEST_F(SessionTest, AChatLineNeverBreaksIntoLinesOfItsOwn) {
    init();
    const struct {
        const char16_t* received;
        const char16_t* shown;
    } cases[] = {
        {u"Mallory:>gg\r\nAlice:>hi", u"Mallory:>gg\u240d\u240aAlice:>hi"},
        {u"Mallory:>gg\u2028Alice:>hi", u"Mallory:>gg\ufffdAlice:>hi"},
        {u"Mallory:>gg\u2029\u0085\u007f\t", u"Mallory:>gg\ufffd\ufffd\u2421\u2409"},
        {u"Ann:>caf\u00e9 \u4f60\u597d", u"Ann:>caf\u00e9 \u4f60\u597d"},
    };
    for (const auto& c : cases) {
        chat.clear();
        deliver(codec::buildChat(QString::fromUtf16(c.received)));
        // The only real line end left is the one the chat box appends itself.
        EXPECT_EQ(chat.text(), QString::fromUtf16(c.shown) + "\r\n");
    }
}

// The steps build on each other: the roster supplies the names for the scoreboard, and the
// scoreboard supplies the rows that the kill and the departure then change.
TEST_F(SessionTest, EachClientTypeReachesItsHandler) {
    init();
    model.ownId = 5;
    model.roster = {{"Me", 5}, {"You", 9}};

    deliver(codec::buildChat(u"You:>hi"));
    EXPECT_EQ(chat.text(), "You:>hi\r\n");

    deliver(scoreboard({"5", "9"}, {" 255", " 65280"}));
    EXPECT_EQ(model.scoreboard.ids.items, QStringList({"5", "9"}));
    EXPECT_EQ(model.scoreboard.names.items, QStringList({"Me", "You"}));

    // The other player's snapshot moves its ship here.
    world::ClientModel other;
    // Player 9 is second in the ID list, so its ship is the one in slot 1, and that slot is
    // checked after delivery.
    other.ownId = 9;
    other.scoreboard.ids.items = {"5", "9"};
    other.ships.create(1);
    other.flights.resize(2);
    other.shots.resize(2);
    for (int k = 0; k < 20; ++k)
        other.lasers.create(k);
    other.ships.at(1)->left = 1234;
    deliver(replication::buildOwnSnapshot(other));
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(model.ships.at(1), nullptr);
    EXPECT_EQ(model.ships.at(1)->left, 1234);

    // The first ID is the player who died and the second the one who scored: row 0 (player 5)
    // gains a death, row 1 (player 9) a kill.
    deliver(codec::buildKill(u"5", u"9", u" 3"));
    EXPECT_EQ(model.scoreboard.deaths.items, QStringList({"1", "0"}));
    EXPECT_EQ(model.scoreboard.kills.items, QStringList({"0", "1"}));

    deliver(codec::buildPlayerLeft(9));
    EXPECT_EQ(model.scoreboard.ids.items, QStringList({"5"}));
    // Handling these messages must cause no traffic. The roster was written straight into the
    // model; delivering one while the own ID is unlisted would send a colour message.
    EXPECT_TRUE(log->sent.empty());
}

TEST_F(SessionTest, TypesAClientDoesNotActOnChangeNothing) {
    init();
    model.ownId = 5;
    model.ownColour = 255;
    model.roster = {{"Me", 5}};
    // Two well-formed string fields naming this very player, so a type handled by mistake would
    // find a payload it could read.
    const QByteArray tail = wireString(" 5") + wireString(" 255");
    // The cut chat message announces 5 units but carries one: 4 count bytes plus 2 bytes of text.
    // The cut departure has 2 of its 4 ID bytes, and those hold 5, the own ID, so acting on a
    // partial ID would concern this player.
    const std::vector<QByteArray> messages{
        QByteArray(),
        wireInt(0, 1) + tail,
        codec::buildColour(u" 5", u" 255"),
        wireInt(8, 1) + tail,
        wireInt(9, 1),
        wireInt(255, 1) + codec::buildRoster({{1, "x"}}),
        // Known types cut short: the handlers read what is there and stop.
        wireInt(1, 1) + wireString("hello").left(6),
        wireInt(3, 1) + wireInt(5, 2),
    };
    for (const QByteArray& message : messages) {
        deliver(message);
        EXPECT_EQ(chat.text(), "") << message.toHex().constData();
        EXPECT_EQ(model.ownId, 5);
        EXPECT_EQ(model.roster.size(), 1u);
        EXPECT_EQ(model.scoreboard.ids.count(), 0);
    }
    EXPECT_TRUE(log->sent.empty());
}

// Enter builds name, ":>" and the typed text, sends it and empties the input, but does not echo
// it. The line appears once it comes back through receive, so a player sees the same text as
// everyone else the relay reaches.
TEST_F(SessionTest, EnterSendsNameAndInputAndShowsNothingUntilTheRelay) {
    struct Case {
        QString name, typed, line;
    };
    const std::vector<Case> cases{
        {"Ann", "hello", "Ann:>hello"},
        {"", "hi there", ":>hi there"},
        {"Ann", "<b>bold</b>", "Ann:><b>bold</b>"},
        // The server takes at most 1000 units after the prefix.
        {"Ann", QString(1500, u'y'), "Ann:>" + QString(1000, u'y')},
    };
    init();
    // An empty input sends nothing.
    model.ownName = "Ann";
    session.chatInputKeyDown(kKeyEnter, input);
    EXPECT_TRUE(log->sent.empty());
    for (const Case& c : cases) {
        log->sent.clear();
        model.ownName = c.name;
        input.setText(c.typed);
        session.chatInputKeyDown(65, input); // any other key is the text box's business
        EXPECT_TRUE(log->sent.empty());
        EXPECT_EQ(input.text, c.typed);

        session.chatInputKeyDown(kKeyEnter, input);
        ASSERT_EQ(log->sent.size(), 1u);
        // The limit counts the typed text alone: 1500 typed units are cut to 1000, and with
        // "Ann:>" in front the line is 1005 units long.
        EXPECT_EQ(log->sent[0], codec::buildChat(c.line));
        EXPECT_EQ(input.text, "");
        EXPECT_EQ(chat.text(), "");

        // The relay shows it exactly as it came, markup and all.
        deliver(log->sent[0]);
        EXPECT_EQ(chat.text(), c.line + "\r\n");
        chat.clear();
    }
}

TEST_F(SessionTest, ConnectNoticeOnlyOnSuccessAndOneFailureLineOtherwise) {
    init();
    // Only the host is scripted; the name prompt finds no answer waiting and takes its default.
    dialogs.answer("game.example");
    ASSERT_TRUE(session.connectToServer());
    // While connecting, one line says so.
    EXPECT_EQ(chat.text(), "*** Connecting to game.example ... ***\r\n");
    chat.clear();

    // The result carries a reason but no host, so the name in the line is the one kept from
    // connectToServer.
    session.connectComplete({transport::ConnectResult::NoServer, "connection refused"});
    EXPECT_EQ(chat.text(), "*** Could not connect to game.example: connection refused ***\r\n");

    chat.clear();
    // With an empty description the wording after the host is left open here; what counts is a
    // single line and no connect notice.
    session.connectComplete({transport::ConnectResult::SessionFull, ""});
    EXPECT_TRUE(chat.text().startsWith("*** Could not connect to game.example: "));
    EXPECT_FALSE(chat.text().contains("Connected to Chat Server"));
    EXPECT_EQ(chat.text().count("\r\n"), 1);

    chat.clear();
    session.connectComplete({transport::ConnectResult::Connected, ""});
    EXPECT_EQ(chat.text(), "**Connected to Chat Server**\r\n");

    // The box is not cleared first, so the expected text starts with the connect notice, followed
    // by the loss notice and its reason line.
    session.sessionTerminated("server closed", transport::SessionEnd::ServerClosed);
    EXPECT_EQ(chat.text(),
              "**Connected to Chat Server**\r\n*** Connection with server lost. Attempting to send "
              "messages may casue errors - So you should probably just quit or wait or "
              "something...***\r\n*** Reason: the server closed the session ***\r\n");
}

TEST(SessionLost, TheLineUnderTheNoticeSaysWhy) {
    using transport::SessionEnd;
    struct Case {
        const char* name;
        SessionEnd cause;
        bool ownDepartureFirst;
        QString reasonLine;
    };
    // Every case passes the same description, "reset by peer", but only a broken connection shows
    // it; elsewhere the cause picks the wording. ServerClosed has two outcomes: a departure
    // message for the own ID beforehand turns "closed the session" into "removed you".
    const std::vector<Case> cases = {
        {"kicked: its own departure came first", SessionEnd::ServerClosed, true,
         "*** Reason: the server removed you from the session ***"},
        {"the server closed", SessionEnd::ServerClosed, false,
         "*** Reason: the server closed the session ***"},
        {"the server closed this connection only", SessionEnd::ConnectionClosed, false,
         "*** Reason: the server closed this connection ***"},
        {"the server went silent", SessionEnd::Silent, false,
         "*** Reason: the server went silent ***"},
        {"the connection broke", SessionEnd::Broken, false,
         "*** Reason: the connection broke: reset by peer ***"},
    };
    // A new session per case, because having seen the own departure is remembered and would change
    // the reason in later cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::ClientModel model;
        ui::ChatText chat;
        model.chat = &chat;
        dialogs::ScriptedDialogs dialogs;
        auto log = std::make_shared<TransportLog>();
        ClientSession session(model, dialogs, fakeOptions(log, [] {}));
        ASSERT_TRUE(session.setUpTransport());
        // Must be set before the departures arrive, as they are told apart by comparing with the
        // own ID.
        model.ownId = 42;
        // Another player's departure is no reason.
        session.receive(codec::buildPlayerLeft(7));
        if (c.ownDepartureFirst)
            session.receive(codec::buildPlayerLeft(42));
        chat.clear();
        session.sessionTerminated("reset by peer", c.cause);
        EXPECT_EQ(chat.text(), kSessionLostNotice + "\r\n" + c.reasonLine + "\r\n");
    }
}

// The input is empty throughout, so Enter has no line to lose and no notice is due. Typed text
// that cannot go out does get a notice, which the next test covers.
TEST_F(SessionTest, SendsWithoutASessionFailSilently) {
    // No transport yet, then a transport that refuses: nothing throws, nothing is shown.
    model.ownName = "Ann";
    session.chatInputKeyDown(kKeyEnter, input);
    session.sendPlayerLeft();
    EXPECT_FALSE(session.send(codec::buildChat(u"x")));

    init();
    log->refuseSends = true;
    session.chatInputKeyDown(kKeyEnter, input);
    session.sendColour(" 255");
    EXPECT_TRUE(log->sent.empty());
    EXPECT_EQ(chat.text(), "");
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(SessionTest, AChatLineThatCannotGoOutSaysSoInTheChatBox) {
    // Before the transport exists, and once it refuses (the session is lost).
    model.ownName = "Ann";
    // The case without a transport has to run first, since init() creates one that stays for the
    // rest of the test.
    for (const bool withTransport : {false, true}) {
        SCOPED_TRACE(withTransport ? "refused" : "no transport");
        if (withTransport) {
            init();
            log->refuseSends = true;
        }
        chat.clear();
        input.setText("anyone there?");
        session.chatInputKeyDown(kKeyEnter, input);
        EXPECT_EQ(chat.text(), kChatNotSentNotice + "\r\n");
        // The input is emptied even though the line was not sent.
        EXPECT_EQ(input.text, "");
    }
}

// The two old lines take 7 and 8 units with their line ends. At 30001 dropping the first leaves
// 29994; at 30008 that still leaves 30001, so the second goes too, leaving 29993. If the new line
// alone is too long, its end is cut and the line end kept.
TEST(ChatBox, OverTheLimitTheOldestWholeLinesGoAndTheNewLineStays) {
    // One character stored as two UTF-16 units, which a cut must not separate.
    const QString pair = QString::fromUtf16(u"\U0001F600");
    struct Case {
        const char* name;
        int total;    // the box's length if nothing were dropped
        QString tail; // appended to the new line of x
        QString expectedStart;
        qsizetype expectedSize;
    };
    const std::vector<Case> cases = {
        {"exactly at the limit", 30000, {}, "first\r\nsecond\r\n", 30000},
        {"one over: the first line goes", 30001, {}, "second\r\nxxx", 30001 - 7},
        {"over by the first line: it goes", 30007, {}, "second\r\nxxx", 30007 - 7},
        {"one more: both go", 30008, {}, "xxx", 30008 - 15},
        {"a line longer than the box is cut", 45000, {}, "xxx", 30000},
        {"never inside a surrogate pair", 30015 + 1, pair, "xxx", 29999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::ClientModel model;
        ui::ChatText chat;
        model.chat = &chat;
        world::addChatLine(model, "first");
        world::addChatLine(model, "second");
        const int already = static_cast<int>(chat.text().size());
        // Sized so that the old text, this line and its 2-unit line end add up to total. In the
        // surrogate case that is 29997 x plus the pair; 29998 units would fit, but the last would
        // be half the pair, so the cut falls one earlier and the box ends at 29999.
        const QString line = QString(c.total - already - 2 - c.tail.size(), u'x') + c.tail;
        world::addChatLine(model, line);
        const QString& text = chat.text();
        EXPECT_TRUE(text.startsWith(c.expectedStart));
        EXPECT_EQ(text.size(), c.expectedSize);
        EXPECT_TRUE(text.endsWith("\r\n"));
        EXPECT_LE(text.size(), ui::kChatBoxLimit);
        // What is left of the new line is its head, whole where it fits.
        EXPECT_TRUE(line.startsWith(text.mid(text.indexOf(u'x')).chopped(2)));
        // The unit just before the closing line end, where a split pair would show.
        EXPECT_FALSE(text.at(text.size() - 3).isHighSurrogate());
    }
}

} // namespace
} // namespace zanthe::session::test
