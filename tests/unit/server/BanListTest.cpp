// The ban list: what an address or network text means, who a ban holds, the file an operator
// edits (a bad line costs only that line), and that a write failing midway keeps the old file.

#include "core/BanList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/mount.h>

namespace zanthe::core {
namespace {

// Every add and match gets this fixed time, so expiry never depends on the wall clock. Starting at
// 22:00 UTC, 3600 seconds later is 23:00 and 7200 seconds later is midnight of the next day.
const QDateTime kNow = QDateTime(QDate(2026, 12, 25), QTime(22, 0), Qt::UTC);

// A file that cannot be opened reads as an empty string, just like an empty file, so a caller that
// must tell them apart needs a check of its own.
QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// ASSERT_TRUE needs a void function and leaves only this helper, so the calling test runs on after
// a failed open. The bytes are flushed when f is destroyed on return.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(BanList, NetworkTexts) {
    struct Case {
        const char* text;
        const char* network; // nullptr: refused
    };
    // Host bits are cleared, and a bare IPv6 address stands for its /64, which is why /128 stays
    // in the text while an IPv4 /32 is dropped. A mapped IPv4 prefix loses its leading 96 bits:
    // /120 becomes /24, while /64 would reach beyond the mapped range and is refused.
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"203.0.113.7/24", "203.0.113.0/24"},
        {"203.0.113.7/32", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6/48", "2001:db8:1::/48"},
        {"2001:db8::1/128", "2001:db8::1/128"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7/120", "203.0.113.0/24"},
        {"::ffff:203.0.113.7/64", nullptr},
        {"203.0.113.7/33", nullptr},
        {"203.0.113.7/", nullptr},
        {"203.0.113.7/+8", nullptr},
        {"2001:db8::/129", nullptr},
        {"10.1", nullptr},
        {"1234", nullptr},
        {"example.org", nullptr},
        {"fe80::1%eth0", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        QString error;
        const auto network = BanList::parseNetwork(QString::fromLatin1(c.text), &error);
        if (!c.network) {
            EXPECT_FALSE(network) << c.text;
            EXPECT_FALSE(error.isEmpty()) << c.text;
        } else {
            // An assertion rather than an expectation, because the next line dereferences the
            // optional.
            ASSERT_TRUE(network) << c.text << ": " << error.toStdString();
            EXPECT_EQ(BanList::networkText(*network).toStdString(), c.network) << c.text;
        }
    }
}

TEST(BanList, MatchesAddressesNetworksAndMappedPeersUntilTheBanRunsOut) {
    BanList bans;
    // The parse result is dereferenced unchecked, so only valid network texts may be passed in.
    auto add = [&](const char* text, std::optional<QDateTime> until) {
        bans.add(Ban{*BanList::parseNetwork(QString::fromLatin1(text)), until, "x"}, kNow);
    };
    add("203.0.113.7", std::nullopt);
    add("198.51.100.0/24", kNow.addSecs(600));
    add("2001:db8:1:2::9", std::nullopt);      // its /64
    add("2001:db8:ff::/48", kNow.addSecs(-1)); // already over
    struct Case {
        const char* peer;
        bool banned;
    };
    const Case cases[] = {
        {"203.0.113.7", true},
        {"::ffff:203.0.113.7", true}, // an IPv4 client on the dual-stack socket
        {"203.0.113.8", false},
        {"198.51.100.200", true},
        {"198.51.101.1", false},
        {"2001:db8:1:2:ffff::1", true},
        {"2001:db8:1:3::1", false},
        {"2001:db8:ff:1::1", false},
        {"::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bans.match(QHostAddress(QString::fromLatin1(c.peer)), kNow).has_value(), c.banned)
            << c.peer;
    // The end time itself is no longer banned: this ban runs until exactly 600 seconds after kNow.
    EXPECT_FALSE(bans.match(QHostAddress("198.51.100.1"), kNow.addSecs(600)));
    // Four bans were added, but the one that ended a second before kNow is not counted.
    EXPECT_EQ(bans.active(kNow).size(), 3u);
}

TEST(BanList, FileRoundTripsAndABadLineCostsOnlyThatLine) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state/bans");
    {
        // Nothing in the test creates the "state" directory, so the list has to do it. The inner
        // scope destroys this object, and the checks below see only what reached the disk.
        BanList bans(path);
        // add returns an error text only on failure, so an empty optional means the ban was
        // written.
        EXPECT_FALSE(bans.add(
            Ban{*BanList::parseNetwork(u"203.0.113.7"), std::nullopt, "Mallory the Third"}, kNow));
        EXPECT_FALSE(
            bans.add(Ban{*BanList::parseNetwork(u"2001:db8::1"), kNow.addSecs(3600), {}}, kNow));
    }
    const QString text = readAll(path);
    // The leading newline in the searched text requires at least one line ahead of the first ban.
    EXPECT_TRUE(text.contains("\n203.0.113.7 never Mallory the Third\n")) << text.toStdString();
    // The address was widened to its /64 and the end is 22:00 plus 3600 seconds. With no name, the
    // line ends right after the time, without a trailing blank.
    EXPECT_TRUE(text.contains("\n2001:db8::/64 2026-12-25T23:00:00Z\n")) << text.toStdString();

    // An operator's edit: a comment, a typo, a bad time, a line of garbage, then a good line.
    writeAll(path, text.toUtf8() +
                       "# added by hand\n"
                       "\n"
                       "203.0.113.300 never Typo\n"
                       "198.51.100.0/24 tomorrow Vague\n" +
                       QByteArray(5000, 'x') +
                       "\n"
                       "198.51.100.0/24 2026-12-26T00:00:00Z   Spaced  Name  \n");
    BanList reloaded(path);
    const BanList::LoadReport report = reloaded.load();
    EXPECT_TRUE(report.error.isEmpty());
    // The two bans written above plus the last added line; the comment and the blank line count
    // neither as loaded nor as problems.
    EXPECT_EQ(report.loaded, 3);
    ASSERT_EQ(report.problems.size(), 3) << report.problems.join('\n').toStdString();
    // Each line written by the list ends in a newline, so the count is its number of lines. The
    // added comment and blank line take the next two numbers, which puts the first bad line at
    // count + 3.
    const int firstAdded = int(text.count('\n')) + 3;
    EXPECT_TRUE(report.problems[0].startsWith(QStringLiteral("line %1:").arg(firstAdded)));
    EXPECT_TRUE(report.problems[1].startsWith(QStringLiteral("line %1:").arg(firstAdded + 1)));
    EXPECT_TRUE(report.problems[2].startsWith(QStringLiteral("line %1:").arg(firstAdded + 2)));
    const auto spaced = reloaded.match(QHostAddress("198.51.100.9"), kNow);
    ASSERT_TRUE(spaced);
    // Blanks around the name are dropped, while the double blank inside it is kept.
    EXPECT_EQ(spaced->name, "Spaced  Name");
    EXPECT_EQ(spaced->until, kNow.addSecs(7200));
    EXPECT_EQ(reloaded.match(QHostAddress("203.0.113.7"), kNow)->name, "Mallory the Third");

    // A list the operator emptied by deleting the file.
    QFile::remove(path);
    // A missing file is an empty list and not an error, and loading replaces the bans already in
    // memory.
    EXPECT_TRUE(reloaded.load().error.isEmpty());
    EXPECT_EQ(reloaded.size(), 0);
}

// A small file system that fills up: the next, longer list cannot be written whole.
TEST(BanList, AWriteThatFailsMidwayLeavesTheOldList) {
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath("small");
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a mount namespace "
                        "that allows it): the full-disk case is not run";
    // Declared after dir and so destroyed before it: the mount is gone when the temporary
    // directory is removed, also when an assertion leaves the test early.
    struct Unmount {
        QString at;
        ~Unmount() { ::umount2(QFile::encodeName(at).constData(), MNT_DETACH); }
    } unmount{mountPoint};

    const QString path = mountPoint + "/bans";
    BanList bans(path);
    ASSERT_FALSE(
        bans.add(Ban{*BanList::parseNetwork(u"203.0.113.7"), std::nullopt, "First"}, kNow));
    // Each ban makes the list longer; the last one whole on disk must survive the failed write.
    QString lastWritten = readAll(path);
    std::optional<QString> error;
    // Each i gives a distinct address, for example 300 gives 10.1.44.1. With 200-character names,
    // 2000 bans need over 400,000 bytes, far more than the 16k available, so a write has to fail
    // before the loop ends.
    for (int i = 0; i < 2000; ++i) {
        error = bans.add(
            Ban{*BanList::parseNetwork(QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256)),
                std::nullopt, QString(200, 'n')},
            kNow);
        // Leaving before the next read keeps lastWritten at the content from before the failed
        // write.
        if (error)
            break;
        lastWritten = readAll(path);
    }
    ASSERT_TRUE(error) << "the file system never filled up";
    EXPECT_TRUE(readAll(path) == lastWritten);
    // Without this, an unreadable file would pass the comparison above as empty against empty.
    EXPECT_FALSE(lastWritten.isEmpty());
    // The failed write must not leave a partial or temporary file beside the list.
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::Files), QStringList{"bans"});
    // The ban that could not be written still holds until the server ends.
    EXPECT_TRUE(bans.match(QHostAddress("10.0.0.1"), kNow));
}

// The last unit shown is rounded up, so 61 seconds give 2 min, and a smaller unit that is zero is
// left out, as in "2 d".
TEST(BanList, TimeLeft) {
    EXPECT_EQ(banTimeLeft(kNow.addSecs(45), kNow), "45 s");
    EXPECT_EQ(banTimeLeft(kNow.addSecs(61), kNow), "2 min");
    EXPECT_EQ(banTimeLeft(kNow.addSecs(3600 + 300), kNow), "1 h 5 min");
    EXPECT_EQ(banTimeLeft(kNow.addSecs(2 * 86400), kNow), "2 d");
}

} // namespace
} // namespace zanthe::core
