// The messages' builders and readers: each runs its message's field list (Messages.h) through
// one of the streams of FieldStreams.h.
//
// Nothing states a message's length; each reader takes exactly its fields and ignores any
// bytes behind them. A reader that runs out of bytes returns nullopt and leaves the reader
// where it found it, so a caller never sees half a message.

#include "codec/Messages.h"

#include "codec/FieldStreams.h"

namespace zanthe::codec {

namespace {

// Takes a snapshot's string fields in wire order, from or into an array.
template <class Texts> class TextsStream {
public:
    explicit TextsStream(Texts& texts) : m_texts(texts) {}
    template <class Text> bool text(Text& text, Cap) {
        if constexpr (std::is_const_v<Text>)
            m_texts[m_next++] = text;
        else
            text = m_texts[m_next++];
        return true;
    }

private:
    Texts& m_texts;
    size_t m_next = 0;
};

} // namespace

std::optional<quint8> messageType(QByteArrayView message) {
    if (message.isEmpty())
        return std::nullopt;
    return static_cast<quint8>(message[0]);
}

QByteArray buildChat(QStringView line) {
    return build(BasicChatMessage<QStringView>{line});
}

QByteArray buildRoster(const std::vector<RosterEntryWire>& entries) {
    RosterMessage roster;
    roster.entries = entries;
    return build(roster);
}

QByteArray buildPlayerLeft(qint32 id) {
    return build(PlayerLeftMessage{id});
}

QByteArray buildScoreboard(const ScoreboardMessage& board) {
    return build(board);
}

QByteArray buildColour(QStringView idText, QStringView colourText) {
    return build(BasicColourMessage<QStringView>{idText, colourText});
}

QByteArray buildPlayerState(const PlayerStateMessage& state) {
    return build(state);
}

QByteArray buildPlayerState(const PlayerStateTexts& texts) {
    return build(playerStateOf(texts));
}

QByteArray buildKill(QStringView victim, QStringView shooter, QStringView shot) {
    return build(BasicKillMessage<QStringView>{victim, shooter, shot});
}

std::optional<ChatMessage> readChat(MessageReader& reader) {
    return read<ChatMessage>(reader);
}

std::optional<RosterMessage> readRoster(MessageReader& reader) {
    return read<RosterMessage>(reader);
}

std::optional<PlayerLeftMessage> readPlayerLeft(MessageReader& reader) {
    return read<PlayerLeftMessage>(reader);
}

std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader) {
    return read<ScoreboardMessage>(reader);
}

std::optional<ScoreboardMessage> readScoreboard(MessageReader& reader, NegativeRows negative) {
    if (negative == NegativeRows::ListNobody) {
        MessageReader head = reader;
        const std::optional<qint16> rows = head.readInt16();
        if (!rows)
            return std::nullopt;
        if (*rows < 0) {
            reader = head;
            return ScoreboardMessage{};
        }
    }
    return read<ScoreboardMessage>(reader);
}

std::optional<ColourMessage> readColour(MessageReader& reader) {
    return read<ColourMessage>(reader);
}

std::optional<PlayerStateMessage> readPlayerState(MessageReader& reader) {
    return read<PlayerStateMessage>(reader);
}

std::optional<KillMessage> readKill(MessageReader& reader) {
    return read<KillMessage>(reader);
}

PlayerStateTexts textsOf(const PlayerStateMessage& state) {
    PlayerStateTexts texts;
    TextsStream<PlayerStateTexts> stream(texts);
    PlayerStateMessage::fields(stream, state);
    return texts;
}

PlayerStateMessage playerStateOf(const PlayerStateTexts& texts) {
    PlayerStateMessage state;
    TextsStream<const PlayerStateTexts> stream(texts);
    PlayerStateMessage::fields(stream, state);
    return state;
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
