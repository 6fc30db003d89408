/*
 * Builds a random text line by line from a fixed list of fragments. Each line is empty, three
 * spaces, or a run of fragments, and ends in LF or, one time in five, CRLF. Every choice comes
 * from the caller's generator, so a fixed seed gives the same text again.
 */
#pragma once
// Random Java-like text for the tests that compare the bounded tokenization
// with the whole one: block comments opened and closed far apart, literals
// with escapes, numbers, long words, blank and white-space-only lines, CRLF
// and non-ASCII characters.

#include <random>
#include <string>
#include <vector>

namespace vela_local::testing {

// `lines` counts the line ends drawn before the final one may be dropped. Each call advances the
// generator many times, so two calls on one generator give different texts.
inline std::string random_java_text(std::mt19937& random, size_t lines) {
  // Fragments are picked uniformly, so the doubled space is twice as likely. Quotes, backslashes
  // and comment markers come alone as well as paired, so literals and comments often stay open
  // across lines. A lone "\r" gives a carriage return that no LF follows.
  static const std::vector<std::string> kPieces = {"int",
                                                   " ",
                                                   " ",
                                                   "x1",
                                                   "=",
                                                   "42",
                                                   "3.5",
                                                   ";",
                                                   "(",
                                                   ")",
                                                   "{",
                                                   "}",
                                                   ".",
                                                   "\"s\"",
                                                   "\"",
                                                   "'c'",
                                                   "'",
                                                   "\\",
                                                   "\\\"",
                                                   "\\'",
                                                   "/*",
                                                   "*/",
                                                   "//",
                                                   "/",
                                                   "*",
                                                   "$",
                                                   "\t",
                                                   "\v",
                                                   "caf\xC3\xA9",
                                                   "\xE2\x80\x94",
                                                   "[EOL]",
                                                   "Foo",
                                                   "bar_baz",
                                                   "@",
                                                   "count",
                                                   "\r",
                                                   "aVeryLongIdentifierThatNoVocabularyHolds"};
  std::string text;
  for (size_t line = 0; line < lines; ++line) {
    // Two of the eight cases give near-empty lines. The other six can still draw zero fragments,
    // since random() % 12 may be 0.
    switch (random() % 8) {
      case 0: break;  // blank
      case 1: text += "   "; break;
      default:
        for (size_t n = random() % 12; n > 0; --n) text += kPieces[random() % kPieces.size()];
    }
    text += random() % 5 == 0 ? "\r\n" : "\n";
  }
  // Half the time the last line end is removed, both bytes of a CRLF, so texts that stop mid-line
  // are covered too.
  if (random() % 2) text.resize(text.size() - (text.ends_with("\r\n") ? 2 : 1));  // no final line end
  return text;
}

}  // namespace vela_local::testing
