/*
 * Tests BpeTokenizer stage by stage. The stages are the fixed special tokens and pre-token
 * pattern; preprocess, which turns a line into pre-tokens with spaces marked by G;
 * isolate_special_tokens; and segment and encode, which merge by rank and split pieces the
 * vocabulary lacks. Also covered are the least-recently-used cache of merged segments and
 * split_oov with recursively_split, which undo merges. find_all and pre_tokens_by_search redo
 * preprocess with plain RE2 searches so that random lines can be checked against them.
 */
#include "tokenizer/bpe.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/find_all.h"

namespace vela_local::tokenizer {
namespace {

using Strings = std::vector<std::string>;

// This is the marker that stands in each pre-token where the line had a space.
const std::string G = "\xC4\xA0";  // WHITESPACE_IDENTIFIER

// Collects group 0, the whole match, of each successive match across the text.
Strings find_all(const Pattern& pattern, std::string_view text) {
  Strings matches;
  testing::for_each_match(pattern.re(), text, 0,
                          [&](const std::vector<re2::StringPiece>& groups) { matches.emplace_back(groups[0]); });
  return matches;
}

// The views point into `words`, which outlives the call.
Strings segment(BpeTokenizer& bpe, const Strings& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return bpe.segment(views);
}

// Keys come in the order for_each visits them; the tests below read the first as the most recent
// and the last as the next to be evicted.
std::vector<std::string> cache_keys(const BpeTokenizer& bpe) {
  std::vector<std::string> keys;
  bpe.cache().for_each([&](const std::string& key, const Strings&) {
    keys.push_back(key);
    return true;
  });
  return keys;
}

TEST(BpeTokenizer, BuildsTheFixedSpecialTokensAndPatterns) {
  const BpeTokenizer bpe({}, {});
  EXPECT_EQ(bpe.special_tokens(), (Strings{"[EOL]", "[STR1]", "[STR2]", "[STR3]", "[DIGIT]"}));
  // White space joins a following special token or word only as one \s, and joins punctuation only
  // as a plain space. "$" is excluded from the punctuation class and matched by no branch, so it
  // is skipped.
  EXPECT_EQ(bpe.pattern().source(),
            "\\s?\\[EOL\\]|\\s?\\[STR1\\]|\\s?\\[STR2\\]|\\s?\\[STR3\\]|\\s?\\[DIGIT\\]| ?[^\\s\\w_\\$]|\\s?\\w+|\\s+");
  ASSERT_TRUE(bpe.special_token_regex().has_value());
  EXPECT_EQ(bpe.special_token_regex()->source(), "\\[EOL\\]|\\[STR1\\]|\\[STR2\\]|\\[STR3\\]|\\[DIGIT\\]");
  EXPECT_EQ(MULTIPLE_WHITESPACE_PATTERN().source(), "\\s+");
  EXPECT_TRUE(bpe.bpe_codes_reverse().empty());
  EXPECT_EQ(bpe.cache().size(), 0u);
  // The capacity of 1000 is what the eviction test below overfills by one.
  EXPECT_EQ(bpe.cache().capacity(), 1000u);
}

TEST(BpeTokenizer, PatternSkipsDollarsAndTakesOneWhiteSpaceBeforeATokenOrWord) {
  const BpeTokenizer bpe({}, {});
  // In "x [DIGIT]+ y_1(" the space joins the next token or word, while "+" and "(" are single
  // punctuation. "[EOL" without its closing bracket is only punctuation followed by a word.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"a$b", {"a", "b"}},        {"a $b", {"a", " ", "b"}},
      {" [EOL]", {" [EOL]"}},     {"x [DIGIT]+ y_1(", {"x", " [DIGIT]", "+", " y_1", "("}},
      {"a  +", {"a", "  ", "+"}}, {"a\t+", {"a", "\t", "+"}},  // punctuation takes a space only
      {"[EOL", {"[", "EOL"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(find_all(bpe.pattern(), text), expected) << text;
}

TEST(BpeTokenizer, SpecialTokenRegexFindsATokenAnywhere) {
  const BpeTokenizer bpe({}, {});
  const RE2& regex = bpe.special_token_regex()->re();
  EXPECT_TRUE(RE2::PartialMatch("a[DIGIT]b", regex));
  EXPECT_TRUE(RE2::PartialMatch(G + "[STR3]", regex));
  // A token needs both brackets; the text around it does not matter.
  EXPECT_FALSE(RE2::PartialMatch("[EOL", regex));
  EXPECT_FALSE(RE2::PartialMatch("DIGIT", regex));
}

TEST(BpeTokenizer, ReverseMapKeepsOneRulePerConcatenation) {
  // Both a+bc and ab+c concatenate to "abc", and only one is kept, so the test accepts either. The
  // key keeps the </w> of the second part.
  const BpeTokenizer bpe({{{"a", "bc"}, 0}, {{"ab", "c"}, 1}, {{"x", "y</w>"}, 2}}, {});
  ASSERT_EQ(bpe.bpe_codes_reverse().size(), 2u);
  const Bigram& abc = bpe.bpe_codes_reverse().at("abc");
  EXPECT_TRUE(abc == (Bigram{"a", "bc"}) || abc == (Bigram{"ab", "c"}));
  EXPECT_EQ(bpe.bpe_codes_reverse().at("xy</w>"), (Bigram{"x", "y</w>"}));
}

TEST(BpeTokenizer, PreprocessCollapsesEveryWhiteSpaceRunToOneMarkedSpace) {
  const BpeTokenizer bpe({}, {});
  // "   " collapses to one space and so to one G. "$" and "" give no pre-tokens because no branch
  // matches them.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"if (n>[DIGIT]) { ", {"if", G + "(", "n", ">", "[DIGIT]", ")", G + "{", G}},
      {"a\vb", {"a", G + "b"}},  // the vertical tab is white space
      {"a \t\v\f\r b", {"a", G + "b"}},
      {"   ", {G}},
      {"$", {}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(bpe.preprocess(line), expected) << line;
}

// What preprocess does, written down: every white-space run replaced by one
// space through the pattern, then a search for every pre-token.
Strings pre_tokens_by_search(const BpeTokenizer& bpe, std::string line) {
  // Each run the white-space pattern matches becomes a single space before the search.
  RE2::GlobalReplace(&line, MULTIPLE_WHITESPACE_PATTERN().re(), " ");
  Strings pre_tokens;
  for (const std::string& match : find_all(bpe.pattern(), line)) {
    std::string pre_token;
    // Each space in a match becomes G; other characters are copied as they are.
    for (const char c : match) pre_token += c == ' ' ? G : std::string(1, c);
    pre_tokens.push_back(pre_token);
  }
  return pre_tokens;
}

TEST(BpeTokenizer, PreprocessAgreesWithThePatternsOnRandomLines) {
  const BpeTokenizer bpe({}, {});
  // "[DIGIT" without its bracket, a control byte and a lone non-ASCII byte test the edges of the
  // pattern's classes.
  const Strings pieces = {" ",  "  ", "\t", "\v",    "\f",     "\r",   "\n",  "a",
                          "_1", "$",  "+",  "[EOL]", "[DIGIT", "\x01", "\x80"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string line;
    for (size_t n = random() % 12; n > 0; --n) line += pieces[random() % pieces.size()];
    ASSERT_EQ(bpe.preprocess(line), pre_tokens_by_search(bpe, line)) << ::testing::PrintToString(line);
  }
}

TEST(IsolateSpecialTokens, CutsAroundEveryOccurrenceAndTrimsTheLastPiece) {
  struct Case {
    std::string segment;
    std::string token;
    std::vector<std::string_view> expected;
  };
  // A segment that is only the token comes back as one view, while "[EOL]x[EOL]" keeps an empty
  // piece before its first token. The last piece is trimmed, so " b\r\n" becomes "b" and a
  // trailing " " leaves no piece.
  const std::vector<Case> cases = {
      {G + "[EOL]", "[EOL]", {G, "[EOL]"}},
      {"[EOL]", "[EOL]", {"[EOL]"}},
      {"abc", "[EOL]", {"abc"}},
      {"[EOL]x[EOL]", "[EOL]", {"", "[EOL]", "x", "[EOL]"}},
      {"a[EOL] b\r\n", "[EOL]", {"a", "[EOL]", "b"}},
      {"a[EOL][EOL] ", "[EOL]", {"a", "[EOL]", "", "[EOL]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(isolate_special_tokens(c.segment, c.token), c.expected) << c.segment;
}

TEST(BpeTokenizer, SegmentTextKeepsUnicodeWhiteSpaceAroundTheText) {
  const std::string nbsp = "\xC2\xA0";
  const std::string line_separator = "\xE2\x80\xA8";
  // The expected strings show the leading and trailing white space written once outside the body
  // and, when it is not a space or line break, once more inside it.
  BpeTokenizer bpe({}, {nbsp + "a", "b" + line_separator, "a", "b"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b", "a b"},
      {" " + nbsp + "a b" + line_separator, " " + nbsp + nbsp + "a b" + line_separator + line_separator},
      {"\na b\r\n", "\na b\r\n"},
      // The vertical tab is white space, but the body is trimmed of spaces and line breaks only.
      {"\x0B"
       "a",
       "\x0B\x0B@@ a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(bpe.segment_text(text), expected) << text;
}

TEST(BpeTokenizer, EncodeMergesByRankAndSplitsWhatTheVocabularyLacks) {
  const BpeCodes rules = {
      {{"o", "o</w>"}, 1}, {{G, "f"}, 3}, {{G + "f", "oo</w>"}, 7}, {{"a", "b"}, 0}, {{"a", "a"}, 0}};
  BpeTokenizer without_vocab(rules, {});
  // Without a vocabulary nothing is split, so encode returns the merged symbols with no "@@".
  EXPECT_EQ(without_vocab.encode(G + "foo"), (Strings{G + "foo"}));
  EXPECT_EQ(without_vocab.encode("ababx"), (Strings{"ab", "ab", "x"}));
  EXPECT_EQ(without_vocab.encode("aaaa"), (Strings{"aa", "a", "a"}));

  // With a vocabulary, G+foo merges to one symbol the vocabulary lacks, so it is split back by its
  // last rule into G+f and oo. The part that does not end the word takes "@@".
  BpeTokenizer with_vocab(rules, {G + "f@@", "oo"});
  EXPECT_EQ(segment(with_vocab, {G + "foo"}), (Strings{G + "f@@", "oo"}));
}

TEST(BpeTokenizer, SegmentMarksPiecesPerSegmentAndCachesOnlyFullMerges) {
  // "abx" merges to ab and x, and ab does not end the word, so it becomes ab@@. A special token is
  // cut out, and the text on each side is segmented alone, so "ab" before [DIGIT] ends its own
  // word and takes no "@@".
  BpeTokenizer bpe({{{"a", "b"}, 0}}, {"word", "ab@@", "ab", "x"});
  const std::vector<std::pair<Strings, Strings>> cases = {
      {{}, {}},
      {{"", "word"}, {"word"}},
      {{"abx"}, {"ab@@", "x"}},
      {{G + "[EOL]"}, {G, "[EOL]"}},
      {{"ab[DIGIT]ab"}, {"ab", "[DIGIT]", "ab"}},
      {{"[STR1]", "+"}, {"[STR1]", "+"}},
  };
  for (const auto& [words, expected] : cases)
    EXPECT_EQ(segment(bpe, words), expected) << ::testing::PrintToString(words);
  // Neither the words of the vocabulary, nor the special tokens, nor one byte.
  std::vector<std::string> keys = cache_keys(bpe);
  std::sort(keys.begin(), keys.end());
  // G is two bytes, so unlike "x" and "+" it is cached.
  EXPECT_EQ(keys, (Strings{"abx", G}));

  EXPECT_EQ(segment(bpe, {"abx"}), (Strings{"ab@@", "x"}));
  EXPECT_EQ(cache_keys(bpe).front(), "abx");  // the hit made it the most recent
}

TEST(BpeTokenizer, CacheEvictsTheLeastRecentlyUsedSegment) {
  BpeTokenizer bpe({{{"a", "b"}, 0}}, {});
  const auto segment_for = [](int i) { return "ab" + std::to_string(i); };
  // 1001 distinct segments into 1000 places evict ab0, which leaves ab1 least recent. Encoding ab0
  // again misses, merges it to ab and 0, makes it the most recent and evicts ab1, leaving ab2
  // last.
  for (int i = 0; i < 1001; ++i) bpe.encode(segment_for(i));
  EXPECT_EQ(bpe.cache().size(), 1000u);
  EXPECT_EQ(cache_keys(bpe).back(), segment_for(1));
  EXPECT_EQ(bpe.encode(segment_for(0)), (Strings{"ab", "0"}));
  EXPECT_EQ(cache_keys(bpe).front(), segment_for(0));
  EXPECT_EQ(cache_keys(bpe).back(), segment_for(2));
}

TEST(BpeTokenizer, CacheKeepsNoSegmentLongerThanItsBound) {
  BpeTokenizer bpe({{{"a", "b"}, 0}}, {});
  // longest is exactly kMaxCachedSegmentBytes long, and too_long is one byte more. Each merges to
  // "ab" plus one piece per x, which is size - 1 pieces.
  const std::string longest = "ab" + std::string(BpeTokenizer::kMaxCachedSegmentBytes - 2, 'x');
  const std::string too_long = longest + "x";
  // A second pass shows the too-long segment gives the same pieces with no cache entry.
  for (int pass = 0; pass < 2; ++pass) {
    const Strings pieces = bpe.encode(too_long);
    ASSERT_EQ(pieces.size(), too_long.size() - 1);
    EXPECT_EQ(pieces.front(), "ab");
  }
  EXPECT_EQ(bpe.encode(longest).size(), longest.size() - 1);
  EXPECT_EQ(cache_keys(bpe), Strings{longest});
}

TEST(BpeTokenizer, EmptySegmentGivesNoPieces) {
  BpeTokenizer bpe({}, {"x"});
  // Isolating the token leaves an empty piece before it.
  EXPECT_EQ(segment(bpe, {"[EOL]x"}), (Strings{"[EOL]", "x"}));
}

struct SplitCase {
  std::string name;
  Vocab vocab;
  Strings pieces;
  Strings expected;
};

TEST(BpeTokenizer, SplitOovUndoesMergesUntilTheVocabularyHoldsTheParts) {
  const BpeCodes rules = {
      {{"a", "b"}, 0}, {{"ab", "c</w>"}, 1}, {{"ab", "c"}, 2}, {{"x", "yz</w>"}, 3}, {{"y", "z</w>"}, 4}};
  // The last piece is looked up in its end-of-word form, so "abc" alone uses ab + c</w>, while
  // "abc" before "d" uses ab + c. A part the vocabulary holds, with "@@" when it does not end the
  // word, is kept; any other part is split again.
  const std::vector<SplitCase> cases = {
      {"word-final piece split by its end-of-word rule", {"ab@@", "c"}, {"abc"}, {"ab", "c"}},
      {"left half split again", {"a@@", "b@@", "c"}, {"abc"}, {"a", "b", "c"}},
      {"continuing piece split by its bare key", {"ab@@", "c@@", "d"}, {"abc", "d"}, {"ab", "c", "d"}},
      {"no rule: the piece stays", {"x"}, {"q"}, {"q"}},
      {"the right half of a word-final rule split again", {"x@@", "y@@", "z"}, {"xyz"}, {"x", "y", "z"}},
      {"a piece the vocabulary holds is not split", {"abc", "ab@@"}, {"ab", "abc"}, {"ab", "abc"}},
      {"parts stand where their piece stood", {"c"}, {"ab", "abc"}, {"a", "b", "a", "b", "c"}},
  };
  for (const SplitCase& c : cases) {
    const BpeTokenizer bpe(rules, c.vocab);
    EXPECT_EQ(bpe.split_oov(c.pieces), c.expected) << c.name;
  }
}

TEST(BpeTokenizer, SplitThatDoesNotShortenThePieceReturnsItWhole) {
  // Each rule rebuilds its piece from a part as long as the piece: q = "" + q, r</w> = r + </w>,
  // s</w> = s</w> + "". Splitting would not shorten anything, so the piece comes back whole.
  const BpeTokenizer bpe({{{"", "q"}, 0}, {{"r", "</w>"}, 1}, {{"s</w>", ""}, 2}}, {"x"});
  EXPECT_EQ(bpe.recursively_split("q", false), (Strings{"q"}));
  EXPECT_EQ(bpe.recursively_split("r", true), (Strings{"r"}));
  EXPECT_EQ(bpe.recursively_split("s", true), (Strings{"s"}));
  EXPECT_EQ(bpe.split_oov(Strings{"q", "r"}), (Strings{"q", "r"}));
}

}  // namespace
}  // namespace vela_local::tokenizer
