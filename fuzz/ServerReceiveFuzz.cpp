// The server core's Receive on arbitrary messages from players in a small session: two with a
// scoreboard row, one without, one with an empty name. After every message the records must
// still make sense (five columns of one length, no row for an ID without a roster entry, counts
// in plain form) and every message the core sent must be one a client can read: relayed
// copies exactly the sender's bytes and naming the sender, announcements matching the records.
// The transport fans every message out to the session's clients, each with a backlog that its
// reader drains by a fixed amount per message the server handles: no message may cost more
// than one copy of itself per client (or one scoreboard when it added a row), and no backlog
// may grow past what a real connection is allowed to hold.
//
// The core's clock moves only with the input, so the budgets are judged on it: no sender gets
// more relayed than its budget's burst and refill over the input's time allow.
//
// Input: repeated [selector][uint16le length][message bytes]; the selector's value modulo 6
// picks the sender, its top three bits the time that passes before the message (0 to 1750 ms).

#include "FuzzCheck.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "core/Budgets.h"
#include "core/ServerCore.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

using namespace zanthe;
using namespace zanthe::core;

namespace {

// Bytes of the transport's frame around a message: length and kind.
constexpr qint64 kFrameHeader = 5;
// What a client's reader takes off its backlog while the server handles one message, and the
// most a backlog may hold. With no message costing more than one copy of itself per client, a
// backlog holds at most the input behind the last drain; a quarter megabyte is far above any
// input here, and far below what an amplifying server reaches.
constexpr qint64 kDrainPerMessage = 1024;
constexpr qint64 kBacklogBound = 256 * 1024;

class FanOut : public ServerTransport {
public:
    void sendToAll(const QByteArray& message) override {
        sent.push_back(message);
        for (qint64& b : backlog) {
            b += message.size() + kFrameHeader;
            peakBacklog = std::max(peakBacklog, b);
        }
        bytesOut += qint64(backlog.size()) * (message.size() + kFrameHeader);
    }
    void drain() {
        for (qint64& b : backlog)
            b = std::max<qint64>(0, b - kDrainPerMessage);
    }
    std::optional<QString> clientName(qint32 id) const override {
        const auto it = names.constFind(id);
        return it == names.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    void disconnectPlayer(qint32 id) override { disconnected.push_back(id); }

    QHash<qint32, QString> names;
    std::vector<QByteArray> sent;
    std::vector<qint32> disconnected;
    std::vector<qint64> backlog = std::vector<qint64>(4); // one per client of the session
    qint64 bytesOut = 0, peakBacklog = 0;
};

constexpr qint32 kServerId = 1000;
// Senders the input can pick: the four players, one never seen, and the server's own player.
constexpr qint32 kSenders[] = {1001, 1002, 1003, -5, 77, kServerId};

qsizetype rowsOf(const Scoreboard& b, qint32 id) {
    return b.ids.count(codec::plainForm(id));
}

void checkRecords(const ServerCore& core) {
    const Scoreboard& b = core.scoreboard();
    const qsizetype rows = b.ids.size();
    FUZZ_CHECK(b.names.size() == rows && b.colours.size() == rows && b.kills.size() == rows &&
               b.deaths.size() == rows);
    QHash<qint32, QString> roster;
    for (const ServerRosterEntry& e : core.roster())
        roster.insert(e.id, e.name);
    for (qsizetype r = 0; r < rows; ++r) {
        const double id = codec::numericValue(b.ids[r]);
        FUZZ_CHECK(id >= -2147483648.0 && id <= 2147483647.0 && double(qint32(id)) == id);
        FUZZ_CHECK(b.ids[r] == codec::plainForm(qint32(id)));
        FUZZ_CHECK(roster.contains(qint32(id)));
        FUZZ_CHECK(b.names[r] == roster.value(qint32(id)));
        for (const QString* count : {&b.kills[r], &b.deaths[r]}) {
            const double value = codec::numericValue(*count);
            FUZZ_CHECK(value >= 0 && value < 1e15 && *count == codec::plainForm(qint64(value)));
        }
    }
}

// Every message that went out in answer to `message` from `sender`.
void checkSent(const ServerCore& core, const std::vector<QByteArray>& sent, qint32 sender,
               const QByteArray& message) {
    for (const QByteArray& out : sent) {
        const auto type = codec::messageType(out);
        FUZZ_CHECK(type.has_value());
        codec::MessageReader reader(out, 1);
        switch (*type) {
        case codec::PKT_CHAT:
        case codec::PKT_PLAYER_STATE:
        case codec::PKT_KILL: {
            // A relayed copy: the received fields exactly, nothing behind them.
            FUZZ_CHECK(message.startsWith(out));
            if (*type == codec::PKT_CHAT) {
                FUZZ_CHECK(codec::readChat(reader).has_value());
            } else if (*type == codec::PKT_PLAYER_STATE) {
                const auto state = codec::readPlayerState(reader);
                FUZZ_CHECK(state && codec::numericValue(state->id) == sender);
            } else {
                const auto kill = codec::readKill(reader);
                FUZZ_CHECK(kill && codec::numericValue(kill->victim) == sender);
            }
            FUZZ_CHECK(reader.atEnd());
            break;
        }
        case codec::PKT_PLAYER_LEFT: {
            const auto left = codec::readPlayerLeft(reader);
            FUZZ_CHECK(left && left->id == sender && reader.atEnd());
            break;
        }
        case codec::PKT_SCOREBOARD: {
            const auto board = codec::readScoreboard(reader);
            FUZZ_CHECK(board && reader.atEnd());
            const Scoreboard& b = core.scoreboard();
            FUZZ_CHECK(board->ids == b.ids && board->colours == b.colours &&
                       board->kills == b.kills && board->deaths == b.deaths);
            break;
        }
        default:
            FUZZ_CHECK(!"the server sent a type it never sends");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FanOut transport;
    ServerCore core(transport, [](const QString&) {});
    qint64 now = 0;
    core.setClock([&now] { return now; });
    transport.names = {{1001, QStringLiteral("Ann")},
                       {1002, QStringLiteral("Bob")},
                       {1003, QString()},
                       {-5, QStringLiteral("Neg")}};
    core.createPlayer(kServerId);
    for (qint32 id : {1001, 1002, 1003, -5})
        core.createPlayer(id);
    core.receive(1001, codec::buildColour(codec::signedForm(1001), codec::signedForm(0x00ff00)));
    core.receive(-5, codec::buildColour(codec::signedForm(-5), codec::signedForm(0xff)));
    FUZZ_CHECK(core.scoreboard().rowCount() == 2);
    transport.sent.clear();

    std::map<std::pair<qint32, quint8>, qint64> relayed;
    size_t at = 0;
    while (size - at >= 3) {
        const qint32 sender = kSenders[data[at] % (sizeof kSenders / sizeof kSenders[0])];
        now += (data[at] >> 5) * 250;
        quint16 length;
        std::memcpy(&length, data + at + 1, 2);
        at += 3;
        const size_t take = std::min<size_t>(length, size - at);
        const QByteArray message(reinterpret_cast<const char*>(data + at), qsizetype(take));
        at += take;

        QSet<qint32> known;
        for (const ServerRosterEntry& e : core.roster())
            known.insert(e.id);
        const auto rosterBefore = core.roster();
        const Scoreboard boardBefore = core.scoreboard();
        const qint64 outBefore = transport.bytesOut;
        core.receive(sender, message);
        transport.drain();

        // Amplification: a copy per client of the message (or of less), or of the scoreboard
        // when the message added a row, or the PKT_PLAYER_LEFT of a departure (the sender's own,
        // or a flood's end) for each of its rows.
        qint64 largest = message.size();
        qint64 copies = 1;
        if (known.contains(sender) &&
            std::none_of(core.roster().begin(), core.roster().end(),
                         [&](const ServerRosterEntry& e) { return e.id == sender; })) {
            largest = std::max(largest, qint64(codec::buildPlayerLeft(sender).size()));
            copies = std::max<qint64>(1, rowsOf(boardBefore, sender));
        }
        if (core.scoreboard().rowCount() > boardBefore.rowCount()) {
            // One row per player: only a player without one gets one.
            FUZZ_CHECK(rowsOf(boardBefore, sender) == 0);
            codec::ScoreboardMessage board{core.scoreboard().ids, core.scoreboard().colours,
                                           core.scoreboard().kills, core.scoreboard().deaths};
            largest = std::max(largest, qint64(codec::buildScoreboard(board).size()));
        }
        FUZZ_CHECK(transport.bytesOut - outBefore <=
                   qint64(transport.backlog.size()) * copies * (largest + kFrameHeader));
        FUZZ_CHECK(transport.peakBacklog <= kBacklogBound);

        const bool left = known.contains(sender) &&
                          std::none_of(core.roster().begin(), core.roster().end(),
                                       [&](const ServerRosterEntry& e) { return e.id == sender; });
        if (left) {
            // Every row of the player goes (one registered twice has two), each announced.
            FUZZ_CHECK(rowsOf(core.scoreboard(), sender) == 0);
            FUZZ_CHECK(core.scoreboard().rowCount() ==
                       boardBefore.rowCount() - rowsOf(boardBefore, sender));
            FUZZ_CHECK(transport.sent.size() ==
                       size_t(std::max<qsizetype>(rowsOf(boardBefore, sender), 1)));
        } else {
            FUZZ_CHECK(transport.sent.size() <= 1);
        }
        checkRecords(core);
        checkSent(core, transport.sent, sender, message);
        // Nobody joins through Receive, and a message can only ever remove its own sender.
        for (const ServerRosterEntry& e : core.roster())
            FUZZ_CHECK(known.contains(e.id));
        if (!known.contains(sender)) {
            // A sender without an entry (never joined, left, or the server itself) is ignored.
            FUZZ_CHECK(transport.sent.empty());
            FUZZ_CHECK(core.roster() == rosterBefore);
            FUZZ_CHECK(core.scoreboard() == boardBefore);
        }
        for (const ServerRosterEntry& e : rosterBefore)
            if (e.id != sender)
                FUZZ_CHECK(std::find(core.roster().begin(), core.roster().end(), e) !=
                           core.roster().end());
        // Relayed copies within the sender's budget for their kind.
        for (const QByteArray& out : transport.sent) {
            const quint8 type = quint8(out.at(0));
            if (type == codec::PKT_CHAT || type == codec::PKT_PLAYER_STATE ||
                type == codec::PKT_KILL)
                ++relayed[std::make_pair(sender, type)];
        }
        struct Limit {
            quint8 type;
            Budget budget;
        };
        for (const Limit& l :
             {Limit{codec::PKT_CHAT, kChatBudget}, Limit{codec::PKT_PLAYER_STATE, kSnapshotBudget},
              Limit{codec::PKT_KILL, kKillBudget}}) {
            const qint64 allowed = l.budget.burst + l.budget.perSecond * now / 1000 + 1;
            FUZZ_CHECK(relayed[std::make_pair(sender, l.type)] <= allowed);
        }
        // Only a sender over its budget for long is disconnected: its departure when it had an
        // entry, and no announcement when it had none (it had left, or never joined); the end of
        // its connection then announces nothing more.
        for (qint32 id : transport.disconnected) {
            FUZZ_CHECK(id == sender);
            FUZZ_CHECK(left || (!known.contains(sender) && transport.sent.empty()));
            transport.sent.clear();
            core.connectionEnded(id, QStringLiteral("disconnected by the server"));
            FUZZ_CHECK(transport.sent.empty());
        }
        transport.disconnected.clear();
        transport.sent.clear();
    }
    return 0;
}
