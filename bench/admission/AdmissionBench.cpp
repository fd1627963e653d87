// What the ban list and the session password add to one hello, against a baseline measured in
// the same run: decoding the hello and encoding its refusal, the work every refused hello costs
// the transport anyway (sockets left out). Each figure is nanoseconds per hello and its ratio
// to that baseline.
//
// Usage: bench_admission [hellos per case, default 200000]

#include "core/BanList.h"
#include "core/PasswordGate.h"
#include "transport/internal/Framing.h"

#include <QHostAddress>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zanthe;
using Clock = std::chrono::steady_clock;

namespace {

// Read once, so bans are added and matched against the same instant and no lookup timing includes
// a clock call.
const QDateTime kNow = QDateTime::currentDateTimeUtc();

// The clock is read only before and after the whole loop, which spreads its cost over n calls. The
// body gets the index so it can vary its input; n must be above zero because it is the divisor.
template <class Body> double nsPerCall(int n, Body&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        body(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

std::vector<QHostAddress> peers(int n) {
    std::vector<QHostAddress> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(i % 2 ? QHostAddress(quint32(0xC6336400u + quint32(i) * 7919u))
                               : QHostAddress(QStringLiteral("2001:db8:%1:%2::9")
                                                  .arg(i % 65536, 0, 16)
                                                  .arg(i / 65536, 0, 16)));
    return out;
}

// `count` bans of every kind an operator makes: IPv4 addresses and /24s, IPv6 /64s and /48s.
core::BanList mixedBans(int count) {
    core::BanList bans;
    for (int i = 0; i < count; ++i) {
        QString text;
        switch (i % 4) {
        case 0:
            text = QStringLiteral("10.%1.%2.%3").arg(i >> 16 & 255).arg(i >> 8 & 255).arg(i & 255);
            break;
        case 1:
            text = QStringLiteral("172.%1.%2.0/24").arg(16 + (i >> 16 & 15)).arg(i >> 8 & 255);
            break;
        case 2:
            // The index fills one IPv6 group of at most four hex digits, so count must stay at or
            // below 65536.
            text = QStringLiteral("2001:db8:ff:%1::/64").arg(i, 0, 16);
            break;
        default:
            text = QStringLiteral("2001:db9:%1::/48").arg(i, 0, 16);
            break;
        }
        // The parse result is dereferenced unchecked, so each text built above has to be a valid
        // network.
        bans.add(core::Ban{*core::BanList::parseNetwork(text), std::nullopt, "x"}, kNow);
    }
    return bans;
}

} // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, so such an argument runs the minimum of 1000.
    const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
    const std::vector<QHostAddress> addresses = peers(4096);
    const QByteArray hello = transport::wire::helloPayload(
        u"{F7046E6F-2C6C-4DE1-9F60-7FDE81D59F81}", u"Myself", QStringLiteral("a password"));

    // Every timed body adds its result here and the total is printed at the end, so the optimiser
    // cannot drop the measured work.
    qint64 sink = 0;
    const double baseline = nsPerCall(n, [&](int) {
        const auto decoded = transport::wire::decodeHello(hello);
        sink += decoded ? decoded->name.size() : 0;
        sink += transport::wire::refusePayload(transport::RefuseReason::Banned,
                                               u"You are banned from this session")
                    .size();
    });

    std::printf("admission cost per hello, %d hellos per case\n", n);
    std::printf("%-44s %10s %8s\n", "case", "ns/hello", "ratio");
    std::printf("%-44s %10.1f %8.2f\n", "baseline: decode hello, encode refusal", baseline, 1.0);
    // Divides by the baseline, which therefore has to be measured before any row is printed.
    auto row = [&](const char* name, double ns) {
        std::printf("%-44s %10.1f %8.2f\n", name, ns, ns / baseline);
    };

    // 0 times a lookup in an empty list; 1 holds just 10.0.0.0. Each list is built before its
    // timing starts.
    for (int count : {0, 1, 1024, 65536}) {
        const core::BanList bans = mixedBans(count);
        const double ns = nsPerCall(n, [&](int i) {
            sink += bans.match(addresses[size_t(i) % addresses.size()], kNow).has_value();
        });
        char name[64];
        std::snprintf(name, sizeof name, "ban lookup, %d bans (no match)", count);
        row(name, ns);
    }
    {
        const core::BanList bans = mixedBans(65536);
        const QHostAddress banned(QStringLiteral("10.0.1.2"));
        row("ban lookup, 65536 bans (a match)",
            nsPerCall(n, [&](int) { sink += bans.match(banned, kNow).has_value(); }));
    }
    {
        // The gate reads this variable as its clock through the lambda's reference, so it must
        // outlive the gate. It stays at 0 for the right password and moves on by one before each
        // wrong one.
        qint64 now = 0;
        core::PasswordGate gate(
            QStringLiteral("the session's password"), [&] { return now; }, {},
            core::PasswordBudget{1 << 30, 1, 1});
        const QString right = QStringLiteral("the session's password");
        const QString wrong = QStringLiteral("a guess of the same length!");
        row("password, right", nsPerCall(n, [&](int i) {
                sink += gate.check(addresses[size_t(i) % addresses.size()], right).has_value();
            }));
        row("password, wrong (budget never runs out)", nsPerCall(n, [&](int i) {
                ++now;
                sink += gate.check(addresses[size_t(i) % addresses.size()], wrong).has_value();
            }));
    }
    // Goes to stderr to stay out of the table on stdout.
    std::fprintf(stderr, "(checksum %lld)\n", static_cast<long long>(sink));
    return 0;
}
