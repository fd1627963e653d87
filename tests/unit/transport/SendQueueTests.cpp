// The order in which a peer's waiting frames leave: what the writer takes, step by step.

#include "transport/internal/SendQueue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zanthe::transport {
namespace {

// One step of a case: push "name" into a sender's slot (0: a frame that must arrive), promote a
// slot ("^"), push a whole of kind 0 in place ("=name") or kind 1 at the end ("+name"), settle
// the wholes ("!"), or let the writer take the first waiting frame that must arrive ("R") or
// the first one at all ("*").
struct Step {
    std::string op;
    // Slot 0 belongs to no sender. In run() it sends a plain name to push() instead of
    // pushLatest(), so a step written without a slot is a frame that must arrive.
    SendQueue::Slot slot = 0;
};

struct Case {
    // Also becomes the name of the generated test, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> order; // what is left, in line order, with what was taken first
};

// Plays the steps on q and returns one list: first the frames the writer took, in the order it
// took them, then whatever still waits. A case can therefore check both with a single expected
// order. The control marks are tested before plain names, so a frame's name must not be one of
// them or start with "=" or "+".
std::vector<std::string> run(const Case& c, SendQueue& q) {
    std::vector<std::string> taken;
    for (const Step& step : c.steps) {
        if (step.op == "^") {
            q.promote(step.slot);
        } else if (step.op == "!") {
            q.settleWholes();
        } else if (step.op == "R" || step.op == "*") {
            // Models one turn of the writer. With "R" the walk passes over snapshots that may
            // still be replaced, as if there were no room for them; with "*" it accepts the first
            // frame of either sort. If no frame qualifies, the step changes nothing.
            q.forEach([&](SendQueue::Ref ref, const QByteArray& frame, bool latest) {
                if (step.op == "R" && latest)
                    return SendQueue::Walk::SkipLatest;
                // The name is copied out before take() removes the frame, and the walk stops right
                // after, so it does not go on over a queue that has just changed.
                taken.push_back(frame.toStdString());
                q.take(ref);
                return SendQueue::Walk::Stop;
            });
        } else if (step.op[0] == '=' || step.op[0] == '+') {
            // The kind decides which waiting whole is replaced, the mode where the new one stands:
            // kind 0 keeps the old place, kind 1 gives it up and goes to the end.
            q.pushWhole(step.op[0] == '=' ? 0 : 1,
                        step.op[0] == '=' ? SendQueue::Replace::InPlace : SendQueue::Replace::AtEnd,
                        QByteArray::fromStdString(step.op.substr(1)));
        } else if (step.slot != 0) {
            q.pushLatest(step.slot, QByteArray::fromStdString(step.op));
        } else {
            q.push(QByteArray::fromStdString(step.op));
        }
    }
    // Reads the rest without taking it: Walk::Go passes on to the next frame until the line ends.
    q.forEach([&](SendQueue::Ref, const QByteArray& frame, bool) {
        taken.push_back(frame.toStdString());
        return SendQueue::Walk::Go;
    });
    return taken;
}

class SendQueueOrder : public ::testing::TestWithParam<Case> {};

TEST_P(SendQueueOrder, FramesLeaveInThisOrder) {
    SendQueue q;
    EXPECT_EQ(run(GetParam(), q), GetParam().order);
}

// Two cases traced. In APromotedSnapshotLeavesAhead, the line is a1, b1 between chat1 and chat2,
// then "left b". Promoting slot 8 makes b1 a frame that must arrive, so the four "R" steps take
// chat1, b1, chat2 and "left b", passing over a1, which is left for last. In
// ADepartureSettlesTheList, "!" fixes roster1 where it stands, so roster2 joins the end; without
// it roster2 would take that place and leave ahead of "left a".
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
        Case{"ASnapshotTakenIsNotReplacedAfterwards", {{"a1", 7}, {"*"}, {"a2", 7}}, {"a1", "a2"}},
        Case{"ASlotPromotedAndReusedHoldsTheNewSendersFrame",
             {{"a1", 3}, {"chat"}, {"^", 3}, {"b1", 3}, {"b2", 3}},
             {"a1", "chat", "b2"}},
        Case{"APromotedSnapshotLeavesAheadOfLaterFramesEvenWhenSnapshotsWait",
             {{"chat1"},
              {"a1", 7},
              {"b1", 8},
              {"chat2"},
              {"^", 8},
              {"left b"},
              {"R"},
              {"R"},
              {"R"},
              {"R"}},
             {"chat1", "b1", "chat2", "left b", "a1"}},
        Case{"ANewerListTakesTheOlderOnesPlace",
             {{"=roster1"}, {"chat"}, {"=roster2"}, {"=roster3"}},
             {"roster3", "chat"}},
        Case{"ANewerStateDropsTheOlderAndGoesLast",
             {{"+board1"}, {"kill"}, {"+board2"}},
             {"kill", "board2"}},
        Case{"WholesOfTwoKindsReplaceOnlyTheirOwn",
             {{"=roster1"}, {"+board1"}, {"=roster2"}, {"+board2"}},
             {"roster2", "board2"}},
        Case{"AWholeGoesAheadOfWaitingSnapshots",
             {{"a1", 7}, {"=roster1"}, {"R"}, {"=roster2"}},
             {"roster1", "a1", "roster2"}},
        Case{"ADepartureSettlesTheListThatStillNamesTheSender",
             {{"=roster1"}, {"^", 7}, {"!"}, {"left a"}, {"=roster2"}},
             {"roster1", "left a", "roster2"}},
        Case{"AWholeTakenIsNotReplacedAfterwards",
             {{"=roster1"},
              {"*"},
              {"chat"},
              {"=roster2"},
              {"+board1"},
              {"*"},
              {"*"},
              {"*"},
              {"+board2"}},
             {"roster1", "chat", "roster2", "board1", "board2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendQueue, CountsWhatMustArriveApart) {
    SendQueue q;
    q.pushLatest(7, "snapshot");
    q.push("chat");
    q.pushLatest(7, "newer snapshot");
    q.pushWhole(0, SendQueue::Replace::InPlace, "ab");
    q.pushWhole(0, SendQueue::Replace::InPlace, "abc");
    q.pushWhole(1, SendQueue::Replace::AtEnd, "x");
    q.pushWhole(1, SendQueue::Replace::AtEnd, "xy");
    // Only the latest of each whole counts: "chat" is 4, "abc" 3 and "xy" 2, which makes 9. The 14
    // bytes of "newer snapshot" appear in bytes() alone, and the 8 of the snapshot it replaced are
    // gone from both.
    EXPECT_EQ(q.reliableBytes(), 4 + 3 + 2);
    EXPECT_EQ(q.bytes(), 4 + 3 + 2 + 14);
    // Promotion moves the 14 bytes over to the reliable count, 23 in all, without changing the
    // frame's place in line.
    q.promote(7);
    EXPECT_EQ(q.reliableBytes(), 4 + 3 + 2 + 14);
    EXPECT_FALSE(q.hasLatest());
    q.forEach([&](SendQueue::Ref ref, const QByteArray&, bool) {
        q.take(ref);
        return SendQueue::Walk::Stop;
    });
    // The frame taken was the promoted snapshot, still first in line because the newer one had
    // kept the older one's place, so 23 falls back to 9.
    EXPECT_EQ(q.reliableBytes(), 4 + 3 + 2);
    q.clear();
    EXPECT_TRUE(q.isEmpty());
    EXPECT_EQ(q.bytes(), 0);
    // Nothing of before the clear is replaced afterwards.
    q.pushLatest(7, "s");
    q.pushWhole(0, SendQueue::Replace::InPlace, "r");
    EXPECT_EQ(q.bytes(), 2);
}

} // namespace
} // namespace zanthe::transport
