#include "core/Admission.h"

#include "codec/NumberText.h"

#include <algorithm>

namespace zanthe::server {

std::optional<qint32> exactId(double value) {
    if (!(value >= -2147483648.0 && value <= 2147483647.0))
        return std::nullopt;
    const auto id = static_cast<qint32>(value);
    if (static_cast<double>(id) != value)
        return std::nullopt;
    return id;
}

bool isColourText(QStringView text) {
    if (text.size() < 2 || text.size() > 9 || text[0] != u' ')
        return false;
    const std::optional<qint32> value = exactId(numericValue(text));
    return value && *value >= 0 && *value <= kMaxColour && signedForm(*value) == text;
}

Field readCapped(MessageReader& reader, qsizetype cap, QString& out) {
    MessageReader count = reader;
    const std::optional<qint32> units = count.readInt32();
    if (!units)
        return Field::EndsEarly;
    if (quint32(*units) > quint64(cap))
        return reader.skipString() ? Field::TooLong : Field::EndsEarly;
    std::optional<QString> text = reader.readString();
    if (!text)
        return Field::EndsEarly;
    out = std::move(*text);
    return Field::Read;
}

namespace {

bool namesSender(QStringView idText, qint32 senderId) {
    return numericValue(idText) == static_cast<double>(senderId);
}

} // namespace

namespace {

// What would let one line show as two, or as another player's: C0 and C1 controls, DEL, and the
// line and paragraph separators.
bool breaksTheLine(QStringView line) {
    return std::any_of(line.begin(), line.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029;
    });
}

} // namespace

const char* speakerMismatch(Speaker speaker, const char* mismatch, qint32 senderId,
                            const QString& senderName, MessageReader reader) {
    switch (speaker) {
    case Speaker::Int32Field: {
        const std::optional<qint32> id = reader.readInt32();
        if (!id)
            return kEndsEarly;
        return *id == senderId ? nullptr : mismatch;
    }
    case Speaker::NumberTextField: {
        QString first;
        switch (readCapped(reader, kMaxNumberTextUnits, first)) {
        case Field::EndsEarly:
            return kEndsEarly;
        case Field::TooLong:
            return "field 1 is longer than any player ID";
        case Field::Read:
            break;
        }
        return namesSender(first, senderId) ? nullptr : mismatch;
    }
    case Speaker::ChatPrefix: {
        QString line;
        switch (readCapped(reader, senderName.size() + 2 + kMaxChatTextUnits, line)) {
        case Field::EndsEarly:
            return kEndsEarly;
        case Field::TooLong:
            return "the line is longer than 1000 units behind its prefix";
        case Field::Read:
            break;
        }
        if (!line.startsWith(senderName) ||
            !QStringView(line).sliced(senderName.size()).startsWith(u":>"))
            return mismatch;
        if (breaksTheLine(line))
            return kChatControlCharacters;
        return nullptr;
    }
    }
    return mismatch;
}

bool Admission::Bucket::take(const Budget& budget, qint64 now, qint64 amount) {
    const double capacity = budget.burst;
    if (tokens < 0) {
        tokens = capacity;
        at = now;
    }
    if (now > at)
        tokens = std::min(capacity, tokens + double(now - at) * budget.perSecond / 1000);
    at = std::max(at, now);
    if (tokens < double(amount))
        return false;
    tokens -= double(amount);
    return true;
}

bool Admission::withinBudget(qint32 id, BucketOf bucket, const Budget& budget, qint64 now,
                             qint64 amount) {
    return (m_connections[id].*bucket).take(budget, now, amount);
}

Admission::Standing Admission::countDrop(qint32 id, Counts counts, qint64 now) {
    Connection& connection = m_connections[id];
    if (connection.cut)
        return Standing::AlreadyCut;
    if (counts == Counts::OverBudget ||
        (counts == Counts::Bad && !connection.bad.take(kBadMessageBudget, now))) {
        if (wentOverBudget(connection, now))
            return Standing::CutNow;
    }
    return Standing::Counted;
}

bool Admission::wentOverBudget(Connection& connection, qint64 now) {
    const qint64 second = now / 1000;
    if (second == connection.lastSecondOver)
        return false;
    connection.secondsOver =
        second == connection.lastSecondOver + 1 ? connection.secondsOver + 1 : 1;
    connection.lastSecondOver = second;
    if (connection.secondsOver < kOverBudgetSecondsToDisconnect || connection.cut)
        return false;
    // A flood, not a burst: the player leaves like any other, and its connection is closed.
    connection.cut = true;
    return true;
}

} // namespace zanthe::server
