/*
 * Decides whether a message speaks for its sender and whether a connection still has the budget to
 * send. The speaker checks keep no state and answer with a reason text or nullptr. The budgets
 * live in one entry per connection: withinBudget takes tokens, and countDrop turns dropped
 * messages into seconds over budget until the connection is marked cut.
 */
#include "core/Admission.h"

#include "codec/NumberText.h"

#include <algorithm>

namespace zanthe::core {

// The range test comes before the cast, which is undefined for a double outside int32; written as
// a negation, it rejects NaN too. 3.5 casts to 3, differs, and is refused.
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
    // Writing the value back and comparing refuses other spellings of it: " 0255" reads as 255,
    // whose signed form is " 255".
    const std::optional<qint32> value = exactId(codec::numericValue(text));
    return value && *value >= 0 && *value <= kMaxColour && codec::signedForm(*value) == text;
}

namespace {

bool namesSender(QStringView idText, qint32 senderId) {
    return codec::numericValue(idText) == static_cast<double>(senderId);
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

const char* judgeSpeaker(Speaker speaker, const char* mismatch, qint32 senderId,
                         const QString& senderName, const codec::FirstField& first) {
    switch (first.status) {
    case codec::FieldStatus::EndsEarly:
        return kEndsEarly;
    case codec::FieldStatus::TooLong:
        return speaker == Speaker::ChatPrefix
                   ? "the line is longer than 1000 units behind its prefix"
                   : "field 1 is longer than any player ID";
    case codec::FieldStatus::Read:
        break;
    }
    if (first.number)
        return *first.number == senderId ? nullptr : mismatch;
    if (!first.text)
        return mismatch;
    const QString& text = *first.text;
    // A number text is compared by value, not by spelling.
    if (speaker == Speaker::FirstField)
        return namesSender(text, senderId) ? nullptr : mismatch;
    // For a sender named Ann the text must begin "Ann:>". The name is matched first, so the slice
    // cannot start past the end of the text.
    if (!text.startsWith(senderName) ||
        !QStringView(text).sliced(senderName.size()).startsWith(u":>"))
        return mismatch;
    if (breaksTheLine(text))
        return kChatControlCharacters;
    return nullptr;
}

// Refills by the time passed, up to the burst, then takes the amount or nothing. With a burst of
// 10 and 5 per second, an empty bucket holds 2 tokens after 400 ms. An amount above the burst
// never fits.
bool Admission::Bucket::take(const Budget& budget, qint64 now, qint64 amount) {
    const double capacity = budget.burst;
    if (tokens < 0) {
        tokens = capacity;
        at = now;
    }
    if (now > at)
        tokens = std::min(capacity, tokens + double(now - at) * budget.perSecond / 1000);
    // The time never moves back, so a clock that steps backwards cannot refill the same interval
    // twice.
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
    // A Repeat costs nothing here. A Bad message first uses up its own bucket, and only once that
    // is empty does it mark the second as over budget, as OverBudget does at once.
    if (counts == Counts::OverBudget ||
        (counts == Counts::Bad && !connection.bad.take(kBadMessageBudget, now))) {
        if (wentOverBudget(connection, now))
            return Standing::CutNow;
    }
    return Standing::Counted;
}

// Many drops in one second count once. Drops in seconds 10, 11 and 12 bring the run to 3; the next
// in second 14 starts again at 1.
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

} // namespace zanthe::core
