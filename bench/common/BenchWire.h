#pragma once

// The few byte-level helpers of the wire format that the benchmarks' load generators use
// instead of the Qt codec: a generator must cost as little as possible, or it would be measured
// along with the server.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zanthe::bench {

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

// Reads a string field at p (bounded by end) holding a whole number in either form. Returns
// the position behind the field, or nullptr when the field is cut short.
inline const char* readNumberField(const char* p, const char* end, int64_t& value) {
    if (end - p < 4)
        return nullptr;
    const uint32_t units = loadU32(p);
    p += 4;
    if (uint64_t(end - p) < uint64_t(units) * 2)
        return nullptr;
    const char* stop = p + size_t(units) * 2;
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
    value = negative ? -v : v;
    return stop;
}

} // namespace zanthe::bench
