/*
 * Tests Merger::merge on fixed cases and against direct_merge, a slow reference that rebuilds and
 * ranks every adjacent pair at each step. Both kinds of test build a BpeCodes map from bigram to
 * rank, merge a segment and compare the resulting symbol lists. The random test reuses one Merger
 * across several segments.
 */
#include "tokenizer/bpe_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

namespace vela_local::tokenizer {
namespace {

// This rank stands for a pair with no rule. A rule can hold the same rank, so the map is checked
// again after the winner is chosen rather than trusting the rank.
constexpr int32_t kMaxRank = std::numeric_limits<int32_t>::max();

using Symbols = std::vector<std::string>;

// The merge loop as written down, step by step: every pair rebuilt and ranked
// at every step. The fast merge must agree with it on every input.
Symbols direct_merge(const Symbols& characters, const BpeCodes& bpe_codes) {
  // pos is the pair's index in the current symbol list and breaks rank ties toward the left.
  struct BigramWithPos {
    Bigram bigram;
    uint64_t pos;
  };
  Symbols symbols = characters;
  if (symbols.empty()) return symbols;
  // The marker is appended to the last symbol, so a rule whose second part ends with it can match
  // only at the word end.
  symbols.back() += END_OF_WORD_IDENTIFIER;
  const auto rank_of = [&](const Bigram& bigram) {
    const auto rule = bpe_codes.find(bigram);
    return rule == bpe_codes.end() ? kMaxRank : rule->second;
  };
  while (symbols.size() >= 2) {
    std::vector<BigramWithPos> pairs;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) pairs.push_back({{symbols[i], symbols[i + 1]}, i});
    // The lowest rank wins, then the leftmost position. A rule-less pair at kMaxRank left of a
    // rule with that same rank wins and ends the loop, which is how "xab" stays x, a, b.
    const BigramWithPos winner = *std::min_element(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
      return std::pair(rank_of(a.bigram), a.pos) < std::pair(rank_of(b.bigram), b.pos);
    });
    if (!bpe_codes.contains(winner.bigram)) break;
    // Every position of the winning bigram is merged in this one step.
    std::vector<uint64_t> positions;
    for (const BigramWithPos& pair : pairs) {
      if (pair.bigram == winner.bigram) positions.push_back(pair.pos);
    }
    const std::string merged = winner.bigram.first + winner.bigram.second;
    Symbols rebuilt;
    uint64_t cursor = 0;
    for (const uint64_t j : positions) {
      // This skips an occurrence that overlaps the one just merged. For "aaaa", the symbols are a,
      // a, a, a</w>; (a,a) matches at 0 and 1, 1 overlaps the merge at 0, so the result is aa, a,
      // a</w>.
      if (j < cursor) continue;
      rebuilt.insert(rebuilt.end(), symbols.begin() + cursor, symbols.begin() + j);
      rebuilt.push_back(merged);
      cursor = j + 2;
    }
    rebuilt.insert(rebuilt.end(), symbols.begin() + cursor, symbols.end());
    symbols = std::move(rebuilt);
  }
  // The marker is stripped as often as it repeats at the end, which can leave the last symbol
  // empty, as the last fixed case expects.
  std::string& last = symbols.back();
  while (last.ends_with(END_OF_WORD_IDENTIFIER)) last.resize(last.size() - END_OF_WORD_IDENTIFIER.size());
  return symbols;
}

std::string join(const Symbols& symbols) {
  std::string text;
  for (const std::string& symbol : symbols) text += symbol;
  return text;
}

struct MergeCase {
  std::string name;
  std::string segment;
  BpeCodes rules;
  Symbols expected;
};

TEST(MergeSymbols, FollowsTheRanksTiesAndOverlaps) {
  // In the first case the symbols are G, f, o, o</w>. o+o</w> (rank 1) merges first, then G+f (3),
  // then Gf+oo</w> (7), leaving one symbol.
  const std::vector<MergeCase> cases = {
      {"lower ranks first",
       "\xC4\xA0"
       "foo",
       {{{"o", "o</w>"}, 1},
        {{"\xC4\xA0", "f"}, 3},
        {{"\xC4\xA0"
          "f",
          "oo</w>"},
         7}},
       {"\xC4\xA0"
        "foo"}},
      {"every occurrence in one step", "ababx", {{{"a", "b"}, 0}}, {"ab", "ab", "x"}},
      {"overlaps merge from the left", "aaaa", {{{"a", "a"}, 0}}, {"aa", "a", "a"}},
      {"all occurrences before the pairs they make", "ababx", {{{"a", "b"}, 5}, {{"ab", "a"}, 0}}, {"ab", "ab", "x"}},
      {"a rule ranked at the maximum merges when leftmost", "abx", {{{"a", "b"}, kMaxRank}}, {"ab", "x"}},
      {"a pair without a rule to its left ends the merging", "xab", {{{"a", "b</w>"}, kMaxRank}}, {"x", "a", "b"}},
      {"the end-of-word marker limits rules to word ends", "abab", {{{"a", "b</w>"}, 0}}, {"a", "b", "ab"}},
      {"one character", "a", {{{"a", "a"}, 0}}, {"a"}},
      {"no characters", "", {}, {}},
      {"the last symbol loses every repetition of the marker",
       "a</w>",
       {{{"<", "/"}, 0}, {{"</", "w"}, 1}, {{"</w", "></w>"}, 2}},
       {"a", ""}},
  };
  // Each case gets a fresh Merger, unlike the random test below.
  for (const MergeCase& c : cases) {
    EXPECT_EQ(Merger(c.rules).merge(c.segment), c.expected) << c.name;
  }
}

// Random rule sets over a small alphabet, with clashing ranks, rules at the
// maximum rank and word-end rules, make every rule of the loop matter.
TEST(MergeSymbols, AgreesWithTheDirectLoopOnRandomSegmentsAndRules) {
  // The fixed seed makes a failing round repeat.
  std::mt19937 random(20240611);
  const Symbols alphabet = {"a", "b", "c", "\xC4\xA0"};
  const auto pick = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
  const auto random_symbol = [&](size_t max_length) {
    std::string symbol;
    for (size_t n = 1 + pick(max_length); n > 0; --n) symbol += alphabet[pick(alphabet.size())];
    return symbol;
  };
  for (int round = 0; round < 3000; ++round) {
    BpeCodes rules;
    for (size_t n = pick(40); n > 0; --n) {
      std::string second = random_symbol(3);
      if (pick(3) == 0) second += END_OF_WORD_IDENTIFIER;
      // About one rule in ten gets kMaxRank, and ranks 0 to 14 often clash, so ties between rules
      // are decided by position.
      const int32_t rank = pick(10) == 0 ? kMaxRank : static_cast<int32_t>(pick(15));
      // A bigram drawn twice keeps the last rank.
      rules[{random_symbol(3), std::move(second)}] = rank;
    }
    // One merger for several segments, as the tokenizer keeps one.
    Merger merger(rules);
    for (int segments = 0; segments < 3; ++segments) {
      Symbols characters;
      for (size_t n = pick(40); n > 0; --n) characters.push_back(alphabet[pick(alphabet.size())]);
      const std::string segment = join(characters);
      // direct_merge gets the characters as drawn, and Merger gets their concatenation. The two
      // agree only when merge recovers the same characters, including the two-byte one.
      ASSERT_EQ(merger.merge(segment), direct_merge(characters, rules)) << "segment " << segment;
    }
  }
}

}  // namespace
}  // namespace vela_local::tokenizer
