#pragma once

// The session password and the budget of wrong guesses. Each address (an IPv6 one by its /64,
// as bans go) has five wrong passwords in hand and gets one back a second; a wrong password
// with none in hand shuts the address out for a minute, during which nothing it sends is
// compared. So a guesser gets five tries, then at best one a second.

#include "transport/SessionServer.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <limits>
#include <optional>

namespace zanthe::core {

inline const QString kPasswordRequiredText = QStringLiteral("password required");
inline const QString kWrongPasswordText = QStringLiteral("wrong password");

struct PasswordBudget {
    int freeTries = 5;        // wrong passwords an address may give at once
    qint64 refillMs = 1000;   // one more comes back this often
    qint64 lockoutMs = 60000; // how long an address that went over is refused
};

class PasswordGate {
public:
    using Budget = PasswordBudget;
    // Addresses tracked at once; beyond, a new address's guess is refused until some settle.
    static constexpr qsizetype kMaxTrackedAddresses = 16384;
    // At most this many addresses get a log line of their own per second; the rest one line.
    static constexpr int kLogLinesPerSecond = 20;

    using Clock = std::function<qint64()>; // monotonic milliseconds
    using LogSink = std::function<void(const QString& line)>;

    // No password (nullopt or empty): a public session, every hello passes.
    PasswordGate(std::optional<QString> password, Clock clock, LogSink log, Budget budget = {});

    bool isPrivate() const { return !m_hash.isEmpty(); }
    // nullopt admits; otherwise the refusal for `offered` from `address`.
    std::optional<transport::Refusal> check(const QHostAddress& address,
                                            const std::optional<QString>& offered);
    // Writes the failure counts that waited for their second; call it about once a second.
    void housekeeping();

    qsizetype trackedAddresses() const { return m_guessers.size(); }

private:
    struct Guesser {
        QString label;
        double tokens = 0;
        qint64 at = 0;
        qint64 lockedUntil = std::numeric_limits<qint64>::min() / 2;
        qint64 failedPending = 0; // failed tries not yet in the log
        qint64 failedTotal = 0;
        qint64 lastLine = std::numeric_limits<qint64>::min() / 2;
    };
    void refill(Guesser& g, qint64 now) const;
    bool settled(const Guesser& g, qint64 now) const;
    void failed(Guesser& g, qint64 now);
    void writeLine(Guesser& g, qint64 now);
    void prune(qint64 now);
    bool lineAllowed(qint64 now);

    QByteArray m_hash; // SHA-256 of the password: compared in constant time, never logged
    Clock m_clock;
    LogSink m_log;
    Budget m_budget;
    QHash<QByteArray, Guesser> m_guessers;
    qint64 m_lineSecond = std::numeric_limits<qint64>::min() / 2;
    int m_linesThisSecond = 0;
    qint64 m_foldedTries = 0;
    qint64 m_foldedAddresses = 0;
};

// The password as given on the command line or in the first line of a file.
std::optional<QString> readPasswordFile(const QString& path, QString* error);

} // namespace zanthe::core
