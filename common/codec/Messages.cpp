// Wire grammar of the seven messages (bytes, integers little-endian two's complement):
//
//   message      = chat | roster | player-left | scoreboard | colour | player-state | kill
//   chat         = %x01 string                                  ; the line as displayed
//   roster       = %x02 int16:last (last + 1)( int32:id string:name )   ; last >= 0
//   player-left  = %x03 int32:id
//   scoreboard   = %x04 int16:n n(string:id) n(string:colour) n(string:kills) n(string:deaths)
//                                                               ; n >= 0, column by column
//   colour       = %x05 string:id string:colour                 ; both signed-form numbers
//   player-state = %x06 60(string)                              ; field order in PROTOCOL.md
//   kill         = %x07 string:victim string:shooter string:shot
//   int16        = 2 bytes
//   int32        = 4 bytes
//   string       = uint32:count count(utf16le-unit)             ; count = UTF-16 code units
//
// Nothing states a message's length; each reader takes exactly its fields and ignores any
// bytes behind them. A reader that runs out of bytes returns nullopt and leaves the reader
// where it found it, so a caller never sees half a message.

#include "codec/Messages.h"

#include <algorithm>

namespace zanthe::codec {

namespace {

constexpr qsizetype kStringHead = 4;

qsizetype stringBytes(QStringView text) {
    return kStringHead + text.size() * 2;
}

MessageWriter startMessage(PacketType type) {
    MessageWriter writer;
    writer.appendBytes(type, 1);
    return writer;
}

// Restores the reader's offset unless the read it guards was completed.
class OffsetGuard {
public:
    explicit OffsetGuard(MessageReader& reader) : m_reader(reader), m_start(reader.offset()) {}
    ~OffsetGuard() {
        if (!m_done)
            m_reader = MessageReader(m_reader.data(), m_start);
    }
    void commit() { m_done = true; }

private:
    MessageReader& m_reader;
    qsizetype m_start;
    bool m_done = false;
};

bool readStrings(MessageReader& reader, QStringList& out, qsizetype n) {
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        auto s = reader.readString();
        if (!s)
            return false;
        out.append(std::move(*s));
    }
    return true;
}

} // namespace

std::optional<quint8> messageType(QByteArrayView message) {
    if (message.isEmpty())
        return std::nullopt;
    return static_cast<quint8>(message[0]);
}

QByteArray buildChat(QStringView line) {
    MessageWriter w = startMessage(PKT_CHAT);
    w.appendString(line);
    return w.take();
}

QByteArray buildRoster(const std::vector<RosterEntryWire>& entries) {
    // The head is an int16 index; rosters are bounded by the session's player limit, far below.
    Q_ASSERT(!entries.empty() && entries.size() <= 32768);
    const qsizetype count = qMin<qsizetype>(qsizetype(entries.size()), 32768);
    MessageWriter w = startMessage(PKT_ROSTER);
    w.appendBytes(count - 1, 2);
    for (qsizetype i = 0; i < count; ++i) {
        w.appendBytes(entries[size_t(i)].id, 4);
        w.appendString(entries[size_t(i)].name);
    }
    return w.take();
}

QByteArray buildPlayerLeft(qint32 id) {
    MessageWriter w = startMessage(PKT_PLAYER_LEFT);
    w.appendBytes(id, 4);
    return w.take();
}

QByteArray buildScoreboard(const ScoreboardMessage& board) {
    const qsizetype n = qMin<qsizetype>(board.ids.size(), 32767);
    Q_ASSERT(board.ids.size() <= 32767 && board.colours.size() == board.ids.size() &&
             board.kills.size() == board.ids.size() && board.deaths.size() == board.ids.size());
    MessageWriter w = startMessage(PKT_SCOREBOARD);
    w.appendBytes(n, 2);
    // A short column is padded with empty texts so the message stays readable.
    for (const QStringList* column : {&board.ids, &board.colours, &board.kills, &board.deaths}) {
        for (qsizetype i = 0; i < n; ++i)
            w.appendString(i < column->size() ? QStringView(column->at(i)) : QStringView());
    }
    return w.take();
}

QByteArray buildColour(QStringView idText, QStringView colourText) {
    MessageWriter w = startMessage(PKT_COLOUR);
    w.appendString(idText);
    w.appendString(colourText);
    return w.take();
}

QByteArray buildPlayerState(const std::array<QString, kPlayerStateFields>& fields) {
    // Sent five times a second by every client: size the buffer once.
    qsizetype size = 1;
    for (const QString& f : fields)
        size += stringBytes(f);
    MessageWriter w;
    w.reserve(size);
    w.appendBytes(PKT_PLAYER_STATE, 1);
    for (const QString& f : fields)
        w.appendString(f);
    return w.take();
}

QByteArray buildKill(QStringView victim, QStringView shooter, QStringView shot) {
    MessageWriter w = startMessage(PKT_KILL);
    w.appendString(victim);
    w.appendString(shooter);
    w.appendString(shot);
    return w.take();
}

std::optional<ChatMessage> readChat(MessageReader& reader) {
    auto line = reader.readString();
    if (!line)
        return std::nullopt;
    return ChatMessage{std::move(*line)};
}

std::optional<RosterMessage> readRoster(MessageReader& reader) {
    OffsetGuard guard(reader);
    const auto last = reader.readInt16();
    if (!last || *last < 0)
        return std::nullopt;
    const qsizetype count = qsizetype(*last) + 1;
    // Each entry takes at least an ID and an empty string; refuse a head the bytes cannot hold
    // before reserving anything for it.
    if (reader.remaining() < count * (4 + kStringHead))
        return std::nullopt;
    RosterMessage roster;
    roster.entries.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const auto id = reader.readInt32();
        if (!id)
            return std::nullopt;
        auto name = reader.readString();
        if (!name)
            return std::nullopt;
        roster.entries.push_back({*id, std::move(*name)});
    }
    guard.commit();
    return roster;
}

std::optional<PlayerLeftMessage> readPlayerLeft(MessageReader& reader) {
    const auto id = reader.readInt32();
    if (!id)
        return std::nullopt;
    return PlayerLeftMessage{*id};
}

std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader) {
    OffsetGuard guard(reader);
    const auto n = reader.readInt16();
    if (!n || *n < 0)
        return std::nullopt;
    if (reader.remaining() < qsizetype(*n) * 4 * kStringHead)
        return std::nullopt;
    ScoreboardMessage board;
    if (!readStrings(reader, board.ids, *n) || !readStrings(reader, board.colours, *n) ||
        !readStrings(reader, board.kills, *n) || !readStrings(reader, board.deaths, *n))
        return std::nullopt;
    guard.commit();
    return board;
}

std::optional<ColourMessage> readColour(MessageReader& reader) {
    OffsetGuard guard(reader);
    auto id = reader.readString();
    if (!id)
        return std::nullopt;
    auto colour = reader.readString();
    if (!colour)
        return std::nullopt;
    guard.commit();
    return ColourMessage{std::move(*id), std::move(*colour)};
}

std::optional<PlayerStateMessage> readPlayerState(MessageReader& reader) {
    OffsetGuard guard(reader);
    // Check all 60 fields are present before decoding any, so a short snapshot costs no strings.
    {
        MessageReader probe(reader.data(), reader.offset());
        if (!skipStrings(probe, kPlayerStateFields))
            return std::nullopt;
    }
    PlayerStateMessage state;
    for (QString& field : state.fields)
        field = *reader.readString();
    guard.commit();
    return state;
}

std::optional<KillMessage> readKill(MessageReader& reader) {
    OffsetGuard guard(reader);
    KillMessage kill;
    for (QString* field : {&kill.victim, &kill.shooter, &kill.shot}) {
        auto s = reader.readString();
        if (!s)
            return std::nullopt;
        *field = std::move(*s);
    }
    guard.commit();
    return kill;
}

bool skipStrings(MessageReader& reader, int count) {
    OffsetGuard guard(reader);
    for (int i = 0; i < count; ++i) {
        if (!reader.skipString())
            return false;
    }
    guard.commit();
    return true;
}

} // namespace zanthe::codec
