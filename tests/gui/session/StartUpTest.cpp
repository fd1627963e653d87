// The main window's start-up with scripted prompts: order, captions, placement, devices, errors.

#include "FakeTransport.h"
#include "TestSupport.h"
#include "codec/Messages.h"
#include "replication/Replication.h"
#include "ui/ClientApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

namespace zanthe::session {
namespace {

using namespace zanthe::ui;

using dialogs::ScriptedDialogs;
using test::TransportLog;

// Scripted prompts that also note what the window looked like when each one came up.
struct WatchingDialogs : ScriptedDialogs {
    // StartUp sets this once the ClientApp exists, because the app owns the window. Both overrides
    // dereference it unchecked, so no prompt or box may come up before then.
    QWidget* window = nullptr;
    QStringList captions;
    std::optional<QString> askInput(const QString& prompt, const QString& title,
                                    const QString& def) override {
        // Noted before the base class handles the prompt, so a handler that closes or changes the
        // window cannot alter what is recorded.
        captions << window->windowTitle();
        return ScriptedDialogs::askInput(prompt, title, def);
    }
    void messageBox(const QString& text, const QString& title, bool critical) override {
        captions << window->windowTitle();
        ScriptedDialogs::messageBox(text, title, critical);
    }
};

// A client wired to scripted prompts, a fake transport and a counted program end. The app holds a
// pointer to dialogs and is declared last, so it is destroyed while dialogs and log still live.
// Its callbacks capture this, so a StartUp must stay where it was built.
struct StartUp {
    WatchingDialogs dialogs;
    std::shared_ptr<TransportLog> log = std::make_shared<TransportLog>();
    int ends = 0;
    QString captionAtInit;
    bool visibleAtInit = false;
    std::unique_ptr<ClientApp> app;

    // An empty initError lets the transport start; one such as {-5, "No network"} makes start()
    // fail before any prompt.
    explicit StartUp(QStringList devices = {"Speakers", "Headphones"},
                     transport::TransportError initError = {}) {
        ClientApp::Options options;
        options.dialogs = &dialogs;
        options.port = 4321;
        options.soundDevices = [devices] { return devices; };
        options.endProgram = [this] { ++ends; };
        // Must not run inside the ClientApp constructor: app is still null until make_unique
        // returns. It runs during start() and notes the window's state at that moment.
        options.createTransport = [this, initError](transport::TransportError& error) {
            captionAtInit = app->window().windowTitle();
            visibleAtInit = app->window().isVisible();
            return test::fakeFactory(log, initError)(error);
        };
        // The colour 0x00ff00 is 65280 in decimal, the form in which the colour message carries
        // it.
        app = std::make_unique<ClientApp>(0x00ff00, options);
        dialogs.window = &app->window();
    }
};

// The shot, ship and snapshot timers run from construction, before start() is called, while the
// exit timer waits for a close request.
TEST(StartUp, RunsInOrderWithTheThreeCaptions) {
    StartUp s;
    ui::GameWindow& window = s.app->window();
    EXPECT_EQ(window.windowTitle(), "Zanthe MultiPlayer V1.0");
    EXPECT_TRUE(window.shotTimer().isActive());
    EXPECT_TRUE(window.shipTimer().isActive());
    EXPECT_TRUE(window.snapshotTimer().isActive());
    EXPECT_FALSE(window.exitTimer().isActive());

    // Answers are used up in order. A blank host is asked for again, so the two blanks take
    // prompts 0 and 1, the address goes to prompt 2, and the missing answer goes to the name
    // prompt, number 3.
    s.dialogs.answer(QString());
    s.dialogs.answer(QString());
    s.dialogs.answer("127.0.0.1");
    s.dialogs.answer(std::nullopt);
    ASSERT_TRUE(s.app->start());

    EXPECT_EQ(s.captionAtInit, "Zanthe MultiPlayer V1.0");
    // The window is already on screen when the transport is created, so an init error has a window
    // behind it.
    EXPECT_TRUE(s.visibleAtInit);
    ASSERT_EQ(s.dialogs.prompts.size(), 4u);
    EXPECT_EQ(s.dialogs.prompts[2].prompt, "Please enter a hostname/IP address");
    EXPECT_EQ(s.dialogs.prompts[3].prompt, "Playername?");
    // No box came up in this run, so these are the captions of the four prompts: the second
    // caption replaces the first before the first prompt opens.
    for (const QString& caption : s.dialogs.captions)
        EXPECT_EQ(caption, "Zanthe Multi-Player - Client [Initialized]");
    // The third caption needs a successful connect; after a failed one the window still shows the
    // second.
    EXPECT_EQ(window.windowTitle(), "Zanthe Multi-Player V1.0 (no-sound) Pellow");
    // focusWidget() is the window's own choice of focus and holds even when the platform has not
    // made the window active.
    EXPECT_EQ(window.focusWidget(), window.chatInput());

    EXPECT_EQ(s.app->model().ownName, "");
    EXPECT_EQ(s.app->model().ownColour, 0x00ff00);
    // QString compares null and empty as equal, so this accepts either form of a missing name.
    EXPECT_EQ(s.log->clientName, QString());
    EXPECT_EQ(s.log->host, "127.0.0.1");
    EXPECT_EQ(s.log->port, 4321);
    EXPECT_TRUE(s.dialogs.boxes.empty());
    EXPECT_EQ(s.ends, 0);

    // Placed in whole pixels of 15 twips; centred up to the frame's borders.
    EXPECT_NEAR(window.topTwips(), 200, ui::kTwipsPerPixel);
    // Left edge plus half the width is the window's middle. The slack of 5 pixels is 75 twips.
    EXPECT_NEAR(window.leftTwips() + window.widthTwips() / 2, window.screenWidthTwips() / 2,
                5 * ui::kTwipsPerPixel);
    ASSERT_EQ(window.deviceList()->count(), 2);
    EXPECT_EQ(window.deviceList()->itemText(1), "Headphones");
    EXPECT_EQ(window.deviceList()->currentIndex(), 0);
}

TEST(StartUp, CancelOrClosingTheWindowAtAPromptEndsTheProgramWithStatusZero) {
    // Each case runs the real program end: QCoreApplication::exit from inside the event loop.
    struct Case {
        const char* name;
        // Called at every prompt, so a case aimed at the name prompt has to check which one is up.
        std::function<void(StartUp&, const ScriptedDialogs::Prompt&)> atPrompt;
        // True when the program ends at the first prompt, so one prompt is expected instead of
        // two.
        bool hostPrompt;
    };
    const std::vector<Case> cases = {
        {"Cancel at the host prompt",
         [](StartUp& s, const ScriptedDialogs::Prompt&) { s.dialogs.cancelPrompt(); }, true},
        {"the main window closed at the host prompt",
         [](StartUp& s, const ScriptedDialogs::Prompt&) { s.app->window().close(); }, true},
        {"the main window closed at the name prompt",
         [](StartUp& s, const ScriptedDialogs::Prompt& p) {
             if (p.prompt == kNamePrompt)
                 s.app->window().close();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUp s;
        // The client built by StartUp counts its ends instead of leaving the event loop, so it is
        // replaced. dialogs.window dangles from here until it is set again below, and nothing may
        // prompt in between.
        s.app.reset();
        // endProgram is left unset on purpose: with the counting hook in place, exec() below would
        // never return.
        ClientApp::Options options;
        options.dialogs = &s.dialogs;
        options.soundDevices = [] { return QStringList(); };
        options.createTransport = test::fakeFactory(s.log, {});
        s.app = std::make_unique<ClientApp>(0x00ff00, options);
        s.dialogs.window = &s.app->window();
        s.dialogs.whilePrompting = [&](const ScriptedDialogs::Prompt& p) { c.atPrompt(s, p); };
        // start() has to run from inside exec(), because QCoreApplication::exit does nothing while
        // no event loop is running.
        QTimer::singleShot(0, [&] { s.app->start(); });
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_LT(clock.elapsed(), 20000);
        EXPECT_TRUE(s.log->shutDown);
        // The transport was created and so has to be shut down, but the end comes before any
        // connect, even at the name prompt.
        EXPECT_EQ(s.log->connects, 0);
        EXPECT_EQ(s.dialogs.prompts.size(), c.hostPrompt ? 1u : 2u);
        EXPECT_TRUE(s.dialogs.boxes.empty());
    }
}

TEST(StartUp, TheLargestRosterAndScoreboardKeepTheTimersOnTime) {
    // What the messages can carry at most: 32768 roster entries of 200 characters and 32767
    // rows, the own player newest and last.
    StartUp s;
    ASSERT_TRUE(s.app->start());
    std::vector<codec::RosterEntryWire> roster;
    codec::ScoreboardMessage board;
    // Ids run from 1000 to 33767. Player 0 is in the roster but gets no row, which leaves 32767
    // rows for players 1 to 32767.
    for (int i = 0; i < 32768; ++i) {
        const qint32 id = 1000 + i;
        // The number keeps names distinct. From 10000 on it has five digits, and 5 + 195 gives the
        // full 200 characters.
        roster.push_back({id, QString::number(i) + QString(195, QChar(u'a' + i % 26))});
        if (i == 0)
            continue; // 16 bits of rows: one player is not on the board
        board.ids << QString::number(id);
        board.colours << QString::number(0x00ff00 + i);
        board.kills << QStringLiteral("0");
        board.deaths << QStringLiteral("0");
    }
    s.log->receiver->connectComplete({transport::ConnectResult::Connected, {}});
    // The roster goes first: the rows built above carry ids but no names, and the names expected
    // below are the roster's.
    s.log->receiver->receive(codec::buildRoster(roster));
    s.log->receiver->receive(codec::buildScoreboard(board));
    world::ClientModel& model = s.app->model();
    EXPECT_EQ(model.ownId, 1000 + 32767);
    // The list is cut to its cap, yet the own player, last of all the rows, must still be on it,
    // in the last slot kept.
    EXPECT_EQ(model.scoreboard.ids.count(), replication::kMaxListedPlayers);
    EXPECT_EQ(world::ownSlot(model), replication::kMaxListedPlayers - 1);
    EXPECT_EQ(model.scoreboard.names.items.back(), roster.back().name);

    // Two seconds of play: every timer keeps ticking (a frozen client ticked once in three).
    ui::GameWindow& window = s.app->window();
    std::vector<qint64> shipTicks;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&window.shipTimer(), &QTimer::timeout,
                     [&] { shipTicks.push_back(clock.elapsed()); });
    // Messages from the start-up must not count as snapshots of the measured two seconds.
    s.log->sent.clear();
    zanthe::test::pumpFor(2000);
    // The end of the run closes the list, so a freeze that lasts to the end counts as a gap: a
    // last tick at 300 ms gives one of about 1700. It also keeps front() valid if no tick came at
    // all.
    shipTicks.push_back(clock.elapsed());
    // Starts with the wait from time zero to the first tick, which the loop over neighbouring
    // pairs does not cover.
    qint64 worst = shipTicks.front();
    for (size_t i = 1; i < shipTicks.size(); ++i)
        worst = std::max(worst, shipTicks[i] - shipTicks[i - 1]);
    const auto snapshots = std::count_if(s.log->sent.begin(), s.log->sent.end(), [](const auto& m) {
        return !m.isEmpty() && quint8(m.at(0)) == codec::PKT_PLAYER_STATE;
    });
    // Bounds generous enough for a slow machine and the sanitizers, far from a frozen client.
    EXPECT_GE(shipTicks.size(), 15u);
    EXPECT_LT(worst, 500);
    EXPECT_GE(snapshots, 4);
}

TEST(StartUp, NoSoundDevicesLeavesTheListEmpty) {
    StartUp s(QStringList{});
    ASSERT_TRUE(s.app->start());
    EXPECT_EQ(s.app->window().deviceList()->count(), 0);
    // QComboBox reports -1 when nothing is selected.
    EXPECT_EQ(s.app->window().deviceList()->currentIndex(), -1);
}

// start() returns false and the caption stays at the first of the three, since the session never
// reached the initialized state.
TEST(StartUp, InitFailureShowsItsBoxAndEndsBeforeAnyPrompt) {
    StartUp s(QStringList{}, {-5, "No network"});
    EXPECT_FALSE(s.app->start());
    ASSERT_EQ(s.dialogs.boxes.size(), 1u);
    EXPECT_EQ(s.dialogs.boxes[0].title, "DirectPlayInit");
    EXPECT_EQ(s.dialogs.boxes[0].text, "Error #-5: No network");
    EXPECT_TRUE(s.dialogs.boxes[0].critical);
    EXPECT_TRUE(s.dialogs.prompts.empty());
    EXPECT_EQ(s.ends, 1);
    EXPECT_EQ(s.app->window().windowTitle(), "Zanthe MultiPlayer V1.0");
    // This timer runs from construction, so finding it idle shows that the failure path stopped
    // it.
    EXPECT_FALSE(s.app->window().shipTimer().isActive());
}

TEST(StartUp, ConnectFailureShowsItsBoxAndEnds) {
    StartUp s;
    // Set after construction but in time, as the connect happens inside start().
    s.log->connectError = {-1005, "The host is empty"};
    EXPECT_FALSE(s.app->start());
    ASSERT_EQ(s.dialogs.boxes.size(), 1u);
    EXPECT_EQ(s.dialogs.boxes[0].title, "mdlDirectPlayConnect");
    EXPECT_EQ(s.dialogs.boxes[0].text, "Error #-1005: The host is empty");
    EXPECT_EQ(s.ends, 1);
    EXPECT_EQ(s.app->window().windowTitle(), "Zanthe Multi-Player - Client [Initialized]");
}

TEST(StartUp, WindowEventsReachTheSession) {
    StartUp s;
    ASSERT_TRUE(s.app->start());
    ui::GameWindow& window = s.app->window();
    ASSERT_NE(s.log->receiver, nullptr);

    // Transport events show up in the widgets.
    s.log->receiver->connectComplete({transport::ConnectResult::Connected, {}});
    // The tags must come out as typed. Inserted as HTML they would be missing from the plain text.
    s.log->receiver->receive(codec::buildChat(u"Zed:><i>plain</i>"));
    EXPECT_EQ(window.chatBox()->toPlainText(), "*** Connecting to 127.0.0.1 ... ***\n"
                                               "**Connected to Chat Server**\nZed:><i>plain</i>\n");

    // Enter in the real input line sends the line and empties the input.
    window.chatInput()->setFocus();
    QTest::keyClicks(window.chatInput(), "hi all");
    QTest::keyClick(window.chatInput(), Qt::Key_Return);
    // Exactly one message: the snapshot timer is already running, but nothing goes out for a
    // player who is not listed yet.
    ASSERT_EQ(s.log->sent.size(), 1u);
    EXPECT_EQ(s.log->sent[0], codec::buildChat(u"Myself:>hi all"));
    EXPECT_EQ(window.chatInput()->text(), "");
    EXPECT_EQ(window.chatInputText().text, "");

    // Once listed, the own snapshot goes out on the send timer.
    s.log->receiver->receive(codec::buildRoster({{12, "Myself"}}));
    // The roster entry gives the client its id, and it replies with its colour. Both numbers are
    // sent with a leading space.
    ASSERT_EQ(s.log->sent.size(), 2u);
    EXPECT_EQ(s.log->sent[1], codec::buildColour(u" 12", u" 65280"));
    codec::ScoreboardMessage board;
    board.ids = {"12"};
    board.colours = {" 65280"};
    board.kills = board.deaths = {"0"};
    s.log->receiver->receive(codec::buildScoreboard(board));
    EXPECT_EQ(window.nameList()->item(0)->text(), "Myself");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.log->sent.size() > 2; }, 2000));
    EXPECT_EQ(s.log->sent[2].at(0), codec::PKT_PLAYER_STATE);

    // The close request starts the exit; the window stays until the exit timer ends it.
    s.log->onSend = [&](const QByteArray& message) {
        if (message.at(0) == codec::PKT_PLAYER_LEFT) {
            EXPECT_FALSE(window.chatText().text().contains("Please Wait"));
        }
    };
    // close() returns false because the window refuses the close event and leaves the ending to
    // the exit timer.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(std::count(s.log->sent.begin(), s.log->sent.end(), codec::buildPlayerLeft(12)), 1);
    EXPECT_TRUE(window.chatBox()->toPlainText().endsWith("\nPlease Wait While Program Exits\n"));
    EXPECT_TRUE(window.exitTimer().isActive());
    // The exit timer's 1024 ms fit well within this wait, during which the event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.ends == 1; }, 5000));
    EXPECT_EQ(window.exitTimer().interval(), 1024);
    EXPECT_TRUE(s.log->shutDown);
    EXPECT_FALSE(window.shotTimer().isActive());
}

} // namespace
} // namespace zanthe::session
