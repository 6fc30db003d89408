#include "tokenizer/java_tokenizer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/error.h"
#include "support/log.h"
#include "tokenizer/java_clean_up.h"

namespace vela_local::tokenizer {
namespace {

constexpr std::string_view kTarget = "vela_local::tokenizer::java_tokenizer";
constexpr std::string_view kEndOfLine = "[EOL]";
constexpr std::string_view kDigit = "[DIGIT]";
// Tokens taken beyond the context before the need is first checked: room for
// a last word of a few pieces.
constexpr size_t kTailMargin = 16;

// The lines of `text` from the last one to the first, as for_each_line cuts
// them: `visit(line)` returns false to stop.
template <typename Visit>
void for_each_line_backwards(std::string_view text, Visit visit) {
  if (text.empty()) return;
  size_t end = text.size();
  if (text.back() == '\n') --end;  // the line feed that ends the text starts no further line
  for (;;) {
    const size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line) || feed == std::string_view::npos) return;
    end = feed;
  }
}

// The lines of `text`, first to last: cut at line feeds, each without a
// trailing carriage return; a line feed that ends the text starts no further
// line, and an empty text has none. `visit(line)` returns false to stop.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    start = end + 1;
  }
}

// Where the text before the cursor ends in `code`: the lines before the
// cursor's, then `col_num` bytes of its line. Logs and throws when the cursor
// lies outside the code.
size_t cursor_offset(std::string_view code, uint64_t row_num, uint64_t col_num) {
  const uint64_t wanted = row_num == std::numeric_limits<uint64_t>::max() ? row_num : row_num + 1;
  uint64_t lines = 0;
  std::string_view line;
  for_each_line(code, [&](std::string_view each) {
    line = each;
    return ++lines < wanted;
  });
  if (lines == 0) throw support::Error("Failed to tokenize code: no lines");
  size_t line_start = static_cast<size_t>(line.data() - code.data());
  // The cursor stands on the fresh line after a final line feed.
  if (lines == row_num && code.ends_with('\n') && col_num == 0) {
    ++lines;
    line = {};
    line_start = code.size();
  }
  if (lines - 1 != row_num) {
    support::log::error(
        kTarget, "Row num " + std::to_string(row_num) + " is invalid, total number of lines: " + std::to_string(lines));
    throw support::Error("Failed to tokenize code: invalid row_num");
  }
  const bool inside_character = col_num < line.size() && (static_cast<unsigned char>(line[col_num]) & 0xC0) == 0x80;
  if (col_num > line.size() || inside_character) {
    support::log::error(kTarget,
                        "Col num " + std::to_string(col_num) + " is invalid, current line: " + std::string(line));
    throw support::Error("Failed to tokenize code: invalid col_num");
  }
  return line_start + col_num;
}

// The lines before the cursor lose the carriage return that ends them: every
// "\r\n" of the cut text becomes "\n", in place.
void drop_line_end_carriage_returns(std::string& text) {
  size_t kept = text.find("\r\n");
  if (kept == std::string::npos) return;
  for (size_t next = kept + 1; next < text.size(); ++next) {
    if (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') continue;
    text[kept++] = text[next];
  }
  text.resize(kept);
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

// The pre-tokens of every line joined by single spaces, each line that has
// pre-tokens ending with "[EOL]", except the last line.
std::string pre_tokenize(const BpeTokenizer& bpe, std::string_view text) {
  std::string joined;
  size_t last_start = 0;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string> pre_tokens = bpe.preprocess(line);
    if (pre_tokens.empty()) return true;
    if (pre_tokens.back() != kEndOfLine) pre_tokens.emplace_back(kEndOfLine);
    for (const std::string& pre_token : pre_tokens) {
      if (!joined.empty()) joined += ' ';
      last_start = joined.size();
      joined += pre_token;
    }
    return true;
  });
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

// The segmented text's final clean-up: runs of "Ġ" go, then every "Ġ"
// followed by white space goes with that white space.
void remove_lone_whitespace_identifiers(std::string& segmented) {
  RE2::GlobalReplace(&segmented, MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN().re(), "");
  RE2::GlobalReplace(&segmented, MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2().re(), "");
}

// The tokens of `lines` (the last line first), joined in reading order and
// finished as tokenize finishes the whole text. Every line but the last ends
// with the token "[EOL]", which the final clean-up never joins to the token
// after it, so the last lines finish alone as they do within the whole text.
std::vector<std::string> join_tail(const std::vector<std::vector<std::string>>& lines) {
  std::string joined;
  bool first = true;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    for (const std::string& token : *line) {
      if (!first) joined += ' ';
      first = false;
      joined += token;
    }
  }
  remove_lone_whitespace_identifiers(joined);
  return split_at_spaces(joined);
}

// Where the last word of `tokens` starts: the last token and every unfinished
// piece (ending in "@@") right before it.
size_t word_start(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return 0;
  size_t start = tokens.size() - 1;
  while (start > 0 && tokens[start - 1].size() >= 2 && tokens[start - 1].ends_with(SUBWORD_IDENTIFIER)) --start;
  return start;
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

JavaTokenizer JavaTokenizer::new_from(BpeCodes bpe_codes, Vocab vocab) {
  std::unordered_map<std::string, std::string> special_token_texts;
  special_token_texts.emplace("[EOL]", "\n");
  special_token_texts.emplace("[STR1]", "\"\"");
  special_token_texts.emplace("[STR2]", "''");
  special_token_texts.emplace("[STR3]", "``");
  return JavaTokenizer(BpeTokenizer(std::move(bpe_codes), std::move(vocab)), std::move(special_token_texts));
}

std::vector<std::string> JavaTokenizer::tokenize_before(std::string_view code, uint64_t row_num, uint64_t col_num) {
  std::string before(code.substr(0, cursor_offset(code, row_num, col_num)));
  drop_line_end_carriage_returns(before);
  return tokenize(std::move(before));
}

std::vector<std::string> JavaTokenizer::tokenize(std::string code) {
  std::string text = std::move(code);
  clean_up(text);
  std::string segmented = bpe_.segment_text(pre_tokenize(bpe_, text));
  remove_lone_whitespace_identifiers(segmented);
  return split_at_spaces(segmented);
}

std::vector<std::string> JavaTokenizer::tokenize_before_tail(std::string code, uint64_t row_num, uint64_t col_num,
                                                             size_t context_tokens) {
  code.resize(cursor_offset(code, row_num, col_num));
  drop_line_end_carriage_returns(code);
  clean_up(code);

  // The tokens of each line, the last line first. Lines are taken until the
  // tokens hold the whole last word and `context_tokens` before it; the need
  // is checked each time the count of tokens taken doubles.
  std::vector<std::vector<std::string>> lines;
  size_t taken = 0;
  size_t wanted = context_tokens + kTailMargin;
  bool last_line = true;
  std::vector<std::string> result;
  std::vector<std::string_view> words;
  for_each_line_backwards(code, [&](std::string_view line) {
    std::vector<std::string> pre_tokens = bpe_.preprocess(line);
    if (pre_tokens.empty()) return true;
    // Every line with pre-tokens ends with "[EOL]", except the last one.
    if (pre_tokens.back() != kEndOfLine) pre_tokens.emplace_back(kEndOfLine);
    if (last_line) pre_tokens.pop_back();
    last_line = false;
    words.assign(pre_tokens.begin(), pre_tokens.end());
    lines.push_back(bpe_.segment(words));
    taken += lines.back().size();
    if (taken < wanted) return true;
    result = join_tail(lines);
    if (word_start(result) >= std::max<size_t>(context_tokens, 1)) return false;
    result.clear();
    wanted = 2 * taken;
    return true;
  });
  if (result.empty()) result = join_tail(lines);  // every line was taken
  return result;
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
