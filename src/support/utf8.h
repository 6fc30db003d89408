#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vela_local::support {

// Where a text stops being UTF-8: the number of valid bytes before the fault,
// and the length of the bad sequence (absent when the text ends inside a
// character that could still be completed).
struct Utf8Fault {
  size_t valid_up_to;
  std::optional<size_t> error_len;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// The first character of `text` (valid UTF-8, not empty) and its length in bytes.
struct CodePoint {
  char32_t value;
  size_t width;
};
CodePoint first_code_point(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

}  // namespace vela_local::support
