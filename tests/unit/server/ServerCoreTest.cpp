// The server core on a recording transport: who joins, registers and leaves, what is relayed,
// and that every refused message leaves the records and the wire untouched.

#include "core/ServerCore.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"

#include <QHash>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace zanthe::core {
namespace {

struct RecordingTransport : ServerTransport {
    std::vector<QByteArray> sent;
    // Each kick's player ID with the number of messages sent before its connection was closed.
    std::vector<std::pair<qint32, size_t>> disconnected;
    QHash<qint32, QString> names;

    void sendToAll(const QByteArray& message) override { sent.push_back(message); }
    std::optional<QString> clientName(qint32 id) const override {
        const auto it = names.constFind(id);
        return it == names.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    void disconnectPlayer(qint32 id) override { disconnected.emplace_back(id, sent.size()); }
};

template <class Message>
Message decode(const QByteArray& bytes, codec::PacketType type,
               std::optional<Message> (*read)(codec::MessageReader&)) {
    EXPECT_EQ(codec::messageType(bytes), std::optional<quint8>(type));
    codec::MessageReader reader(bytes, 1);
    const std::optional<Message> message = read(reader);
    EXPECT_TRUE(message.has_value());
    return message.value_or(Message{});
}

codec::RosterMessage roster(const QByteArray& bytes) {
    return decode<codec::RosterMessage>(bytes, codec::PKT_ROSTER, codec::readRoster);
}
codec::ScoreboardMessage scoreboard(const QByteArray& bytes) {
    return decode<codec::ScoreboardMessage>(bytes, codec::PKT_SCOREBOARD, codec::readScoreboard);
}
qint32 playerLeft(const QByteArray& bytes) {
    return decode<codec::PlayerLeftMessage>(bytes, codec::PKT_PLAYER_LEFT, codec::readPlayerLeft)
        .id;
}

QByteArray playerState(const QString& idText) {
    std::array<QString, codec::kPlayerStateFields> fields;
    fields.fill(QStringLiteral(" 0"));
    fields[0] = idText;
    fields[1] = QStringLiteral(" 1234.5");
    fields[codec::kPlayerStateFields - 1] = QStringLiteral("1000000001");
    return codec::buildPlayerState(fields);
}
QByteArray playerState(qint32 id) {
    return playerState(codec::signedForm(id));
}

constexpr qint32 kServerId = 1;

class ServerCoreTest : public ::testing::Test {
protected:
    ServerCoreTest() : core(transport, [this](const QString& line) { logLines << line; }) {
        core.setClock([this] { return now; });
        core.createPlayer(kServerId);
    }

    void join(qint32 id, const QString& name) {
        transport.names.insert(id, name);
        core.createPlayer(id);
    }
    void registerColour(qint32 id, const QString& colour = QStringLiteral(" 65280")) {
        core.receive(id, codec::buildColour(codec::signedForm(id), colour));
    }
    // Two registered players, 42 "Ann" in row 0 and 43 "Bob" in row 1, and 44 "Cy" who only
    // joined; the wire record starts empty.
    void setUpThree() {
        join(42, QStringLiteral("Ann"));
        join(43, QStringLiteral("Bob"));
        join(44, QStringLiteral("Cy"));
        registerColour(42);
        registerColour(43, QStringLiteral(" 255"));
        transport.sent.clear();
    }
    // Delivers the message a second after the last one and expects it to be dropped without a
    // trace (the second keeps the cases clear of each other's budgets and log lines).
    void expectDropped(qint32 sender, const QByteArray& message, const char* context) {
        now += 1000;
        const auto rosterBefore = core.roster();
        const Scoreboard boardBefore = core.scoreboard();
        const size_t sentBefore = transport.sent.size();
        const qint64 droppedBefore = core.droppedMessages();
        core.receive(sender, message);
        EXPECT_EQ(transport.sent.size(), sentBefore) << context;
        EXPECT_EQ(core.roster(), rosterBefore) << context;
        EXPECT_EQ(core.scoreboard(), boardBefore) << context;
        EXPECT_EQ(core.droppedMessages(), droppedBefore + 1) << context;
        EXPECT_TRUE(transport.disconnected.empty()) << context;
    }

    RecordingTransport transport;
    QStringList logLines;
    qint64 now = 0; // the core's clock, in milliseconds
    ServerCore core;
};

TEST(ServerCoreStart, FirstCreatePlayerOnlySetsTheServersOwnPlayer) {
    RecordingTransport transport;
    ServerCore core(transport, [](const QString&) {});
    EXPECT_EQ(core.serverPlayerId(), 0);
    core.createPlayer(77);
    EXPECT_EQ(core.serverPlayerId(), 77);
    EXPECT_TRUE(core.roster().empty());
    EXPECT_TRUE(transport.sent.empty());

    transport.names.insert(78, QStringLiteral("Ann"));
    core.createPlayer(78);
    EXPECT_EQ(core.serverPlayerId(), 77);
    ASSERT_EQ(transport.sent.size(), 1u);
    // One entry: the head is the last index, 0.
    EXPECT_EQ(transport.sent[0].toHex(), QByteArray("02"
                                                    "0000"
                                                    "4e000000"
                                                    "03000000"
                                                    "41006e006e00"));
}

TEST_F(ServerCoreTest, RosterListsNewestLastAndStartsAgainAtZeroWhenEmpty) {
    join(10, QStringLiteral("Ann"));
    join(11, QString()); // an empty name still travels, and the entries behind it are read
    join(12, QStringLiteral("Cy"));
    ASSERT_EQ(transport.sent.size(), 3u);
    const std::vector<codec::RosterEntryWire> all = {{10, "Ann"}, {11, ""}, {12, "Cy"}};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(roster(transport.sent[i]).entries,
                  std::vector<codec::RosterEntryWire>(all.begin(), all.begin() + i + 1));

    transport.sent.clear();
    for (qint32 id : {11, 10, 12})
        core.receive(id, codec::buildPlayerLeft(id));
    EXPECT_TRUE(core.roster().empty());
    // A departure sends only PKT_PLAYER_LEFT, never a new roster.
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(playerLeft(transport.sent[0]), 11);
    EXPECT_EQ(playerLeft(transport.sent[2]), 12);

    join(13, QStringLiteral("Di"));
    EXPECT_EQ(roster(transport.sent.back()).entries,
              (std::vector<codec::RosterEntryWire>{{13, "Di"}}));
    EXPECT_EQ(transport.sent.back().mid(1, 2), QByteArray(2, '\0'));
}

TEST_F(ServerCoreTest, PlayerTheTransportCannotNameIsNotAdded) {
    core.createPlayer(50);
    EXPECT_TRUE(core.roster().empty());
    EXPECT_TRUE(transport.sent.empty());
    core.receive(50, codec::buildChat(u":>hi"));
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(ServerCoreTest, ColourAddsARowMadeFromTheEntryAndBroadcastsTheWholeBoard) {
    join(42, QStringLiteral("Ann"));
    join(43, QStringLiteral("Bob"));
    join(44, QStringLiteral("Cy")); // never registers
    transport.sent.clear();

    // Leading zeros still name player 42; the row's ID text is made afresh, without them.
    core.receive(42, codec::buildColour(u"0042", u" 65280"));
    core.receive(43, codec::buildColour(u" 43", u" 255"));

    const Scoreboard& board = core.scoreboard();
    EXPECT_EQ(board.ids, QStringList({"42", "43"}));
    EXPECT_EQ(board.names, QStringList({"Ann", "Bob"}));
    EXPECT_EQ(board.colours, QStringList({" 65280", " 255"}));
    EXPECT_EQ(board.kills, QStringList({"0", "0"}));
    EXPECT_EQ(board.deaths, QStringList({"0", "0"}));

    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(scoreboard(transport.sent[0]).ids, QStringList({"42"}));
    const codec::ScoreboardMessage last = scoreboard(transport.sent[1]);
    EXPECT_EQ(last.ids, board.ids);
    EXPECT_EQ(last.colours, board.colours);
    EXPECT_EQ(last.kills, board.kills);
    EXPECT_EQ(last.deaths, board.deaths);
}

TEST_F(ServerCoreTest, ASecondColourFromAPlayerWithARowChangesNothing) {
    setUpThree();
    core.receive(43, codec::buildKill(u"43", u"42", u" 0")); // counts that a new row would lose
    transport.sent.clear();
    const Scoreboard before = core.scoreboard();
    const qsizetype linesBefore = logLines.size();
    // A client sends its colour after every roster until it sees its row: a join in between
    // makes it send twice. The other colour must not repaint it either.
    expectDropped(43, codec::buildColour(u" 43", u" 16711680"), "second colour");
    EXPECT_EQ(core.scoreboard(), before);
    EXPECT_EQ(logLines.size(), linesBefore + 1);
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("already has a scoreboard row")));

    // So its departure takes one row and is announced once.
    core.receive(43, codec::buildPlayerLeft(43));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(playerLeft(transport.sent[0]), 43);
    EXPECT_EQ(core.scoreboard().ids, QStringList({"42"}));
}

TEST_F(ServerCoreTest, OnlyTheColourTextAnHonestClientWritesRegisters) {
    join(42, QStringLiteral("Ann"));
    transport.sent.clear();
    const char* refused[] = {
        "255",       // no blank: not the signed form
        " 0255",     // leading zero
        " 255.0",    // not a whole number's text
        " 255 ",     // anything behind the digits
        " 16777216", // one past white
        "-1",        " ", "", "\t255", " 1e3", " +255", "  255",
    };
    for (const char* colour : refused)
        expectDropped(42, codec::buildColour(u" 42", QString::fromLatin1(colour)), colour);
    expectDropped(42, codec::buildColour(u" 42", QString(500000, u'7')), "500,000 units");
    expectDropped(42, codec::buildColour(QString(200000, u'0') + QStringLiteral("42"), u" 255"),
                  "a padded ID");
    EXPECT_EQ(core.scoreboard().rowCount(), 0);

    for (const char* colour : {" 0", " 16777215"}) {
        SCOPED_TRACE(colour);
        core.receive(42, codec::buildColour(u" 42", QString::fromLatin1(colour)));
        ASSERT_EQ(core.scoreboard().rowCount(), 1);
        EXPECT_EQ(core.scoreboard().colours, QStringList({QString::fromLatin1(colour)}));
        ASSERT_EQ(transport.sent.size(), 1u);
        core.receive(42, codec::buildPlayerLeft(42));
        join(42, QStringLiteral("Ann"));
        transport.sent.clear();
    }
}

TEST_F(ServerCoreTest, KillReportsAreCountedByExactTextAndRelayedUnchanged) {
    struct Case {
        const char* name;
        QString victim, shooter;
        bool relayed;
        QStringList wins, losses; // rows 42 and 43 afterwards
    };
    const Case cases[] = {
        {"shooter scores, victim dies", "42", "43", true, {"0", "1"}, {"1", "0"}},
        {"self-kill raises both counts of one row", "42", "42", true, {"1", "0"}, {"1", "0"}},
        {"unknown shooter: only the death counts", "42", "0043", true, {"0", "0"}, {"1", "0"}},
        {"victim with leading zeros matches no row", "0042", "43", false, {"0", "0"}, {"0", "0"}},
        {"victim with the client's blank matches no row",
         " 42",
         "43",
         false,
         {"0", "0"},
         {"0", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport transport;
        ServerCore core(transport, [](const QString&) {});
        core.createPlayer(kServerId);
        for (qint32 id : {42, 43}) {
            transport.names.insert(id, QString::number(id));
            core.createPlayer(id);
            core.receive(id, codec::buildColour(codec::signedForm(id), u" 1"));
        }
        transport.sent.clear();

        const QByteArray report = codec::buildKill(c.victim, c.shooter, u" 7");
        core.receive(42, report + QByteArray("\x01\x02", 2)); // bytes behind the last field
        if (c.relayed) {
            ASSERT_EQ(transport.sent.size(), 1u);
            EXPECT_EQ(transport.sent[0], report);
        } else {
            EXPECT_TRUE(transport.sent.empty());
        }
        EXPECT_EQ(core.scoreboard().kills, c.wins);
        EXPECT_EQ(core.scoreboard().deaths, c.losses);
    }
}

TEST_F(ServerCoreTest, CountsGrowAsWholeNumbersAndTravelWithTheNextScoreboard) {
    setUpThree();
    for (int i = 0; i < 12; ++i)
        core.receive(43, codec::buildKill(u"43", u"42", u" 0"));
    EXPECT_EQ(core.scoreboard().kills, QStringList({"12", "0"}));
    EXPECT_EQ(core.scoreboard().deaths, QStringList({"0", "12"}));
    registerColour(44);
    const codec::ScoreboardMessage board = scoreboard(transport.sent.back());
    EXPECT_EQ(board.kills, QStringList({"12", "0", "0"}));
    EXPECT_EQ(board.deaths, QStringList({"0", "12", "0"}));
}

TEST_F(ServerCoreTest, PlayerStateIsRelayedByteForByteWithoutTrailingBytes) {
    setUpThree();
    const QByteArray snapshot = playerState(43);
    core.receive(43, snapshot);
    core.receive(43, snapshot + QByteArray(5, 'x'));
    // An unregistered player's snapshot is relayed too: the server does not look at the board.
    core.receive(44, playerState(44));
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0], snapshot);
    EXPECT_EQ(transport.sent[1], snapshot);
    EXPECT_EQ(transport.sent[2], playerState(44));
    EXPECT_TRUE(logLines.filter(QStringLiteral("PKT_PLAYER_STATE")).isEmpty());
}

TEST_F(ServerCoreTest, ChatIsRelayedOnlyUnderTheSendersOwnName) {
    setUpThree();
    join(45, QString());
    struct Case {
        qint32 sender;
        QString line;
        bool relayed;
    };
    const Case cases[] = {
        // The text behind the prefix is capped, whatever the name's length.
        {42, "Ann:>" + QString(kMaxChatTextUnits, u'x'), true},
        {42, "Ann:>" + QString(kMaxChatTextUnits + 1, u'x'), false},
        {45, ":>" + QString(kMaxChatTextUnits, u'x'), true},
        {45, ":>" + QString(kMaxChatTextUnits + 1, u'x'), false},
        {42, "Ann:>" + QString(1 << 19, u'x'), false},
        {42, "Ann:>hello", true},
        // One line is one line: nothing that would show a second one, under anybody's name.
        {42, "Ann:>gg\r\nBob:>gg", false},
        {42, "Ann:>gg" + QString(QChar(0x2028)) + "Bob:>gg", false},
        {42, "Ann:>gg" + QString(QChar(0x2029)), false},
        {42, "Ann:>gg" + QString(QChar(0x85)), false},
        {42, "Ann:>\tgg\x7f", false},
        {42, QStringLiteral("Ann:>caf\u00e9 \u4f60\u597d \U0001F600"), true},
        {42, "Ann:>", true},
        {45, ":>nameless", true},
        {42, "Bob:>hello", false},
        {42, "ann:>hi", false},
        {42, "Anne:>hi", false},
        {42, "Ann hi", false},
        {42, "Ann", false},
        {42, "", false},
        {45, "Ann:>hi", false},
        {43, "Ann:>Bob:>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.left(20).toStdString() + "... " + std::to_string(c.line.size()));
        const QByteArray message = codec::buildChat(c.line);
        if (c.relayed) {
            transport.sent.clear();
            core.receive(c.sender, message + QByteArray("\0", 1));
            ASSERT_EQ(transport.sent.size(), 1u);
            EXPECT_EQ(transport.sent[0], message);
        } else {
            expectDropped(c.sender, message, "spoofed speaker");
        }
    }
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("sender's name")));
}

TEST_F(ServerCoreTest, AFieldOneWhoseValueIsTheSendersIdNamesIt) {
    setUpThree();
    // Blanks are the space and the tab, nothing else; the value is the number at the head.
    const std::pair<const char*, bool> cases[] = {
        {" 42", true},   {"42", true},    {"0042", true}, {" 42.0", true},
        {"42e0", true},  {"42abc", true}, {"\t42", true}, {"42.5", false},
        {"\n42", false}, {"x42", false},  {"-42", false}, {"", false},
    };
    for (const auto& [text, names] : cases) {
        SCOPED_TRACE(text);
        const QByteArray snapshot = playerState(QString::fromLatin1(text));
        if (!names) {
            expectDropped(42, snapshot, text);
            continue;
        }
        now += 1000;
        transport.sent.clear();
        core.receive(42, snapshot);
        EXPECT_EQ(transport.sent, std::vector<QByteArray>{snapshot});
    }
}

TEST_F(ServerCoreTest, MessagesNamingAnotherPlayerAreDropped) {
    setUpThree();
    const std::pair<const char*, QByteArray> cases[] = {
        {"PKT_PLAYER_LEFT", codec::buildPlayerLeft(43)},
        {"PKT_COLOUR", codec::buildColour(u" 43", u" 1")},
        {"PKT_COLOUR without a number", codec::buildColour(u"x", u" 1")},
        {"PKT_PLAYER_STATE", playerState(43)},
        {"PKT_PLAYER_STATE with a fractional ID", playerState(" 42.5")},
        {"PKT_KILL", codec::buildKill(u"43", u"42", u" 1")},
        {"PKT_KILL from a bystander", codec::buildKill(u"43", u"43", u" 1")},
    };
    for (const auto& [name, message] : cases)
        expectDropped(42, message, name);
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("victim is not the sender")));
}

TEST_F(ServerCoreTest, MessagesThatEndEarlyAreDroppedWhole) {
    setUpThree();
    const std::pair<const char*, QByteArray> cases[] = {
        {"PKT_CHAT", codec::buildChat(u"Ann:>hi")},
        {"PKT_PLAYER_LEFT", codec::buildPlayerLeft(42)},
        {"PKT_COLOUR", codec::buildColour(u" 42", u" 255")},
        {"PKT_PLAYER_STATE", playerState(42)},
        {"PKT_KILL", codec::buildKill(u"42", u"43", u" 3")},
    };
    for (const auto& [name, message] : cases) {
        // Every cut, from the bare type byte to one byte short of the last field's end.
        for (qsizetype size = 1; size < message.size(); ++size)
            expectDropped(42, message.first(size), name);
    }
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("ends before its last field")));
}

TEST_F(ServerCoreTest, TextsPastTheirCapsAreDropped) {
    setUpThree();
    QByteArray longSnapshot;
    {
        std::array<QString, codec::kPlayerStateFields> fields;
        fields.fill(QString(40, u'1')); // 60 fields of 40 units: far past 2 KiB
        fields[0] = QStringLiteral(" 42");
        longSnapshot = codec::buildPlayerState(fields);
    }
    const std::pair<const char*, QByteArray> cases[] = {
        {"kill: a shooter text of 12 units", codec::buildKill(u"42", u"000000000043", u" 1")},
        {"kill: a shot text of 12 units", codec::buildKill(u"42", u"43", u"           1")},
        {"kill: a shooter text of 500,000 units",
         codec::buildKill(u"42", QString(500000, u'4'), u" 1")},
        {"snapshot: field 1 of 12 units", playerState(QStringLiteral("          42"))},
        {"snapshot: longer than 2 KiB", longSnapshot},
    };
    for (const auto& [name, message] : cases)
        expectDropped(42, message, name);

    // At the caps themselves everything goes through.
    transport.sent.clear();
    const QByteArray atCap = codec::buildKill(u"42", u"00000000043", u"-2147483648");
    core.receive(42, atCap);
    std::array<QString, codec::kPlayerStateFields> fields;
    fields.fill(QStringLiteral("-1.234568E+07"));
    fields[0] = QStringLiteral("         42"); // 11 units: blanks before a number are read over
    const QByteArray bigHonest = codec::buildPlayerState(fields);
    ASSERT_LE(bigHonest.size(), kMaxPlayerStateBytes);
    core.receive(42, bigHonest);
    EXPECT_EQ(transport.sent, (std::vector<QByteArray>{atCap, bigHonest}));
}

TEST_F(ServerCoreTest, TypesTheServerDoesNotActOnAreDropped) {
    setUpThree();
    expectDropped(42, QByteArray(), "empty");
    expectDropped(42, codec::buildRoster({{42, "Ann"}}), "PKT_ROSTER");
    expectDropped(42, codec::buildScoreboard({{"42"}, {" 1"}, {"0"}, {"0"}}), "PKT_SCOREBOARD");
    for (char type : {'\0', '\x08', '\xff'})
        expectDropped(42, QByteArray(1, type) + codec::buildChat(u"Ann:>x").mid(1), "unknown type");
}

TEST_F(ServerCoreTest, DepartureRemovesEntryAndRowAndIsAnnouncedEvenWithoutARow) {
    setUpThree();
    core.receive(44, codec::buildPlayerLeft(44)); // joined, never registered
    core.receive(42, codec::buildPlayerLeft(42));
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(playerLeft(transport.sent[0]), 44);
    EXPECT_EQ(playerLeft(transport.sent[1]), 42);
    EXPECT_EQ(core.roster(), (std::vector<ServerRosterEntry>{{"Bob", 43}}));
    // The row below moved up.
    EXPECT_EQ(core.scoreboard().ids, QStringList({"43"}));
    EXPECT_EQ(core.scoreboard().names, QStringList({"Bob"}));
    EXPECT_EQ(core.scoreboard().colours, QStringList({" 255"}));
    EXPECT_TRUE(transport.disconnected.empty()); // a player that leaves closes itself

    EXPECT_EQ(core.dropPlayer(42), 0);
    EXPECT_EQ(core.dropPlayer(0), 0);
    EXPECT_EQ(transport.sent.size(), 2u);
}

TEST_F(ServerCoreTest, KickAnnouncesTheDepartureThenClosesTheConnection) {
    setUpThree();
    EXPECT_TRUE(core.kick(43));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(playerLeft(transport.sent[0]), 43);
    // Closed only after its PKT_PLAYER_LEFT was queued.
    EXPECT_EQ(transport.disconnected, (std::vector<std::pair<qint32, size_t>>{{43, 1}}));
    EXPECT_EQ(core.scoreboard().ids, QStringList({"42"}));

    EXPECT_FALSE(core.kick(43));
    EXPECT_FALSE(core.kick(0)); // what an empty selection's text reads as
    EXPECT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.disconnected.size(), 1u);
}

TEST_F(ServerCoreTest, AConnectionThatEndsIsADepartureAnnouncedOnce) {
    setUpThree();
    join(45, QStringLiteral("Di"));
    registerColour(45);
    transport.sent.clear();
    // 42 and 44 (never registered) just vanish; 43 says goodbye first; 45 is kicked. Each
    // connection's end comes after whatever the player did.
    core.connectionEnded(42, QStringLiteral("The connection broke"));
    core.connectionEnded(44, QStringLiteral("No sign of life"));
    core.receive(43, codec::buildPlayerLeft(43));
    core.connectionEnded(43, QStringLiteral("left"));
    core.kick(45);
    core.connectionEnded(45, QStringLiteral("Disconnected by the server"));
    core.connectionEnded(99, QStringLiteral("never joined"));

    std::vector<qint32> announced;
    for (const QByteArray& m : transport.sent)
        announced.push_back(playerLeft(m));
    EXPECT_EQ(announced, (std::vector<qint32>{42, 44, 43, 45}));
    EXPECT_TRUE(core.roster().empty());
    EXPECT_EQ(core.scoreboard().rowCount(), 0);
    EXPECT_EQ(
        logLines.filter(QStringLiteral("player 42 \"Ann\" ended (The connection broke); it left"))
            .size(),
        1);
    EXPECT_EQ(logLines.filter(QStringLiteral("it left (")).size(), 2);

    // The name is free again: the same player under a new ID is listed once.
    join(46, QStringLiteral("Ann"));
    registerColour(46);
    EXPECT_EQ(core.roster(), (std::vector<ServerRosterEntry>{{"Ann", 46}}));
    EXPECT_EQ(core.scoreboard().names, QStringList({"Ann"}));
}

// A seat belongs to the connection: one that left but stays connected, or one that never
// registers, is closed once its limit passes, and is listed and kickable until then.
TEST_F(ServerCoreTest, SeatsHeldWithoutARowAreClosedWhenTheirLimitPasses) {
    const SeatLimits limits;
    setUpThree(); // 44 "Cy" joined at 0 and never registers
    core.receive(43, codec::buildPlayerLeft(43));
    transport.sent.clear();
    auto closed = [&] {
        std::vector<qint32> ids;
        for (const auto& [id, sentBefore] : transport.disconnected)
            ids.push_back(id);
        return ids;
    };

    now = limits.goodbyeGraceMs - 1;
    core.housekeeping();
    EXPECT_TRUE(closed().empty());
    ASSERT_NE(core.seats().find(43), nullptr);
    EXPECT_EQ(core.seats().find(43)->stage, SeatLedger::Stage::Left);

    now = limits.goodbyeGraceMs;
    core.housekeeping();
    EXPECT_EQ(closed(), std::vector<qint32>{43});
    EXPECT_TRUE(transport.sent.empty()); // its departure was announced when it left
    core.housekeeping();
    EXPECT_EQ(closed(), std::vector<qint32>{43}); // asked once

    now = limits.registrationDeadlineMs - 1;
    core.housekeeping();
    EXPECT_EQ(closed(), std::vector<qint32>{43});
    now = limits.registrationDeadlineMs;
    core.housekeeping();
    EXPECT_EQ(closed(), (std::vector<qint32>{43, 44}));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(playerLeft(transport.sent[0]), 44); // announced, then closed
    EXPECT_EQ(transport.disconnected.back().second, 1u);
    EXPECT_EQ(core.roster(), (std::vector<ServerRosterEntry>{{"Ann", 42}}));
    EXPECT_EQ(logLines.filter(QStringLiteral("no colour 15.0 s after its welcome")).size(), 1);

    // A registered player is never due, however long it plays.
    now += 3600 * 1000;
    core.housekeeping();
    EXPECT_EQ(closed().size(), 2u);
    core.connectionEnded(43, QStringLiteral("closed"));
    core.connectionEnded(44, QStringLiteral("closed"));
    EXPECT_EQ(core.seats().size(), 1);
}

TEST_F(ServerCoreTest, KickClosesAConnectionThatLeftButStaysConnected) {
    setUpThree();
    core.receive(44, codec::buildPlayerLeft(44));
    transport.sent.clear();
    EXPECT_TRUE(core.kick(44));
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(transport.disconnected, (std::vector<std::pair<qint32, size_t>>{{44, 0}}));
    EXPECT_FALSE(core.kick(44)); // already closing
    core.connectionEnded(44, QStringLiteral("closed"));
    EXPECT_FALSE(core.kick(44));
    EXPECT_EQ(transport.disconnected.size(), 1u);
}

TEST_F(ServerCoreTest, PlayersWithoutAnEntryAreNotHeard) {
    setUpThree();
    core.kick(43);
    core.receive(44, codec::buildPlayerLeft(44));
    transport.disconnected.clear();
    transport.sent.clear();
    const qint32 silenced[] = {43, 44, kServerId, 99};
    for (qint32 id : silenced) {
        SCOPED_TRACE(id);
        expectDropped(id, codec::buildChat(QString::number(id) + ":>hi"), "chat");
        expectDropped(id, codec::buildColour(codec::signedForm(id), u" 1"), "colour");
        expectDropped(id, playerState(id), "snapshot");
        expectDropped(id, codec::buildKill(QString::number(id), u"42", u" 1"), "kill");
        expectDropped(id, codec::buildPlayerLeft(id), "leave");
    }
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("no roster entry")));
}

TEST_F(ServerCoreTest, EachBudgetDropsWhatGoesOverAndRefillsAtItsRate) {
    setUpThree();
    struct Case {
        const char* name;
        std::function<QByteArray(int)> message; // the i-th message of the burst, from 42
        Budget budget;
    };
    const Case cases[] = {
        {"chat", [](int i) { return codec::buildChat(QStringLiteral("Ann:>%1").arg(i)); },
         kChatBudget},
        {"snapshots", [](int) { return playerState(42); }, kSnapshotBudget},
        {"kill reports", [](int) { return codec::buildKill(u"42", u"43", u" 1"); }, kKillBudget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now += 60000; // every bucket full again
        transport.sent.clear();
        const qint64 droppedBefore = core.droppedMessages();
        for (int i = 0; i < c.budget.burst + 5; ++i)
            core.receive(42, c.message(i));
        EXPECT_EQ(transport.sent.size(), size_t(c.budget.burst));
        EXPECT_EQ(core.droppedMessages(), droppedBefore + 5);
        EXPECT_TRUE(logLines.last().contains(QStringLiteral("over its budget")));
        // Three messages' worth of time gives back three tokens, no more.
        now += 3000 / c.budget.perSecond;
        for (int i = 0; i < 5; ++i)
            core.receive(42, c.message(i));
        EXPECT_EQ(transport.sent.size(), size_t(c.budget.burst) + 3);
        // The other players have budgets of their own.
        core.receive(43, codec::buildChat(u"Bob:>still here"));
        EXPECT_EQ(transport.sent.size(), size_t(c.budget.burst) + 4);
    }
    // Colours: a repeat from a player with a row is dropped either way; past the budget it is
    // not even read.
    now += 60000;
    core.housekeeping();
    for (int i = 0; i <= kColourBudget.burst; ++i)
        core.receive(42, codec::buildColour(u" 42", u" 255"));
    now += 1000;
    core.housekeeping();
    EXPECT_TRUE(logLines.last().endsWith(
        QStringLiteral(": 64 PKT_COLOUR repeated, 1 PKT_COLOUR over its budget")))
        << logLines.last().toStdString();
    // Only Cy, who never chose a colour in all that time, lost its seat.
    ASSERT_EQ(transport.disconnected.size(), 1u);
    EXPECT_EQ(transport.disconnected[0].first, 44);
}

TEST_F(ServerCoreTest, APlayerOverBudgetInSeveralSecondsInARowIsDisconnectedAsADeparture) {
    setUpThree();
    // 200 chat lines a second: over budget in every second it lasts.
    auto flood = [&](qint32 sender, qint64 fromMs, qint64 toMs) {
        for (qint64 t = fromMs; t < toMs; t += 5) {
            now = t;
            core.receive(sender, codec::buildChat(QStringLiteral("Ann:>spam")));
        }
    };
    // Over in seconds 0 to 3, quiet in 4, over again in 5 to 8: never five in a row.
    flood(42, 0, 4000);
    flood(42, 5000, 9000);
    EXPECT_TRUE(transport.disconnected.empty());

    // Then a fifth second in a row: out, announced like any departure, and heard no more.
    flood(42, 9000, 10000);
    ASSERT_EQ(transport.disconnected.size(), 1u);
    EXPECT_EQ(transport.disconnected[0].first, 42);
    EXPECT_FALSE(core.scoreboard().ids.contains(QStringLiteral("42")));
    EXPECT_EQ(transport.sent.back(), codec::buildPlayerLeft(42));
    const auto cut = std::find_if(logLines.begin(), logLines.end(), [](const QString& line) {
        return line.contains(QStringLiteral("over its budget in 5 seconds in a row"));
    });
    ASSERT_NE(cut, logLines.end());
    EXPECT_TRUE(cut->startsWith(QStringLiteral("disconnected player 42 \"Ann\"")));
    const qsizetype lines = logLines.size();
    const size_t sent = transport.sent.size();
    flood(42, 10000, 11000); // what was already on its way
    EXPECT_EQ(logLines.size(), lines);
    EXPECT_EQ(transport.sent.size(), sent);
    core.connectionEnded(42, QStringLiteral("Disconnected by the server"));
    EXPECT_EQ(transport.sent.size(), sent);

    // A player that left but keeps its connection and floods is cut for its bad messages.
    core.receive(43, codec::buildPlayerLeft(43));
    for (qint64 t = 20000; t < 26000 && transport.disconnected.size() < 2; t += 10) {
        now = t;
        core.receive(43, playerState(43));
    }
    ASSERT_EQ(transport.disconnected.size(), 2u);
    EXPECT_EQ(transport.disconnected[1].first, 43);
    EXPECT_GE(now, 24000);
}

// Long messages meet their budget in bytes before their budget in lines.
TEST_F(ServerCoreTest, ByteBudgetsBoundWhatLongMessagesMayTake) {
    setUpThree();
    QByteArray longestSnapshot = playerState(42);
    // Padded inside field 2 to the cap (a message of an odd size: 2,047 bytes), all of it still a
    // readable snapshot.
    {
        std::array<QString, codec::kPlayerStateFields> fields;
        fields.fill(QStringLiteral(" 0"));
        fields[0] = QStringLiteral(" 42");
        fields[codec::kPlayerStateFields - 1] = QStringLiteral("1000000001");
        const qsizetype shortBytes = codec::buildPlayerState(fields).size();
        fields[1] = QString(int(kMaxPlayerStateBytes - shortBytes) / 2 + 1, u' ') + u'1';
        longestSnapshot = codec::buildPlayerState(fields);
        ASSERT_LE(longestSnapshot.size(), kMaxPlayerStateBytes);
        ASSERT_GE(longestSnapshot.size(), kMaxPlayerStateBytes - 1);
    }
    const QByteArray longestLine = codec::buildChat("Ann:>" + QString(kMaxChatTextUnits, u'x'));
    const struct {
        const char* name;
        QByteArray message;
        Budget bytes;
    } cases[] = {
        {"chat", longestLine, kChatBytesBudget},
        {"snapshots", longestSnapshot, kSnapshotBytesBudget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now += 60000;
        transport.sent.clear();
        const qint64 fit = c.bytes.burst / c.message.size();
        for (qint64 i = 0; i < fit + 3; ++i)
            core.receive(42, c.message);
        EXPECT_EQ(qint64(transport.sent.size()), fit);
        // The time one message's bytes take to come back lets one more through, no more.
        now += (1000 * c.message.size() + c.bytes.perSecond - 1) / c.bytes.perSecond;
        for (int i = 0; i < 3; ++i)
            core.receive(42, c.message);
        EXPECT_EQ(qint64(transport.sent.size()), fit + 1);
    }
}

// Honest play at its fastest, in a session of 64, for ten seconds: nothing is dropped for a
// budget and nobody is cut.
TEST(ServerCoreBudgets, HonestPeaksStayInsideEveryBudget) {
    RecordingTransport transport;
    qint64 now = 0;
    qint64 overBudget = 0;
    ServerCore core(transport, [&](const QString& line) {
        overBudget += line.contains(QStringLiteral("over its budget"));
    });
    core.setClock([&] { return now; });
    core.createPlayer(kServerId);
    constexpr qint32 kFirst = 100, kPlayers = 64;
    for (qint32 id = kFirst; id < kFirst + kPlayers; ++id) {
        transport.names.insert(id, QStringLiteral("P%1").arg(id));
        core.createPlayer(id);
    }
    // The first player joined before all the others within one round trip: a colour after
    // each of the 64 rosters it got before its row.
    for (int i = 0; i < kPlayers; ++i)
        core.receive(kFirst, codec::buildColour(codec::signedForm(kFirst), u" 255"));
    for (qint32 id = kFirst + 1; id < kFirst + kPlayers; ++id)
        core.receive(id, codec::buildColour(codec::signedForm(id), u" 65280"));
    ASSERT_EQ(core.scoreboard().rowCount(), kPlayers);

    const qint32 victim = kFirst, typist = kFirst + 1, stalled = kFirst + 2;
    qint64 relayedExpected = 0;
    transport.sent.clear();
    for (now = 0; now < 10000; now += 10) {
        // Snapshots every 200 ms, each player at its own phase; one player's link stalls for
        // 5.8 s and then delivers all it held at once.
        for (qint32 id = kFirst; id < kFirst + kPlayers; ++id) {
            if ((now + id * 10) % 200 != 0)
                continue;
            if (id == stalled && now >= 1000 && now < 6800)
                continue;
            const int due = id == stalled && now == 6800 ? 30 : 1;
            for (int k = 0; k < due; ++k)
                core.receive(id, playerState(id));
            relayedExpected += due;
        }
        // A line every 30 ms, faster than a hand on Enter and as fast as a key repeat.
        if (now % 30 == 0) {
            core.receive(typist, codec::buildChat(QStringLiteral("P%1:>").arg(typist)));
            ++relayedExpected;
        }
        // A shooter dragging across the victim hits it with every shot its snapshots show: 55
        // reports in the busiest second, spread over the 10 ms steps.
        const qint64 reports = (now + 10) * 55 / 1000 - now * 55 / 1000;
        for (qint64 r = 0; r < reports; ++r)
            core.receive(victim, codec::buildKill(codec::plainForm(victim),
                                                  codec::plainForm(kFirst + 3), u" 4"));
        relayedExpected += reports;
    }
    core.housekeeping(); // any drop still waiting for its line
    EXPECT_EQ(overBudget, 0);
    EXPECT_EQ(qint64(transport.sent.size()), relayedExpected);
    EXPECT_TRUE(transport.disconnected.empty());
}

TEST_F(ServerCoreTest, TheLogTakesOneLinePerPlayerAndSecondWhateverAPlayerSends) {
    join(42, QStringLiteral("Ann"));
    registerColour(42);
    join(43, QString(256, u'\n')); // the longest name the transport lets through, all escapes
    registerColour(43);
    const qsizetype before = logLines.size();

    // A second of flooding: chat far over its budget, truncated kill reports, long shooter
    // texts, and a hail of hits.
    for (int i = 0; i < 40 + 4800; ++i)
        core.receive(42, codec::buildChat(u"Ann:>spam"));
    for (int i = 0; i < 12; ++i)
        core.receive(42, codec::buildKill(u"42", u"43", u" 1").chopped(1));
    for (int i = 0; i < 88; ++i) // with the 12 above, the kill budget of two rows
        core.receive(42, codec::buildKill(u"42", QString(11, u'9'), u" 1"));
    for (int i = 0; i < 3; ++i)
        core.receive(43, codec::buildKill(u"43", u"42", QString(500000, u'9')));
    const QStringList during = logLines.mid(before);
    // The first drop and the first hit as they are, nothing more while the second lasts.
    EXPECT_EQ(during.size(), 3) << during.join(u'\n').toStdString();

    now += 1000;
    core.housekeeping();
    const QStringList after = logLines.mid(before + during.size());
    EXPECT_TRUE(after.contains(QStringLiteral("dropped 4,811 messages from player 42 \"Ann\" in "
                                              "the last second: 4,799 PKT_CHAT over its budget, "
                                              "12 PKT_KILL truncated")))
        << after.join(u'\n').toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("player 42 \"Ann\" was hit 87 more times in the "
                                              "last second")));
    EXPECT_EQ(after.size(), 3); // and 43's two more drops
    for (const QString& line : logLines) {
        EXPECT_LE(line.size(), 200) << line.toStdString();
        EXPECT_FALSE(line.contains(u'\n'));
    }
    EXPECT_TRUE(logLines.filter(QStringLiteral("player 43 \"\\x0a")).size() > 0);

    // A quiet second writes nothing, and the next drop has its line at once.
    now += 1000;
    core.housekeeping();
    EXPECT_EQ(logLines.size(), before + during.size() + after.size());
    core.receive(42, codec::buildChat(u"Bob:>spoof"));
    EXPECT_TRUE(logLines.last().startsWith(QStringLiteral("dropped PKT_CHAT from player 42: ")));
}

TEST_F(ServerCoreTest, LogNamesEveryJoinRegistrationHitDepartureAndKick) {
    join(42, QStringLiteral("Ann\nforged line"));
    registerColour(42);
    join(43, QStringLiteral("Bob"));
    registerColour(43);
    core.receive(42, codec::buildKill(u"42", u"43", u" 7"));
    core.receive(43, codec::buildPlayerLeft(43));
    core.kick(42);
    ASSERT_GE(logLines.size(), 7);
    const QString all = logLines.join(u'\n');
    for (const char* expected : {"player 42 \"Ann\\x0aforged line\" joined", "registered colour",
                                 "player 42 \"Ann\\x0aforged line\" was hit by player 43 (shot  7)",
                                 "player 43 \"Bob\" left", "kicked player 42"})
        EXPECT_TRUE(all.contains(QLatin1String(expected))) << expected << "\n" << all.toStdString();
    for (const QString& line : logLines)
        EXPECT_FALSE(line.contains(u'\n'));
}

TEST_F(ServerCoreTest, JoinsAndDeparturesPastTheSecondsShareAreCountedIntoOneLine) {
    join(42, QStringLiteral("Ann"));
    registerColour(42);
    join(43, QStringLiteral("Bob"));
    registerColour(43);
    now += kEstablishedAfterMs;
    // A flood of connections that join, register and hang up at once, all within one second;
    // amid it the two honest players' connections end, one breaks, one says it left.
    const qsizetype before = logLines.size();
    for (qint32 id = 100; id < 400; ++id) {
        join(id, QStringLiteral("Churn"));
        if (id % 2 == 0)
            registerColour(id);
        if (id == 250)
            core.connectionEnded(42, QStringLiteral("The connection broke"));
        if (id == 300)
            core.receive(43, codec::buildPlayerLeft(43));
        core.receive(id, codec::buildPlayerLeft(id));
    }
    const QStringList during = logLines.mid(before);
    EXPECT_EQ(during.size(), kSessionEventLinesPerSecond + 2);
    EXPECT_TRUE(during.first().contains(QStringLiteral("player 100 \"Churn\" joined")));
    EXPECT_EQ(
        during.filter(QStringLiteral("player 42 \"Ann\" ended (The connection broke)")).size(), 1);
    EXPECT_EQ(during.filter(QStringLiteral("player 43 \"Bob\" left")).size(), 1);

    now += 1000;
    core.housekeeping();
    const QStringList after = logLines.mid(before + during.size());
    ASSERT_EQ(after.size(), 1);
    // 300 joins, 150 registrations and 300 departures, less the 20 lines of the second.
    EXPECT_EQ(after.first(),
              QStringLiteral("292 more joins, 146 more colour registrations, 292 more "
                             "departures and 0 more ends of connections that had "
                             "left in the last second, not logged one by one (0 "
                             "in the roster)"));
    // Every departure was still announced to the players, logged or not.
    EXPECT_TRUE(core.roster().empty());

    // A quiet second later, a join has its line again.
    now += 1000;
    join(500, QStringLiteral("Ann"));
    EXPECT_TRUE(logLines.last().contains(QStringLiteral("player 500 \"Ann\" joined")));
}

} // namespace
} // namespace zanthe::core
