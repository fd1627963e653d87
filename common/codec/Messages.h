#pragma once

// The seven messages. Every message is a type byte followed by the fields of its layout:
//
//   PKT_CHAT         1  string line
//   PKT_ROSTER       2  int16 lastIndex, (lastIndex + 1) x { int32 id, string name }
//   PKT_PLAYER_LEFT  3  int32 id
//   PKT_SCOREBOARD   4  int16 n, n x string id, n x string colour, n x string kills,
//                       n x string deaths
//   PKT_COLOUR       5  string id (signed form), string colour (signed form)
//   PKT_PLAYER_STATE 6  60 x string (see docs/PROTOCOL.md for the field order)
//   PKT_KILL         7  string victim (plain form), string shooter, string shot (signed form)
//
// Integers are little-endian two's complement; strings are a uint32 count of UTF-16 code
// units followed by the units in UTF-16LE. A reader takes a MessageReader positioned just
// behind the type byte and returns nullopt when the message ends before its last field.

#include "codec/MessageBuffer.h"

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

namespace zanthe::codec {

enum PacketType : quint8 {
    PKT_CHAT = 1,
    PKT_ROSTER = 2,
    PKT_PLAYER_LEFT = 3,
    PKT_SCOREBOARD = 4,
    PKT_COLOUR = 5,
    PKT_PLAYER_STATE = 6,
    PKT_KILL = 7,
};

inline constexpr int kPlayerStateFields = 60;

struct ChatMessage {
    QString line;
};

struct RosterEntryWire {
    qint32 id = 0;
    QString name;
    bool operator==(const RosterEntryWire&) const = default;
};

struct RosterMessage {
    std::vector<RosterEntryWire> entries; // the head on the wire is entries.size() - 1
};

struct PlayerLeftMessage {
    qint32 id = 0;
};

struct ScoreboardMessage {
    QStringList ids, colours, kills, deaths; // always the same length
};

struct ColourMessage {
    QString idText, colourText;
};

struct PlayerStateMessage {
    std::array<QString, kPlayerStateFields> fields;
};

struct KillMessage {
    QString victim, shooter, shot;
};

// The type byte at offset 0, or nullopt for an empty message.
std::optional<quint8> messageType(QByteArrayView message);

QByteArray buildChat(QStringView line);
QByteArray buildRoster(const std::vector<RosterEntryWire>& entries);
QByteArray buildPlayerLeft(qint32 id);
QByteArray buildScoreboard(const ScoreboardMessage& board);
QByteArray buildColour(QStringView idText, QStringView colourText);
QByteArray buildPlayerState(const std::array<QString, kPlayerStateFields>& fields);
QByteArray buildKill(QStringView victim, QStringView shooter, QStringView shot);

// A roster whose head is negative, or whose entries end early, is refused whole.
std::optional<ChatMessage> readChat(MessageReader& reader);
std::optional<RosterMessage> readRoster(MessageReader& reader);
std::optional<PlayerLeftMessage> readPlayerLeft(MessageReader& reader);
std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader);
std::optional<ColourMessage> readColour(MessageReader& reader);
std::optional<PlayerStateMessage> readPlayerState(MessageReader& reader);
std::optional<KillMessage> readKill(MessageReader& reader);

// Steps over `count` string fields without decoding them; false (offset unchanged) when the
// message ends early. The relay uses it to copy fields it does not interpret.
bool skipStrings(MessageReader& reader, int count);

} // namespace zanthe::codec
