// Attacks on the real server over 127.0.0.1, each beside two honest players who play on
// meanwhile (a snapshot every 200 ms, a chat line every second). They must get every message
// of each other's, their own copies included, in order and in good time, and little beyond it
// that the attacker provoked; while the attack lasts the process's memory and the server's log
// (the core's lines and the transport's stderr) stay within a bound.

#include "HostileSupport.h"
#include "TestSupport.h"
#include "codec/MessageBuffer.h"
#include "codec/NumberText.h"
#include "transport/internal/Framing.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace zanthe::hostile {
namespace {

using namespace transport::wire;
using test::pumpFor;
using test::waitUntil;

// Bounds for a loaded two-core machine running the sanitizer build; an honest snapshot copy
// takes about a millisecond on a quiet one.
constexpr qint64 kLatencyP99BoundMs = 1000;
constexpr qint64 kMemoryGrowthBound = 48 << 20;
constexpr double kLogBytesPerSecondBound = 4096;
constexpr qsizetype kLongestLogLineBound = 400;
// What an attacker may make the server send to one honest player: a few rosters and
// scoreboards, its own departure, and what its budgets let through.
constexpr qint64 kProvokedBytesBound = 256 * 1024;

// Copies what the process writes to stderr (the transport's log) through to the real stderr,
// counting the bytes on the way.
class StderrTap {
public:
    StderrTap() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_saved = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        m_read = fds[0];
        m_thread = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t got = ::read(m_read, buf, sizeof buf);
                if (got <= 0)
                    return;
                m_bytes += got;
                for (ssize_t at = 0; at < got;) {
                    const ssize_t put = ::write(m_saved, buf + at, size_t(got - at));
                    if (put <= 0)
                        break;
                    at += put;
                }
            }
        });
    }
    ~StderrTap() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2); // closes the pipe's last write end: the reader sees its end
        m_thread.join();
        ::close(m_read);
        ::close(m_saved);
    }
    qint64 bytes() const { return m_bytes; }

private:
    int m_saved = -1, m_read = -1;
    std::atomic<qint64> m_bytes{0};
    std::thread m_thread;
};

std::optional<QString> firstField(const QByteArray& message) {
    codec::MessageReader reader(message, 1);
    return reader.readString();
}

// Ann and Bob in play, and what the attack costs them and the server.
class Play {
public:
    Play(Server& server, const transport::Limits& limits)
        : ann(QStringLiteral("Ann"), limits), bob(QStringLiteral("Bob"), limits), m_server(server),
          m_limits(limits) {
        m_clock.start();
        for (Honest* h : {&ann, &bob}) {
            QObject::connect(&h->link, &transport::SessionClient::receive,
                             [this, h](const QByteArray& m) { take(*h, m); });
        }
        QObject::connect(&m_tick, &QTimer::timeout, [this] { tick(); });
        QObject::connect(&m_sample, &QTimer::timeout,
                         [this] { m_memoryPeak = std::max(m_memoryPeak, allocatedBytes()); });
    }

    // Both join and register; then the clock of the attack starts.
    void start() {
        for (Honest* h : {&ann, &bob}) {
            ASSERT_TRUE(h->join(m_server.port())) << h->name.toStdString();
            h->link.send(
                codec::buildColour(codec::signedForm(h->id()), codec::signedForm(0x00ff00)));
        }
        ASSERT_TRUE(waitUntil([&] { return m_server.core.scoreboard().rowCount() == 2; }));
        pumpFor(50);
        m_provoked.clear();
        m_tick.start(200);
        m_sample.start(25);
        m_memoryBefore = m_memoryPeak = allocatedBytes();
        m_logBefore = logBytes();
        m_started = m_clock.elapsed();
    }

    // Stops the attack's clock and the honest traffic, then waits for the last copies.
    void finish() {
        // At least a second of honest play, so that there are copies to time.
        waitUntil([&] { return m_clock.elapsed() - m_started >= 1000; }, 2000);
        m_logDuring = logBytes() - m_logBefore;
        m_seconds = double(m_clock.elapsed() - m_started) / 1000.0;
        m_tick.stop();
        m_sample.stop();
        waitUntil(
            [&] {
                for (Honest* r : {&ann, &bob})
                    for (Honest* s : {&ann, &bob})
                        if (m_got[{r, s->id()}] < m_sent[s->id()] ||
                            m_chatsGot[{r, s->id()}] < m_chats[s->id()])
                            return false;
                return true;
            },
            30000);
    }

    // Every honest message reached both players, in order, neither was cut, and the costs are
    // within their bounds. `provokedBound`: what the attack may make the server send each.
    void expectUnharmed(qint64 provokedBound = kProvokedBytesBound,
                        double logRateBound = kLogBytesPerSecondBound) {
        for (Honest* r : {&ann, &bob}) {
            EXPECT_FALSE(r->terminated) << r->name.toStdString() << " was cut";
            for (Honest* s : {&ann, &bob}) {
                EXPECT_EQ(m_got[std::make_pair(r, s->id())], m_sent[s->id()])
                    << r->name.toStdString() << " got that many of " << s->name.toStdString()
                    << "'s snapshots";
                EXPECT_EQ(m_chatsGot[std::make_pair(r, s->id())], m_chats[s->id()])
                    << r->name.toStdString() << " got that many of " << s->name.toStdString()
                    << "'s chat lines";
            }
            EXPECT_LE(m_provoked[r], provokedBound)
                << r->name.toStdString() << " got that many bytes the attacker provoked";
        }
        EXPECT_EQ(m_outOfOrder, 0) << "honest messages out of order or twice";
        ASSERT_FALSE(m_latencies.empty());
        std::vector<qint64> sorted = m_latencies;
        std::sort(sorted.begin(), sorted.end());
        const qint64 p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        EXPECT_LE(p99, kLatencyP99BoundMs)
            << "honest p99 over " << sorted.size() << " copies (max " << sorted.back() << " ms)";
        EXPECT_LE(m_memoryPeak - m_memoryBefore, kMemoryGrowthBound) << "memory growth";
        EXPECT_LE(double(m_logDuring) / std::max(m_seconds, 1.0), logRateBound)
            << m_logDuring << " log bytes in " << m_seconds << " s";
        EXPECT_LE(m_server.longestLogLine, kLongestLogLineBound) << "longest core log line";
    }

    // A newcomer can still join, register and be heard by both.
    void expectNewcomerPlays() {
        Honest cid(QStringLiteral("Cid"), m_limits);
        ASSERT_TRUE(cid.join(m_server.port())) << "the newcomer could not join";
        cid.link.send(codec::buildColour(codec::signedForm(cid.id()), codec::signedForm(0xff0000)));
        const QByteArray hello = codec::buildChat(cid.chat(QStringLiteral("made it")));
        cid.link.send(hello);
        auto heard = [&](Honest& h) { return m_otherChat[&h].contains(hello); };
        EXPECT_TRUE(waitUntil([&] { return heard(ann) && heard(bob); }, 20000));
        EXPECT_FALSE(cid.terminated);
        EXPECT_TRUE(waitUntil(
            [&] { return m_server.core.scoreboard().ids.contains(codec::plainForm(cid.id())); }));
    }

    qint64 provoked(Honest& h) { return m_provoked[&h]; }
    // The core's log lines and the transport's stderr so far.
    qint64 logBytes() const { return m_server.logBytes + m_tap.bytes(); }
    double seconds() const { return m_seconds; }

    Honest ann, bob;

private:
    void tick() {
        const qint64 t = m_clock.elapsed();
        for (Honest* h : {&ann, &bob}) {
            if (h->terminated)
                continue;
            const int serial = ++m_sent[h->id()];
            m_sentAt[{h->id(), serial}] = t;
            h->link.send(snapshotFrom(h->id(), serial));
            if (serial % 5 == 0)
                h->link.send(codec::buildChat(h->chat(QString::number(++m_chats[h->id()]))));
        }
    }

    void take(Honest& r, const QByteArray& m) {
        r.received.clear(); // the attack may send a lot; only the tallies below are kept
        const auto type = codec::messageType(m);
        const auto sender = firstField(m);
        if (type == codec::PKT_PLAYER_STATE && sender) {
            const qint32 id = qint32(codec::numericValue(*sender));
            if (id == ann.id() || id == bob.id()) {
                codec::MessageReader reader(m, 1);
                reader.skipString();
                const int serial =
                    int(codec::numericValue(reader.readString().value_or(QString())));
                int& got = m_got[{&r, id}];
                if (serial != got + 1)
                    ++m_outOfOrder;
                got = serial;
                m_latencies.push_back(m_clock.elapsed() - m_sentAt[{id, serial}]);
                return;
            }
        }
        if (type == codec::PKT_CHAT && sender) {
            for (Honest* s : {&ann, &bob}) {
                if (!sender->startsWith(s->name + QStringLiteral(":>")))
                    continue;
                const int n = sender->sliced(s->name.size() + 2).toInt();
                int& got = m_chatsGot[{&r, s->id()}];
                if (n != got + 1)
                    ++m_outOfOrder;
                got = n;
                return;
            }
        }
        m_provoked[&r] += m.size();
        if (type == codec::PKT_CHAT && m.size() < 4096 && m_otherChat[&r].size() < 100000)
            m_otherChat[&r].insert(m);
    }

    Server& m_server;
    transport::Limits m_limits;
    StderrTap m_tap;
    QElapsedTimer m_clock;
    QTimer m_tick, m_sample;
    std::map<qint32, int> m_sent, m_chats;
    std::map<std::pair<qint32, int>, qint64> m_sentAt;
    std::map<std::pair<Honest*, qint32>, int> m_got, m_chatsGot;
    std::map<Honest*, qint64> m_provoked;
    std::map<Honest*, QSet<QByteArray>> m_otherChat; // chat lines of players other than these two
    std::vector<qint64> m_latencies;
    int m_outOfOrder = 0;
    qint64 m_memoryBefore = 0, m_memoryPeak = 0, m_logBefore = 0, m_logDuring = 0;
    qint64 m_started = 0;
    double m_seconds = 0;
};

// A registered attacker on a plain socket, reading what it is sent so that only what it sends
// is under test.
struct Attacker {
    RawPeer peer;
    qint32 id = 0;

    bool join(quint16 port, const QString& name = QStringLiteral("Mallory")) {
        if (!peer.connectTo(port))
            return false;
        id = peer.handshake(name);
        if (id == 0)
            return false;
        peer.send(
            dataFrame(codec::buildColour(codec::signedForm(id), codec::signedForm(0xff00ff))));
        return true;
    }
    // Sends without holding more than a few MiB unsent at a time.
    void send(const QByteArray& message) {
        peer.send(dataFrame(message));
        peer.poll();
        peer.discardInput();
        if (!peer.closed() && !peer.flushedEnough())
            peer.flush(60000);
    }
};

struct Flood {
    const char* name;
    int count;
    int perSecond; // 0: as fast as the socket takes them
    std::function<QByteArray(qint32 id, int i)> message;
};

void PrintTo(const Flood& flood, std::ostream* os) {
    *os << flood.name;
}

QString longText(int units, char16_t c) {
    return QString(units, QChar(c));
}

// The longest chat line one client frame can carry.
QString frameFillingChat() {
    const int units = int((transport::Limits{}.maxClientFrameBytes - 6) / 2);
    return QStringLiteral("Mallory:>") + longText(units - 9, u'x');
}

const Flood kFloods[] = {
    {"OversizedAndRepeatedColours", 609, 0,
     [](qint32 id, int i) {
         // Nine 500,000-character colours, then 600 honest-looking repeats.
         return codec::buildColour(codec::signedForm(id),
                                   i < 9 ? QStringLiteral(" ") + longText(499999, u'7')
                                         : codec::signedForm(255));
     }},
    {"ChatLinesOfOneMebibyte", 21, 0,
     [](qint32, int) {
         static const QByteArray line = codec::buildChat(frameFillingChat());
         return line;
     }},
    {"ChatFlood", 217000, 0,
     [](qint32, int i) { return codec::buildChat(QStringLiteral("Mallory:>spam %1").arg(i)); }},
    {"KillReportsWithLongTexts", 60, 20,
     [](qint32 id, int) {
         static const QString shooter = longText(500000, u'9');
         return codec::buildKill(codec::plainForm(id), shooter, QStringLiteral(" 3"));
     }},
    {"SnapshotsAtAThousandASecond", 3000, 1000,
     [](qint32 id, int i) { return snapshotFrom(id, i); }},
};

class Floods : public ::testing::TestWithParam<Flood> {};

TEST_P(Floods, HonestPlayersLoseNothingAndTheServerStaysBounded) {
    const Flood& flood = GetParam();
    const transport::Limits limits = testLimits();
    Server server(limits);
    Play play(server, limits);
    play.start();
    if (HasFatalFailure())
        return;

    Attacker mallory;
    ASSERT_TRUE(mallory.join(server.port()));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < flood.count && !mallory.peer.closed(); ++i) {
        if (flood.perSecond > 0) {
            const qint64 due = qint64(i) * 1000 / flood.perSecond;
            if (clock.elapsed() < due)
                waitUntil([&] { return clock.elapsed() >= due; }, 60000);
        }
        mallory.send(flood.message(mallory.id, i));
    }
    mallory.peer.flush(60000);
    pumpFor(500);
    play.finish();
    play.expectUnharmed();
    play.expectNewcomerPlays();
}

INSTANTIATE_TEST_SUITE_P(Hostile, Floods, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hostile, NamesWithControlCharactersAreRefusedAndNobodyHearsOfThem) {
    const transport::Limits limits = testLimits();
    Server server(limits);
    Play play(server, limits);
    play.start();
    if (HasFatalFailure())
        return;
    const QString names[] = {
        QStringLiteral("Line\nbreak"),
        QStringLiteral("Carriage\rreturn"),
        QStringLiteral("\tTab"),
        QString(QChar(u'\0')) + QStringLiteral("nul"),
        QStringLiteral("del\x7f"),
        QStringLiteral("esc\x1b[2J"),
        QString::fromUtf16(u"line\u2028sep"),
        QString::fromUtf16(u"para\u2029sep"),
        QStringLiteral("\x1f"),
    };
    for (const QString& name : names) {
        RawPeer peer;
        ASSERT_TRUE(peer.connectTo(server.port()));
        EXPECT_EQ(peer.handshake(name), 0) << "welcomed: " << name.toStdString();
        ASSERT_GE(peer.input().size(), 5) << "no refusal for " << name.toStdString();
        EXPECT_EQ(quint8(peer.input()[4]), quint8(FrameKind::Refuse));
        const auto refusal = decodeRefuse(QByteArrayView(peer.input()).sliced(5));
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->reason, quint8(RefuseReason::NameHasControlCharacters));
        EXPECT_FALSE(refusal->description.isEmpty());
        EXPECT_TRUE(peer.waitClosed(5000));
    }
    // Names that merely look odd still join.
    RawPeer fine;
    ASSERT_TRUE(fine.connectTo(server.port()));
    EXPECT_NE(fine.handshake(QString::fromUtf16(u"Zoë ☺ O'Neil \"x\" \\")), 0);

    play.finish();
    play.expectUnharmed();
    EXPECT_EQ(server.created.size(), 3u) << "only Ann, Bob and the odd but printable name";
}

// How many churners are in flight at once.
class JoinChurn : public ::testing::TestWithParam<int> {};

TEST_P(JoinChurn, PastTheRosterSizeLeavesNoEntriesAndTheSessionOpen) {
    constexpr int kCycles = 33000;
    const int kParallel = GetParam();
    ASSERT_TRUE(raiseFileLimit(4 * kParallel + 256));
    const transport::Limits limits = testLimits();
    // Seats for every churner in flight, so that none is refused (a departure frees its seat
    // only once the server has seen the connection end).
    Server server(limits, 2 * kParallel + 3);
    Play play(server, limits);
    play.start();
    if (HasFatalFailure())
        return;

    // Join and hang up at once, kParallel at a time: the roster must never hold more than the
    // players connected at that moment.
    std::vector<std::unique_ptr<RawPeer>> live;
    const QByteArray hello = encodeFrame(FrameKind::Hello, helloPayload(kGuid, u"Churn"));
    int started = 0, welcomed = 0;
    size_t rosterPeak = 0;
    QElapsedTimer clock;
    clock.start();
    while ((started < kCycles || !live.empty()) && clock.elapsed() < 240000) {
        while (started < kCycles && int(live.size()) < kParallel) {
            auto p = std::make_unique<RawPeer>();
            ASSERT_TRUE(p->connectTo(server.port()));
            p->send(hello);
            live.push_back(std::move(p));
            ++started;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto& p : live) {
            p->poll();
            if (p->input().size() >= 5 || p->closed()) {
                welcomed += !p->input().isEmpty() && quint8(p->input()[4]) == 2;
                p.reset();
            }
        }
        std::erase_if(live, [](const auto& p) { return !p; });
        rosterPeak = std::max(rosterPeak, server.core.roster().size());
    }
    EXPECT_EQ(started, kCycles);
    EXPECT_EQ(welcomed, kCycles) << "every churner must be welcomed";
    EXPECT_TRUE(waitUntil([&] { return server.core.roster().size() == 2; }, 20000))
        << server.core.roster().size() << " entries after the churn";
    EXPECT_LE(rosterPeak, size_t(2 + 2 * kParallel));

    play.finish();
    // Every join and departure is announced (a roster of the players in flight, a
    // PKT_PLAYER_LEFT) and logged; what each cycle costs must not grow with the cycles before.
    play.expectUnharmed(qint64(kCycles) * 24 * (2 + 2 * kParallel),
                        kCycles * 400.0 / play.seconds());
    play.expectNewcomerPlays();
}

INSTANTIATE_TEST_SUITE_P(Hostile, JoinChurn, ::testing::Values(32, 64),
                         [](const auto& info) { return std::to_string(info.param) + "AtOnce"; });

TEST(Hostile, PeersThatTrickleAFrameAreCutAndTheirSeatsFree) {
    constexpr int kTricklers = 3;
    transport::Limits limits = testLimits();
    limits.frameDeadlineMs = 1500;
    // Server(limits, ...) below counts the own player, Ann, Bob and the tricklers: full.
    Server server(limits, 3 + kTricklers);
    Play play(server, limits);
    play.start();
    if (HasFatalFailure())
        return;

    // Each is welcomed, then sends a data frame that announces 1 MiB a byte at a time: every
    // byte is a sign of life, but the frame would take weeks.
    std::vector<std::unique_ptr<RawPeer>> tricklers;
    std::vector<qint32> ids;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(tricklers.back()->connectTo(server.port()));
        ids.push_back(tricklers.back()->handshake(QStringLiteral("Trickle %1").arg(i)));
        ASSERT_NE(ids.back(), 0);
        QByteArray head(5, '\0');
        qToLittleEndian<quint32>(quint32(limits.maxClientFrameBytes), head.data());
        head[4] = char(FrameKind::Data);
        tricklers.back()->send(head);
    }
    Honest turnedAway(QStringLiteral("Dan"), limits);
    EXPECT_FALSE(turnedAway.join(server.port())) << "the session should be full";

    QElapsedTimer clock;
    clock.start();
    const int boundMs = limits.frameDeadlineMs;
    qint64 nextByte = 0;
    const bool allCut = waitUntil(
        [&] {
            // A byte every 100 ms from each.
            if (clock.elapsed() >= nextByte && (nextByte += 100))
                for (auto& t : tricklers)
                    if (!t->closed())
                        t->send(QByteArray(1, 'z'));
            return std::all_of(tricklers.begin(), tricklers.end(),
                               [](const auto& t) { return !t->poll(); });
        },
        boundMs + 5000);
    EXPECT_TRUE(allCut) << "a trickler still holds its seat after " << clock.elapsed() << " ms";
    EXPECT_GE(clock.elapsed(), boundMs - 200) << "cut before the bound";
    for (qint32 id : ids)
        EXPECT_TRUE(waitUntil([&] { return !server.inRoster(id); })) << "entry of " << id;

    play.finish();
    play.expectUnharmed();
    play.expectNewcomerPlays();
}

qint64 cpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

TEST(Hostile, AtTheDescriptorLimitTheServerPausesAcceptingQuietlyAndResumes) {
    constexpr int kFlood = 200;
    ASSERT_TRUE(raiseFileLimit(4 * kFlood + 256));
    const transport::Limits limits = testLimits();
    Server server(limits);
    Play play(server, limits);
    play.start();
    if (HasFatalFailure())
        return;

    {
        // UBSan checks a type the first time it meets it, through a pipe of its own: let it meet
        // the idle loop's types while it still can.
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Connections the kernel completes on its own; the server must accept each, but this
    // process has no descriptor left for it.
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        flood.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: not one more can be opened.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const qint64 log0 = play.logBytes(), cpu0 = cpuMicros();
    QElapsedTimer wall;
    wall.start();
    {
        // The loop itself sleeps while nothing happens, so what it burns is the server's.
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double cpuShare = double(cpuMicros() - cpu0) / double(wall.nsecsElapsed() / 1000);
    const qint64 logged = play.logBytes() - log0;
    // Gone before the server gets to them, so that they cost it nothing once it can accept.
    for (int fd : flood)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A server spinning on failed accepts takes a whole core.
    EXPECT_LT(cpuShare, 0.6) << "CPU share while at the limit";
    EXPECT_LT(logged, 1024) << "log bytes while at the limit";
    play.finish();
    play.expectUnharmed();
    play.expectNewcomerPlays();
}

} // namespace
} // namespace zanthe::hostile
