// The operator's console on the offscreen platform, with scripted prompts, an injected clock
// and the real transport on a free port.

#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "console/ConsoleText.h"
#include "console/ServerWindow.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"

#include <QAction>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace zanthe::console {
namespace {

using dialogs::ScriptedDialogs;

// Left to right, as in the window. selectedRows() reports in this order, and the literal 5 in the
// tests below is the length of this array, so a column added here changes those expectations too.
const char* const kColumns[] = {"idList", "nameList", "colourList", "killsList", "deathsList"};

// Nothing is opened by the fixture itself. A test calls open(), sets what it needs (limits, join
// options, a player count), and then calls startUp(), which prompts and hosts before it returns.
class ConsoleTest : public ::testing::Test {
protected:
    // Port 0 unless a test needs a given one.
    void open(quint16 port = 0) {
        // The clock reads the member at each call, so a test moves time by assigning to now.
        // Calling open() again builds the new window first and then destroys the previous one,
        // along with whatever it hosted.
        console = std::make_unique<ServerWindow>(dialogs, port, [this] { return now; });
    }
    // findChild searches the whole tree below the window, so a list inside the frame is found by
    // its object name alone. A missing widget is recorded with EXPECT, since ASSERT macros only
    // compile in functions that return void, and this one returns the pointer.
    template <class T> T* control(const char* name) {
        T* widget = console->findChild<T*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString addressText() { return control<QPlainTextEdit>("addressBox")->toPlainText(); }
    QStringList column(const char* name) {
        QStringList rows;
        QListWidget* list = control<QListWidget>(name);
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        return rows;
    }
    // Gives one number for each entry of kColumns, with -1 for a list without a selection.
    // Comparing the result with std::vector<int>(5, 1) therefore checks both the row and that the
    // five lists agree on it.
    std::vector<int> selectedRows() {
        std::vector<int> rows;
        for (const char* name : kColumns) {
            QListWidget* list = control<QListWidget>(name);
            const auto selected = list->selectedItems();
            rows.push_back(selected.isEmpty() ? -1 : list->row(selected.first()));
        }
        return rows;
    }
    // The box must be the only one shown, so a test that runs several windows resets dialogs
    // between them. The pattern wants a number, which may be negative, and some text after it:
    // "Error #-5: busy" matches, "Error #5: " does not.
    void expectInitServerBox() {
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("InitServer"));
        EXPECT_TRUE(dialogs.boxes[0].critical);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^Error #-?[0-9]+: .+$"))
                        .match(dialogs.boxes[0].text)
                        .hasMatch())
            << dialogs.boxes[0].text.toStdString();
    }
    // Nothing is hosted, and the window does not pretend otherwise: no running caption, no
    // uptime, and the program is told to end (with status 1).
    void loadExpectingAFailedHost() {
        // The spy has to exist before startUp(), because the signal is emitted during that call
        // and the count is read straight after it, without waiting.
        QSignalSpy failed(console.get(), &ServerWindow::hostingFailed);
        console->startUp();
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(console->windowTitle(), QStringLiteral("Zanthe Server [Initilizing]"));
        EXPECT_FALSE(console->uptimeTimer().isActive());
        EXPECT_EQ(console->sessionServer(), nullptr);
        EXPECT_EQ(addressText(), QStringLiteral("Unable to Retrive IP Address"));
    }

    qint64 now = 86'400'000; // the monotonic clock's milliseconds
    ScriptedDialogs dialogs;
    // Declared last so that it is destroyed first: the window still refers to dialogs, and its
    // clock reads now.
    std::unique_ptr<ServerWindow> console;
};

TEST_F(ConsoleTest, ControlsStandWhereTheyWereDesigned) {
    // startUp() is not called here, so this is the state before any prompt: the caption is the
    // designed one, and the timer has its interval but does not run.
    open();
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Form1a"));
    EXPECT_EQ(console->size(), QSize(402, 324)); // 6030 x 4860 twips at 15 twips a pixel
    // The controls stand where designed, so the size stays too.
    EXPECT_EQ(console->minimumSize(), console->size());
    EXPECT_EQ(console->maximumSize(), console->size());
    // Positions are relative to the parent widget. The kick button at (128, 184) lies in the
    // frame, which starts at (0, 104), so in the window it stands at (128, 288).
    struct Design {
        const char* name;
        QRect pixels;
    };
    const Design designs[] = {
        {"uptimeLabel", {24, 16, 241, 17}},  {"addressBox", {24, 48, 353, 33}},
        {"playerList", {0, 104, 401, 217}},  {"idList", {8, 40, 81, 134}},
        {"nameList", {96, 40, 97, 134}},     {"colourList", {200, 40, 81, 134}},
        {"killsList", {288, 40, 49, 134}},   {"deathsList", {344, 40, 49, 134}},
        {"kickButton", {128, 184, 153, 25}},
    };
    for (const Design& d : designs)
        EXPECT_EQ(control<QWidget>(d.name)->geometry(), d.pixels) << d.name;

    EXPECT_EQ(control<QLabel>("uptimeLabel")->text(), QStringLiteral("Uptime: 00:00:00"));
    EXPECT_TRUE(addressText().startsWith(QStringLiteral("IP/Hostname")));
    // Fonts are sized in pixels at 20 twips a point, in scale with the layout: 13.5 pt is 18 px.
    EXPECT_EQ(control<QWidget>("addressBox")->font().pixelSize(), 18);
    auto* frame = control<QGroupBox>("playerList");
    EXPECT_EQ(frame->title(), QStringLiteral("Player List"));
    // 9.75 points are 195 twips, and 195 / 15 gives 13 pixels.
    EXPECT_EQ(frame->font().pixelSize(), 13); // 9.75 pt
    EXPECT_EQ(control<QPushButton>("kickButton")->text(),
              QStringLiteral("Kick Selected Player (ID)"));
    EXPECT_EQ(control<QPushButton>("kickButton")->parentWidget(), frame);

    // Each heading sits above its column, inside the frame.
    const std::pair<const char*, QPoint> headings[] = {
        {"ID", {8, 24}},      {"Name", {96, 24}},    {"Colour", {200, 24}},
        {"Kills", {288, 24}}, {"Deaths", {344, 24}},
    };
    // The headings are looked up by their text, and only among the frame's own labels, so a
    // heading placed outside the frame counts as missing.
    const auto labels = frame->findChildren<QLabel*>();
    for (const auto& [text, position] : headings) {
        // The init capture copies text because C++17 does not let a lambda capture a structured
        // binding directly.
        const auto found = std::find_if(labels.begin(), labels.end(), [&, text = text](QLabel* l) {
            return l->text() == QLatin1String(text);
        });
        ASSERT_NE(found, labels.end()) << text;
        EXPECT_EQ((*found)->pos(), position) << text;
    }
    EXPECT_FALSE(console->uptimeTimer().isActive());
    EXPECT_EQ(console->uptimeTimer().interval(), 1000);
}

TEST_F(ConsoleTest, DefaultAnswerHostsASessionOfElevenPlayers) {
    open();
    transport::Limits limits;
    limits.admission.maxSeatsPerAddress = 0; // all ten come from 127.0.0.1
    // Set before startUp(), since the session is opened in that call.
    console->setLimits(limits);
    console->startUp();
    // Centred on its screen before the prompt, so the prompt opens over it.
    const QRect area = console->screen()->availableGeometry();
    // QRect::center() rounds to whole pixels, so each axis may be off by one without the window
    // being misplaced.
    EXPECT_LE((console->geometry().center() - area.center()).manhattanLength(), 2);
    // No answer was scripted, so the prompt returns its default, "11", and the session is hosted
    // with that number.
    ASSERT_EQ(dialogs.prompts.size(), 1u);
    EXPECT_EQ(dialogs.prompts[0].prompt,
              QStringLiteral("Please enter the number of Clients (include +1 for server)"));
    EXPECT_EQ(dialogs.prompts[0].title, QStringLiteral("Number of Clients Required"));
    EXPECT_EQ(dialogs.prompts[0].defaultAnswer, QStringLiteral("11"));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Zanthe Server [Server running]"));
    EXPECT_TRUE(console->uptimeTimer().isActive());

    transport::SessionServer* session = console->sessionServer();
    ASSERT_TRUE(session && session->isHosting());
    // The core and the transport must agree on which id is the server's own player.
    EXPECT_EQ(console->core().serverPlayerId(), session->serverPlayerId());
    const std::optional<QString> url = session->localAddressUrl(0);
    ASSERT_TRUE(url);
    // Not the usual port, so it stands beside the address.
    EXPECT_EQ(addressText(), QStringLiteral("IP / %1 (port %2)")
                                 .arg(addressFromUrl(*url).value_or("?"))
                                 .arg(session->port()));

    // Eleven with the server's own player: ten clients get in, the eleventh is refused.
    std::vector<std::unique_ptr<transport::SessionClient>> clients;
    std::vector<transport::ConnectResult> results;
    // The clients join one at a time. Waiting for result i + 1 before starting the next makes the
    // order of the results the order of joining, so results.back() is surely the eleventh
    // client's.
    for (int i = 0; i < 11; ++i) {
        auto client = std::make_unique<transport::SessionClient>();
        client->setClientInfo(QStringLiteral("p%1").arg(i));
        QObject::connect(
            client.get(), &transport::SessionClient::connectComplete,
            [&results](const transport::ConnectOutcome& o) { results.push_back(o.result); });
        client->connectToSession(QStringLiteral("127.0.0.1"), session->port(),
                                 codec::kApplicationGuid);
        ASSERT_TRUE(test::waitUntil([&] { return results.size() == size_t(i + 1); }));
        // The client is kept so that it stays connected and holds its seat while the later ones
        // try.
        clients.push_back(std::move(client));
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), transport::ConnectResult::Connected), 10);
    EXPECT_EQ(results.back(), transport::ConnectResult::SessionFull);
    // The roster holds the ten clients; the server's own player takes the eleventh place in the
    // session but is not counted here.
    EXPECT_EQ(console->core().roster().size(), 10u);
    for (auto& client : clients)
        client->shutdown();
}

TEST_F(ConsoleTest, AnswerThatIsNoPlayerCountAsksAgainAndACancelHostsNothing) {
    // A blank answer counts as a cancel, just like no answer at all: one prompt, one error box and
    // no second try.
    const std::optional<QString> cancels[] = {std::nullopt, "", "  "};
    for (const std::optional<QString>& answer : cancels) {
        SCOPED_TRACE(answer.value_or("<cancel>").toStdString());
        // Assigning resets the recorded prompts and boxes in place, so the object the windows
        // refer to stays the same one. It must come before open() and startUp(), or the counts
        // below would include the previous round.
        dialogs = ScriptedDialogs();
        dialogs.answer(answer);
        open();
        loadExpectingAFailedHost();
        expectInitServerBox();
        EXPECT_TRUE(dialogs.boxes[0].text.startsWith(
            QStringLiteral("Error #%1: ").arg(kBadClientCountError)));
        EXPECT_EQ(dialogs.prompts.size(), 1u);
    }
    // Each unreadable answer gets its error box and the prompt again; the default then hosts.
    dialogs = ScriptedDialogs();
    // Zero and a negative number are too small, "2.5" is not whole and "eleven" is not written in
    // digits. With four answers queued, the fifth prompt falls back to the default, hence five
    // prompts but four boxes.
    for (const char* answer : {"0", "-2", "2.5", "eleven"})
        dialogs.answer(QString::fromLatin1(answer));
    open();
    console->startUp();
    EXPECT_EQ(dialogs.prompts.size(), 5u);
    EXPECT_EQ(dialogs.boxes.size(), 4u);
    ASSERT_NE(console->sessionServer(), nullptr);
    EXPECT_TRUE(console->sessionServer()->isHosting());
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Zanthe Server [Server running]"));
    // Blanks around a number are fine.
    dialogs = ScriptedDialogs();
    dialogs.answer(QStringLiteral("  3 "));
    open();
    console->startUp();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(console->sessionServer()->isHosting());
}

// --players on the command line answers the prompt: it is not shown, and the number holds.
TEST_F(ConsoleTest, PlayersGivenInAdvanceSkipThePrompt) {
    open();
    // The number includes the server's own player, as in the prompt, so 2 leaves room for a single
    // client: the first gets in and the second finds the session full.
    console->setPlayersAnswer(2);
    console->startUp();
    EXPECT_TRUE(dialogs.prompts.empty());
    EXPECT_TRUE(dialogs.boxes.empty());
    transport::SessionServer* session = console->sessionServer();
    ASSERT_TRUE(session && session->isHosting());

    // Declared before the clients so that it outlives them, as their callbacks write into it.
    std::vector<transport::ConnectResult> results;
    std::vector<std::unique_ptr<transport::SessionClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<transport::SessionClient>());
        clients.back()->setClientInfo(QStringLiteral("p%1").arg(i));
        QObject::connect(
            clients.back().get(), &transport::SessionClient::connectComplete,
            [&results](const transport::ConnectOutcome& o) { results.push_back(o.result); });
        clients.back()->connectToSession(QStringLiteral("127.0.0.1"), session->port(),
                                         codec::kApplicationGuid);
        ASSERT_TRUE(test::waitUntil([&] { return results.size() == size_t(i + 1); }));
    }
    EXPECT_EQ(results[0], transport::ConnectResult::Connected);
    EXPECT_EQ(results[1], transport::ConnectResult::SessionFull);
    for (auto& client : clients)
        client->shutdown();
}

TEST_F(ConsoleTest, PortAlreadyTakenShowsTheTransportsErrorAndHostsNothing) {
    QTcpServer squatter;
    // The system picks a free port and this socket keeps it until the test ends, so the window's
    // attempt to listen on the same number has to fail.
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    open(squatter.serverPort());
    loadExpectingAFailedHost();
    expectInitServerBox();
    EXPECT_TRUE(dialogs.boxes[0].text.startsWith(
        QStringLiteral("Error #%1: ").arg(transport::kErrorAddressInUse)))
        << dialogs.boxes[0].text.toStdString();
    EXPECT_EQ(control<QLabel>("uptimeLabel")->text(), QStringLiteral("Uptime: 00:00:00"));
}

TEST_F(ConsoleTest, UptimeCountsFromTheStartAndDropsWholeDays) {
    open();
    console->startUp();
    // The clock has not moved since open(), so this is also the moment from which the window
    // counts.
    const qint64 start = now;
    // 3723 seconds are 1 * 3600 + 2 * 60 + 3. For 25 hours the label shows 01:00:00, because the
    // 24 hours of the full day are left out.
    const std::pair<qint64, const char*> cases[] = {
        {0, "Uptime: 00:00:00"}, {3723, "Uptime: 01:02:03"}, {25 * 3600, "Uptime: 01:00:00"}};
    for (const auto& [seconds, text] : cases) {
        now = start + seconds * 1000;
        // Called directly rather than waiting for the one-second timer, so the test depends on the
        // injected clock alone.
        console->showUptime();
        EXPECT_EQ(control<QLabel>("uptimeLabel")->text(), QLatin1String(text));
    }
}

TEST_F(ConsoleTest, ClickOnTheAddressBoxShowsTheAddressAgain) {
    open();
    console->startUp();
    const QString address = addressText();
    ASSERT_TRUE(address.startsWith(QStringLiteral("IP / ")));
    auto* box = control<QPlainTextEdit>("addressBox");
    // Different text goes in first, so that the click has something visible to undo.
    box->setPlainText(QStringLiteral("typed by the operator"));
    // A QPlainTextEdit receives its mouse events through the viewport, so the click is sent there
    // and not to the box itself.
    QTest::mouseClick(box->viewport(), Qt::LeftButton);
    EXPECT_EQ(addressText(), address);

    // With the session gone the same click shows the failure text, which means the address is
    // worked out again on a click and not kept from the start.
    console->closeSession();
    QTest::mouseClick(box->viewport(), Qt::LeftButton);
    EXPECT_EQ(addressText(), QStringLiteral("Unable to Retrive IP Address"));
}

TEST_F(ConsoleTest, ListsMirrorTheScoreboardAndSelectOneRowAcrossAllColumns) {
    dialogs.answer(std::nullopt); // the columns do not need a session
    open();
    console->startUp();
    core::ServerCore& core = console->core();
    // This player does not show up in the columns, which list just the three added with
    // addPlayer().
    core.createPlayer(1);
    const std::pair<qint32, QString> players[] = {{42, "Ann"}, {43, "<b>Bob</b>"}, {44, "Cy"}};
    for (const auto& [id, name] : players) {
        core.addPlayer(name, id);
        // signedForm puts a blank where a minus sign would stand, and the colour column shows the
        // text as it was sent: " 42000" for player 42.
        core.receive(id, codec::buildColour(codec::signedForm(id), codec::signedForm(id * 1000)));
    }
    // The first id is the player who died and the second the killer: 42 in row 0 gains a kill, 44
    // in row 2 a death.
    core.receive(44, codec::buildKill(u"44", u"42", u" 2"));

    EXPECT_EQ(column("idList"), QStringList({"42", "43", "44"}));
    // Markup in a name comes through as the characters the player typed.
    EXPECT_EQ(column("nameList"), QStringList({"Ann", "<b>Bob</b>", "Cy"}));
    EXPECT_EQ(column("colourList"), QStringList({" 42000", " 43000", " 44000"}));
    EXPECT_EQ(column("killsList"), QStringList({"1", "0", "0"}));
    EXPECT_EQ(column("deathsList"), QStringList({"0", "0", "1"}));

    EXPECT_EQ(selectedRows(), std::vector<int>(5, -1));
    for (int c = 0; c < 5; ++c) {
        // The rows run 0, 1, 2, 0, 1, so each click lands on another row than the one before. A
        // column that failed to follow would still show the old row, or -1 after the first click.
        const int row = c % 3;
        QListWidget* list = control<QListWidget>(kColumns[c]);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
        EXPECT_EQ(selectedRows(), std::vector<int>(5, row)) << kColumns[c];
    }

    // Another player's departure keeps the selection on the same player.
    control<QListWidget>("deathsList")->setCurrentRow(2);
    core.receive(42, codec::buildPlayerLeft(42));
    EXPECT_EQ(column("idList"), QStringList({"43", "44"}));
    EXPECT_EQ(selectedRows(), std::vector<int>(5, 1));
}

TEST_F(ConsoleTest, KickRemovesTheSelectedPlayerAndDoesNothingWithoutASelection) {
    open();
    console->startUp();
    core::ServerCore& core = console->core();
    // These players are put straight into the core with no client behind them, so the test covers
    // the lists and the roster without waiting on the network.
    for (qint32 id : {42, 43, 44}) {
        core.addPlayer(QStringLiteral("p%1").arg(id), id);
        core.receive(id, codec::buildColour(codec::signedForm(id), u" 1"));
    }
    auto* kick = control<QPushButton>("kickButton");

    QTest::mouseClick(kick, Qt::LeftButton); // nothing selected
    EXPECT_EQ(core.roster().size(), 3u);

    // Row 1 is player 43. Selecting it in the name column is enough, since the selection is shared
    // by the columns.
    control<QListWidget>("nameList")->setCurrentRow(1);
    QTest::mouseClick(kick, Qt::LeftButton);
    for (const char* name : kColumns)
        EXPECT_EQ(column(name).size(), 2) << name;
    EXPECT_EQ(column("idList"), QStringList({"42", "44"}));
    EXPECT_EQ(core.roster(), (std::vector<core::ServerRosterEntry>{{"p42", 42}, {"p44", 44}}));
    // The kicked row leaves nothing selected, so a second click kicks nobody else.
    EXPECT_EQ(selectedRows(), std::vector<int>(5, -1));
    QTest::mouseClick(kick, Qt::LeftButton);
    EXPECT_EQ(core.roster().size(), 2u);

    // Rows are counted anew after the kick: row 1 was 43 and is now 44.
    control<QListWidget>("idList")->setCurrentRow(1);
    QTest::mouseClick(kick, Qt::LeftButton);
    EXPECT_EQ(column("idList"), QStringList({"42"}));
}

TEST_F(ConsoleTest, BanFromTheRowsMenuRemovesThePlayerAndRefusesItsReturn) {
    QTemporaryDir dir;
    open();
    JoinGate::Options join;
    // The directory is fresh, so no ban file exists when the window starts; the one read at the
    // end was written during this test.
    join.banFile = dir.filePath("bans");
    console->setJoinOptions(join);
    // Four places leave three for clients, so the refusal further down cannot come from a full
    // session.
    console->setPlayersAnswer(4);
    console->startUp();
    transport::SessionServer* session = console->sessionServer();
    ASSERT_TRUE(session && session->isHosting());

    // Joins over the real transport and returns the client with its outcome. The caller holds on
    // to the client, which keeps the connection open. If no answer arrives in time, the failure is
    // recorded and a default outcome is returned.
    auto joinAs = [&](const QString& name) {
        auto client = std::make_unique<transport::SessionClient>();
        std::optional<transport::ConnectOutcome> outcome;
        QObject::connect(client.get(), &transport::SessionClient::connectComplete,
                         [&outcome](const transport::ConnectOutcome& o) { outcome = o; });
        client->setClientInfo(name);
        client->connectToSession(QStringLiteral("127.0.0.1"), session->port(),
                                 codec::kApplicationGuid);
        EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
        // The colour message carries the client's own player id, so it is sent after the
        // connection has succeeded.
        if (outcome && outcome->connected())
            client->send(codec::buildColour(codec::signedForm(client->playerId()), u" 255"));
        return std::make_pair(std::move(client), outcome.value_or(transport::ConnectOutcome{}));
    };
    auto [mallory, joined] = joinAs(QStringLiteral("Mallory"));
    ASSERT_TRUE(joined.connected());
    // The join and the colour arrive over the network, so the row is waited for before it can be
    // selected.
    ASSERT_TRUE(test::waitUntil([&] { return column("nameList").size() == 1; }));

    QListWidget* names = control<QListWidget>("nameList");
    // With this policy Qt builds the context menu from the widget's own actions. Checking the
    // policy and the action's presence, and then triggering the action, covers the menu without
    // opening a popup.
    EXPECT_EQ(names->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_TRUE(names->actions().contains(console->banAction()));
    EXPECT_EQ(console->banAction()->text(), QStringLiteral("Ban Selected Player"));
    console->banAction()->trigger(); // nothing selected: nobody is banned
    EXPECT_EQ(console->joinGate().bans().size(), 0);

    names->setCurrentRow(0);
    console->banAction()->trigger();
    // Read without waiting: the row is gone by the time trigger() returns.
    EXPECT_TRUE(column("nameList").isEmpty());
    EXPECT_EQ(console->joinGate().bans().size(), 1);
    // The player comes back under another name but from the same address, so the refusal shows
    // that the ban is not tied to the name.
    const auto [again, refused] = joinAs(QStringLiteral("Mallory2"));
    EXPECT_EQ(refused.result, transport::ConnectResult::Banned);
    EXPECT_EQ(refused.description, QStringLiteral("You are banned from this session"));
    QFile file(dir.filePath("bans"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The line breaks on both sides require the entry to be a whole line, with at least a line
    // break before it in the file.
    EXPECT_TRUE(file.readAll().contains("\n127.0.0.1 never Mallory\n"));
}

TEST_F(ConsoleTest, ClosingEndsTheProgramWithOrWithoutASession) {
    for (const bool hosting : {false, true}) {
        SCOPED_TRACE(hosting ? "hosting" : "never hosted");
        dialogs = ScriptedDialogs();
        // A cancelled prompt gives the round without a session; in the other round the default
        // answer hosts one.
        if (!hosting)
            dialogs.answer(std::nullopt);
        open();
        console->startUp();
        // Read before closing, since the session is gone afterwards. The 0 of the round without a
        // session is not used.
        const quint16 port = console->sessionServer() ? console->sessionServer()->port() : 0;
        QSignalSpy ended(console.get(), &ServerWindow::programEnded);
        // close() returns true only if the window accepts the close event, so no question or
        // refusal may hold it up.
        EXPECT_TRUE(console->close());
        EXPECT_EQ(ended.count(), 1);
        EXPECT_EQ(console->sessionServer(), nullptr);
        EXPECT_FALSE(console->isVisible());
        if (hosting) {
            // Released: the port can be taken again.
            QTcpServer again;
            // Listening on the same number succeeds only if the session has let go of its socket.
            EXPECT_TRUE(again.listen(QHostAddress::Any, port));
        }
    }
}

} // namespace
} // namespace zanthe::console
