#pragma once

// The wire of the benchmarks' load generators: the codec's field lists (codec/Messages.h) run
// over plain bytes instead of Qt strings. A generator must cost as little as possible, or it
// would be measured along with the server, so it writes ASCII texts from std::string and reads
// only the leading fields it needs, in place.

#include "codec/Messages.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace zanthe::bench {

// Microseconds on the monotonic clock: send times in snapshots and latencies.
using Micros = int64_t;

inline Micros nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Micros(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline uint32_t loadU32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4); // the benchmarks run on little-endian machines only
    return v;
}

inline void storeU32(char* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// Appends a string field (uint32le count of UTF-16 units, then UTF-16LE) holding ASCII text.
inline void appendAsciiField(std::string& out, std::string_view text) {
    char head[4];
    storeU32(head, uint32_t(text.size()));
    out.append(head, 4);
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
}

// Signed form of a whole number: a blank before 0 or more, "-" before a negative value.
inline std::string signedText(int64_t value) {
    std::string text(1, value < 0 ? '-' : ' ');
    text += std::to_string(value < 0 ? -value : value);
    return text;
}

// The messages as a generator writes them.
using ChatMessage = codec::BasicChatMessage<std::string>;
using ColourMessage = codec::BasicColourMessage<std::string>;
using PlayerState = codec::BasicPlayerState<std::string>;
using KillMessage = codec::BasicKillMessage<std::string>;

// Writes a message's fields behind what `out` holds.
class AsciiWriteStream {
public:
    explicit AsciiWriteStream(std::string& out) : m_out(out) {}
    bool text(std::string_view text, codec::Cap) {
        appendAsciiField(m_out, text);
        return true;
    }

private:
    std::string& m_out;
};

template <class M> void appendMessage(std::string& out, const M& message) {
    out.push_back(char(M::kType));
    AsciiWriteStream stream(out);
    M::fields(stream, message);
}

template <class M> std::string messageBytes(const M& message) {
    std::string out;
    appendMessage(out, message);
    return out;
}

// A string field where it lies in a received message, undecoded.
struct RawText {
    const char* units = nullptr; // UTF-16LE
    uint32_t count = 0;
};
using RawPlayerState = codec::BasicPlayerState<RawText>;

// Reads the first `fields` string fields of a message in place and stops.
class LeadingFieldsStream {
public:
    LeadingFieldsStream(const char* p, const char* end, int fields)
        : m_p(p), m_end(end), m_left(fields) {}
    bool complete() const { return m_left == 0; }

    bool text(RawText& out, codec::Cap) {
        if (m_left == 0 || m_end - m_p < 4)
            return false;
        const uint32_t units = loadU32(m_p);
        if (uint64_t(m_end - m_p - 4) < uint64_t(units) * 2)
            return false;
        out = {m_p + 4, units};
        m_p += 4 + size_t(units) * 2;
        return --m_left > 0;
    }

private:
    const char* m_p;
    const char* m_end;
    int m_left;
};

// The message's first `fields` fields, from the bytes behind its type byte; false when the bytes
// end before them.
template <class M> bool readLeadingFields(const char* p, const char* end, int fields, M& out) {
    LeadingFieldsStream stream(p, end, fields);
    M::fields(stream, out);
    return stream.complete();
}

// The whole number a number text holds, in either form.
inline int64_t numberOf(const RawText& text) {
    const char* p = text.units;
    const char* stop = p + size_t(text.count) * 2;
    while (p < stop && p[0] == ' ' && p[1] == 0)
        p += 2;
    bool negative = false;
    if (p < stop && p[0] == '-' && p[1] == 0) {
        negative = true;
        p += 2;
    }
    int64_t v = 0;
    while (p < stop && p[1] == 0 && p[0] >= '0' && p[0] <= '9') {
        v = v * 10 + (p[0] - '0');
        p += 2;
    }
    return negative ? -v : v;
}

} // namespace zanthe::bench
