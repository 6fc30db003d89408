// Completion requests end to end: the real server, fixture models whose
// probabilities make the result predictable, exact bodies and log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "server/json_writer.h"
#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local {
namespace {

using nlohmann::json;
using testing::frame;
using testing::ServerProcess;
using testing::TempDir;
using Lines = std::vector<std::string>;

std::string request(int id, const std::string& code, uint64_t row, uint64_t col, const std::string& prev_token = "") {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "completion"},
              {"params", {{"code", code}, {"language", "java"}, {"row_num", row}, {"col_num", col}, {"prev_token", prev_token}}}}
      .dump();
}

// A server over a model made from `description`, in a directory of its own.
struct Server {
  explicit Server(const std::string& description)
      : model_dir(testing::make_model(dir.path() / "model", description)),
        process({dir.path().string(), model_dir.string()}) {}

  std::string complete(const std::string& body) {
    process.send(frame(body));
    return process.read_body();
  }

  // The (text, sequence_score) pairs of a successful answer.
  std::vector<std::pair<std::string, float>> completions(const std::string& body) {
    const json answer = json::parse(complete(body));
    std::vector<std::pair<std::string, float>> items;
    for (const json& item : answer.at("result").at("result")) {
      items.emplace_back(item.at("text").get<std::string>(), item.at("sequence_score").get<float>());
    }
    return items;
  }

  // The log lines written by the service, once it has quit.
  Lines log() {
    EXPECT_EQ(process.wait(), 101);
    return testing::log_lines(dir.path());
  }

  TempDir dir;
  std::filesystem::path model_dir;
  ServerProcess process;
};

std::string float_text(float value) {
  std::string text;
  server::write_json_float(text, value);
  return text;
}

// The decoder's sequence probability: logarithms summed and raised in floats.
float probability(std::initializer_list<float> token_probabilities) {
  float score = 0.0f;
  for (float p : token_probabilities) score += std::log(p);
  return std::exp(score);
}

TEST(Completion, AnswersWithTheDecodersSequencesInOrder) {
  Server server(R"j({
    "tokens": ["<UNKNOW>", "<SOS>", "foo", "Ġ=", "Ġbar", "Ġbaz", ";", "(", ")"],
    "model": {"type": "bigram", "next": {
      "Ġ=": {"Ġbar": 0.6, "Ġbaz": 0.3},
      "Ġbar": {";": 0.9},
      "Ġbaz": {"(": 0.5, ";": 0.4},
      "(": {")": 0.95},
      ")": {";": 0.95}}}})j");
  // Step 0 queues " baz" (worst, row 0) and " bar"; step 1 finishes " baz;"
  // and " bar;" and keeps " baz("; then " baz()" and " baz();".
  const std::string expected =
      R"({"jsonrpc":"2.0","id":7,"result":{"success":true,"message":null,"result":[)"
      R"({"text":" baz;","sequence_score":)" + float_text(probability({0.3f, 0.4f})) +
      R"(,"tokens":[{"score":0.1,"text":"Ġbaz"},{"score":0.1,"text":";"}]},)"
      R"({"text":" bar;","sequence_score":)" + float_text(probability({0.6f, 0.9f})) +
      R"(,"tokens":[{"score":0.1,"text":"Ġbar"},{"score":0.1,"text":";"}]},)"
      R"({"text":" baz();","sequence_score":)" + float_text(probability({0.3f, 0.5f, 0.95f, 0.95f})) +
      R"j(,"tokens":[{"score":0.1,"text":"Ġbaz"},{"score":0.1,"text":"("},{"score":0.1,"text":")"},{"score":0.1,"text":";"}]}]}})j";
  EXPECT_EQ(server.complete(request(7, "foo =", 0, 5)), expected);
  // Nothing follows "foo": an empty answer.
  EXPECT_EQ(server.complete(request(8, "foo", 0, 3)),
            R"({"jsonrpc":"2.0","id":8,"result":{"success":true,"message":null,"result":[]}})");
  const Lines log = server.log();
  const std::regex cost(R"(INFO vela_local::server: Inference costs: \[[0-9.]+(s|ms|µs|ns)\], result length: (\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log[2], match, cost)) << log[2];
  EXPECT_EQ(match[2], "3");
  ASSERT_TRUE(std::regex_match(log[3], match, cost)) << log[3];
  EXPECT_EQ(match[2], "0");
}

TEST(Completion, ContextWindowOf256Tokens) {
  // The model answers by the first id it was fed: "<SOS>", w0 or w44.
  std::string tokens = R"("<UNKNOW>", "<SOS>", "A", "B", "C", "w0")";
  for (int i = 1; i < 300; ++i) tokens += ", \"Ġw" + std::to_string(i) + "\"";
  const std::string description = R"({"tokens": [)" + tokens + R"(], "model": {"type": "bigram", "lag": "first", "next": {
      "<SOS>": {"A": 0.9}, "w0": {"B": 0.9}, "Ġw44": {"C": 0.9}}}})";
  auto code_of = [](int count) {
    std::string code = "w0";
    for (int i = 1; i < count; ++i) code += " w" + std::to_string(i);
    return code;
  };
  const std::pair<int, std::string> cases[] = {{255, "A"}, {256, "B"}, {300, "C"}};
  for (const auto& [count, text] : cases) {
    Server server(description);  // a server each, so that no request continues another's state
    const std::string code = code_of(count);
    const auto items = server.completions(request(1, code, 0, code.size()));
    ASSERT_EQ(items.size(), 1u) << count;
    EXPECT_EQ(items[0].first, text) << count;
  }
}

const char* kTypedWordModel = R"({
  "tokens": ["<UNKNOW>", "<SOS>", "foo", "Ġ=", "Ġ", "Ġbar", "x", ";", "Ġ@@", "q", "Ġqu@@", "ux", "[EOL]"],
  "model": {"type": "bigram", "next": {
    "Ġ=": {"x": 0.5, "Ġbar": 0.4, "Ġqu@@": 0.04, "<UNKNOW>": 0.03},
    "x": {";": 0.9},
    "Ġbar": {";": 0.9},
    "<UNKNOW>": {";": 0.8},
    "Ġqu@@": {"ux": 0.3, "x": 0.6},
    "ux": {";": 0.9}}}})";

TEST(Completion, PartlyTypedWord) {
  Server server(kTypedWordModel);
  using Items = std::vector<std::pair<std::string, float>>;
  // No word: the model's own choice, worst first as the decoder queued them.
  EXPECT_EQ(server.completions(request(1, "foo =", 0, 5)),
            (Items{{" bar;", probability({0.4f, 0.9f})}, {"x;", probability({0.5f, 0.9f})}}));
  // A space just typed: only tokens that start a word, renormalised.
  EXPECT_EQ(server.completions(request(2, "foo = ", 0, 6)),
            (Items{{" bar;", probability({0.4f * (1.0f / (0.4f + 0.04f)), 0.9f})}}));
  // "qu" typed: the context loses its pieces "Ġ@@ q@@ u"; the first step must
  // begin with "Ġqu" in some case, and only "Ġqu@@" does; then "ux" or "x".
  const float qu = 0.04f * (1.0f / 0.04f);
  EXPECT_EQ(server.completions(request(3, "foo = qu", 0, 8, "qu")),
            (Items{{" quux;", probability({qu, 0.3f, 0.9f})}, {" qux;", probability({qu, 0.6f, 0.9f})}}));
  // "zz" typed: no token begins with it in any case, so each of its two
  // steps falls back to its piece, of which only "<UNKNOW>" is in the
  // vocabulary; the second step lifts the suppressed "<UNKNOW>" again.
  const auto unknown = server.completions(request(4, "foo =zz", 0, 7, "zz"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].first, "<UNKNOW><UNKNOW>;");
}

TEST(Completion, PostProcessingAndDecoding) {
  Server server(R"j({
    "tokens": ["<UNKNOW>", "<SOS>", "go", "Ġx", "Ġy", "a@@", "b@@", "c@@", "[EOL]", "[DIGIT]", "Ġ[DIGIT]", ",", ")"],
    "model": {"type": "bigram", "next": {
      "go": {"Ġx": 0.5, "Ġy": 0.4},
      "Ġx": {"a@@": 0.9}, "a@@": {"b@@": 0.9}, "b@@": {"c@@": 0.9}, "c@@": {"a@@": 0.9},
      "Ġy": {"[DIGIT]": 0.9}, "[DIGIT]": {",": 0.9}, ",": {"Ġ[DIGIT]": 0.9}, "Ġ[DIGIT]": {")": 0.9},
      ")": {"[EOL]": 0.9}}}})j");
  const json answer = json::parse(server.complete(request(1, "go", 0, 2)));
  const json& items = answer.at("result").at("result");
  ASSERT_EQ(items.size(), 2u) << answer.dump();
  // Ends in "[EOL]": it goes, the rest decodes with numbered placeholders.
  EXPECT_EQ(items[0].at("text"), " y$0, $1)");
  EXPECT_EQ(items[0].at("tokens").size(), 5u);
  // Cut by the step limit inside a word: the unfinished pieces go.
  EXPECT_EQ(items[1].at("text"), " x");
  EXPECT_EQ(items[1].at("tokens"), json::parse(R"([{"score":0.1,"text":"Ġx"}])"));
}

TEST(Completion, CursorOutsideTheCodeIsAnsweredWithTheError) {
  Server server(kTypedWordModel);
  EXPECT_EQ(server.complete(request(5, "abc", 0, 4)),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":5})");
  EXPECT_EQ(server.complete(request(6, "abc\n", 1, 1)),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":6})");
  const Lines log = server.log();
  const Lines expected = {
      "ERROR vela_local::tokenizer::java_tokenizer: Col num 4 is invalid, current line: abc",
      "ERROR vela_local::server: dispatch error: Failed to tokenize code: invalid col_num",
      "ERROR vela_local::tokenizer::java_tokenizer: Row num 1 is invalid, total number of lines: 1",
      "ERROR vela_local::server: dispatch error: Failed to tokenize code: invalid row_num",
  };
  EXPECT_EQ(Lines(log.begin() + 2, log.begin() + 6), expected);
}

}  // namespace
}  // namespace vela_local
