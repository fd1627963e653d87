// Who gets in, over real sockets on 127.0.0.1: the headless server's ban list, session
// password and join admission against version 1 and version 2 hellos from the real client
// transport.

#include "TestSupport.h"
#include "codec/SessionConstants.h"
#include "console/HeadlessConsole.h"
#include "transport/SessionClient.h"
#include "transport/SessionServer.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace zanthe::console {
namespace {

using test::waitUntil;
using transport::ConnectOutcome;
using transport::ConnectResult;

// Start of the simulated wall clock in the table test. The clock moves only when a row says so, so
// the minutes left on a ban are exact and don't depend on how long the test takes.
const QDateTime kStart = QDateTime(QDate(2026, 12, 25), QTime(22, 0), Qt::UTC);

// One row of the handshake table: how the session is set up, what the client offers, and the
// result expected. Both passwords are optional because an absent password and an empty one are
// different inputs.
struct Case {
    const char* name;
    std::optional<QString> sessionPassword;
    const char* banCommand;                // typed before the client comes, or nullptr
    qint64 minutesLater;                   // the wall clock moves on this far after the ban
    std::optional<QString> clientPassword; // nullopt: a version 1 hello
    ConnectResult result;
    const char* description; // the start of what the player is shown, or nullptr
};

// Makes one attempt to join and returns what the client was told. The client is local, so it is
// destroyed on return and a successful join doesn't leave a client running. If no answer comes
// within 20 s, the expectation fails and a default outcome is returned, so the caller's checks
// still run.
ConnectOutcome joinWith(quint16 port, const std::optional<QString>& password) {
    transport::SessionClient client;
    std::optional<ConnectOutcome> outcome;
    QObject::connect(&client, &transport::SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { outcome = o; });
    client.setClientInfo(QStringLiteral("Joiner"));
    EXPECT_TRUE(client.setPassword(password).ok());
    client.connectToSession(QStringLiteral("127.0.0.1"), port, codec::kApplicationGuid);
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, 20000));
    return outcome.value_or(ConnectOutcome{});
}

// Each row gets its own console, so a ban or a seated player from one row can't affect the next.
// The order runs from ban to clock step to join, then the roster and the log are checked.
TEST(Admission, HandshakeTable) {
    const QString pw = QStringLiteral("open sesame");
    // Two rows depend on the clock: a 30 minute ban tried 10 minutes later must report 20 left,
    // and a 5 minute ban tried after 6 must no longer hold. The row with QString() holds a value,
    // unlike nullopt, so it is not the version 1 case, yet it must get the same answer as sending
    // no password.
    const Case cases[] = {
        {"v1, public", std::nullopt, nullptr, 0, std::nullopt, ConnectResult::Connected, nullptr},
        {"v2, public", std::nullopt, nullptr, 0, pw, ConnectResult::Connected, nullptr},
        {"v1, private", pw, nullptr, 0, std::nullopt, ConnectResult::PasswordRequired,
         "password required"},
        {"v2 empty, private", pw, nullptr, 0, QString(), ConnectResult::PasswordRequired,
         "password required"},
        {"v2 right", pw, nullptr, 0, pw, ConnectResult::Connected, nullptr},
        {"v2 wrong", pw, nullptr, 0, QStringLiteral("open sesame!"), ConnectResult::WrongPassword,
         "wrong password"},
        {"banned address", std::nullopt, "ban 127.0.0.1", 0, std::nullopt, ConnectResult::Banned,
         "You are banned from this session"},
        {"banned prefix, time left", std::nullopt, "ban 127.0.0.0/8 30", 10, std::nullopt,
         ConnectResult::Banned, "You are banned from this session (20 min left)"},
        {"banned beats the right password", pw, "ban 127.0.0.1", 0, pw, ConnectResult::Banned,
         "You are banned from this session"},
        {"expired ban", std::nullopt, "ban 127.0.0.1 5", 6, std::nullopt, ConnectResult::Connected,
         nullptr},
        {"other network banned", std::nullopt, "ban 10.0.0.0/8", 0, std::nullopt,
         ConnectResult::Connected, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the console because its callbacks capture the clock and both lists by
        // reference; locals are destroyed in reverse order, so these outlive it.
        QDateTime wall = kStart;
        QStringList log, replies;
        HeadlessConsole::Options options;
        // Port 0 lets the system choose a free port; the client gets the real one from
        // sessionServer()->port().
        options.port = 0;
        options.reply = [&](const QString& line) { replies.append(line); };
        options.log = [&](const QString& line) { log.append(line); };
        options.join.password = c.sessionPassword;
        options.join.wallClock = [&] { return wall; };
        HeadlessConsole console(options);
        ASSERT_TRUE(console.start());
        if (c.banCommand)
            console.execute(QString::fromLatin1(c.banCommand));
        // Must come after the ban command, so that the ban starts at kStart and the row's minutes
        // count against its duration.
        wall = wall.addSecs(c.minutesLater * 60);
        const ConnectOutcome outcome = joinWith(console.sessionServer()->port(), c.clientPassword);
        EXPECT_EQ(int(outcome.result), int(c.result)) << outcome.description.toStdString();
        // Only the start is compared, so a row can leave out whatever text follows.
        if (c.description) {
            EXPECT_TRUE(outcome.description.startsWith(QString::fromLatin1(c.description)))
                << outcome.description.toStdString();
        }
        // The bool converts to 1 or 0: an accepted client must be on the roster and a refused one
        // must have left no entry.
        EXPECT_EQ(console.core().roster().size(), c.result == ConnectResult::Connected);
        // The session password must not show up in the log, whichever way the join went. Public
        // rows have no password, and the && stops before dereferencing it.
        for (const QString& line : log) {
            EXPECT_FALSE(c.sessionPassword && line.contains(*c.sessionPassword))
                << line.toStdString();
        }
    }
}

// Bans by player ID instead of by address, then follows the ban through its whole life: the kick,
// the refused return, the listing, the lifting and a join that works again.
TEST(Admission, BanningAPlayerRemovesItAndKeepsItOut) {
    QStringList replies;
    HeadlessConsole::Options options;
    options.port = 0;
    options.reply = [&](const QString& line) { replies.append(line); };
    options.log = [](const QString&) {};
    HeadlessConsole console(options);
    ASSERT_TRUE(console.start());
    const quint16 port = console.sessionServer()->port();

    transport::SessionClient mallory;
    bool connected = false;
    QString ended;
    QObject::connect(&mallory, &transport::SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { connected = o.connected(); });
    // An empty reason is replaced by a word, because the wait below takes a non-empty string as
    // the sign that the session ended.
    QObject::connect(&mallory, &transport::SessionClient::terminateSession,
                     [&](const QString& reason) { ended = reason.isEmpty() ? "ended" : reason; });
    mallory.setClientInfo(QStringLiteral("Mallory"));
    mallory.connectToSession(QStringLiteral("127.0.0.1"), port, codec::kApplicationGuid);
    ASSERT_TRUE(waitUntil([&] { return connected; }, 20000));
    // The client's success signal and the server's roster are separate states; the ban looks the
    // player up by ID, so the test waits for both.
    ASSERT_TRUE(waitUntil([&] { return console.core().roster().size() == 1; }, 20000));
    const qint32 id = mallory.playerId();

    console.execute(QStringLiteral("ban %1 15").arg(id));
    EXPECT_TRUE(replies.contains(QStringLiteral("banned 127.0.0.1 (\"Mallory\") for 15 minutes")))
        << replies.join('\n').toStdString();
    EXPECT_TRUE(replies.contains(QStringLiteral("kicked player %1").arg(id)));
    EXPECT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, 20000));
    EXPECT_TRUE(console.core().roster().empty());

    // This client joins under another name, so the refusal shows that the ban holds for the
    // address and not for the name.
    const ConnectOutcome again = joinWith(port, std::nullopt);
    EXPECT_EQ(again.result, ConnectResult::Banned);
    EXPECT_EQ(again.description, "You are banned from this session (15 min left)");

    replies.clear();
    console.execute(QStringLiteral("bans"));
    ASSERT_EQ(replies.size(), 3) << replies.join('\n').toStdString();
    EXPECT_TRUE(replies[1].startsWith("127.0.0.1")) << replies[1].toStdString();
    EXPECT_TRUE(replies[1].contains("15 min")) << replies[1].toStdString();
    EXPECT_TRUE(replies[1].endsWith("Mallory")) << replies[1].toStdString();

    replies.clear();
    // The IPv4-mapped IPv6 spelling must lift the ban made on the plain IPv4 address, and the
    // reply uses the plain form.
    console.execute(QStringLiteral("unban ::ffff:127.0.0.1"));
    EXPECT_EQ(replies, QStringList{"unbanned 127.0.0.1"});
    EXPECT_EQ(joinWith(port, std::nullopt).result, ConnectResult::Connected);

    // Four commands that must fail, each with exactly one reply, so replies[i] belongs to the i-th
    // command. A bare number such as 999 is taken as a player ID, and /40 is beyond the 32 bits of
    // an IPv4 address.
    replies.clear();
    console.execute(QStringLiteral("unban 127.0.0.1"));
    console.execute(QStringLiteral("ban 999"));
    console.execute(QStringLiteral("ban 127.0.0.1/40"));
    console.execute(QStringLiteral("ban 127.0.0.1 soon"));
    ASSERT_EQ(replies.size(), 4);
    EXPECT_TRUE(replies[0].startsWith("no ban on 127.0.0.1"));
    EXPECT_EQ(replies[1], "no player has the ID 999");
    EXPECT_TRUE(replies[2].contains("prefix length"));
    EXPECT_TRUE(replies[3].startsWith("usage: ban"));
}

// The ban and password check comes before the join pace and the seats per address, and only a
// welcome spends them: hellos refused for their password cost the address none of its joins.
TEST(Admission, RefusedHellosSpendNoneOfTheJoinBudget) {
    const QString pw = QStringLiteral("open sesame");
    HeadlessConsole::Options options;
    options.port = 0;
    options.reply = [](const QString&) {};
    options.log = [](const QString&) {};
    options.join.password = pw;
    // Two seats per address and three joins per address that never come back.
    options.limits.admission = transport::AdmissionLimits{2, 3, 0, 0, 0};
    HeadlessConsole console(options);
    ASSERT_TRUE(console.start());
    const quint16 port = console.sessionServer()->port();

    // Four wrong passwords and one missing make five refusals, more than the three joins allowed.
    // If refusals were charged, the joins below would already fail.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(joinWith(port, QStringLiteral("guess")).result, ConnectResult::WrongPassword)
            << i;
    EXPECT_EQ(joinWith(port, std::nullopt).result, ConnectResult::PasswordRequired);

    // Keeps the accepted clients alive, since each holds its seat only while its object exists.
    std::vector<std::unique_ptr<transport::SessionClient>> seated;
    auto join = [&] {
        auto client = std::make_unique<transport::SessionClient>();
        std::optional<ConnectOutcome> outcome;
        const QMetaObject::Connection told =
            QObject::connect(client.get(), &transport::SessionClient::connectComplete,
                             [&](const ConnectOutcome& o) { outcome = o; });
        client->setClientInfo(QStringLiteral("Joiner"));
        EXPECT_TRUE(client->setPassword(pw).ok());
        client->connectToSession(QStringLiteral("127.0.0.1"), port, codec::kApplicationGuid);
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, 20000));
        // The slot writes to a local of this call, but an accepted client lives on in seated, so
        // the connection has to go before the local does.
        QObject::disconnect(told);
        if (outcome && outcome->connected())
            seated.push_back(std::move(client));
        return outcome.value_or(ConnectOutcome{});
    };
    // Frees the newest seat and waits until the server has noticed; without the wait the next join
    // could still be counted against the old seat. Needs at least one client in seated.
    auto leave = [&] {
        const int before = console.sessionServer()->connectedClientCount();
        seated.pop_back();
        EXPECT_TRUE(waitUntil(
            [&] { return console.sessionServer()->connectedClientCount() == before - 1; }, 20000));
    };

    ASSERT_EQ(join().result, ConnectResult::Connected);
    ASSERT_EQ(join().result, ConnectResult::Connected);
    // Both seats are taken but only two of three joins are spent, so the seat limit is what
    // refuses this one. The refusal itself costs no join, which is why one is still left after the
    // next leave().
    const ConnectOutcome third = join();
    EXPECT_EQ(third.result, ConnectResult::Failed);
    EXPECT_TRUE(third.description.startsWith("Your address already holds 2 seats"))
        << third.description.toStdString();

    leave();
    EXPECT_EQ(join().result, ConnectResult::Connected); // the third and last join
    // Opens a seat again, so the fourth attempt, with one seat held and three joins spent, can
    // only be refused for the join pace.
    leave();
    const ConnectOutcome fourth = join();
    EXPECT_EQ(fourth.result, ConnectResult::Failed);
    EXPECT_TRUE(fourth.description.startsWith("Too many players are joining right now"))
        << fourth.description.toStdString();
}

} // namespace
} // namespace zanthe::console
