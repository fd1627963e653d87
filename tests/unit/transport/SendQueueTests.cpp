// The order in which a peer's waiting frames leave: what the writer takes, step by step.

#include "transport/internal/SendQueue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zanthe::transport {
namespace {

// One step of a case: push "name" with a key (0: must arrive), promote a key ("^<key>"), or
// let the writer take the first waiting frame that must arrive ("R") or the first one at all
// ("*").
struct Step {
    std::string op;
    qint32 key = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> order; // what is left, in line order, with what was taken first
};

std::vector<std::string> run(const Case& c, SendQueue& q) {
    std::vector<std::string> taken;
    for (const Step& step : c.steps) {
        if (step.op == "^") {
            q.promote(step.key);
        } else if (step.op == "R" || step.op == "*") {
            q.forEach([&](SendQueue::Place place, const QByteArray& frame, qint32 key) {
                if (step.op == "R" && key != 0)
                    return true;
                taken.push_back(frame.toStdString());
                q.take(place);
                return false;
            });
        } else {
            q.push(QByteArray::fromStdString(step.op), step.key);
        }
    }
    q.forEach([&](SendQueue::Place, const QByteArray& frame, qint32) {
        taken.push_back(frame.toStdString());
        return true;
    });
    return taken;
}

class SendQueueOrder : public ::testing::TestWithParam<Case> {};

TEST_P(SendQueueOrder, FramesLeaveInThisOrder) {
    SendQueue q;
    EXPECT_EQ(run(GetParam(), q), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendQueueOrder,
    ::testing::Values(
        Case{
            "InOrderWhenNothingIsReplaced", {{"a1", 7}, {"chat"}, {"b1", 8}}, {"a1", "chat", "b1"}},
        Case{"ANewerSnapshotTakesTheOlderOnesPlace",
             {{"a1", 7}, {"chat"}, {"b1", 8}, {"a2", 7}},
             {"a2", "chat", "b1"}},
        Case{"ChatOvertakesSnapshotsThatWaitForRoom",
             {{"a1", 7}, {"b1", 8}, {"chat1"}, {"R"}, {"a2", 7}, {"chat2"}, {"R"}},
             {"chat1", "chat2", "a2", "b1"}},
        Case{"ADepartureDoesNotOvertakeItsSendersSnapshot",
             {{"a1", 7}, {"b1", 8}, {"^", 8}, {"left b"}, {"R"}, {"R"}},
             {"b1", "left b", "a1"}},
        Case{"APromotedSnapshotIsNoLongerReplaced", {{"b1", 8}, {"^", 8}, {"b2", 8}}, {"b1", "b2"}},
        Case{"ASnapshotTakenIsNotReplacedAfterwards", {{"a1", 7}, {"*"}, {"a2", 7}}, {"a1", "a2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendQueue, CountsWhatMustArriveApart) {
    SendQueue q;
    q.push("snapshot", 7);
    q.push("chat");
    q.push("newer snapshot", 7);
    EXPECT_EQ(q.reliableBytes(), 4);
    EXPECT_EQ(q.bytes(), 4 + 14);
    q.promote(7);
    EXPECT_EQ(q.reliableBytes(), 4 + 14);
    EXPECT_FALSE(q.hasKeyed());
    q.forEach([&](SendQueue::Place place, const QByteArray&, qint32) {
        q.take(place);
        return false;
    });
    EXPECT_EQ(q.reliableBytes(), 4);
    q.clear();
    EXPECT_TRUE(q.isEmpty());
    EXPECT_EQ(q.bytes(), 0);
}

} // namespace
} // namespace zanthe::transport
