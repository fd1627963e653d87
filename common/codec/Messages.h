#pragma once

// The seven messages. Every message is a type byte followed by the fields of its layout, and
// each layout is written down once: the `fields` function of its struct below names the fields
// in wire order, and the streams of codec/FieldStreams.h run that one list to write, read, step
// over or measure the message.
//
//   PKT_CHAT         1  string line
//   PKT_ROSTER       2  int16 lastIndex, (lastIndex + 1) x { int32 id, string name }
//   PKT_PLAYER_LEFT  3  int32 id
//   PKT_SCOREBOARD   4  int16 n, n x string id, n x string colour, n x string kills,
//                       n x string deaths
//   PKT_COLOUR       5  string id (signed form), string colour (signed form)
//   PKT_PLAYER_STATE 6  60 x string: the ship, ten shots, the visibility (docs/PROTOCOL.md)
//   PKT_KILL         7  string victim (plain form), string shooter, string shot (signed form)
//
// Integers are little-endian two's complement; strings are a uint32 count of UTF-16 code
// units followed by the units in UTF-16LE. A reader takes a MessageReader positioned just
// behind the type byte and returns nullopt when the message ends before its last field.
//
// A stream's calls in a field list (each returns false to stop the list):
//   s.int16(v), s.int32(v)        an integer field
//   s.text(t, cap)                a string field, with the cap a capped reader holds it to
//   s.list(v, head, most, item)   an int16 head, then the items, each read by `item`
//   s.columns(most, lists...)     an int16 row count, then each list's rows, list by list
// The messages that benchmarks build without Qt are templates over their text type.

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

// How long a string field may be, for a reader that holds peers to caps (the server).
enum class Cap {
    None,       // bounded by the message alone
    NumberText, // an ID, a colour or a shot number: at most kMaxNumberTextUnits
    ChatLine,   // the speaker's "<name>:>" prefix and at most kMaxChatTextUnits behind it
};

// The longest 32-bit integer in either number form ("-2147483648", " 2147483647").
inline constexpr qsizetype kMaxNumberTextUnits = 11;
// A chat line's text behind the speaker's "<name>:>" prefix, in UTF-16 units.
inline constexpr qsizetype kMaxChatTextUnits = 1000;

// The int16 in front of a repeated group: the last index (the count minus one) or the count.
enum class Head { LastIndex, Count };

template <class Text> struct BasicChatMessage {
    static constexpr PacketType kType = PKT_CHAT;
    Text line; // the whole line as shown, the speaker's name and ":>" included

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.text(m.line, Cap::ChatLine);
    }
};
using ChatMessage = BasicChatMessage<QString>;

struct RosterEntryWire {
    qint32 id = 0;
    QString name;
    bool operator==(const RosterEntryWire&) const = default;
};

struct RosterMessage {
    static constexpr PacketType kType = PKT_ROSTER;
    // The head is an int16 last index; no session comes near this many players.
    static constexpr qsizetype kMaxEntries = 32768;
    std::vector<RosterEntryWire> entries; // oldest player first

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.list(m.entries, Head::LastIndex, kMaxEntries, [](auto& items, auto& entry) {
            return items.int32(entry.id) && items.text(entry.name, Cap::None);
        });
    }
};

struct PlayerLeftMessage {
    static constexpr PacketType kType = PKT_PLAYER_LEFT;
    qint32 id = 0;

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.int32(m.id);
    }
};

struct ScoreboardMessage {
    static constexpr PacketType kType = PKT_SCOREBOARD;
    static constexpr qsizetype kMaxRows = 32767; // the row count is an int16
    QStringList ids, colours, kills, deaths;     // always the same length

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.columns(kMaxRows, m.ids, m.colours, m.kills, m.deaths);
    }
};

template <class Text> struct BasicColourMessage {
    static constexpr PacketType kType = PKT_COLOUR;
    Text idText, colourText;

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.text(m.idText, Cap::NumberText) && s.text(m.colourText, Cap::NumberText);
    }
};
using ColourMessage = BasicColourMessage<QString>;

// One shot of a snapshot: where it is, the shot ticks it has left and its step per shot tick.
template <class Text> struct BasicShotFields { Text left, top, life, vx, vy; };

// Every field is a number text in signed form but the visibility: ten characters, the k-th
// "1" when shot k is in flight.
template <class Text> struct BasicPlayerState {
    static constexpr PacketType kType = PKT_PLAYER_STATE;
    static constexpr int kShots = 10;
    // The longest an honest client writes is 1,319 bytes (every float in exponent form, the
    // slope with 15 digits and an exponent), type byte included; a typical one is about 650.
    static constexpr qsizetype kMaxBytes = 2048;

    Text id;                // the sender's own player ID
    Text shipLeft, shipTop; // the ship's top left corner, twips
    Text destX, destY;      // the flight's destination
    Text aimSlope;          // the barrel's gradient dy/dx
    Text stepX, stepY;      // the ship's step per ship tick
    Text aimSide;           // 1 right, 2 left or vertical, 0 never aimed
    std::array<BasicShotFields<Text>, kShots> shots;
    Text visibility;

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        if (!(s.text(m.id, Cap::NumberText) && s.text(m.shipLeft, Cap::None) &&
              s.text(m.shipTop, Cap::None) && s.text(m.destX, Cap::None) &&
              s.text(m.destY, Cap::None) && s.text(m.aimSlope, Cap::None) &&
              s.text(m.stepX, Cap::None) && s.text(m.stepY, Cap::None) &&
              s.text(m.aimSide, Cap::None)))
            return false;
        for (auto& shot : m.shots) {
            if (!(s.text(shot.left, Cap::None) && s.text(shot.top, Cap::None) &&
                  s.text(shot.life, Cap::None) && s.text(shot.vx, Cap::None) &&
                  s.text(shot.vy, Cap::None)))
                return false;
        }
        return s.text(m.visibility, Cap::None);
    }
};
using ShotFields = BasicShotFields<QString>;
using PlayerStateMessage = BasicPlayerState<QString>;

namespace detail {
struct Uncounted {};
struct TextCounter {
    int texts = 0;
    constexpr bool text(const Uncounted&, Cap) { return ++texts > 0; }
};
} // namespace detail

// The number of string fields of a snapshot, counted from its field list, for peers that write
// them by position.
inline constexpr int kPlayerStateFields = [] {
    detail::TextCounter counter;
    BasicPlayerState<detail::Uncounted> state{};
    BasicPlayerState<detail::Uncounted>::fields(counter, state);
    return counter.texts;
}();
static_assert(kPlayerStateFields == 60);
using PlayerStateTexts = std::array<QString, kPlayerStateFields>;

template <class Text> struct BasicKillMessage {
    static constexpr PacketType kType = PKT_KILL;
    Text victim;  // the reporter's own ID, plain form
    Text shooter; // the shooter's ID text as the reporter's scoreboard holds it
    Text shot;    // the shot's number, 0 to 9

    template <class S, class Self> static constexpr bool fields(S& s, Self& m) {
        return s.text(m.victim, Cap::NumberText) && s.text(m.shooter, Cap::NumberText) &&
               s.text(m.shot, Cap::NumberText);
    }
};
using KillMessage = BasicKillMessage<QString>;

// The type byte at offset 0, or nullopt for an empty message.
std::optional<quint8> messageType(QByteArrayView message);

QByteArray buildChat(QStringView line);
QByteArray buildRoster(const std::vector<RosterEntryWire>& entries);
QByteArray buildPlayerLeft(qint32 id);
QByteArray buildScoreboard(const ScoreboardMessage& board);
QByteArray buildColour(QStringView idText, QStringView colourText);
QByteArray buildPlayerState(const PlayerStateMessage& state);
QByteArray buildPlayerState(const PlayerStateTexts& texts);
QByteArray buildKill(QStringView victim, QStringView shooter, QStringView shot);

// A roster whose head is negative, or whose entries end early, is refused whole.
std::optional<ChatMessage> readChat(MessageReader& reader);
std::optional<RosterMessage> readRoster(MessageReader& reader);
std::optional<PlayerLeftMessage> readPlayerLeft(MessageReader& reader);
std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader);
// What a negative row count means to a reader: a malformed board, or one that lists nobody
// (the client's reading: its head is taken and the board is empty).
enum class NegativeRows { Refused, ListNobody };
std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader, NegativeRows negative);
std::optional<ColourMessage> readColour(MessageReader& reader);
std::optional<PlayerStateMessage> readPlayerState(MessageReader& reader);
std::optional<KillMessage> readKill(MessageReader& reader);

// A snapshot's string fields in wire order, and back.
PlayerStateTexts textsOf(const PlayerStateMessage& state);
PlayerStateMessage playerStateOf(const PlayerStateTexts& texts);

// Steps over `count` string fields without decoding them; false (offset unchanged) when the
// message ends early.
bool skipStrings(MessageReader& reader, int count);

} // namespace zanthe::codec
