#pragma once
// A compiled regular expression that keeps the source text it was written as.
//
//   const Pattern spaces("\\s+", Pattern::Subject::Bytes);
//   RE2::GlobalReplace(&line, spaces.re(), " ");
//   spaces.source();   // "\s+", as written
//
// The tokenizer's patterns are written for an engine whose \s, \w and \d are
// the Unicode classes and whose \s includes the vertical tab. RE2's classes
// are ASCII and its \s lacks the vertical tab, so each pattern is compiled from
// a translation made for the text it will see:
//   - Subject::Bytes: matched byte by byte, for text of ASCII characters
//     only (the Java clean-up strips everything else first). On ASCII, RE2's
//     \w, \d and \W already equal the Unicode classes; \s becomes [\t-\r ].
//   - Subject::Utf8: any UTF-8 text. \s becomes the Unicode White_Space set.
//     RE2 cannot spell Unicode \w or \d, so such patterns must not use them.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace vela_local::tokenizer {

class Pattern {
 public:
  enum class Subject { Bytes, Utf8 };

  Pattern(std::string source, Subject subject);

  const std::string& source() const { return source_; }
  const RE2& re() const { return *re_; }
  // False when the source does not compile; re() then matches nothing.
  bool ok() const { return re_->ok(); }

 private:
  std::string source_;
  std::unique_ptr<RE2> re_;  // RE2 cannot move; the pointer lets Pattern move
};

// The source with every \s spelled out as the class of white space that the
// Unicode engine means on text of `subject`.
std::string translate_white_space(std::string_view source, Pattern::Subject subject);

}  // namespace vela_local::tokenizer
