/*
 * Tests score_step, which extends each beam by the ids of its probability row and puts the
 * children into a bounded queue, or puts end tokens and beams left without candidates into the
 * search's finished list. Each test builds rows over a nine-token vocabulary, runs one step
 * through score(), and checks what pops out, what finished and how many slots remain.
 */
#include "server/beam_search/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/error.h"

namespace vela_local::server::beam_search {
namespace {

// id:                         0    1    2    3    4      5       6    7    8
const IdToToken kVocabulary = {{0, "a"},     {1, "b"}, {2, "c"}, {3, ";"}, {4, "{"},
                               {5, "[EOL]"}, {6, "("}, {7, ")"}, {8, "()"}};
// Every row and every fitting mask has this length, which covers exactly the ids in kVocabulary.
constexpr size_t kSize = 9;

using Row = std::vector<float>;

Row row_with(std::initializer_list<std::pair<int, float>> values) {
  Row row(kSize, 0.0f);
  for (auto [id, p] : values) row[static_cast<size_t>(id)] = p;
  return row;
}

BeamNode beam(std::vector<int32_t> tokens, float score) { return BeamNode{std::move(tokens), 0, {}, score}; }

struct Step {
  std::vector<BeamNode> queued;  // popped, worst first
  SearchState search;
};

Step score(const std::vector<Row>& rows, const std::vector<BeamNode>& beams, uint64_t remaining,
           const std::vector<Mask>& masks = {}, size_t step = 0) {
  // The spans view the rows' storage, and row i is scored for beams[i], as the parent index of
  // each child shows.
  std::vector<std::span<const float>> views(rows.begin(), rows.end());
  Step result{{}, SearchState{remaining, {}}};
  PriorityQueue<BeamNode> queue = score_step(step, views, beams, masks, kVocabulary, BeamSearchConfig{}, result.search);
  while (std::optional<BeamNode> node = queue.pop()) result.queued.push_back(std::move(*node));
  return result;
}

std::vector<int32_t> last_ids(const std::vector<BeamNode>& nodes) {
  std::vector<int32_t> ids;
  for (const BeamNode& node : nodes) ids.push_back(node.tokens.empty() ? -1 : node.tokens.back());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ScoreStepTest, SuppressesTheLastTwoIdsExceptParentheses) {
  struct Case {
    std::vector<int32_t> tokens;
    std::vector<int32_t> candidates;
  };
  const std::vector<Case> cases = {
      {{}, {0, 1, 2, 6, 7, 8}},      // the root has nothing to repeat
      {{0}, {1, 2, 6, 7, 8}},        // one token: that one
      {{0, 1, 2}, {0, 6, 7, 8}},     // only the last two
      {{6, 7}, {0, 1, 2, 6, 7, 8}},  // "(" and ")" may repeat
      {{2, 8}, {0, 1, 6, 7}},        // "()" may not
  };
  // Every candidate id gets 0.3, which passes the threshold, so suppression alone removes ids; ids
  // 3 to 5 stay at zero, so nothing finishes.
  const Row row = row_with({{0, 0.3f}, {1, 0.3f}, {2, 0.3f}, {6, 0.3f}, {7, 0.3f}, {8, 0.3f}});
  for (const Case& c : cases) {
    Step step = score({row}, {beam(c.tokens, 0.0f)}, 10);
    EXPECT_EQ(last_ids(step.queued), c.candidates) << "after " << c.tokens.size() << " tokens";
  }
}

TEST(ScoreStepTest, CandidateNeedsProbabilityStrictlyAboveThreshold) {
  // With the default config, exactly 0.1 is refused and the next float above it passes; NaN fails
  // every comparison, so it is refused too.
  const Row row = row_with({{0, 0.1f}, {1, std::nextafter(0.1f, 1.0f)}, {2, std::numeric_limits<float>::quiet_NaN()}});
  EXPECT_EQ(last_ids(score({row}, {beam({}, 0.0f)}, 3).queued), std::vector<int32_t>{1});
}

TEST(ScoreStepTest, ChildExtendsItsParentRow) {
  // Row 0 is all zeros, so only beam 1 has a child: tokens {6, 1} plus id 2, and a score of ln 0.5
  // − 2 ≈ −2.69.
  const Step step = score({row_with({}), row_with({{2, 0.5f}})}, {beam({0}, -1.0f), beam({6, 1}, -2.0f)}, 3);
  ASSERT_EQ(step.queued.size(), 1u);
  const BeamNode& child = step.queued[0];
  EXPECT_EQ(child.tokens, (std::vector<int32_t>{6, 1, 2}));
  EXPECT_EQ(child.parent, 1u);
  EXPECT_EQ(child.next_input, std::vector<float>{2.0f});
  EXPECT_EQ(child.score, std::log(0.5f) + -2.0f);
}

TEST(ScoreStepTest, MaskAppliesOnlyWhenItFitsTheRowAndItsStep) {
  const Row row = row_with({{0, 0.2f}, {1, 0.2f}, {2, 0.6f}});
  Mask first_two(kSize, 0.0f);
  first_two[0] = first_two[1] = 1.0f;
  struct Case {
    const char* name;
    std::vector<Mask> masks;
    size_t step;
    std::vector<int32_t> candidates;
    float score_of_0;
  };
  // A mask applies only when step < masks.size() and its length equals the row's. Kept ids are
  // then divided by their summed probability, 0.2 + 0.2 = 0.4, so id 0 scores ln 0.5.
  const std::vector<Case> cases = {
      {"no masks", {}, 0, {0, 1, 2}, std::log(0.2f)},
      {"fitting mask", {first_two}, 0, {0, 1}, std::log(0.2f * (1.0f / 0.4f))},
      {"mask of another size", {Mask(kSize + 1, 0.0f)}, 0, {0, 1, 2}, std::log(0.2f)},
      {"masks used up", {first_two}, 1, {0, 1, 2}, std::log(0.2f)},
  };
  for (const Case& c : cases) {
    const Step step = score({row}, {beam({}, 0.0f)}, 3, c.masks, c.step);
    EXPECT_EQ(last_ids(step.queued), c.candidates) << c.name;
    for (const BeamNode& node : step.queued) {
      if (node.tokens.back() == 0) {
        EXPECT_EQ(node.score, c.score_of_0) << c.name;
      }
    }
  }
}

TEST(ScoreStepTest, RenormalisationLiftsAnIdSuppressedBeforeTheMask) {
  Mask only_a(kSize, 0.0f);
  only_a[0] = 1.0f;
  // Id 0 repeats the beam's last token, so it is suppressed before the mask is applied; the mask
  // keeps only id 0, so renormalising lifts it to 1 and the child keeps the parent's −1.
  const Step step = score({row_with({{0, 0.9f}, {1, 0.05f}})}, {beam({0}, -1.0f)}, 3, {only_a});
  ASSERT_EQ(step.queued.size(), 1u);
  EXPECT_EQ(step.queued[0].tokens, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(step.queued[0].score, -1.0f);  // ln(1e-8 / 1e-8)
}

TEST(ScoreStepTest, MaskWithNothingLeftFinishesTheRootUnchanged) {
  // The all-zero mask leaves no candidate, so the root itself moves to finished and uses one of
  // the three slots.
  const Step step = score({row_with({{0, 0.9f}})}, {beam({}, 0.0f)}, 3, {Mask(kSize, 0.0f)});
  EXPECT_TRUE(step.queued.empty());
  ASSERT_EQ(step.search.finished.size(), 1u);
  EXPECT_TRUE(step.search.finished[0].tokens.empty());
  EXPECT_EQ(step.search.finished[0].score, 0.0f);
  EXPECT_EQ(step.search.remaining, 2u);
}

TEST(ScoreStepTest, EndTokensFinishInIdOrderEvenWithoutOpenSlots) {
  const Row row = row_with({{0, 0.5f}, {3, 0.3f}, {4, 0.2f}, {5, 0.2f}});
  // No slots remain, yet ids 3, 4 and 5 still finish; id 0, at 0.5, would need a slot and is
  // dropped.
  const Step step = score({row}, {beam({1}, -1.0f)}, 0);
  EXPECT_TRUE(step.queued.empty());
  EXPECT_EQ(step.search.remaining, 0u);
  ASSERT_EQ(step.search.finished.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(step.search.finished[i].tokens, (std::vector<int32_t>{1, static_cast<int32_t>(3 + i)}));
  }
  EXPECT_EQ(step.search.finished[0].score, std::log(0.3f) + -1.0f);
}

TEST(ScoreStepTest, EndTokenTakesASlotFromTheQueue) {
  // Of the three slots, id 3 finishes into one, and the queue keeps the other two, for ids 0 and
  // 1.
  const Step step = score({row_with({{0, 0.5f}, {1, 0.4f}, {3, 0.3f}})}, {beam({}, 0.0f)}, 3);
  EXPECT_EQ(step.search.remaining, 2u);
  EXPECT_EQ(last_ids(step.search.finished), std::vector<int32_t>{3});
  EXPECT_EQ(last_ids(step.queued), (std::vector<int32_t>{0, 1}));
}

// Scores, in id order: -0.5 and -1.5 fill two slots, -0.2 evicts -1.5 and
// becomes the bar, so -0.4 is discarded although it beats the -0.5 still
// queued; -0.2 again only equals the bar.
TEST(ScoreStepTest, FullQueueAdmitsOnlyCandidatesAboveTheLastAdmittedScore) {
  const Row row = row_with({{0, std::exp(-0.5f)}, {1, std::exp(-1.5f)}, {2, std::exp(-0.2f)}, {6, std::exp(-0.4f)}});
  const Step step = score({row, row_with({{2, std::exp(-0.2f)}})}, {beam({}, 0.0f), beam({}, 0.0f)}, 2);
  ASSERT_EQ(step.queued.size(), 2u);
  EXPECT_EQ(step.queued[0].tokens, std::vector<int32_t>{0});  // worst first
  EXPECT_EQ(step.queued[1].tokens, std::vector<int32_t>{2});
  EXPECT_EQ(step.queued[1].parent, 0u);
  EXPECT_TRUE(step.search.finished.empty());
}

TEST(ScoreStepTest, BeamsShareTheQueueAndOnlyBeamsWithoutCandidatesFinish) {
  const std::vector<BeamNode> beams = {beam({0}, -1.0f), beam({1}, 0.0f), beam({2}, -5.0f), beam({0, 1}, -0.5f)};
  // The children score ln 0.5 − 1 ≈ −1.69 for row 0, ln 0.5 ≈ −0.69 for row 1 and ln 0.9 − 5 ≈
  // −5.11 for row 2; rows 0 and 2 had candidates, so they do not finish.
  const std::vector<Row> rows = {row_with({{1, 0.5f}}), row_with({{2, 0.5f}}), row_with({{0, 0.9f}}), row_with({})};
  const Step step = score(rows, beams, 1);
  ASSERT_EQ(step.queued.size(), 1u);  // row 1's child evicted row 0's; row 2's lost
  EXPECT_EQ(step.queued[0].tokens, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(step.queued[0].parent, 1u);
  ASSERT_EQ(step.search.finished.size(), 1u);  // row 3 alone, unchanged
  EXPECT_EQ(step.search.finished[0].tokens, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(step.search.finished[0].score, -0.5f);
  EXPECT_EQ(step.search.remaining, 0u);
}

TEST(ScoreStepTest, ChildWithScoreZeroIsPoppedFirst) {
  // Id 0 gives ln 1 = 0, the best score, yet it pops before the ln 0.5 child.
  const Step step = score({row_with({{0, 1.0f}, {1, 0.5f}})}, {beam({}, 0.0f)}, 3);
  ASSERT_EQ(step.queued.size(), 2u);
  EXPECT_EQ(step.queued[0].score, 0.0f);
}

TEST(ScoreStepTest, IdWithoutVocabularyEntryIsAnError) {
  Row row = row_with({});
  // This tenth entry, at 0.5, passes the threshold, but its id has no vocabulary entry, so
  // score_step throws.
  row.push_back(0.5f);  // id 9
  EXPECT_THROW(score({row}, {beam({}, 0.0f)}, 3), support::Error);
}

}  // namespace
}  // namespace vela_local::server::beam_search
