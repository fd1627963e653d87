/*
 * Decides whether a hello may enter a private session and slows down guessing with a token bucket
 * for each network. check() refills the caller's bucket, then tests the lockout, then the tokens,
 * and only then compares digests. Refused guesses from a tracked network go through failed(),
 * which logs at once when the line limits permit and otherwise leaves the count pending.
 * housekeeping() later writes or folds those pending counts and prunes entries that no longer
 * matter. The methods share m_guessers and the line counters without a lock.
 */
#include "core/PasswordGate.h"

#include "core/BanList.h"

#include <QCryptographicHash>
#include <QFile>

namespace zanthe::core {

namespace {

QByteArray digest(QStringView text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// Both are digests of the same length: the time taken says nothing about where they differ.
bool sameDigest(const QByteArray& a, const QByteArray& b) {
    // Differences are gathered with OR and the loop has no early exit. The length comes from `a`
    // alone, so `b` must be at least as long.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

PasswordGate::PasswordGate(std::optional<QString> password, Clock clock, LogSink log, Budget budget)
    : m_clock(std::move(clock)), m_log(std::move(log)), m_budget(budget) {
    // An empty text also has a digest, so hashing it would make the session private; m_hash stays
    // empty instead.
    if (password && !password->isEmpty())
        m_hash = digest(*password);
}

void PasswordGate::refill(Guesser& g, qint64 now) const {
    // Tokens are fractional: 500 ms at a refillMs of 1000 gives back 0.5. Moving `at` along keeps
    // the same interval from being credited twice.
    if (now > g.at) {
        g.tokens = qMin<double>(m_budget.freeTries,
                                g.tokens + double(now - g.at) / double(m_budget.refillMs));
        g.at = now;
    }
}

bool PasswordGate::settled(const Guesser& g, qint64 now) const {
    // Refilling a copy leaves the entry untouched. A settled entry has a full bucket, no lockout
    // and nothing left to log, so erasing it gives its network no extra tries.
    Guesser copy = g;
    refill(copy, now);
    return copy.tokens >= m_budget.freeTries && now >= g.lockedUntil && g.failedPending == 0;
}

std::optional<transport::Refusal> PasswordGate::check(const QHostAddress& address,
                                                      const std::optional<QString>& offered) {
    using transport::RefuseReason;
    if (!isPrivate())
        return std::nullopt;
    // A hello without a password is no guess: it costs no token and creates no entry.
    if (!offered || offered->isEmpty())
        return transport::Refusal{RefuseReason::PasswordRequired, kPasswordRequiredText};

    const qint64 now = m_clock();
    const QString label = BanList::networkText(BanList::networkOf(address));
    const QByteArray key = label.toUtf8();
    auto it = m_guessers.find(key);
    if (it == m_guessers.end()) {
        // Pruning walks the whole table, so here it runs only when the table is full. Networks
        // already tracked skip this limit.
        if (m_guessers.size() >= kMaxTrackedAddresses)
            prune(now);
        if (m_guessers.size() >= kMaxTrackedAddresses)
            // Thousands of addresses guessing at once: nobody new gets a try until they settle.
            return transport::Refusal{RefuseReason::TooManyWrongPasswords,
                                      QStringLiteral("too many wrong passwords; try again later")};
        Guesser fresh;
        fresh.label = label;
        fresh.tokens = m_budget.freeTries;
        fresh.at = now;
        it = m_guessers.insert(key, fresh);
    }
    Guesser& g = *it;
    refill(g, now);
    // Tries during a lockout are counted too, but do not prolong it. Seconds are rounded up: 1 ms
    // left reads as 1 s, 1001 ms as 2 s.
    auto lockedOut = [&] {
        failed(g, now);
        const qint64 seconds = qMax<qint64>(1, (g.lockedUntil - now + 999) / 1000);
        return transport::Refusal{
            RefuseReason::TooManyWrongPasswords,
            QStringLiteral("too many wrong passwords; try again in %1 s").arg(seconds)};
    };
    if (now < g.lockedUntil)
        return lockedOut();
    // With the default budget, five wrong tries at once leave 0 tokens; a sixth within the same
    // second starts the lockout, even with the right password, since nothing is compared yet.
    if (g.tokens < 1) {
        g.lockedUntil = now + m_budget.lockoutMs;
        return lockedOut();
    }
    if (sameDigest(digest(*offered), m_hash))
        return std::nullopt;
    // Only a wrong password costs a token; a right one returned above.
    g.tokens -= 1;
    failed(g, now);
    return transport::Refusal{RefuseReason::WrongPassword, kWrongPasswordText};
}

void PasswordGate::failed(Guesser& g, qint64 now) {
    ++g.failedPending;
    ++g.failedTotal;
    // The spacing test comes first because lineAllowed() uses up one of the second's shared lines.
    if (now - g.lastLine >= 1000 && lineAllowed(now))
        writeLine(g, now);
}

bool PasswordGate::lineAllowed(qint64 now) {
    if (now - m_lineSecond >= 1000) {
        // The folded counts belong to the window that just ended, so they are reported before
        // being reset. That summary does not count towards the new window's lines.
        if (m_foldedAddresses > 0 && m_log)
            m_log(QStringLiteral("wrong passwords from %1 more addresses: %2 tries failed")
                      .arg(m_foldedAddresses)
                      .arg(m_foldedTries));
        m_foldedAddresses = 0;
        m_foldedTries = 0;
        m_lineSecond = now;
        m_linesThisSecond = 0;
    }
    if (m_linesThisSecond >= kLogLinesPerSecond)
        return false;
    ++m_linesThisSecond;
    return true;
}

void PasswordGate::writeLine(Guesser& g, qint64 now) {
    if (m_log)
        m_log(QStringLiteral("wrong passwords from %1: %2 tries failed (%3 in all)%4")
                  .arg(g.label)
                  .arg(g.failedPending)
                  .arg(g.failedTotal)
                  .arg(now < g.lockedUntil ? QStringLiteral(", refused for %1 s")
                                                 .arg((g.lockedUntil - now + 999) / 1000)
                                           : QString()));
    // Cleared even without a log sink, because settled() keeps an entry for as long as failures
    // are pending.
    g.failedPending = 0;
    g.lastLine = now;
}

void PasswordGate::housekeeping() {
    const qint64 now = m_clock();
    for (Guesser& g : m_guessers) {
        if (g.failedPending == 0 || now - g.lastLine < 1000)
            continue;
        if (lineAllowed(now)) {
            writeLine(g, now);
        } else {
            // No line is left for this network, so its tries join the summary that lineAllowed()
            // writes when a later window opens.
            ++m_foldedAddresses;
            m_foldedTries += g.failedPending;
            g.failedPending = 0;
            g.lastLine = now;
        }
    }
    // Runs after the loop, so entries whose counts were just cleared can go in the same pass.
    prune(now);
}

void PasswordGate::prune(qint64 now) {
    for (auto it = m_guessers.begin(); it != m_guessers.end();)
        it = settled(*it, now) ? m_guessers.erase(it) : std::next(it);
}

std::optional<QString> readPasswordFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // The first line, without its line break: an editor's final newline is not part of it.
    QByteArray line = file.readLine(4096);
    // Strips both characters of a "\r\n" ending; spaces remain part of the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *error = QStringLiteral("the password file %1 is empty").arg(path);
        return std::nullopt;
    }
    return QString::fromUtf8(line);
}

} // namespace zanthe::core
