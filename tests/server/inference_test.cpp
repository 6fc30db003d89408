// The context and masks the pipeline hands to the decoder are those that the
// whole tokenization of the code before the cursor gives, cut to the window.

#include <gtest/gtest.h>

#include <random>

#include "server/local_service.h"
#include "testing/java_text.h"

namespace vela_local::server {
namespace {

using Tokens = std::vector<std::string>;
const std::string G = "\xC4\xA0";  // "Ġ"

const tokenizer::BpeCodes kRules = {{{"c", "o"}, 0}, {{"co", "u"}, 1}, {{G, "c"}, 2}};
const Tokens kVocabulary = {"<UNKNOW>", "<SOS>", "int",   G + "int", "x1",    G + "=",  "[DIGIT]",
                            ";",        "(",     G + "(", ")",       "[EOL]", "Foo",    "co@@",
                            "u@@",      "nt",    "\"",    "'",       G,       "[STR1]", G + "foo"};

LocalServiceBase service() {
  CompressedModel model;
  for (size_t i = 0; i < kVocabulary.size(); ++i) {
    model.id_to_token[static_cast<int32_t>(i)] = kVocabulary[i];
    model.token_to_id[kVocabulary[i]] = static_cast<int32_t>(i);
    model.vocab.insert(kVocabulary[i]);
  }
  model.bpe_codes = kRules;
  LocalServiceBase built(std::move(model));
  built.compute_word_start_mask();
  return built;
}

// The pipeline's steps as they are defined: every token, the partly typed word
// split off, then the window.
std::pair<Tokens, std::vector<Mask>> whole_then_cut(const LocalServiceBase& service, const std::string& code,
                                                    uint64_t row, uint64_t column, const std::string& prev_token) {
  auto whole = tokenizer::JavaTokenizer::new_from(kRules, {kVocabulary.begin(), kVocabulary.end()});
  auto [context, masks] = service.split_typed_word(whole.tokenize_before(code, row, column), prev_token);
  if (context.size() >= MAX_CONTEXT_TOKENS) {
    context.erase(context.begin(), context.end() - static_cast<std::ptrdiff_t>(MAX_CONTEXT_TOKENS));
  } else {
    context.insert(context.begin(), "<SOS>");
  }
  return {std::move(context), std::move(masks)};
}

void expect_context_of_whole(LocalServiceBase& service, const std::string& code, uint64_t row, uint64_t column,
                             const std::string& prev_token) {
  const auto expected = whole_then_cut(service, code, row, column, prev_token);
  const auto [context, masks] = service.context_of(code, row, column, prev_token);
  EXPECT_EQ(context, expected.first) << "row " << row << " column " << column << " in:\n" << code;
  EXPECT_EQ(masks, expected.second) << "row " << row << " column " << column << " in:\n" << code;
}

// Exactly `count` tokens: lines of "(" (with their "[EOL]"), the last one "("
// or "( (".
std::string parentheses(size_t count) {
  std::string code;
  for (size_t i = 0; i < (count - 1) / 2; ++i) code += "(\n";
  return code + (count % 2 ? "(" : "( (");
}

TEST(ContextOf, WindowsJustBelowAtAndAboveItsSize) {
  LocalServiceBase built = service();
  for (size_t count = MAX_CONTEXT_TOKENS - 2; count <= MAX_CONTEXT_TOKENS + 2; ++count) {
    for (const char* typed : {"", " foo", " cou"}) {
      const std::string code = parentheses(count) + typed;
      const size_t row = (count - 1) / 2;
      const size_t column = code.size() - code.rfind('\n') - 1;
      for (const char* prev_token : {"", "foo"}) expect_context_of_whole(built, code, row, column, prev_token);
    }
  }
}

TEST(ContextOf, RandomJavaAroundTheWindow) {
  LocalServiceBase built = service();
  std::mt19937 random(5);
  for (int round = 0; round < 100; ++round) {
    const std::string code = testing::random_java_text(random, 40 + random() % 80);
    std::vector<size_t> line_starts = {0};
    for (size_t at = code.find('\n'); at != std::string::npos; at = code.find('\n', at + 1))
      line_starts.push_back(at + 1);
    // From the middle on, cursors at line ends: the fresh line after a final line feed included.
    for (size_t row = line_starts.size() / 2; row < line_starts.size(); row += 1 + random() % 8) {
      const size_t start = line_starts[row];
      size_t end = std::min(code.find('\n', start), code.size());
      if (end > start && code[end - 1] == '\r') --end;
      for (const char* prev_token : {"", "x"}) expect_context_of_whole(built, code, row, end - start, prev_token);
    }
  }
}

}  // namespace
}  // namespace vela_local::server
