// The join budgets and the seats per address, on their own clock.

#include "transport/JoinAdmission.h"

#include <gtest/gtest.h>

namespace zanthe::transport {
namespace {

using Refusal = JoinAdmission::Refusal;

const QHostAddress kParty(QStringLiteral("192.0.2.10"));
const QHostAddress kOther(QStringLiteral("198.51.100.7"));

// A seat limit of 0 stands for no limit here: the whole burst from kParty is admitted without a
// TooManySeats, so only the rate is tested.
TEST(JoinAdmission, APartyBehindOneAddressJoinsAtOnceThenOneASecond) {
    AdmissionLimits limits;
    limits.maxSeatsPerAddress = 0;
    JoinAdmission admission(limits);
    for (int i = 0; i < limits.joinBurstPerAddress; ++i)
        ASSERT_EQ(admission.admit(kParty, 0), std::nullopt) << i;
    EXPECT_EQ(admission.admit(kParty, 0), Refusal::TooFast);
    // The budget gives one join back per 1000 ms: 999 is still too early, and the two refusals
    // before it do not push the next admission past 1000.
    EXPECT_EQ(admission.admit(kParty, 999), Refusal::TooFast);
    EXPECT_EQ(admission.admit(kParty, 1000), std::nullopt);
    // Another address has a budget of its own.
    EXPECT_EQ(admission.admit(kOther, 1000), std::nullopt);
}

TEST(JoinAdmission, TheWholeServerTakesItsShareASecondFromAnyNumberOfAddresses) {
    AdmissionLimits limits;
    JoinAdmission admission(limits);
    int admitted = 0;
    // Each address is new and joins once, so its own budget cannot refuse it. Only the budget
    // shared by the whole server can stop the count at joinBurst.
    for (quint32 i = 0; i < 100; ++i)
        admitted += admission.admit(QHostAddress(0x0A000000u + i), 0) ? 0 : 1;
    EXPECT_EQ(admitted, limits.joinBurst);
    EXPECT_EQ(admission.admit(QHostAddress(0x0B000000u), 500), std::nullopt); // half a second: 10
}

TEST(JoinAdmission, SeatsPerAddressAreCountedWhateverFormTheAddressCameIn) {
    AdmissionLimits limits;
    limits.maxSeatsPerAddress = 2;
    JoinAdmission admission(limits);
    const QHostAddress mapped(QStringLiteral("::ffff:192.0.2.10"));
    EXPECT_EQ(admission.admit(kParty, 0), std::nullopt);
    EXPECT_EQ(admission.admit(mapped, 0), std::nullopt);
    // A minute later the rate budget has recovered, so this refusal can only come from the two
    // seats, one taken under each form of the same address.
    EXPECT_EQ(admission.admit(kParty, 60000), Refusal::TooManySeats);
    EXPECT_EQ(admission.seatsHeld(mapped), 2);
    admission.release(mapped);
    EXPECT_EQ(admission.admit(kParty, 60000), std::nullopt);
}

TEST(JoinAdmission, ForgetsAddressesWithNoSeatOnceTheirBudgetIsFull) {
    JoinAdmission admission{AdmissionLimits{}};
    ASSERT_EQ(admission.admit(kParty, 0), std::nullopt);
    ASSERT_EQ(admission.admit(kOther, 0), std::nullopt);
    admission.release(kOther);
    // Both conditions are needed to be forgotten: kOther has given its seat back but joined only
    // 500 ms ago, while kParty's budget is full by 60000 but its seat is not released.
    admission.prune(500);
    EXPECT_EQ(admission.trackedAddresses(), 2); // kOther's budget is not full yet
    admission.prune(60000);
    EXPECT_EQ(admission.trackedAddresses(), 1); // kParty still holds its seat
}

TEST(JoinAdmission, UnlimitedAdmitsEverything) {
    JoinAdmission admission(AdmissionLimits::unlimited());
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(admission.admit(kParty, 0), std::nullopt);
}

} // namespace
} // namespace zanthe::transport
