// The session password and its guessing budget on an injected clock: five wrong tries, then one
// a second, then a minute shut out in which even the right password is not looked at.

#include "core/PasswordGate.h"

#include <gtest/gtest.h>

namespace zanthe::core {
namespace {

using transport::RefuseReason;

struct Gate {
    qint64 now = 0;
    QStringList log;
    PasswordGate gate{QStringLiteral("s3cret"), [this] { return now; },
                      [this](const QString& line) { log.append(line); }};

    std::optional<RefuseReason> tryFrom(const char* address, std::optional<QString> password) {
        const auto refusal = gate.check(QHostAddress(QString::fromLatin1(address)), password);
        return refusal ? std::optional(refusal->reason) : std::nullopt;
    }
};

TEST(PasswordGate, PublicSessionAdmitsEveryHello) {
    PasswordGate gate(std::nullopt, [] { return qint64(0); }, {});
    EXPECT_FALSE(gate.isPrivate());
    EXPECT_FALSE(gate.check(QHostAddress("203.0.113.7"), std::nullopt));
    EXPECT_FALSE(gate.check(QHostAddress("203.0.113.7"), QStringLiteral("anything")));
}

TEST(PasswordGate, AsksForThePasswordAndTellsAWrongOne) {
    Gate g;
    const auto none = g.gate.check(QHostAddress("203.0.113.7"), std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->reason, RefuseReason::PasswordRequired);
    EXPECT_EQ(none->description, "password required");
    EXPECT_EQ(g.tryFrom("203.0.113.7", QString()), RefuseReason::PasswordRequired);
    const auto wrong = g.gate.check(QHostAddress("203.0.113.7"), QStringLiteral("s3creT"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->reason, RefuseReason::WrongPassword);
    EXPECT_EQ(wrong->description, "wrong password");
    EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("s3cret")), std::nullopt);
    EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("s3cret ")), RefuseReason::WrongPassword);
    for (const QString& line : g.log)
        EXPECT_FALSE(line.contains("s3cre")) << line.toStdString();
}

TEST(PasswordGate, FiveTriesThenOneASecondThenAMinuteOut) {
    Gate g;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("guess")), RefuseReason::WrongPassword)
            << i;
    // Paced at one a second, a guesser goes on being told "wrong".
    for (int i = 0; i < 3; ++i) {
        g.now += 1000;
        EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("guess")), RefuseReason::WrongPassword)
            << i;
    }
    // Faster than that: shut out, and the right password is not even compared.
    g.now += 500;
    EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("guess")),
              RefuseReason::TooManyWrongPasswords);
    g.now += 30000;
    EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("s3cret")),
              RefuseReason::TooManyWrongPasswords);
    // Other addresses are not shut out with it; an IPv6 guesser counts by its /64.
    EXPECT_EQ(g.tryFrom("203.0.113.8", QStringLiteral("s3cret")), std::nullopt);
    for (int i = 0; i < 5; ++i)
        g.tryFrom(QStringLiteral("2001:db8::%1").arg(i + 1).toLatin1().constData(),
                  QStringLiteral("guess"));
    EXPECT_EQ(g.tryFrom("2001:db8::ff", QStringLiteral("guess")),
              RefuseReason::TooManyWrongPasswords);
    // A minute after the lock-out began, the right password works again.
    g.now += 30000;
    EXPECT_EQ(g.tryFrom("203.0.113.7", QStringLiteral("s3cret")), std::nullopt);
}

TEST(PasswordGate, LogsTheFailuresOfAnAddressAtMostOnceASecond) {
    Gate g;
    for (int i = 0; i < 40; ++i) {
        g.tryFrom("203.0.113.7", QStringLiteral("guess"));
        g.now += 50; // twenty a second
    }
    g.now += 1000;
    g.gate.housekeeping();
    // Two seconds of tries (and the housekeeping after them): three lines, not forty.
    EXPECT_LE(g.log.size(), 4) << g.log.join('\n').toStdString();
    EXPECT_GE(g.log.size(), 2) << g.log.join('\n').toStdString();
    qint64 counted = 0;
    for (const QString& line : g.log) {
        EXPECT_TRUE(line.startsWith("wrong passwords from 203.0.113.7: ")) << line.toStdString();
        counted += line.section(": ", 1).section(' ', 0, 0).toLongLong();
    }
    EXPECT_EQ(counted, 40);
    // Once settled, the address is forgotten.
    g.now += 120000;
    g.gate.housekeeping();
    EXPECT_EQ(g.gate.trackedAddresses(), 0);
}

} // namespace
} // namespace zanthe::core
