// The reorder loop under every scheduler: results in any arrival order come out
// by index; what falls below the floor, or repeats an index, gives its charge
// back the moment it is seen; a closed channel ends a take.
#include "core/reorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::pipeline {
namespace {

using Message = Indexed<std::string>;

// A budget holding `n` granted jobs of `reserve` bytes each, all complete and
// keeping their whole reservation: every result it sends is charged `reserve`.
struct Charged {
  std::vector<Job<int>> jobs;
  Budget budget;
  Charged(std::size_t n, std::uint64_t reserve) : jobs(n, Job<int>{0, 0, reserve}), budget(1000, 1000) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(budget.try_next(std::span<const Job<int>>(jobs)).is_granted());
  }
  std::uint64_t reserved() const { return budget.snapshot().reserved; }
  std::uint64_t in_flight() const { return budget.snapshot().in_flight; }
};

// take with the message's text as the value and "closed" for a closed channel.
std::string take_text(Reorder<std::string>& r, std::uint64_t index) {
  return r.take(
      index, [](Message& m) { return m.result; }, [] { return std::string("closed"); });
}

TEST(Reorder, HandsOutByIndexWhateverTheArrivalOrderAndLeavesChargesToTheCaller) {
  Charged c(4, 10);
  auto [tx, rx] = channel<Message>();
  Reorder<std::string> r(std::move(rx), &c.budget);
  for (std::uint64_t i : {3, 1, 0, 2}) tx.send(Message{i, 10, std::string(1, 'r') += std::to_string(i)});
  EXPECT_EQ(take_text(r, 0), "r0");
  EXPECT_EQ(r.parked(), 2u);  // 3 and 1 arrived before 0
  EXPECT_EQ(take_text(r, 1), "r1");
  EXPECT_EQ(take_text(r, 2), "r2");
  EXPECT_EQ(take_text(r, 3), "r3");
  EXPECT_EQ(r.parked(), 0u);
  EXPECT_EQ(c.reserved(), 40u);  // taking gives nothing back: the caller does
  EXPECT_EQ(c.in_flight(), 4u);
}

TEST(Reorder, ArrivedTellsWithoutWaitingWhetherAnIndexCanBeTakenAndParksWhatItReads) {
  Charged c(4, 10);
  auto [tx, rx] = channel<Message>();
  Reorder<std::string> r(std::move(rx), &c.budget);
  EXPECT_FALSE(r.arrived(0));  // nothing sent: returns instead of waiting
  tx.send(Message{2, 10, "r2"});
  tx.send(Message{1, 10, "r1"});
  EXPECT_FALSE(r.arrived(0));
  EXPECT_EQ(r.parked(), 2u);  // both read on the way, neither lost
  EXPECT_TRUE(r.arrived(1));
  tx.send(Message{0, 10, "r0"});
  tx.send(Message{3, 10, "r3"});
  EXPECT_TRUE(r.arrived(0));
  EXPECT_EQ(r.parked(), 3u);  // it stops at the one asked for: 3 stays queued
  EXPECT_EQ(take_text(r, 0), "r0");
  EXPECT_EQ(take_text(r, 1), "r1");
  EXPECT_EQ(take_text(r, 2), "r2");
  EXPECT_EQ(take_text(r, 3), "r3");
  EXPECT_EQ(c.reserved(), 40u);  // asking gives nothing back either
  r.drop_below(5);
  tx.send(Message{4, 10, "r4"});
  EXPECT_FALSE(r.arrived(4));  // below the floor: dropped as it is read, its charge back
  EXPECT_EQ(c.reserved(), 30u);
  tx.release();
  EXPECT_FALSE(r.arrived(5));  // closed and empty
}

TEST(Reorder, ResultsBelowTheFloorGiveTheirChargeBackWhenParkedAndWhenTheyArriveLate) {
  Charged c(5, 10);
  auto [tx, rx] = channel<Message>();
  Reorder<std::string> r(std::move(rx), &c.budget);
  tx.send(Message{1, 10, "r1"});
  tx.send(Message{3, 10, "r3"});
  EXPECT_EQ(take_text(r, 3), "r3");  // 1 is parked on the way
  EXPECT_EQ(c.reserved(), 50u);
  r.drop_below(3);  // the parked 1 goes now
  EXPECT_EQ(r.parked(), 0u);
  EXPECT_EQ(c.reserved(), 40u);
  EXPECT_EQ(c.in_flight(), 4u);
  // 0 and 2 arrive after the consumer moved past them: dropped as they come,
  // not parked, so the budget is free again before 4 arrives.
  tx.send(Message{0, 10, "r0"});
  tx.send(Message{2, 10, "r2"});
  tx.send(Message{4, 10, "r4"});
  EXPECT_EQ(take_text(r, 4), "r4");
  EXPECT_EQ(r.parked(), 0u);
  EXPECT_EQ(c.reserved(), 20u);
  EXPECT_EQ(c.in_flight(), 2u);
  // A lower floor leaves the floor where it was.
  r.drop_below(1);
  tx.send(Message{2, 10, "again"});
  tx.send(Message{5, 0, "r5"});
  EXPECT_EQ(take_text(r, 5), "r5");
  EXPECT_EQ(c.reserved(), 10u);
}

TEST(Reorder, ADuplicateIndexReplacesTheParkedResultAndGivesItsChargeBack) {
  Charged c(2, 10);
  auto [tx, rx] = channel<Message>();
  Reorder<std::string> r(std::move(rx), &c.budget);
  tx.send(Message{1, 10, "first"});
  tx.send(Message{1, 10, "second"});
  tx.send(Message{0, 10, "r0"});
  EXPECT_EQ(take_text(r, 0), "r0");
  EXPECT_EQ(c.reserved(), 10u);
  EXPECT_EQ(take_text(r, 1), "second");
}

TEST(Reorder, WithoutABudgetDropsGiveNothingBackAndAClosedChannelEndsTheTake) {
  auto [tx, rx] = channel<Message>();
  Reorder<std::string> r(std::move(rx), nullptr);
  tx.send(Message{0, 10, "r0"});
  tx.send(Message{2, 10, "r2"});
  r.drop_below(1);
  tx.release();
  EXPECT_EQ(take_text(r, 2), "r2");  // 0 was dropped on the way
  EXPECT_EQ(take_text(r, 3), "closed");
  r.close();
  EXPECT_EQ(r.parked(), 0u);
}

}  // namespace
}  // namespace qel::pipeline
