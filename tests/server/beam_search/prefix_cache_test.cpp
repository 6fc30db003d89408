#include "server/beam_search/prefix_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/beam_search/decoder.h"
#include "server/beam_search/fixture_model.h"

namespace vela_local::server::beam_search {
namespace {

TEST(ContextKeyTest, WritesIdsAsUnsignedDecimalsSeparatedBySpaces) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(context_key(std::vector<float>{0.0f, 15.0f, 312.0f}), "0 15 312");
  EXPECT_EQ(context_key(std::vector<float>{}), "");
  EXPECT_EQ(context_key(std::vector<float>{2.9f, -3.0f, nan, 1e20f, 18446744073709551616.0f}),
            "2 0 0 18446744073709551615 18446744073709551615");
}

TEST(EndsWithContextTest, ComparesWholeIds) {
  EXPECT_TRUE(ends_with_context("5 12 7", "12 7"));
  EXPECT_TRUE(ends_with_context("12 7", "12 7"));
  EXPECT_FALSE(ends_with_context("5 312 7", "12 7"));
  EXPECT_FALSE(ends_with_context("12 7", "5 12 7"));
  EXPECT_FALSE(ends_with_context("5 12 7", "12"));
}

// The past_length model generates, at every step, the id equal to the number
// of positions in the past it was given. The first token of a search is
// therefore 0 after a miss and the length of the reused state after a hit;
// the second is that plus the ids fed at the first run.
class PrefixCacheTest : public ::testing::Test {
 protected:
  // The past length at the first run and the number of steps taken.
  struct Outcome {
    int past;
    int fed;
    size_t steps;
  };

  Outcome search(std::vector<float> ids, const BeamSearchConfig& config = {}) {
    const std::vector<SequenceItem> items = model_.search(decoder_, std::move(ids), config);
    EXPECT_EQ(items.size(), 1u);
    const std::vector<std::string>& tokens = items.at(0).tokens;
    const int past = std::stoi(tokens.at(0).substr(1));
    const int fed = tokens.size() > 1 ? std::stoi(tokens[1].substr(1)) - past : -1;
    return {past, fed, tokens.size()};
  }

  FixtureModel model_{numbered_tokens(600), R"({"type": "past_length"})"};
  BeamSearchDecoder decoder_;
};

std::vector<float> ids(float first, size_t count) {
  std::vector<float> result;
  for (size_t i = 0; i < count; ++i) result.push_back(first + static_cast<float>(i));
  return result;
}

std::vector<float> operator+(std::vector<float> head, const std::vector<float>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(PrefixCacheTest, ContextExtendedByThreeIdsHitsAndTakesTheEntryOut) {
  const std::vector<float> previous = ids(100, 20);
  const Outcome miss = search(previous);
  EXPECT_EQ(miss.past, 0);
  EXPECT_EQ(miss.fed, 20);
  EXPECT_EQ(miss.steps, 10u);

  const Outcome hit = search(previous + ids(200, 3));
  EXPECT_EQ(hit.past, 20);
  EXPECT_EQ(hit.fed, 3);
  EXPECT_EQ(hit.steps, 13u);

  // The hit took the previous entry out, and its own entry covers 23 ids.
  EXPECT_EQ(search(previous + ids(300, 2)).past, 0);
  EXPECT_EQ(search(previous + ids(200, 3) + ids(400, 1)).past, 23);
  EXPECT_EQ(decoder_.cache_hits(), 2u);
}

// The shortest prefix looked up is ten ids short of the context.
TEST_F(PrefixCacheTest, ContextExtendedByTenIdsHitsAtTheLastAttempt) {
  const std::vector<float> previous = ids(100, 10);
  search(previous);
  const Outcome hit = search(previous + ids(200, 10));
  EXPECT_EQ(hit.past, 10);
  EXPECT_EQ(hit.fed, 10);
}

TEST_F(PrefixCacheTest, ContextsShorterThanTenIdsAreStoredButNotLookedUp) {
  EXPECT_EQ(search(ids(100, 8)).past, 0);
  EXPECT_EQ(search(ids(100, 9)).past, 0);   // would continue the 8 ids
  EXPECT_EQ(search(ids(100, 12)).past, 9);  // continues the stored 9
}

// Looking up the empty prefix of a 10-id context would take any entry.
TEST_F(PrefixCacheTest, TenIdContextsLookUpEveryPrefixButTheEmptyOne) {
  search(ids(100, 15));
  EXPECT_EQ(search(ids(500, 10)).past, 0);
  search(ids(100, 5));
  EXPECT_EQ(search(ids(100, 10)).past, 5);
}

TEST_F(PrefixCacheTest, SlidingWindowContinuesThePreviousState) {
  const std::vector<float> previous = ids(100, 20);
  search(previous);
  const Outcome hit = search(ids(102, 18) + ids(300, 2));
  EXPECT_EQ(hit.past, 20);
  EXPECT_EQ(hit.fed, 2);
}

TEST_F(PrefixCacheTest, StoredIdsMatchOnlyWhole) {
  const std::vector<float> tail = {12, 7};
  const std::vector<float> lookup = tail + ids(100, 8);  // k = 2 looks up "12 7"
  search(ids(50, 10) + std::vector<float>{5, 312, 7});
  EXPECT_EQ(search(lookup).past, 0);
  search(ids(50, 10) + std::vector<float>{5, 12, 7});
  EXPECT_EQ(search(lookup).past, 13);
}

TEST_F(PrefixCacheTest, ElevenUnrelatedContextsEvictTheFirst) {
  for (int request = 0; request < 11; ++request) search(ids(static_cast<float>(1000 * request), 12));
  EXPECT_EQ(search(ids(1000, 13)).past, 12);
  EXPECT_EQ(search(ids(0, 13)).past, 0);
}

// A window of 256 ids sliding by 8 grows the reused state by 8 per request
// until the state and the ids fed would pass 512 positions; that request runs
// its whole context, and the next one reuses its 256 positions.
TEST_F(PrefixCacheTest, ReusedStateStaysWithinTwiceTheWindow) {
  const BeamSearchConfig one_step{3, 1, 0.1f};
  float start = 0;
  EXPECT_EQ(search(ids(start, 256), one_step).past, 0);
  int state = 256;
  while (state + 8 <= 512) {
    start += 8;
    EXPECT_EQ(search(ids(start, 256), one_step).past, state);
    state += 8;
  }
  start += 8;
  EXPECT_EQ(search(ids(start, 256), one_step).past, 0);
  start += 8;
  EXPECT_EQ(search(ids(start, 256), one_step).past, 256);
}

}  // namespace
}  // namespace vela_local::server::beam_search
