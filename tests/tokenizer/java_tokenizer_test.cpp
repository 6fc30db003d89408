/*
 * Tests the Java tokenizer end to end: its fixed regex patterns, the clean-up and pre-token cuts
 * behind tokenize, the byte-pair splitting of words the vocabulary lacks, cutting code at a row
 * and column cursor, and decode back to text. Most cases build a tokenizer whose vocabulary
 * already holds every expected token, so that a mismatch points at the clean-up rather than at the
 * merges. The cursor tests first check tokenize_before against tokenize of the text before the
 * cursor. They then check tokenize_before_tail, on random and corpus text, as a suffix of
 * tokenize_before's result that keeps the whole last word.
 */
#include "tokenizer/java_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "support/error.h"
#include "testing/fixtures.h"
#include "testing/java_text.h"

namespace vela_local::tokenizer {
namespace {

using Strings = std::vector<std::string>;

// The two UTF-8 bytes of the character Ġ, which stands for a space folded into the start of the
// next token: "if (" gives "if" and G + "(", and decode turns it back into " ".
const std::string G = "\xC4\xA0";  // WHITESPACE_IDENTIFIER

// A tokenizer whose vocabulary holds `tokens`, so that the byte-pair stage
// leaves them whole: what comes out is what the clean-up and pre-tokens made.
JavaTokenizer holding(const Strings& tokens) {
  // No merge rules are passed, so only the vocabulary decides what the byte-pair stage keeps
  // whole; callers append G so that a lone Ġ survives too.
  return JavaTokenizer::new_from({}, Vocab(tokens.begin(), tokens.end()));
}

// Lengths count bytes, so G adds two: G + "{2,}" is 2 + 4 = 6, and "(" + G + "\\s)+" is 1 + 2 + 2
// + 2 = 7.
TEST(JavaTokenizer, PatternsKeepTheirSourceTextByteForByte) {
  // Each entry refers to the pattern object the function returns instead of holding a copy of it.
  const std::vector<std::tuple<std::string, const Pattern&, std::string, size_t>> cases = {
      {"non-ASCII", NON_ASCII_PATTERN(), "[^\\x00-\\x7f]", 12},
      {"string literal", STRING_LITERAL_PATTERN(), "\".*\"", 4},
      {"char literal", CHAR_LITERAL_PATTERN(), "'.*'", 4},
      {"comment", COMMENT_PATTERN(), "(/\\*([\\r\\n]|.)*?\\*/)|(//.*)", 27},
      {"digits", DIGITS_PATTERN(), "[\\W](?P<digits>\\d+\\.?\\d*)[\\W]", 29},
      {"Ġ runs", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN(), G + "{2,}", 6},
      {"Ġ and white space", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), "(" + G + "\\s)+", 7},
  };
  for (const auto& [name, pattern, source, length] : cases) {
    EXPECT_EQ(pattern.source(), source) << name;
    EXPECT_EQ(pattern.source().size(), length) << name;
    EXPECT_TRUE(pattern.ok()) << name;
  }
}

// The patterns must match per character, not per byte: G + "\xA0" fails G{2,} because the
// quantifier covers both bytes of Ġ, and \s takes in vertical tab, NEL, no-break space and the
// line separator.
TEST(JavaTokenizer, PatternsMatchAsTheUnicodeEngineDoes) {
  const std::vector<std::tuple<std::string, const Pattern&, std::string, bool>> cases = {
      {"a dot matches a carriage return", STRING_LITERAL_PATTERN(), "\"a\rb\"", true},
      {"a dot stops at a line feed", STRING_LITERAL_PATTERN(), "\"a\nb\"", false},
      {"Ġ{2,} counts characters", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN(), G + G, true},
      {"one Ġ is not a run", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN(), G + "\xA0", false},
      {"Ġ then a space", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + " ", true},
      {"Ġ then a vertical tab", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + "\v", true},
      {"Ġ then NEL", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + "\xC2\x85", true},
      {"Ġ then a no-break space", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + "\xC2\xA0", true},
      {"Ġ then a line separator", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + "\xE2\x80\xA8", true},
      {"Ġ then a letter", MULTIPLE_WHITESPACE_IDENTIFIER_PATTERN2(), G + "a", false},
      {"a lone byte above 0x7F", NON_ASCII_PATTERN(), "\xFF", true},
      {"a vertical tab collapses", MULTIPLE_WHITESPACE_PATTERN(), "\v", true},
  };
  for (const auto& [name, pattern, text, matches] : cases) {
    // PartialMatch searches anywhere in the text, so a case passes if any substring matches.
    EXPECT_EQ(RE2::PartialMatch(text, pattern.re()), matches) << name;
  }
}

// Only four markers have fixed decode texts; [DIGIT] is a special token without one, since decode
// numbers it as $0, $1 and so on.
TEST(JavaTokenizer, BuildsTheDecodeTextsOfTheSpecialTokens) {
  const JavaTokenizer tokenizer = JavaTokenizer::new_from({{{"a", "b"}, 0}}, {"ab"});
  const std::unordered_map<std::string, std::string> expected = {
      {"[EOL]", "\n"}, {"[STR1]", "\"\""}, {"[STR2]", "''"}, {"[STR3]", "``"}};
  EXPECT_EQ(tokenizer.special_token_texts(), expected);
  EXPECT_EQ(tokenizer.bpe().special_tokens(), (Strings{"[EOL]", "[STR1]", "[STR2]", "[STR3]", "[DIGIT]"}));
  // The given merge rule and vocabulary entry are kept as they are, with no special tokens added
  // to either.
  EXPECT_EQ(tokenizer.bpe().bpe_codes().size(), 1u);
  EXPECT_EQ(tokenizer.bpe().vocab().size(), 1u);
}

// The comment "// max" goes but its line feed stays as [EOL]; 10 sits between '>' and ')' and
// becomes [DIGIT]; 'x' shrinks to an empty char literal; the two leading spaces fold into one Ġ;
// the final line feed leaves nothing.
TEST(JavaTokenizer, TokenizeWorkedExample) {
  const Strings expected = {"if",    G + "(", "n",     ">",     "[DIGIT]", ")", G + "{",
                            "[EOL]", G + "c", G + "=", G + "'", "'",       ";"};
  Strings vocab = expected;
  vocab.push_back(G);
  JavaTokenizer tokenizer = holding(vocab);
  EXPECT_EQ(tokenizer.tokenize("if (n>10) { // max\n  c = 'x';\n"), expected);
}

struct TokenizeCase {
  std::string name;
  std::string code;
  Strings expected;
};

TEST(JavaTokenizer, TokenizeCleansUpJavaAndCutsPreTokens) {
  const std::vector<TokenizeCase> cases = {
      {"empty", "", {""}},
      {"line feeds only", "\n\n\n", {""}},
      {"dollars only", "$$\n$", {""}},
      {"spaces only", "   ", {G}},
      {"a dollar never reaches a token", "$x", {"x"}},
      {"a final lone Ġ stays", "x = ", {"x", G + "=", G}},
      {"one pair of quotes from the first to the last", "s = \"a\" + \"b\";", {"s", G + "=", G + "\"", "\"", ";"}},
      {"escaped quotes go first", "\"a\\\"b\" '\\''", {"\"", "\"", G + "'", "'"}},
      // A Ġ before a special token becomes a segment of its own, which the final clean-up drops.
      {"numbers between non-word characters", "f(1, 2)", {"f", "(", "[DIGIT]", ",", "[DIGIT]", ")"}},
      {"a separator shared by two numbers", "f(1,2)", {"f", "(", "[DIGIT]", ",", "2", ")"}},
      {"a number glued to a name", "x1 = 2;", {"x1", G + "=", "[DIGIT]", ";"}},
      {"a number at the very end", "x = 5", {"x", G + "=", G + "5"}},
      {"a decimal number", "(1.5)", {"(", "[DIGIT]", ")"}},
      {"a trailing dot goes with the number", "(1.)", {"(", "[DIGIT]", ")"}},
      {"suffixed numbers", " 10L; 1.5f; 0x1F;", {G + "10L", ";", "[DIGIT]", ".", "5f", ";", G + "0x1F", ";"}},
      {"a block comment", "/* a */ b", {G + "b"}},
      {"an unclosed block comment stays", "/* a", {"/", "*", G + "a"}},
      {"a block comment across lines", "a /* b\r\n c */d", {"a", G + "d"}},
      {"a line comment keeps its line feed", "a // b\nc", {"a", "[EOL]", "c"}},
      {"a quote inside a comment swallows its end", "/* it's */ x = 'c';", {"/", "*", G + "it", "'", "'", ";"}},
      {"the text [EOL] ends its line", "a[EOL]\nb", {"a", "[EOL]", "b"}},
      {"a space before [EOL] at a line end", "a [EOL]\nb", {"a", "[EOL]", "[EOL]", "b"}},
      {"carriage returns and tabs", "a\r\n\tb\r\n", {"a", "[EOL]", G + "b"}},
      {"characters above U+007F vanish", "caf\xC3\xA9 = 1;", {"caf", G + "=", "[DIGIT]", ";"}},
      {"broken UTF-8 vanishes too",
       "ca\xFF\xC3"
       "b",
       {"cab"}},
      {"a blank line adds nothing", "a\n\nb", {"a", "[EOL]", "b"}},
      {"a line of spaces adds a Ġ that goes again", "a\n   \nb", {"a", "[EOL]", "[EOL]", "b"}},
      {"a vertical tab is white space", "a\v\vb", {"a", G + "b"}},
  };
  for (const TokenizeCase& c : cases) {
    // The expected tokens plus G form the vocabulary, so the byte-pair stage splits none of them.
    Strings vocab = c.expected;
    vocab.push_back(G);
    JavaTokenizer tokenizer = holding(vocab);
    EXPECT_EQ(tokenizer.tokenize(c.code), c.expected) << c.name;
  }
}

TEST(JavaTokenizer, TokenizeSegmentsWordsTheVocabularyLacks) {
  // "foo" starts as f, o, o</w>; rule 0 joins f+o first, which leaves rule 1 nothing to join, so
  // "fo@@" and "o" come out, the "@@" marking a piece the next one continues.
  JavaTokenizer tokenizer = JavaTokenizer::new_from({{{"f", "o"}, 0}, {{"o", "o</w>"}, 1}}, {"fo@@", "oo", "o"});
  EXPECT_EQ(tokenizer.tokenize("foo.foo"), (Strings{"fo@@", "o", ".", "fo@@", "o"}));
}

// Rows and columns count from zero, and columns count bytes: the end of "\xC3\xA9" is column 2.
struct CursorCase {
  std::string name;
  std::string code;
  uint64_t row;
  uint64_t column;
  std::string before;  // the text that reaches tokenize
};

// A "\r\n" line end reaches tokenize as "\n", while a lone "\r" inside a line is kept.
TEST(JavaTokenizer, TokenizeBeforeCutsTheCodeAtTheCursor) {
  const std::vector<CursorCase> cases = {
      {"end of the only line", "abc", 0, 3, "abc"},
      {"start of the only line", "abc", 0, 0, ""},
      {"inside a line", "abc def", 0, 5, "abc d"},
      {"fresh line after a final line feed", "abc\n", 1, 0, "abc\n"},
      {"an empty second line", "abc\n\n", 1, 0, "abc\n"},
      {"later lines never matter", "a\nbcd\n/* x\n", 1, 2, "a\nbc"},
      {"carriage returns do not reach the tokenizer", "a\r\nb /* c\r\n", 1, 3, "a\nb /"},
      // Only the one that ends a line goes: "a\rb" stays two words.
      {"a carriage return inside a line stays", "a\rb\r\nd", 1, 1, "a\rb\nd"},
      {"a whole two-byte character", "\xC3\xA9", 0, 2, "\xC3\xA9"},
  };
  for (const CursorCase& c : cases) {
    JavaTokenizer tokenizer = holding({"abc", "a", "bc", "d", G + "d", "b", G + "/", G});
    const Strings expected = tokenizer.tokenize(c.before);
    // A window of 256 is larger than any result here, so the bounded form must return the whole
    // list.
    EXPECT_EQ(tokenizer.tokenize_before(c.code, c.row, c.column), expected) << c.name;
    // The bounded form cuts alike; its window here holds every token.
    EXPECT_EQ(tokenizer.tokenize_before_tail(c.code, c.row, c.column, 256), expected) << c.name << ", bounded form";
  }
}

struct CursorFailure {
  std::string code;
  uint64_t row;
  uint64_t column;
  std::string error;
  Strings log;
};

// Row 1 column 0 of "abc\n" passes in the cases above, yet column 1 there fails as a bad row
// against one line. UINT64_MAX is reported as it is rather than wrapping, and column 1 of
// "\xC3\xA9" fails because it falls inside the character.
TEST(JavaTokenizer, TokenizeBeforeFailsOutsideTheCode) {
  const std::string target = "ERROR vela_local::tokenizer::java_tokenizer: ";
  const std::vector<CursorFailure> cases = {
      {"", 0, 0, "Failed to tokenize code: no lines", {}},
      {"", 3, 7, "Failed to tokenize code: no lines", {}},
      {"abc", 0, 4, "Failed to tokenize code: invalid col_num", {target + "Col num 4 is invalid, current line: abc"}},
      {"abc\n",
       1,
       1,
       "Failed to tokenize code: invalid row_num",
       {target + "Row num 1 is invalid, total number of lines: 1"}},
      {"abc",
       5,
       0,
       "Failed to tokenize code: invalid row_num",
       {target + "Row num 5 is invalid, total number of lines: 1"}},
      {"abc",
       UINT64_MAX,
       0,
       "Failed to tokenize code: invalid row_num",
       {target + "Row num 18446744073709551615 is invalid, total number of lines: 1"}},
      {"a\r\nb", 0, 2, "Failed to tokenize code: invalid col_num", {target + "Col num 2 is invalid, current line: a"}},
      {"\xC3\xA9",
       0,
       1,
       "Failed to tokenize code: invalid col_num",
       {target + "Col num 1 is invalid, current line: \xC3\xA9"}},
  };
  // The bounded form fails alike.
  const std::vector<std::function<void(JavaTokenizer&, const CursorFailure&)>> forms = {
      [](JavaTokenizer& tokenizer, const CursorFailure& c) { tokenizer.tokenize_before(c.code, c.row, c.column); },
      [](JavaTokenizer& tokenizer, const CursorFailure& c) {
        tokenizer.tokenize_before_tail(c.code, c.row, c.column, 256);
      },
  };
  for (const auto& form : forms) {
    for (const CursorFailure& c : cases) {
      // A fresh tokenizer per case, so the cache check below sees only this call: failing calls
      // must stop before any byte-pair work fills the cache.
      JavaTokenizer tokenizer = holding({});
      const testing::LogCapture log;
      try {
        form(tokenizer, c);
        // Reached only when the form returns without throwing.
        ADD_FAILURE() << "no failure for row " << c.row << " column " << c.column;
      } catch (const support::Error& error) {
        EXPECT_EQ(error.plain(), c.error);
      }
      EXPECT_EQ(log.lines(), c.log);
      EXPECT_EQ(tokenizer.bpe().cache().size(), 0u);
    }
  }
}

// Where the last word of `tokens` starts: the last token and the unfinished
// pieces before it.
size_t word_start(const Strings& tokens) {
  // Walks back from the last token while the one before it ends in "@@": for {"a", "fo@@", "o"} it
  // returns 1.
  size_t start = tokens.size() - 1;
  while (start > 0 && tokens[start - 1].size() >= 2 && tokens[start - 1].ends_with("@@")) --start;
  return start;
}

// The bounded form gives the end of the whole result: every token of the last
// word and `window` tokens before it, or the whole result.
void expect_tail_of_whole(JavaTokenizer& tokenizer, const std::string& code, uint64_t row, uint64_t column,
                          std::initializer_list<size_t> windows) {
  // The unbounded result that each windowed result is checked against.
  const Strings whole = tokenizer.tokenize_before(code, row, column);
  for (const size_t window : windows) {
    const Strings tail = tokenizer.tokenize_before_tail(code, row, column, window);
    const auto where = ::testing::Message() << "row " << row << " column " << column << " window " << window << " in:\n"
                                            << code;
    ASSERT_LE(tail.size(), whole.size()) << where;
    // The tail must equal the last tail.size() tokens of the whole result.
    ASSERT_TRUE(std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size()))) << where;
    if (tail.size() == whole.size()) continue;
    const size_t cut = whole.size() - tail.size();
    // Tokens may be dropped only if the last word still starts at least max(window, 1) tokens
    // after the cut: with 10 tokens, the word at 8 and window 5, a cut of 3 passes since 8 >= 3 +
    // 5.
    ASSERT_GE(word_start(whole), cut + std::max<size_t>(window, 1)) << where;
  }
}

// Cursors anywhere in a line, never inside a character.
std::vector<std::pair<uint64_t, uint64_t>> cursors(const std::string& code, std::mt19937& random) {
  std::vector<std::pair<uint64_t, uint64_t>> found;
  uint64_t row = 0;
  // Running to start <= size adds an empty final row after a closing line feed, matching the
  // accepted row-after-last-line-feed cursor.
  for (size_t start = 0; start <= code.size(); ++row) {
    size_t end = std::min(code.find('\n', start), code.size());
    // A "\r" just before the line feed is not part of the line's columns.
    const size_t length = end - start - (end > start && code[end - 1] == '\r' ? 1 : 0);
    size_t column = random() % (length + 1);
    while (column < length && (static_cast<unsigned char>(code[start + column]) & 0xC0) == 0x80) --column;
    found.emplace_back(row, column);
    found.emplace_back(row, length);
    if (end == code.size()) break;
    start = end + 1;
  }
  return found;
}

// Words the vocabulary lacks come in pieces, so that last words of several
// pieces end the text; a lone "Ġ" before a line end comes from the lines of
// spaces.
JavaTokenizer tail_test_tokenizer() {
  // Merges build "co" and "cou" and join Ġ with c, while the vocabulary holds only "co@@" and
  // "u@@" pieces, so words such as "count" end the text in several pieces.
  return JavaTokenizer::new_from({{{"c", "o"}, 0}, {{"co", "u"}, 1}, {{"Ġ", "c"}, 2}},
                                 {"int", G + "int", "x1", G + "=", "[DIGIT]", ";", "(", ")", "[EOL]", "Foo", "co@@",
                                  "u@@", "nt", "\"", "'", G, "[STR1]"});
}

TEST(JavaTokenizer, TokenizeBeforeTailEndsAsTokenizeBeforeOnRandomText) {
  JavaTokenizer tokenizer = tail_test_tokenizer();
  // A fixed seed keeps the random texts the same on every run.
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    const std::string code = testing::random_java_text(random, 1 + random() % 30);
    for (const auto& [row, column] : cursors(code, random)) {
      // Window 0 is checked as if it were 1 by expect_tail_of_whole.
      expect_tail_of_whole(tokenizer, code, row, column, {0, 1, 2, 5, 16, 40});
    }
  }
}

TEST(JavaTokenizer, TokenizeBeforeTailEndsAsTokenizeBeforeAtEveryLineEndOfTheDemoCorpus) {
  JavaTokenizer tokenizer = tail_test_tokenizer();
  for (const auto& file : std::filesystem::directory_iterator(std::string(VELA_SOURCE_DIR) + "/demo/corpus")) {
    const std::string code = testing::read_file(file.path());
    uint64_t row = 0;
    for (size_t start = 0; start < code.size(); ++row) {
      const size_t end = std::min(code.find('\n', start), code.size());
      // The cursor sits at the end of each line, before its line feed.
      expect_tail_of_whole(tokenizer, code, row, end - start, {3, 256});
      start = end + 1;
    }
  }
}

TEST(JavaTokenizer, TokenizeBeforeTailHoldsALastWordLongerThanTheWindow) {
  JavaTokenizer tokenizer = tail_test_tokenizer();
  std::string code;
  for (int line = 0; line < 200; ++line) code += "int x1;\n";
  code += std::string(300, 'q');  // 300 pieces: no rule or vocabulary entry joins them
  // Row 200 is the line of q's and column 300 its end.
  const Strings tail = tokenizer.tokenize_before_tail(code, 200, 300, 256);
  // The last word has 300 pieces, more than the window of 256, yet all of them are kept.
  EXPECT_EQ(tail.size() - word_start(tail), 300u);
  // The 200 earlier lines are what the window drops.
  EXPECT_LT(tail.size(), tokenizer.tokenize_before(code, 200, 300).size());
  expect_tail_of_whole(tokenizer, code, 200, 300, {256});
}

TEST(JavaTokenizer, DecodeWorkedExample) {
  const JavaTokenizer tokenizer = holding({});
  const Strings tokens = {G + "foo@@", "bar", G + "(", "[DIGIT]", ",", G + "[DIGIT]", ")", "[EOL]"};
  // Pieces ending in "@@" join the next token, Ġ turns into a space, each [DIGIT] takes the next
  // placeholder number in order, and [EOL] becomes a line feed.
  EXPECT_EQ(tokenizer.decode(tokens), " foobar ($0, $1)\n");
}

TEST(JavaTokenizer, DecodeJoinsPiecesAndReplacesMarkers) {
  const JavaTokenizer tokenizer = holding({});
  // A lone "@@" joins into nothing, and in "[DIGIT]@@" + "[DIGIT]" only the first [DIGIT] of the
  // joined word becomes $0.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{}, ""},
      {{""}, ""},
      {{"a@@"}, "a"},
      {{"a@@", "@@", "b"}, "ab"},
      {{"[DIGIT]", "+", "[DIGIT]", "+", "[DIGIT]"}, "$0+$1+$2"},
      {{"[DIGIT]@@", "[DIGIT]", G + "[DIGIT]"}, "$0[DIGIT] $1"},
      {{"[STR1]", "[STR2]", "[STR3]", "[EOL]"}, "\"\"''``\n"},
      {{"a" + G + "b"}, "a b"},
      {{"[EOL]@@", "[EOL]"}, "\n\n"},
  };
  for (const auto& [tokens, text] : cases)
    EXPECT_EQ(tokenizer.decode(tokens), text) << ::testing::PrintToString(tokens);
  // The placeholder count starts again on every call.
  EXPECT_EQ(tokenizer.decode(Strings{"[DIGIT]"}), "$0");
}

// Of the special tokens in one word, only the first that the map yields is
// replaced, wherever it stands in the word; a later word starts afresh.
TEST(JavaTokenizer, DecodeReplacesOneKindOfSpecialTokenPerWord) {
  const JavaTokenizer tokenizer = holding({});
  std::string first;
  // The standard leaves unordered_map order unfixed, so the test reads which of the two keys this
  // map yields first.
  for (const auto& [key, text] : tokenizer.special_token_texts()) {
    if (key == "[STR1]" || key == "[EOL]") {
      first = key;
      break;
    }
  }
  const std::string word = first == "[STR1]" ? "\"\"[EOL]\"\"" : "[STR1]\n[STR1]";
  // The first three tokens join into one word in which only the chosen kind is replaced, in every
  // place it occurs; G + "[EOL]" starts a new word and gives " \n".
  EXPECT_EQ(tokenizer.decode(Strings{"[STR1]@@", "[EOL]@@", "[STR1]", G + "[EOL]"}), word + " \n");
}

}  // namespace
}  // namespace vela_local::tokenizer
