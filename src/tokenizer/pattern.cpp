#include "tokenizer/pattern.h"

namespace vela_local::tokenizer {
namespace {

// The members of \s inside a character class.
constexpr std::string_view kAsciiWhiteSpace = "\\t-\\r ";
// Unicode's White_Space property: the ASCII ones, NEL, NBSP, the Ogham space
// mark, the typographic spaces, the line and paragraph separators, the narrow
// and medium mathematical spaces and the ideographic space.
constexpr std::string_view kUnicodeWhiteSpace =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

RE2::Options options_for(Pattern::Subject subject) {
  RE2::Options options;
  options.set_log_errors(false);
  if (subject == Pattern::Subject::Bytes) options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

}  // namespace

std::string translate_white_space(std::string_view source, Pattern::Subject subject) {
  const std::string_view members = subject == Pattern::Subject::Bytes ? kAsciiWhiteSpace : kUnicodeWhiteSpace;
  std::string translated;
  bool in_class = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      if (source[i + 1] == 's') {
        if (in_class) {
          translated += members;
        } else {
          translated += '[';
          translated += members;
          translated += ']';
        }
      } else {
        translated += source.substr(i, 2);
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    translated += c;
  }
  return translated;
}

Pattern::Pattern(std::string source, Subject subject)
    : source_(std::move(source)),
      re_(std::make_unique<RE2>(translate_white_space(source_, subject), options_for(subject))) {}

}  // namespace vela_local::tokenizer
