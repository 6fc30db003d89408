#pragma once
// Byte-pair encoding of pre-tokenised code: the merge rules and vocabulary of
// the model file, the segment cache, and the splitting of pieces the
// vocabulary lacks.
//
//   BpeTokenizer bpe(std::move(bpe_codes), std::move(vocab));
//   bpe.segment_text("public Ġstatic Ġvoid");
//   // "public Ġstat@@ ic Ġvoid" when the vocabulary has "Ġstat@@" and "ic" but not "Ġstatic"
//
// Token strings mark a preceding space with WHITESPACE_IDENTIFIER and a piece
// that continues into the next token with a trailing SUBWORD_IDENTIFIER.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/lru_cache.h"
#include "tokenizer/pattern.h"

namespace vela_local::tokenizer {

// One byte-pair merge rule: the left symbol and the right symbol it merges with.
struct Bigram {
  std::string first;
  std::string second;
  bool operator==(const Bigram&) const = default;
};

struct BigramHash {
  size_t operator()(const Bigram& bigram) const {
    const size_t h = std::hash<std::string>{}(bigram.first);
    return h ^ (std::hash<std::string>{}(bigram.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Merge rule -> rank; lower ranks merge first.
using BpeCodes = std::unordered_map<Bigram, int32_t, BigramHash>;
using Vocab = std::unordered_set<std::string>;

// "Ġ" (U+0120): a space that preceded the token's text.
inline constexpr std::string_view WHITESPACE_IDENTIFIER = "\xC4\xA0";
// Ends every piece of a word but the last.
inline constexpr std::string_view SUBWORD_IDENTIFIER = "@@";
// Ends the last symbol of a word while merge rules apply.
inline constexpr std::string_view END_OF_WORD_IDENTIFIER = "</w>";

// "\s+": a run of white space. Sees cleaned, ASCII-only lines.
const Pattern& MULTIPLE_WHITESPACE_PATTERN();

// `segment` cut around every occurrence of `special_token`, which stands alone
// between the pieces; the last piece is trimmed of spaces, carriage returns and
// line feeds, and dropped when that empties it. The views point into the two
// arguments.
std::vector<std::string_view> isolate_special_tokens(std::string_view segment, std::string_view special_token);

class Merger;

class BpeTokenizer {
 public:
  using Cache = support::LruCache<std::string, std::vector<std::string>>;
  static constexpr size_t kCacheCapacity = 1000;
  // The cache outlives requests, and a client can send a word as long as its
  // message; a longer segment is merged each time, so that the entries kept
  // stay small. Words of code are far shorter.
  static constexpr size_t kMaxCachedSegmentBytes = 256;

  BpeTokenizer(BpeCodes bpe_codes, Vocab vocab);
  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  ~BpeTokenizer();

  // The pre-tokens of one cleaned (ASCII) line, every space written as
  // WHITESPACE_IDENTIFIER.
  std::vector<std::string> preprocess(std::string_view line) const;

  // The words of `text` (separated by single spaces) cut into subword tokens,
  // joined by single spaces; white space around the text is kept.
  std::string segment_text(std::string_view text);

  // The output tokens of `words`, in order; empty words give nothing.
  std::vector<std::string> segment(std::span<const std::string_view> words);

  // The pieces of a segment that the vocabulary does not hold: merged by the
  // rules, then split where the vocabulary lacks a piece. Cached up to
  // kMaxCachedSegmentBytes.
  std::vector<std::string> encode(std::string_view segment);

  // `pieces` (one segment's, the last ending the word) with each piece the
  // vocabulary lacks replaced by the parts its merges came from.
  std::vector<std::string> split_oov(std::span<const std::string> pieces) const;

  // Undoes the merge that built `segment` (ending the word when `final`) and,
  // through its halves, every merge down to parts the vocabulary holds or no
  // rule built. A split that does not shorten the piece returns it whole.
  std::vector<std::string> recursively_split(std::string segment, bool final) const;

  const BpeCodes& bpe_codes() const { return bpe_codes_; }
  const std::unordered_map<std::string, Bigram>& bpe_codes_reverse() const { return bpe_codes_reverse_; }
  const Vocab& vocab() const { return vocab_; }
  const std::vector<std::string>& special_tokens() const { return special_tokens_; }
  const std::optional<Pattern>& special_token_regex() const { return special_token_regex_; }
  const Pattern& pattern() const { return pattern_; }
  const Cache& cache() const { return cache_; }

 private:
  // Whether the vocabulary holds `piece`, marked as continuing unless `final`.
  bool in_vocab(std::string_view piece, bool final) const;

  BpeCodes bpe_codes_;
  std::unordered_map<std::string, Bigram> bpe_codes_reverse_;
  Vocab vocab_;
  std::vector<std::string> special_tokens_;
  std::optional<Pattern> special_token_regex_;
  Pattern pattern_;
  Cache cache_;
  std::unique_ptr<Merger> merger_;  // the merge rules in the merge loop's own form
};

}  // namespace vela_local::tokenizer
