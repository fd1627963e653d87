// The real server core and transport over emulated links (network namespaces and a forwarder
// that adds rate, queue, delay and loss): what a reader behind a slow link holds, and that
// nobody is cut for it.

#include "LinkSession.h"

#include <gtest/gtest.h>

namespace zanthe::bench {
namespace {

// 256 kbit/s carries about 32 KB/s; 16 players' snapshots at 5 a second are twice that, so the
// server must leave some out for the slow reader, and the newest of each sender reaches it
// about every 0.4 s when none sits in a queue for long, plus 75 ms on the way and the resends
// of what the link loses.
constexpr LinkShape kFast{};
constexpr LinkShape kSlow{256, 64 * 1024, 150, 1.0, 1};

void expectFresh(const LinkSessionResult& r, double slowP99Ms, double chatMaxMs) {
    ASSERT_TRUE(r.ran) << r.whyNot;
    EXPECT_EQ(r.cut, 0);
    const LinkGroupResult& fast = r.links[0];
    const LinkGroupResult& slow = r.links[1];
    ASSERT_GT(slow.age.samples, 0u);
    EXPECT_LT(slow.age.p99, slowP99Ms) << "p50 " << slow.age.p50 << " max " << slow.age.max;
    // Chat goes ahead of the snapshots that wait for room.
    ASSERT_GT(slow.chatLate.samples, 0u);
    EXPECT_LT(slow.chatLate.max, chatMaxMs) << "p50 " << slow.chatLate.p50;
    // The players who keep up get nearly every snapshot; a server slowed by a loaded machine
    // (the sanitizer build on two busy cores) may replace a few of theirs too.
    EXPECT_GT(fast.snapshotShare, 0.9);
}

LinkSessionConfig session(int fast, int slow) {
    LinkSessionConfig config;
    config.playersPerLink = {fast, slow};
    config.warmUpMs = 2000;
    config.measureMs = 8000;
    return config;
}

class OverLinks : public ::testing::Test {
protected:
    void SetUp() override {
        lab = std::make_unique<LinkLab>(std::vector<LinkShape>{kFast, kSlow});
        if (!lab->valid())
            GTEST_SKIP() << "no emulated links here: " << lab->whyNot();
    }
    std::unique_ptr<LinkLab> lab;
};

TEST_F(OverLinks, ASlowLossyReaderHoldsRecentStatesAndGetsChatPromptly) {
    expectFresh(runLinkSession(*lab, session(15, 1)), 1500, 1000);
    // The link did lose frames, and the forwarder dropped nothing for want of room.
    EXPECT_GT(lab->counts(1, 0).lost, 0u);
    EXPECT_EQ(lab->counts(1, 0).sendFailed, 0u);
}

TEST_F(OverLinks, FourSlowReadersSharingALinkAreNotCut) {
    // Each gets a quarter of the link: 9 senders' snapshots take about 0.8 s to come round once.
    expectFresh(runLinkSession(*lab, session(6, 4)), 4000, 2000);
}

} // namespace
} // namespace zanthe::bench
