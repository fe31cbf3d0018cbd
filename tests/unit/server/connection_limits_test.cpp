#include "server/connection_limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kv::server {
namespace {

PeerAddress peer(unsigned char last) {
  PeerAddress a{};
  a[10] = a[11] = 0xff;
  a[12] = 10;
  a[15] = last;
  return a;
}

const PeerAddress kLoopback = [] {
  PeerAddress a{};
  a[10] = a[11] = 0xff;
  a[12] = 127;
  a[15] = 1;
  return a;
}();

constexpr ConnectionBudget::Limits kLimits{
    .total = 20, .loopbackRoom = 5, .perPeer = 4, .keyless = 6};

TEST(ConnectionBudgetTest, OneOtherMachineGetsItsOwnShareAndNoMore) {
  ConnectionBudget budget(kLimits);
  std::vector<ConnectionBudget::Slot> slots(5);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.Open(slots[i], peer(2), false, true)) << i;
  EXPECT_FALSE(budget.Open(slots[4], peer(2), false, true));
  EXPECT_FALSE(slots[4].held);
  // Another machine still has its own.
  ConnectionBudget::Slot other;
  EXPECT_TRUE(budget.Open(other, peer(3), false, true));
  // A closed connection gives its peer the room back.
  budget.Close(slots[0]);
  EXPECT_TRUE(budget.Open(slots[4], peer(2), false, true));
}

TEST(ConnectionBudgetTest, VisitorsWithoutTheKeyShareABudgetThatShowingTheKeyLeaves) {
  ConnectionBudget budget(kLimits);
  std::vector<ConnectionBudget::Slot> slots(8);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(budget.Open(slots[i], peer(10 + i), false, true));
  EXPECT_FALSE(budget.Open(slots[6], peer(30), false, true));
  // The key shown, the connection counts as the owner's visitor: room for one more without.
  budget.KeyShown(slots[0]);
  budget.KeyShown(slots[0]);  // once only
  EXPECT_TRUE(budget.Open(slots[6], peer(30), false, true));
  EXPECT_FALSE(budget.Open(slots[7], peer(31), false, true));
  // Where no key is needed, other machines count only against their own budgets.
  EXPECT_TRUE(budget.Open(slots[7], peer(31), false, false));
  // Closing a connection that showed the key frees no keyless room.
  budget.Close(slots[0]);
  ConnectionBudget::Slot extra;
  EXPECT_FALSE(budget.Open(extra, peer(32), false, true));
}

TEST(ConnectionBudgetTest, LoopbackAlwaysHasRoomThatOtherMachinesCannotTake) {
  ConnectionBudget budget(kLimits);
  std::vector<ConnectionBudget::Slot> remote(20);
  int opened = 0;
  for (unsigned char p = 0; p < 20; ++p) opened += budget.Open(remote[p], peer(p), false, false);
  EXPECT_EQ(opened, 15);  // total less loopback's room
  std::vector<ConnectionBudget::Slot> local(6);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.Open(local[i], kLoopback, true, false)) << i;
  EXPECT_TRUE(budget.Full());
  // Past the total the listener waits: a close at the total says so, once.
  EXPECT_TRUE(budget.Close(local[0]));
  EXPECT_FALSE(budget.Close(local[0]));
  EXPECT_FALSE(budget.Full());
  EXPECT_FALSE(budget.Close(local[1]));
  EXPECT_EQ(budget.Count(), 18u);
}

TEST(HeadBudgetTest, PastTheLimitTheLargestHeadsAreDroppedFirst) {
  HeadBudget heads(100);
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  EXPECT_TRUE(heads.Hold(a.get(), a, 30).empty());
  EXPECT_TRUE(heads.Hold(b.get(), b, 50).empty());
  EXPECT_TRUE(heads.Hold(c.get(), c, 20).empty());
  EXPECT_EQ(heads.Total(), 100u);
  // c grows past the limit: b, the largest, goes, and the rest fits.
  auto drop = heads.Hold(c.get(), c, 40);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].lock(), b);
  EXPECT_EQ(heads.Total(), 70u);
  // Growing on, a is the largest itself.
  drop = heads.Hold(a.get(), a, 200);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].lock(), a);
  EXPECT_EQ(heads.Total(), 40u);
  // A new head past the room left goes, the older smaller ones stay.
  auto d = std::make_shared<int>(4), e = std::make_shared<int>(5);
  EXPECT_TRUE(heads.Hold(d.get(), d, 40).empty());
  drop = heads.Hold(e.get(), e, 45);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].lock(), e);
  EXPECT_EQ(heads.Total(), 80u);
  // A finished head no longer counts; one dropped before it finished counts no more.
  EXPECT_TRUE(heads.Hold(c.get(), c, 0).empty());
  EXPECT_TRUE(heads.Hold(b.get(), b, 0).empty());
  EXPECT_TRUE(heads.Hold(d.get(), d, 0).empty());
  EXPECT_EQ(heads.Total(), 0u);
}

TEST(HeadBudgetTest, ManySmallHeadsStayWithinTheLimitUntouched) {
  HeadBudget heads(64);
  std::vector<std::shared_ptr<int>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_shared<int>(i));
    EXPECT_TRUE(heads.Hold(holders.back().get(), holders.back(), 1).empty());
  }
  auto big = std::make_shared<int>(0);
  auto drop = heads.Hold(big.get(), big, 10);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].lock(), big);
  EXPECT_EQ(heads.Total(), 64u);
}

}  // namespace
}  // namespace kv::server
