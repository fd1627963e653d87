// The client's receive dispatch on arbitrary messages from the server, with the game's ticks
// run between them. The client starts joined in a session of three players; after every
// message and tick the model must still hang together (five columns of one length, one flight
// and one shot record per listed row where there are any, a ship, barrel and name tag for
// every row, the chat box within its limit), and everything the client sent must be a message
// the server can read.
//
// Input: repeated [action byte][uint16le length][message bytes]; the action's low bits pick
// which ticks run after the message.

#include "FuzzCheck.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "replication/Replication.h"
#include "session/Session.h"
#include "ui/ChatText.h"
#include "world/Aim.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace zanthe;

namespace {

class RecordingTransport : public session::Transport {
public:
    explicit RecordingTransport(std::vector<QByteArray>& sent) : m_sent(sent) {}
    void setEventReceiver(session::TransportEvents*) override {}
    transport::TransportError setClientInfo(const QString&) override { return {}; }
    transport::TransportError connectToSession(const QString&, quint16, const QString&) override {
        return {};
    }
    bool send(const QByteArray& message) override {
        m_sent.push_back(message);
        return true;
    }
    void shutdown() override {}

private:
    std::vector<QByteArray>& m_sent;
};

constexpr qint32 kMyId = 1002;

void checkModel(const world::ClientModel& m, const ui::ChatText& chat) {
    const int rows = m.scoreboard.ids.count();
    FUZZ_CHECK(m.scoreboard.names.count() == rows && m.scoreboard.colours.count() == rows &&
               m.scoreboard.kills.count() == rows && m.scoreboard.deaths.count() == rows);
    FUZZ_CHECK(m.flights.size() == m.shots.size());
    FUZZ_CHECK(m.ships.exists(0) && m.barrels.exists(0) && m.nameTags.exists(0) &&
               m.lasers.exists(0));
    FUZZ_CHECK(chat.text().size() <= 30000);
    FUZZ_CHECK(m.nextShot >= 0 && m.nextShot <= 9);
    const int own = world::ownSlot(m);
    FUZZ_CHECK(own >= -1 && own < rows);
}

// Every message the client sends is one the server reads whole.
void checkSent(const QByteArray& message) {
    const std::optional<quint8> type = codec::messageType(message);
    FUZZ_CHECK(type.has_value());
    codec::MessageReader reader(message, 1);
    switch (*type) {
    case codec::PKT_COLOUR:
        FUZZ_CHECK(codec::readColour(reader).has_value());
        break;
    case codec::PKT_PLAYER_STATE: {
        const std::optional<codec::PlayerStateMessage> state = codec::readPlayerState(reader);
        FUZZ_CHECK(state.has_value());
        FUZZ_CHECK(codec::numericValue(state->id) == double(kMyId));
        FUZZ_CHECK(state->visibility.size() == 10);
        break;
    }
    case codec::PKT_KILL: {
        const std::optional<codec::KillMessage> kill = codec::readKill(reader);
        FUZZ_CHECK(kill.has_value());
        FUZZ_CHECK(kill->victim == codec::plainForm(kMyId));
        break;
    }
    case codec::PKT_CHAT:
        FUZZ_CHECK(codec::readChat(reader).has_value());
        break;
    case codec::PKT_PLAYER_LEFT:
        FUZZ_CHECK(codec::readPlayerLeft(reader).has_value());
        break;
    default:
        FUZZ_CHECK(false && "the client sent a type it never sends");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    world::ClientModel model;
    ui::ChatText chat;
    model.chat = &chat;
    model.ownName = QStringLiteral("Bea");
    model.ownColour = 65280;
    dialogs::ScriptedDialogs dialogs;
    std::vector<QByteArray> sent;
    session::ClientSession::Options options;
    options.port = 0;
    options.createTransport = [&sent](transport::TransportError&) {
        return std::make_unique<RecordingTransport>(sent);
    };
    options.endProgram = [] {};
    session::ClientSession session(model, dialogs, std::move(options));
    FUZZ_CHECK(session.setUpTransport());

    // Joined: a roster of three with the own player last, then the scoreboard listing all.
    session.receive(codec::buildRoster({{1001, QStringLiteral("Al")},
                                        {1003, QStringLiteral("Cy")},
                                        {kMyId, QStringLiteral("Bea")}}));
    codec::ScoreboardMessage board;
    board.ids = {QStringLiteral("1001"), QStringLiteral("1003"), QStringLiteral("1002")};
    board.colours = {QStringLiteral(" 255"), QStringLiteral(" 16711680"), QStringLiteral(" 65280")};
    board.kills = {QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("0")};
    board.deaths = {QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0")};
    session.receive(codec::buildScoreboard(board));
    FUZZ_CHECK(world::ownSlot(model) == 2);

    replication::KillSender kills(model, session);
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t action = data[pos];
        const size_t length = size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8);
        pos += 3;
        const size_t take = std::min(length, size - pos);
        const QByteArray message(reinterpret_cast<const char*>(data + pos), qsizetype(take));
        pos += take;

        session.receive(message);
        checkModel(model, chat);
        if (action & 1)
            world::stepShips(model);
        if (action & 2)
            world::stepShots(model, kills);
        if (action & 4)
            replication::sendSnapshot(model, session);
        if (action & 8) // the player steers and fires too
            world::mouseMove(model, 3, double(int8_t(action)) * 100, double(length % 8000));
        checkModel(model, chat);
    }
    for (const QByteArray& message : sent)
        checkSent(message);
    return 0;
}
