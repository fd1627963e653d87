#pragma once

// The streams that run a message's field list (codec/Messages.h): one writes the fields, one
// reads them (holding each string to its cap when asked), one steps over them without decoding,
// one measures them, and one reads only the first field. With them a message's layout is known
// in one place, whoever builds, relays or checks it.

#include "codec/MessageBuffer.h"
#include "codec/Messages.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace zanthe::codec {

enum class FieldStatus { Read, EndsEarly, TooLong };

// The caps a reader holds a peer's fields to. A reader without caps takes any string the message
// holds; one with caps steps over a longer one undecoded and reports TooLong.
struct Caps {
    bool enforced = false;
    // The "<name>:>" prefix in front of the sender's chat lines, in UTF-16 units.
    qsizetype chatPrefixUnits = 0;

    // Caps on, with the sender's chat prefix (0 where no chat line is read).
    static Caps held(qsizetype chatPrefixUnits = 0) { return {true, chatPrefixUnits}; }

    qsizetype units(Cap cap) const {
        switch (cap) {
        case Cap::NumberText:
            return kMaxNumberTextUnits;
        case Cap::ChatLine:
            return chatPrefixUnits + kMaxChatTextUnits;
        case Cap::None:
            break;
        }
        return -1;
    }
};

inline constexpr qsizetype kStringHeadBytes = 4;

// The bytes a message's fields take on the wire, the type byte not included.
class MeasureStream {
public:
    bool int16(const qint16&) { return add(2); }
    bool int32(const qint32&) { return add(4); }
    template <class Text> bool text(const Text& text, Cap) {
        return add(kStringHeadBytes + qsizetype(text.size()) * 2);
    }
    template <class Item, class ItemFields>
    bool list(const std::vector<Item>& items, Head, qsizetype most, ItemFields itemFields) {
        add(2);
        const qsizetype count = std::min<qsizetype>(qsizetype(items.size()), most);
        for (qsizetype i = 0; i < count; ++i)
            itemFields(*this, items[size_t(i)]);
        return true;
    }
    template <class... Lists>
    bool columns(qsizetype most, const QStringList& first, const Lists&... rest) {
        const qsizetype n = std::min(first.size(), most);
        add(2);
        for (const QStringList* list : {&first, &rest...}) {
            for (qsizetype i = 0; i < n; ++i)
                add(kStringHeadBytes + (i < list->size() ? list->at(i).size() * 2 : 0));
        }
        return true;
    }
    qsizetype bytes() const { return m_bytes; }

private:
    bool add(qsizetype bytes) {
        m_bytes += bytes;
        return true;
    }
    qsizetype m_bytes = 0;
};

class WriteStream {
public:
    explicit WriteStream(MessageWriter& writer) : m_writer(writer) {}

    bool int16(const qint16& value) { return put(value, 2); }
    bool int32(const qint32& value) { return put(value, 4); }
    bool text(QStringView text, Cap) {
        m_writer.appendString(text);
        return true;
    }
    template <class Item, class ItemFields>
    bool list(const std::vector<Item>& items, Head head, qsizetype most, ItemFields itemFields) {
        Q_ASSERT(qsizetype(items.size()) <= most && (head == Head::Count || !items.empty()));
        const qsizetype count = std::min<qsizetype>(qsizetype(items.size()), most);
        put(head == Head::LastIndex ? count - 1 : count, 2);
        for (qsizetype i = 0; i < count; ++i)
            itemFields(*this, items[size_t(i)]);
        return true;
    }
    // The row count is the first list's; a shorter list is padded with empty texts so that the
    // message stays readable.
    template <class... Lists>
    bool columns(qsizetype most, const QStringList& first, const Lists&... rest) {
        Q_ASSERT(first.size() <= most && ((rest.size() == first.size()) && ...));
        const qsizetype n = std::min(first.size(), most);
        put(n, 2);
        for (const QStringList* list : {&first, &rest...}) {
            for (qsizetype i = 0; i < n; ++i)
                m_writer.appendString(i < list->size() ? QStringView(list->at(i)) : QStringView());
        }
        return true;
    }

private:
    bool put(qint64 value, int bytes) {
        m_writer.appendBytes(value, bytes);
        return true;
    }
    MessageWriter& m_writer;
};

// Reads fields, or only steps over them (Decode false), at the reader's offset. The first field
// that ends early or breaks its cap stops the list and is the stream's status.
template <bool Decode> class ReadStreamOf {
public:
    ReadStreamOf(MessageReader& reader, const Caps& caps) : m_reader(reader), m_caps(caps) {}

    FieldStatus status() const { return m_status; }

    bool int16(qint16& value) { return take(m_reader.readInt16(), value); }
    bool int32(qint32& value) { return take(m_reader.readInt32(), value); }
    template <class Text> bool text(Text& out, Cap cap) {
        if (m_caps.enforced && cap != Cap::None) {
            MessageReader count = m_reader;
            const std::optional<qint32> units = count.readInt32();
            if (!units)
                return fail(FieldStatus::EndsEarly);
            if (quint32(*units) > quint64(m_caps.units(cap)))
                return fail(m_reader.skipString() ? FieldStatus::TooLong : FieldStatus::EndsEarly);
        }
        if constexpr (Decode) {
            std::optional<QString> text = m_reader.readString();
            if (!text)
                return fail(FieldStatus::EndsEarly);
            out = std::move(*text);
            return true;
        } else {
            return m_reader.skipString() || fail(FieldStatus::EndsEarly);
        }
    }
    template <class Item, class ItemFields>
    bool list(std::vector<Item>& items, Head head, qsizetype, ItemFields itemFields) {
        const std::optional<qint16> first = m_reader.readInt16();
        if (!first || *first < 0)
            return fail(FieldStatus::EndsEarly);
        const qsizetype count = qsizetype(*first) + (head == Head::LastIndex ? 1 : 0);
        // Refuse a head that the bytes cannot hold before reserving anything for it.
        MeasureStream least;
        const Item blank{};
        itemFields(least, blank);
        if (m_reader.remaining() < count * least.bytes())
            return fail(FieldStatus::EndsEarly);
        if constexpr (Decode)
            items.reserve(size_t(count));
        for (qsizetype i = 0; i < count; ++i) {
            Item item;
            if (!itemFields(*this, item))
                return false;
            if constexpr (Decode)
                items.push_back(std::move(item));
        }
        return true;
    }
    template <class... Lists> bool columns(qsizetype, QStringList& first, Lists&... rest) {
        const std::optional<qint16> rows = m_reader.readInt16();
        if (!rows || *rows < 0)
            return fail(FieldStatus::EndsEarly);
        const qint16 n = *rows;
        if (m_reader.remaining() < qsizetype(n) * qsizetype(1 + sizeof...(rest)) * kStringHeadBytes)
            return fail(FieldStatus::EndsEarly);
        for (QStringList* list : {&first, &rest...}) {
            if constexpr (Decode)
                list->reserve(n);
            for (qint16 i = 0; i < n; ++i) {
                QString text;
                if (!this->text(text, Cap::None))
                    return false;
                if constexpr (Decode)
                    list->append(std::move(text));
            }
        }
        return true;
    }

private:
    template <class V> bool take(const std::optional<V>& read, V& value) {
        if (!read)
            return fail(FieldStatus::EndsEarly);
        if constexpr (Decode)
            value = *read;
        return true;
    }
    bool fail(FieldStatus status) {
        m_status = status;
        return false;
    }
    MessageReader& m_reader;
    Caps m_caps;
    FieldStatus m_status = FieldStatus::Read;
};
using ReadStream = ReadStreamOf<true>;
using SkipStream = ReadStreamOf<false>;

// A message's first field: the one it names its speaker with.
struct FirstField {
    FieldStatus status = FieldStatus::EndsEarly;
    std::optional<qint32> number; // when it is an int32
    std::optional<QString> text;  // when it is a string
};

// Reads the first field alone and stops the list.
class FirstFieldStream {
public:
    FirstFieldStream(MessageReader& reader, const Caps& caps) : m_read(reader, caps) {}

    FirstField result() const {
        FirstField first = m_first;
        first.status = first.number || first.text ? FieldStatus::Read : m_read.status();
        return first;
    }

    bool int32(qint32&) {
        qint32 value = 0;
        if (m_read.int32(value))
            m_first.number = value;
        return false;
    }
    template <class Text> bool text(Text&, Cap cap) {
        QString value;
        if (m_read.text(value, cap))
            m_first.text = std::move(value);
        return false;
    }

private:
    ReadStream m_read;
    FirstField m_first;
};

// Restores a reader's offset unless the read it guards was completed.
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

namespace detail {
template <class M> FieldStatus totalCap(const MessageReader& reader, const Caps& caps) {
    if constexpr (requires { M::kMaxBytes; }) {
        // The reader's offset counts from the type byte.
        if (caps.enforced && reader.offset() > M::kMaxBytes)
            return FieldStatus::TooLong;
    }
    return FieldStatus::Read;
}
} // namespace detail

template <class M> qsizetype measure(const M& message) {
    MeasureStream stream;
    M::fields(stream, message);
    return 1 + stream.bytes();
}

// The type byte and the fields.
template <class M> QByteArray build(const M& message) {
    MessageWriter writer;
    writer.reserve(measure(message));
    writer.appendBytes(M::kType, 1);
    WriteStream stream(writer);
    M::fields(stream, message);
    return writer.take();
}

// Steps over the fields at the reader; on any status but Read the offset stays where it was.
// With caps, a message over its cap in bytes (its kMaxBytes) is TooLong.
template <class M> FieldStatus skip(MessageReader& reader, const Caps& caps = {}) {
    OffsetGuard guard(reader);
    SkipStream stream(reader, caps);
    M message{};
    if (!M::fields(stream, message))
        return stream.status();
    if (const FieldStatus total = detail::totalCap<M>(reader, caps); total != FieldStatus::Read)
        return total;
    guard.commit();
    return FieldStatus::Read;
}

// Reads the fields into `out`; on any status but Read the offset stays where it was and `out`
// may hold some of the fields. All fields are checked to be there before any is decoded, so a
// message cut short costs no strings.
template <class M> FieldStatus read(MessageReader& reader, M& out, const Caps& caps = {}) {
    {
        MessageReader probe = reader;
        if (const FieldStatus status = skip<M>(probe, caps); status != FieldStatus::Read)
            return status;
    }
    OffsetGuard guard(reader);
    ReadStream stream(reader, caps);
    if (!M::fields(stream, out))
        return stream.status();
    guard.commit();
    return FieldStatus::Read;
}

template <class M> std::optional<M> read(MessageReader& reader) {
    M message;
    if (read(reader, message) != FieldStatus::Read)
        return std::nullopt;
    return message;
}

// The first field alone; the reader is not moved.
template <class M> FirstField firstField(MessageReader reader, const Caps& caps) {
    FirstFieldStream stream(reader, caps);
    M message{};
    M::fields(stream, message);
    return stream.result();
}

} // namespace zanthe::codec
