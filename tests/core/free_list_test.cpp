#include "core/free_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace qel;

namespace {

std::vector<uint8_t> with_capacity(size_t n) {
  std::vector<uint8_t> v;
  v.reserve(n);
  return v;
}

}  // namespace

TEST(FreeList, LastGivenFirstTakenAndEmptyWhenNoneLeft) {
  memory::FreeList<std::vector<uint8_t>> list;
  EXPECT_EQ(list.take().capacity(), 0u);
  list.give(with_capacity(10));
  list.give(with_capacity(20));
  EXPECT_GE(list.take().capacity(), 20u);
  EXPECT_GE(list.take().capacity(), 10u);
  EXPECT_EQ(list.take().capacity(), 0u);
}

TEST(FreeList, DropsWhatHoldsNothingAndWhatIsBeyondItsKeep) {
  memory::FreeList<std::vector<uint8_t>> buffers(2);
  buffers.give({});  // no capacity: not kept, so it takes no place
  buffers.give(with_capacity(1));
  buffers.give(with_capacity(2));
  buffers.give(with_capacity(3));  // beyond the keep: freed
  EXPECT_EQ(buffers.take().capacity(), 2u);
  EXPECT_EQ(buffers.take().capacity(), 1u);
  EXPECT_EQ(buffers.take().capacity(), 0u);

  memory::FreeList<std::unique_ptr<int>> pointers;
  pointers.give(nullptr);
  EXPECT_EQ(pointers.take(), nullptr);
  auto owned = std::make_unique<int>(7);
  int* const address = owned.get();
  pointers.give(std::move(owned));
  EXPECT_EQ(pointers.take().get(), address);
}

// Threads take and give the same values at once: none is lost or handed to
// two takers.
TEST(FreeListThreads, ValuesPassBetweenThreadsWithoutLossOrSharing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  memory::FreeList<std::unique_ptr<int>> list;
  std::vector<int*> made;
  for (int i = 0; i < kThreads; ++i) {
    auto value = std::make_unique<int>(0);
    made.push_back(value.get());
    list.give(std::move(value));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_ptr<int> value = list.take();
        if (!value) continue;  // all taken by the others for now
        ++*value;              // a race here if two threads held one value
        list.give(std::move(value));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int*> back;
  std::vector<std::unique_ptr<int>> held;
  while (auto value = list.take()) {
    back.insert(value.get());
    held.push_back(std::move(value));
  }
  EXPECT_EQ(back, std::set<int*>(made.begin(), made.end()));
}
