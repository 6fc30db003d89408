/*
 * Tests PriorityQueue through int and shared_ptr items: popping an empty queue gives an empty
 * optional, items pop highest priority first, equal priorities pop in a fixed order, the queue
 * grows past the capacity it was made with, and destroying it releases every item it holds.
 */
#include "server/beam_search/queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace vela_local::server::beam_search {
namespace {

std::vector<int> drain(PriorityQueue<int>& queue) {
  std::vector<int> items;
  while (std::optional<int> item = queue.pop()) items.push_back(*item);
  return items;
}

TEST(PriorityQueueTest, PopOnEmptyQueueGivesNothingAndSingleNodeEmptiesIt) {
  auto queue = PriorityQueue<int>::with_capacity(128);
  EXPECT_FALSE(queue.pop().has_value());
  queue.push(7, 1.0f);
  EXPECT_EQ(queue.pop(), 7);
  EXPECT_EQ(queue.len(), 0u);
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(PriorityQueueTest, InverseScoresPopWorstScoreFirstAndZeroScoreBeforeAll) {
  auto queue = PriorityQueue<int>::with_capacity(128);
  // Priorities are 1/score: −1, about −0.33 and −0.5. The highest priority pops first, so −3 leads
  // the negatives and 0's infinity comes before all of them.
  for (int score : {-1, -3, -2}) queue.push(score, 1.0f / static_cast<float>(score));
  queue.push(0, std::numeric_limits<float>::infinity());
  EXPECT_EQ(drain(queue), (std::vector<int>{0, -3, -2, -1}));
}

TEST(PriorityQueueTest, EqualPrioritiesPopInTheOrderTheSiftRulesGive) {
  const std::vector<std::vector<int>> expected = {
      {1, 2},
      {1, 3, 2},
      {1, 3, 4, 2},
      {1, 3, 5, 4, 2},
  };
  for (const auto& order : expected) {
    auto queue = PriorityQueue<int>::with_capacity(128);
    for (int item = 1; item <= static_cast<int>(order.size()); ++item) queue.push(item, -0.5f);
    EXPECT_EQ(drain(queue), order) << order.size() << " equal priorities";
  }
}

TEST(PriorityQueueTest, GrowsPastItsInitialRoomAndKeepsHeapOrder) {
  auto queue = PriorityQueue<int>::with_capacity(128);
  // 37 and 129 share no factor, so the 129 priorities are 0 to 128, each once, one item past the
  // starting capacity; item 4, for example, gets 148 % 129 = 19.
  for (int item = 0; item < 129; ++item) queue.push(item, static_cast<float>((item * 37) % 129));
  EXPECT_EQ(queue.len(), 129u);
  std::vector<int> items = drain(queue);
  ASSERT_EQ(items.size(), 129u);
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_GT((items[i - 1] * 37) % 129, (items[i] * 37) % 129);
  }
}

TEST(PriorityQueueTest, DestroyingAQueueDestroysItsItems) {
  auto item = std::make_shared<int>(1);
  {
    auto queue = PriorityQueue<std::shared_ptr<int>>::with_capacity(128);
    queue.push(item, 1.0f);
    queue.push(item, 2.0f);
    EXPECT_EQ(item.use_count(), 3);
  }
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace vela_local::server::beam_search
