// Frame reassembly from a byte stream split anywhere. The same stream goes through three
// readers: a FrameAssembler fed all at once, one that reads from a device in the chunk sizes
// the input chooses (the server's own path), and a plain reading of the framing rules. All
// three must agree on every frame and on where and why the stream went bad.
//
// Input: [limit selector][n][n chunk sizes][stream...]

#include "FuzzCheck.h"
#include "transport/internal/Framing.h"

#include <QBuffer>
#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace zanthe::transport::wire;

namespace {

struct Event {
    FrameAssembler::Status status;
    quint8 kind = 0;
    QByteArray payload;
    bool operator==(const Event&) const = default;
};

void drain(FrameAssembler& a, std::vector<Event>& out) {
    for (;;) {
        const auto status = a.next();
        if (status == FrameAssembler::Status::NeedMore)
            return;
        if (status != FrameAssembler::Status::Frame) {
            // A bad frame stops the assembler for good: asking again gives the same answer.
            FUZZ_CHECK(a.next() == status);
            out.push_back({status, 0, {}});
            return;
        }
        FUZZ_CHECK(a.payload().size() + 1 <= a.maxFrameBytes());
        out.push_back({status, quint8(a.kind()), a.payload().toByteArray()});
    }
}

// The rules of the framing, read straight off the bytes.
std::vector<Event> reference(const char* p, size_t size, qsizetype limit) {
    std::vector<Event> out;
    size_t at = 0;
    while (size - at >= 4) {
        quint32 length;
        std::memcpy(&length, p + at, 4);
        if (length == 0) {
            out.push_back({FrameAssembler::Status::Malformed, 0, {}});
            return out;
        }
        if (qint64(length) > qint64(limit)) {
            out.push_back({FrameAssembler::Status::Oversize, 0, {}});
            return out;
        }
        if (size - at < 5)
            return out;
        const quint8 kind = quint8(p[at + 4]);
        const bool empty =
            kind == quint8(FrameKind::Heartbeat) || kind == quint8(FrameKind::Goodbye);
        if (kind < 1 || kind > 6 || (empty && length != 1)) {
            out.push_back({FrameAssembler::Status::Malformed, 0, {}});
            return out;
        }
        if (size - at < 4 + size_t(length))
            return out;
        out.push_back(
            {FrameAssembler::Status::Frame, kind, QByteArray(p + at + 5, qsizetype(length) - 1)});
        at += 4 + size_t(length);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // Small limits as well as the real ones, so that oversize frames are easy to reach.
    static const qsizetype kLimits[] = {1, 2, 5, 16, 64, 300, 4096, 1 << 20};
    const qsizetype limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
    const size_t cuts = data[1] % 64;
    if (size < 2 + cuts)
        return 0;
    const uint8_t* chunkSizes = data + 2;
    const char* stream = reinterpret_cast<const char*>(data + 2 + cuts);
    const size_t streamSize = size - 2 - cuts;

    const std::vector<Event> expected = reference(stream, streamSize, limit);

    FrameAssembler whole(limit);
    std::vector<Event> wholeEvents;
    whole.append(QByteArrayView(stream, qsizetype(streamSize)));
    drain(whole, wholeEvents);
    FUZZ_CHECK(wholeEvents == expected);

    QByteArray bytes(stream, qsizetype(streamSize));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    FrameAssembler split(limit);
    std::vector<Event> splitEvents;
    size_t turn = 0;
    while (!device.atEnd()) {
        const qint64 chunk = cuts == 0                        ? 1 + qint64(turn % 7)
                             : chunkSizes[turn % cuts] == 255 ? 65536
                                                              : qint64(chunkSizes[turn % cuts]) + 1;
        ++turn;
        if (split.readFrom(device, chunk) == 0)
            break; // stopped by a bad frame: it reads nothing more
        drain(split, splitEvents);
        if (!splitEvents.empty() && splitEvents.back().status != FrameAssembler::Status::Frame)
            break;
    }
    FUZZ_CHECK(splitEvents == expected);
    if (expected.empty() || expected.back().status == FrameAssembler::Status::Frame) {
        // Nothing lost and nothing invented: what is left is the tail after the last frame.
        FUZZ_CHECK(split.buffered() == whole.buffered());
        qsizetype used = 0;
        for (const Event& e : expected)
            used += 5 + e.payload.size();
        FUZZ_CHECK(whole.buffered() == qsizetype(streamSize) - used);
    }
    return 0;
}
