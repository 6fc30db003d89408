#include "tokenizer/bpe.h"

#include <algorithm>
#include <utility>

#include "tokenizer/bpe_merge.h"

namespace vela_local::tokenizer {
namespace {

constexpr std::string_view kLineBreaksAndSpaces = " \r\n";

std::string_view trim(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::optional<Pattern> special_token_regex_for(const std::vector<std::string>& special_tokens) {
  if (special_tokens.empty()) return std::nullopt;
  std::string source;
  for (const std::string& token : special_tokens) {
    if (!source.empty()) source += '|';
    source += RE2::QuoteMeta(token);
  }
  Pattern regex(std::move(source), Pattern::Subject::Utf8);
  if (!regex.ok()) return std::nullopt;
  return regex;
}

// Tried in order at each place: a special token, one punctuation character, a
// run of word characters, a run of white space; each but the last may take the
// white space before it. No alternative matches "$", so "$" is skipped.
std::string pre_tokenization_source(const std::vector<std::string>& special_tokens) {
  std::string source;
  for (const std::string& token : special_tokens) {
    source += "\\s?";
    source += RE2::QuoteMeta(token);
    source += '|';
  }
  source += " ?[^\\s\\w_\\$]";
  source += "|\\s?\\w+";
  source += "|\\s+";
  return source;
}

// Length of the white space (Unicode's White_Space) that starts `text`.
size_t leading_white_space(std::string_view text) {
  static const Pattern white_space("\\s+", Pattern::Subject::Utf8);
  re2::StringPiece match;
  if (!white_space.re().Match(text, 0, text.size(), RE2::ANCHOR_START, &match, 1)) return 0;
  return match.size();
}

// Length of the white space (Unicode's White_Space) that ends `text`.
size_t trailing_white_space(std::string_view text) {
  static const Pattern white_space("\\s+\\z", Pattern::Subject::Utf8);
  re2::StringPiece match;
  if (!white_space.re().Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return 0;
  return match.size();
}

// The members of MULTIPLE_WHITESPACE_PATTERN's \s on bytes: tab, line feed,
// vertical tab, form feed, carriage return and space.
bool is_white_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `line` with every run of white space replaced by one space: what replacing
// every match of MULTIPLE_WHITESPACE_PATTERN does, without running the pattern
// once for every space between two tokens.
std::string collapse_white_space(std::string_view line) {
  std::string collapsed;
  collapsed.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (!is_white_space_byte(line[i])) {
      collapsed += line[i++];
      continue;
    }
    collapsed += ' ';
    while (i < line.size() && is_white_space_byte(line[i])) ++i;
  }
  return collapsed;
}

}  // namespace

const Pattern& MULTIPLE_WHITESPACE_PATTERN() {
  static const Pattern pattern("\\s+", Pattern::Subject::Bytes);
  return pattern;
}

std::vector<std::string_view> isolate_special_tokens(std::string_view segment, std::string_view special_token) {
  if (segment == special_token || segment.find(special_token) == std::string_view::npos) return {segment};
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t found; (found = segment.find(special_token, start)) != std::string_view::npos;) {
    segments.push_back(segment.substr(start, found - start));
    segments.push_back(special_token);
    start = found + special_token.size();
  }
  const std::string_view last = trim(segment.substr(start), kLineBreaksAndSpaces);
  if (!last.empty()) segments.push_back(last);
  return segments;
}

BpeTokenizer::BpeTokenizer(BpeCodes bpe_codes, Vocab vocab)
    : bpe_codes_(std::move(bpe_codes)),
      vocab_(std::move(vocab)),
      special_tokens_{"[EOL]", "[STR1]", "[STR2]", "[STR3]", "[DIGIT]"},
      special_token_regex_(special_token_regex_for(special_tokens_)),
      pattern_(pre_tokenization_source(special_tokens_), Pattern::Subject::Bytes),
      cache_(kCacheCapacity),
      merger_(std::make_unique<Merger>(bpe_codes_)) {
  // Of two rules with the same concatenation, the later in iteration order stays.
  bpe_codes_reverse_.reserve(bpe_codes_.size());
  for (const auto& [rule, rank] : bpe_codes_) bpe_codes_reverse_.insert_or_assign(rule.first + rule.second, rule);
}

BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

std::vector<std::string> BpeTokenizer::preprocess(std::string_view line) const {
  const std::string collapsed = collapse_white_space(line);
  std::vector<std::string> pre_tokens;
  // Tried at each place in turn, a match found from the left is the one a
  // search would find; a place where none starts ("$") is skipped. An anchored
  // match needs no second pass to find where the match starts.
  re2::StringPiece match;
  for (size_t position = 0; position < collapsed.size();) {
    if (!pattern_.re().Match(collapsed, position, collapsed.size(), RE2::ANCHOR_START, &match, 1)) {
      ++position;
      continue;
    }
    std::string pre_token;
    for (const char c : match) {
      if (c == ' ') {
        pre_token += WHITESPACE_IDENTIFIER;
      } else {
        pre_token += c;
      }
    }
    pre_tokens.push_back(std::move(pre_token));
    position += match.size();
  }
  return pre_tokens;
}

std::string BpeTokenizer::segment_text(std::string_view text) {
  const size_t leading = leading_white_space(text);
  std::string result(text.substr(0, leading));

  const std::string_view body = trim(text, kLineBreaksAndSpaces);
  std::vector<std::string_view> words;
  words.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), ' ')) + 1);
  for (size_t start = 0;;) {
    const size_t space = body.find(' ', start);
    words.push_back(body.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  const std::vector<std::string> tokens = segment(words);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) result += ' ';
    result += tokens[i];
  }

  const size_t trailing = trailing_white_space(text);
  if (trailing > 0 && trailing < text.size()) result += text.substr(text.size() - trailing);
  return result;
}

std::vector<std::string> BpeTokenizer::segment(std::span<const std::string_view> words) {
  std::vector<std::string> output;
  output.reserve(words.size());
  std::vector<std::string_view> segments;
  std::vector<std::string_view> isolated;
  for (const std::string_view word : words) {
    if (word.empty()) continue;
    segments.assign(1, word);
    for (const std::string& special_token : special_tokens_) {
      // Most words hold no special token; they need no list of their own.
      if (word.find(special_token) == std::string_view::npos) continue;
      isolated.clear();
      for (const std::string_view segment : segments) {
        for (const std::string_view part : isolate_special_tokens(segment, special_token)) isolated.push_back(part);
      }
      segments.swap(isolated);
    }
    for (const std::string_view segment : segments) {
      if (vocab_.contains(std::string(segment))) {
        output.emplace_back(segment);
        continue;
      }
      std::vector<std::string> pieces = encode(segment);
      for (size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i] += SUBWORD_IDENTIFIER;
      for (std::string& piece : pieces) output.push_back(std::move(piece));
    }
  }
  return output;
}

std::vector<std::string> BpeTokenizer::encode(std::string_view segment) {
  std::string key(segment);
  if (const std::vector<std::string>* cached = cache_.get(key)) return *cached;
  if (special_token_regex_ && RE2::PartialMatch(segment, special_token_regex_->re())) return {key};
  if (segment.size() == 1) return {key};

  std::vector<std::string> pieces = merger_->merge(segment);
  if (!vocab_.empty()) pieces = split_oov(pieces);
  if (key.size() <= kMaxCachedSegmentBytes) cache_.put(std::move(key), pieces);
  return pieces;
}

std::vector<std::string> BpeTokenizer::split_oov(std::span<const std::string> pieces) const {
  std::vector<std::string> result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool final = i + 1 == pieces.size();
    if (in_vocab(pieces[i], final)) {
      result.push_back(pieces[i]);
      continue;
    }
    for (std::string& part : recursively_split(pieces[i], final)) result.push_back(std::move(part));
  }
  return result;
}

std::vector<std::string> BpeTokenizer::recursively_split(std::string segment, bool final) const {
  // Depth first with a stack of its own, so that a long chain of rules cannot
  // exhaust the call stack. The pieces below the top one have their
  // vocabulary test still to pass.
  struct Part {
    std::string text;
    bool final;
    bool test_vocab;
  };
  std::vector<std::string> result;
  std::vector<Part> stack;
  stack.push_back({std::move(segment), final, false});
  while (!stack.empty()) {
    Part part = std::move(stack.back());
    stack.pop_back();
    if (part.test_vocab && in_vocab(part.text, part.final)) {
      result.push_back(std::move(part.text));
      continue;
    }
    const auto rule = bpe_codes_reverse_.find(part.final ? part.text + std::string(END_OF_WORD_IDENTIFIER) : part.text);
    if (rule == bpe_codes_reverse_.end()) {
      result.push_back(std::move(part.text));
      continue;
    }
    std::string left = rule->second.first;
    std::string right = rule->second.second;
    if (part.final && right.ends_with(END_OF_WORD_IDENTIFIER))
      right.resize(right.size() - END_OF_WORD_IDENTIFIER.size());
    // A rule with an empty half would split the piece into itself forever.
    if (left.size() >= part.text.size() || right.size() >= part.text.size()) {
      result.push_back(std::move(part.text));
      continue;
    }
    stack.push_back({std::move(right), part.final, true});
    stack.push_back({std::move(left), false, true});
  }
  return result;
}

bool BpeTokenizer::in_vocab(std::string_view piece, bool final) const {
  std::string entry(piece);
  if (!final) entry += SUBWORD_IDENTIFIER;
  return vocab_.contains(entry);
}

}  // namespace vela_local::tokenizer
