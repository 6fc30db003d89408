#pragma once
// The tokenizer for Java: a clean-up of the source (non-ASCII characters,
// literals, comments and numbers), pre-tokens cut line by line, then
// byte-pair encoding.
//
//   JavaTokenizer tokenizer = JavaTokenizer::new_from(std::move(bpe_codes), std::move(vocab));
//   std::vector<std::string> tokens = tokenizer.tokenize_before(code, row, column);
//   std::string text = tokenizer.decode(generated_tokens);
//
// Not thread-safe: tokenizing updates the segment cache. The patterns below are
// compiled on first use, safely under concurrent first use. They see ASCII
// text only: NON_ASCII_PATTERN runs first and works byte by byte, so that
// every byte above 0x7F goes, even in broken UTF-8; the two "Ġ" patterns see
// the segmented text, which holds "Ġ".

#include <string>
#include <unordered_map>

#include "tokenizer/bpe.h"
#include "tokenizer/pattern.h"
#include "tokenizer/tokenizer.h"

namespace vela_local::tokenizer {

const Pattern& NON_ASCII_PATTERN();                        // [^\x00-\x7f]
const Pattern& STRING_LITERAL_PATTERN();                   // ".*"
const Pattern& CHAR_LITERAL_PATTERN();                     // '.*'
const Pattern& COMMENT_PATTERN();                          // (/\*([\r\n]|.)*?\*/)|(//.*)
const Pattern& DIGITS_PATTERN();                           // [\W](?P<digits>\d+\.?\d*)[\W]
const Pattern& MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN();   // Ġ{2,}
const Pattern& MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2();  // (Ġ\s)+

class JavaTokenizer final : public Tokenizer {
 public:
  // Takes the model file's merge rules and vocabulary; never fails.
  static JavaTokenizer new_from(BpeCodes bpe_codes, Vocab vocab);

  std::vector<std::string> tokenize_before(std::string_view code, uint64_t row_num, uint64_t col_num) override;
  std::vector<std::string> tokenize(std::string code) override;

  // The last tokens that tokenize_before(code, row_num, col_num) gives: the
  // last word whole (the last token and the unfinished pieces, ending in "@@",
  // right before it) and at least `context_tokens` tokens before it, or every
  // token when there are no more. Only the clean-up reads the whole text before
  // the cursor, since a comment or literal opened far above decides what the
  // last lines hold; the rest of the work follows the tokens returned.
  std::vector<std::string> tokenize_before_tail(std::string code, uint64_t row_num, uint64_t col_num,
                                                size_t context_tokens);
  std::string decode(std::span<const std::string> tokens) const override;

  const BpeTokenizer& bpe() const { return bpe_; }
  // Special token -> the source text that decoding puts in its place.
  const std::unordered_map<std::string, std::string>& special_token_texts() const { return special_token_texts_; }

 private:
  JavaTokenizer(BpeTokenizer bpe, std::unordered_map<std::string, std::string> special_token_texts)
      : bpe_(std::move(bpe)), special_token_texts_(std::move(special_token_texts)) {}

  BpeTokenizer bpe_;
  std::unordered_map<std::string, std::string> special_token_texts_;
};

}  // namespace vela_local::tokenizer
