// Each clean-up pass against the pattern it stands for, replaced by the engine.

#include "tokenizer/java_clean_up.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/find_all.h"
#include "tokenizer/java_tokenizer.h"

namespace vela_local::tokenizer {
namespace {

using Strings = std::vector<std::string>;

std::string replace_by(const Pattern& pattern, std::string text, std::string_view replacement) {
  RE2::GlobalReplace(&text, pattern.re(), replacement);
  return text;
}

// QuoteMeta makes the needle literal, so each non-overlapping occurrence is erased as written,
// from left to right.
std::string erase_by_pattern(std::string text, std::string_view needle) {
  RE2::GlobalReplace(&text, RE2(RE2::QuoteMeta(needle)), "");
  return text;
}

// Each match's `digits` group becomes "[DIGIT]"; the characters around it,
// which the match takes, stay.
std::string replace_digits_by_pattern(const std::string& text) {
  const RE2& digits = DIGITS_PATTERN().re();
  // The `digits` group marks where to cut. Text between matches and the rest of each match are
  // copied unchanged.
  const int group = digits.NamedCapturingGroups().at("digits");
  std::string replaced;
  size_t copied = 0;
  testing::for_each_match(digits, text, digits.NumberOfCapturingGroups(),
                          [&](const std::vector<re2::StringPiece>& groups) {
                            // The offset comes from a pointer difference, which works because the
                            // group views point into `text`.
                            const auto begin = static_cast<size_t>(groups[group].data() - text.data());
                            replaced.append(text, copied, begin - copied);
                            replaced += "[DIGIT]";
                            // copied advances only past the group, so the match's own characters
                            // after it are copied with the next gap.
                            copied = begin + groups[group].size();
                          });
  return replaced.append(text, copied);
}

std::string clean_up_by_patterns(std::string text) {
  text = replace_by(NON_ASCII_PATTERN(), text, "");
  text = erase_by_pattern(text, "\\\"");
  text = erase_by_pattern(text, "\\'");
  text = replace_by(STRING_LITERAL_PATTERN(), text, "\"\"");
  text = replace_by(CHAR_LITERAL_PATTERN(), text, "''");
  text = replace_by(COMMENT_PATTERN(), text, "");
  return replace_digits_by_pattern(text);
}

template <typename Pass>
std::string passed(Pass pass, std::string text) {
  pass(text);
  return text;
}

// Texts of `pieces` drawn at random, up to `max_pieces` long.
Strings random_texts(const Strings& pieces, size_t count, size_t max_pieces, unsigned seed) {
  std::mt19937 random(seed);
  Strings texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    // Taking random() % (max_pieces + 1) allows texts of 0 to max_pieces pieces.
    for (size_t n = random() % (max_pieces + 1); n > 0; --n) text += pieces[random() % pieces.size()];
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(JavaCleanUp, NonAsciiAndEscapedQuotesGoAsThePatternsTakeThem) {
  for (const std::string& text :
       random_texts({"a", "\xC3\xA9", "\xFF", "\x80", "\x7F", "\\", "\"", "'", "\\\"", "\\'", "\n"}, 2000, 20, 1)) {
    ASSERT_EQ(passed(remove_non_ascii, text), replace_by(NON_ASCII_PATTERN(), text, "")) << text;
    ASSERT_EQ(passed([](std::string& t) { erase_all(t, "\\\""); }, text), erase_by_pattern(text, "\\\"")) << text;
  }
}

TEST(JavaCleanUp, LiteralsCollapseAsThePatternsMatch) {
  const Strings cases = {"",         "\"",       "\"\"",       "a\"b\"c",         "\"a\" + \"b\";\n'x' '",
                         "\"a\rb\"", "\"a\nb\"", "''\n'\r\n'", "x = \"/* y */\";"};
  // Carriage returns and line feeds inside quotes test whether a literal may span a line end; the
  // fixed cases add quotes that never close.
  Strings texts = random_texts({"\"", "'", "a", " ", "\n", "\r", "\r\n"}, 3000, 16, 2);
  texts.insert(texts.end(), cases.begin(), cases.end());
  for (const std::string& text : texts) {
    ASSERT_EQ(passed([](std::string& t) { collapse_literals(t, '"'); }, text),
              replace_by(STRING_LITERAL_PATTERN(), text, "\"\""))
        << text;
    ASSERT_EQ(passed([](std::string& t) { collapse_literals(t, '\''); }, text),
              replace_by(CHAR_LITERAL_PATTERN(), text, "''"))
        << text;
  }
}

// Texts where a "/*" never closes and line comments follow it, on its line and
// on later ones, before and after the last "*/".
TEST(JavaCleanUp, CommentsGoAsThePatternMatchesThem) {
  const Strings cases = {
      "",
      "a /* b */ c",
      "x /* y // z\nw /* v // u\n",
      "a */ b /* c // d\ne // f\n/* g",
      "a /* b */ c /* d // e */ f // g\n/* h // i\r\n// j",
      "/*/ x */ y",
      "// a */ b\nc /* d // e",
      "/* a\n// b */ c // d\n",
      "*/\n\n///\n",
      "//",
      "a/",
  };
  // Since "/" and "*" are also separate pieces, markers can arise from adjacent pieces as well as
  // from whole ones.
  Strings texts = random_texts({"/", "*", "//", "/*", "*/", "\n", "\r", "a", " "}, 3000, 30, 7);
  texts.insert(texts.end(), cases.begin(), cases.end());
  for (const std::string& text : texts) {
    ASSERT_EQ(passed(remove_comments, text), replace_by(COMMENT_PATTERN(), text, "")) << text;
  }
}

TEST(JavaCleanUp, NumbersBecomeDigitMarkersAsThePatternFindsThem) {
  const Strings cases = {"f(1, 2)", "f(1,2)", "x1 = 2;", "x = 5", " 10L; 1.5f; 0x1F;", "(1.5)", "(1.)",
                         "1",       " 1",     " 1 ",     " 1.",   " 1.2.3.4 ",         "(12.a", "\n7\n8\n"};
  // A \xFF byte or "_" next to digits tests where a number may start, and "." pieces make
  // fractions and dotted runs.
  Strings texts = random_texts({"0", "12", ".", " ", "(", "a", "_", "\n", "\xFF"}, 3000, 14, 3);
  texts.insert(texts.end(), cases.begin(), cases.end());
  for (const std::string& text : texts) {
    ASSERT_EQ(passed(replace_digits, text), replace_digits_by_pattern(text)) << text;
  }
}

TEST(JavaCleanUp, AllStepsTogetherAsThePatternsDoThem) {
  const Strings pieces = {"\"", "'", "\\\"", "\\'", "\\", "/*", "*/", "//", "/", "*",    "\n",   "\r\n", " ",
                          "\t", "1", "23",   "4.5", ".",  "x",  "_",  "(",  ")", "\xC3", "\xA9", ";"};
  // Escaped quotes, a two-byte character split into separate pieces and comment markers, all mixed
  // together, make each step act on the output of the ones before it.
  for (const std::string& text : random_texts(pieces, 3000, 40, 4)) {
    ASSERT_EQ(passed(clean_up, text), clean_up_by_patterns(text)) << text;
  }
}

}  // namespace
}  // namespace vela_local::tokenizer
