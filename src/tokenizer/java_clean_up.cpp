#include "tokenizer/java_clean_up.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vela_local::tokenizer {
namespace {

constexpr std::string_view kDigit = "[DIGIT]";

// \w and \d of the patterns on bytes: [0-9A-Za-z_] and [0-9].
enum class Kind : unsigned char { Other, Digit, Letter };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = '0'; c <= '9'; ++c) kinds[c] = Kind::Digit;
  for (int c = 'a'; c <= 'z'; ++c) kinds[c] = Kind::Letter;
  for (int c = 'A'; c <= 'Z'; ++c) kinds[c] = Kind::Letter;
  kinds['_'] = Kind::Letter;
  return kinds;
}();

Kind kind(char c) { return kKinds[static_cast<unsigned char>(c)]; }
bool is_word(char c) { return kind(c) != Kind::Other; }
bool is_digit(char c) { return kind(c) == Kind::Digit; }

struct DigitsMatch {
  size_t begin;  // the digits group
  size_t end;
  size_t next;  // where the search goes on: after the non-word character that ends the match
};

// The first match of [\W](?P<digits>\d+\.?\d*)[\W] that starts at `from` or
// later, as the leftmost-first engine finds it. After a non-word character and
// a run of digits: a dot, more digits and a non-word character make the
// longest match; failing that, a dot right after the digits ends the match as
// its non-word character; else the character after the digits must be one.
std::optional<DigitsMatch> find_digits(std::string_view text, size_t from) {
  const size_t n = text.size();
  // Each run of digits is looked at once: a match takes the character before
  // it, which must not be a word character, and none starts inside it.
  for (size_t first = from + 1; first < n;) {
    if (!is_digit(text[first])) {
      ++first;
      continue;
    }
    size_t j = first;
    while (j < n && is_digit(text[j])) ++j;
    if (!is_word(text[first - 1])) {
      if (j < n && text[j] == '.') {
        size_t k = j + 1;
        while (k < n && is_digit(text[k])) ++k;
        if (k < n && !is_word(text[k])) return DigitsMatch{first, k, k + 1};
        return DigitsMatch{first, j, j + 1};
      }
      if (j < n && !is_word(text[j])) return DigitsMatch{first, j, j + 1};
    }
    first = j;
  }
  return std::nullopt;
}

}  // namespace

void remove_non_ascii(std::string& text) {
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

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

void collapse_literals(std::string& text, char quote) {
  char* const data = text.data();
  const size_t n = text.size();
  size_t kept = 0;     // the text's new end
  size_t settled = 0;  // where the bytes still to move down start
  // Only lines with a quote change; the bytes between them move down in one piece.
  for (size_t start = 0; start < n;) {
    const auto* first = static_cast<const char*>(std::memchr(data + start, quote, n - start));
    if (!first) break;
    const auto* feed = static_cast<const char*>(std::memchr(first, '\n', static_cast<size_t>(data + n - first)));
    const char* const end = feed ? feed : data + n;
    const auto* last = static_cast<const char*>(memrchr(first, quote, static_cast<size_t>(end - first)));
    start = static_cast<size_t>(end - data);
    if (last == first) continue;
    const size_t head = static_cast<size_t>(first - data) - settled;
    std::memmove(data + kept, data + settled, head);
    kept += head;
    data[kept++] = quote;
    data[kept++] = quote;
    settled = static_cast<size_t>(last - data) + 1;
  }
  std::memmove(data + kept, data + settled, n - settled);
  text.resize(kept + n - settled);
}

void remove_comments(std::string& text) {
  char* const data = text.data();
  const size_t n = text.size();
  size_t kept = 0;
  size_t settled = 0;
  // Once a "/*" finds no "*/" after it, no later one can.
  bool may_close = true;
  for (size_t i = 0; i + 1 < n;) {
    const auto* slash = static_cast<const char*>(std::memchr(data + i, '/', n - 1 - i));
    if (!slash) break;
    i = static_cast<size_t>(slash - data);
    size_t comment_end = i;
    if (data[i + 1] == '*' && may_close) {
      const size_t close = text.find("*/", i + 2);
      if (close != std::string::npos) {
        comment_end = close + 2;
      } else {
        may_close = false;
      }
    } else if (data[i + 1] == '/') {
      comment_end = std::min(text.find('\n', i + 2), n);
    }
    if (comment_end == i) {
      ++i;
      continue;
    }
    std::memmove(data + kept, data + settled, i - settled);
    kept += i - settled;
    settled = i = comment_end;
  }
  std::memmove(data + kept, data + settled, n - settled);
  text.resize(kept + n - settled);
}

void replace_digits(std::string& text) {
  size_t grown = text.size();
  size_t matches = 0;
  for (auto match = find_digits(text, 0); match; match = find_digits(text, match->next)) {
    grown = grown + kDigit.size() - (match->end - match->begin);
    ++matches;
  }
  if (matches == 0) return;
  std::string replaced;
  replaced.reserve(grown);
  size_t copied = 0;
  for (auto match = find_digits(text, 0); match; match = find_digits(text, match->next)) {
    replaced.append(text, copied, match->begin - copied);
    replaced += kDigit;
    copied = match->end;
  }
  replaced.append(text, copied);
  text = std::move(replaced);
}

void clean_up(std::string& text) {
  remove_non_ascii(text);
  erase_all(text, "\\\"");
  erase_all(text, "\\'");
  collapse_literals(text, '"');
  collapse_literals(text, '\'');
  remove_comments(text);
  replace_digits(text);
}

}  // namespace vela_local::tokenizer
