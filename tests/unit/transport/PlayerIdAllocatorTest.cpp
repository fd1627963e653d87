// Player IDs: never 0, never one still in use, wherever the counter stands.

#include "transport/PlayerIdAllocator.h"

#include <QSet>
#include <gtest/gtest.h>

namespace zanthe::transport {
namespace {

TEST(PlayerIdAllocator, StepsOverZeroAndEveryIdInUseAcrossTheWrap) {
    // Four IDs before the counter wraps: the server's own player holds the first of them,
    // and a long-lived player holds 1 (which the counter reaches after the wrap).
    PlayerIdAllocator ids(0xFFFFFFFCu);
    QSet<qint32> inUse = {qint32(0xFFFFFFFCu), 1};
    std::vector<qint32> handed;
    for (int i = 0; i < 4; ++i) {
        const qint32 id = ids.allocate([&](qint32 candidate) { return inUse.contains(candidate); });
        EXPECT_NE(id, 0);
        EXPECT_FALSE(inUse.contains(id));
        inUse.insert(id);
        handed.push_back(id);
    }
    EXPECT_EQ(handed, (std::vector<qint32>{-3, -2, -1, 2}));
}

TEST(PlayerIdAllocator, ManyJoinsAndDeparturesNeverShareAnId) {
    // A long session in miniature: a few players stay for good while thousands come and go
    // around them, and the counter runs past its wrap.
    PlayerIdAllocator ids(0xFFFFF000u);
    QSet<qint32> inUse;
    std::vector<qint32> stayers;
    for (int i = 0; i < 3; ++i) {
        stayers.push_back(ids.allocate([&](qint32 c) { return inUse.contains(c); }));
        inUse.insert(stayers.back());
    }
    for (int i = 0; i < 10000; ++i) {
        const qint32 id = ids.allocate([&](qint32 c) { return inUse.contains(c); });
        ASSERT_NE(id, 0);
        ASSERT_FALSE(inUse.contains(id));
        inUse.insert(id);
        inUse.remove(id); // it leaves again before the next join
    }
    // The counter wrapped round to the stayers' IDs: the next ones step over them.
    PlayerIdAllocator wrapped(quint32(stayers.front()));
    const qint32 next = wrapped.allocate([&](qint32 c) { return inUse.contains(c); });
    EXPECT_FALSE(inUse.contains(next));
    EXPECT_EQ(next, stayers.back() + 1);
}

TEST(PlayerIdAllocator, StartsAtARandomPointAboveTheSmallIds) {
    const qint32 first = PlayerIdAllocator().allocate({});
    EXPECT_GE(first, 0x10000);
    EXPECT_LT(first, 0x40000000);
}

} // namespace
} // namespace zanthe::transport
