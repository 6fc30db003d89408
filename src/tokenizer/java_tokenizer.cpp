#include "tokenizer/java_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "support/error.h"
#include "support/log.h"

namespace vela_local::tokenizer {
namespace {

constexpr std::string_view kTarget = "vela_local::tokenizer::java_tokenizer";
constexpr std::string_view kEndOfLine = "[EOL]";
constexpr std::string_view kDigit = "[DIGIT]";

// The first `max_lines` lines of `text`: cut at line feeds, each without a
// trailing carriage return; a line feed that ends the text starts no further
// line, and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text, uint64_t max_lines) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size() && lines.size() < max_lines;) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Removes every occurrence of `needle`, found from the left without overlap,
// in place.
void erase_all(std::string& text, std::string_view needle) {
  size_t kept = text.find(needle);
  if (kept == std::string::npos) return;
  size_t next = kept + needle.size();
  for (size_t found; (found = text.find(needle, next)) != std::string::npos; next = found + needle.size()) {
    std::memmove(text.data() + kept, text.data() + next, found - next);
    kept += found - next;
  }
  std::memmove(text.data() + kept, text.data() + next, text.size() - next);
  text.resize(kept + text.size() - next);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  size_t start = 0;
  for (size_t found; (found = text.find(from, start)) != std::string_view::npos; start = found + from.size()) {
    replaced += text.substr(start, found - start);
    replaced += to;
  }
  replaced += text.substr(start);
  return replaced;
}

// Every number that DIGITS_PATTERN finds becomes "[DIGIT]"; the characters
// around it, which the matches take, stay.
std::string replace_digits(std::string text) {
  const RE2& digits = DIGITS_PATTERN().re();
  const int group = digits.NamedCapturingGroups().at("digits");
  std::string replaced;
  size_t copied = 0;
  bool found = false;
  for_each_match(digits, text, digits.NumberOfCapturingGroups(), [&](const std::vector<re2::StringPiece>& groups) {
    const size_t begin = static_cast<size_t>(groups[group].data() - text.data());
    replaced.append(text, copied, begin - copied);
    replaced += kDigit;
    copied = begin + groups[group].size();
    found = true;
  });
  if (!found) return text;
  replaced.append(text, copied);
  return replaced;
}

// The pre-tokens of every line joined by single spaces, each line that has
// pre-tokens ending with "[EOL]", except the last line.
std::string pre_tokenize(const BpeTokenizer& bpe, std::string_view text) {
  std::string joined;
  size_t last_start = 0;
  for (const std::string_view line : split_lines(text, std::numeric_limits<uint64_t>::max())) {
    std::vector<std::string> pre_tokens = bpe.preprocess(line);
    if (pre_tokens.empty()) continue;
    if (pre_tokens.back() != kEndOfLine) pre_tokens.emplace_back(kEndOfLine);
    for (const std::string& pre_token : pre_tokens) {
      if (!joined.empty()) joined += ' ';
      last_start = joined.size();
      joined += pre_token;
    }
  }
  if (std::string_view(joined).substr(last_start) == kEndOfLine) joined.resize(last_start == 0 ? 0 : last_start - 1);
  return joined;
}

std::vector<std::string> split_at_spaces(std::string_view text) {
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
  for (size_t start = 0;;) {
    const size_t space = text.find(' ', start);
    pieces.emplace_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return pieces;
    start = space + 1;
  }
}

}  // namespace

// Byte-wise on purpose: removing every byte above 0x7F removes every character
// above U+007F, and leaves ASCII even where the UTF-8 is broken.
const Pattern& NON_ASCII_PATTERN() {
  static const Pattern pattern("[^\\x00-\\x7f]", Pattern::Subject::Bytes);
  return pattern;
}

const Pattern& STRING_LITERAL_PATTERN() {
  static const Pattern pattern("\".*\"", Pattern::Subject::Bytes);
  return pattern;
}

const Pattern& CHAR_LITERAL_PATTERN() {
  static const Pattern pattern("'.*'", Pattern::Subject::Bytes);
  return pattern;
}

const Pattern& COMMENT_PATTERN() {
  static const Pattern pattern("(/\\*([\\r\\n]|.)*?\\*/)|(//.*)", Pattern::Subject::Bytes);
  return pattern;
}

const Pattern& DIGITS_PATTERN() {
  static const Pattern pattern("[\\W](?P<digits>\\d+\\.?\\d*)[\\W]", Pattern::Subject::Bytes);
  return pattern;
}

const Pattern& MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN() {
  static const Pattern pattern("\xC4\xA0{2,}", Pattern::Subject::Utf8);
  return pattern;
}

const Pattern& MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2() {
  static const Pattern pattern("(\xC4\xA0\\s)+", Pattern::Subject::Utf8);
  return pattern;
}

// A "/*" that no "*/" follows keeps the pattern's search going to the end of
// the text for every match after it, so text with many of them, each before a
// line comment, cost quadratic time. All of them lie past the last "*/": the
// pattern runs to the end of that line only. Further on no block comment can
// close, and each line loses what follows its first "//", as the pattern's
// line-comment branch does.
std::string remove_comments(std::string_view text) {
  const size_t last_close = text.rfind("*/");
  const size_t tail = last_close == std::string_view::npos ? 0 : std::min(text.find('\n', last_close), text.size());
  std::string removed(text.substr(0, tail));
  RE2::GlobalReplace(&removed, COMMENT_PATTERN().re(), "");
  for (std::string_view rest = text.substr(tail); !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    removed += line.substr(0, line.find("//"));
    if (end == rest.size()) break;
    removed += '\n';
    rest.remove_prefix(end + 1);
  }
  return removed;
}

JavaTokenizer JavaTokenizer::new_from(BpeCodes bpe_codes, Vocab vocab) {
  std::unordered_map<std::string, std::string> special_token_texts;
  special_token_texts.emplace("[EOL]", "\n");
  special_token_texts.emplace("[STR1]", "\"\"");
  special_token_texts.emplace("[STR2]", "''");
  special_token_texts.emplace("[STR3]", "``");
  return JavaTokenizer(BpeTokenizer(std::move(bpe_codes), std::move(vocab)), std::move(special_token_texts));
}

std::vector<std::string> JavaTokenizer::tokenize_before(std::string_view code, uint64_t row_num, uint64_t col_num) {
  const uint64_t wanted = row_num == std::numeric_limits<uint64_t>::max() ? row_num : row_num + 1;
  std::vector<std::string_view> lines = split_lines(code, wanted);
  if (lines.empty()) throw support::Error("Failed to tokenize code: no lines");
  // The cursor stands on the fresh line after a final line feed.
  if (lines.size() == row_num && code.ends_with('\n') && col_num == 0) lines.emplace_back();
  if (lines.size() - 1 != row_num) {
    support::log::error(kTarget, "Row num " + std::to_string(row_num) +
                                     " is invalid, total number of lines: " + std::to_string(lines.size()));
    throw support::Error("Failed to tokenize code: invalid row_num");
  }

  const std::string_view line = lines.back();
  const bool inside_character = col_num < line.size() && (static_cast<unsigned char>(line[col_num]) & 0xC0) == 0x80;
  if (col_num > line.size() || inside_character) {
    support::log::error(kTarget,
                        "Col num " + std::to_string(col_num) + " is invalid, current line: " + std::string(line));
    throw support::Error("Failed to tokenize code: invalid col_num");
  }
  lines.back() = line.substr(0, col_num);

  std::string before;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) before += '\n';
    before += lines[i];
  }
  return tokenize(std::move(before));
}

std::vector<std::string> JavaTokenizer::tokenize(std::string code) {
  std::string text = std::move(code);
  RE2::GlobalReplace(&text, NON_ASCII_PATTERN().re(), "");
  erase_all(text, "\\\"");
  erase_all(text, "\\'");
  RE2::GlobalReplace(&text, STRING_LITERAL_PATTERN().re(), "\"\"");
  RE2::GlobalReplace(&text, CHAR_LITERAL_PATTERN().re(), "''");
  text = remove_comments(text);
  text = replace_digits(std::move(text));

  std::string segmented = bpe_.segment_text(pre_tokenize(bpe_, text));
  RE2::GlobalReplace(&segmented, MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN().re(), "");
  RE2::GlobalReplace(&segmented, MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2().re(), "");
  return split_at_spaces(segmented);
}

std::string JavaTokenizer::decode(std::span<const std::string> tokens) const {
  std::vector<std::string> words;
  for (const std::string& token : tokens) {
    if (!words.empty() && words.back().ends_with(SUBWORD_IDENTIFIER)) {
      words.back().resize(words.back().size() - SUBWORD_IDENTIFIER.size());
      words.back() += token;
    } else {
      words.push_back(token);
    }
  }
  if (!words.empty() && words.back().ends_with(SUBWORD_IDENTIFIER)) {
    words.back().resize(words.back().size() - SUBWORD_IDENTIFIER.size());
  }

  std::string text;
  int32_t placeholder = 0;
  for (std::string& word : words) {
    word = replace_all(word, WHITESPACE_IDENTIFIER, " ");
    for (const auto& [special_token, source_text] : special_token_texts_) {
      if (word.find(special_token) == std::string::npos) continue;
      word = replace_all(word, special_token, source_text);
      break;
    }
    const size_t digit = word.find(kDigit);
    if (digit == std::string::npos) {
      text += word;
      continue;
    }
    text.append(word, 0, digit);
    text += '$';
    text += std::to_string(placeholder++);
    text.append(word, digit + kDigit.size());
  }
  return text;
}

}  // namespace vela_local::tokenizer
