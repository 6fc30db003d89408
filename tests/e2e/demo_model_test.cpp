// The demo's sample model, made from demo/corpus by tools/make_sample_model.py,
// served by the real server: its best completions are the corpus's habits.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local {
namespace {

using testing::frame;
using testing::ServerProcess;
using testing::TempDir;

void make_sample_model(const std::filesystem::path& model_dir) {
  const std::string script = std::string(VELA_SOURCE_DIR) + "/tools/make_sample_model.py";
  const std::string corpus = std::string(VELA_SOURCE_DIR) + "/demo/corpus";
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), corpus.c_str(), model_dir.c_str(), VELA_TOKENIZE_FILES,
          nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make_sample_model.py failed";
}

// The text of the completion with the highest score for `code` with the cursor at its end.
std::string best_completion(ServerProcess& server, const std::string& code) {
  const size_t line_start = code.rfind('\n') + 1;  // 0 when there is no line feed
  const nlohmann::json params = {{"code", code},
                                 {"language", "java"},
                                 {"row_num", std::count(code.begin(), code.end(), '\n')},
                                 {"col_num", code.size() - line_start},
                                 {"prev_token", ""}};
  server.send(
      frame(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "completion"}, {"params", params}}.dump()));
  const nlohmann::json items = nlohmann::json::parse(server.read_body()).at("result").at("result");
  if (items.empty()) return "(no completion)";
  const auto best = std::max_element(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.at("sequence_score").template get<float>() < b.at("sequence_score").template get<float>();
  });
  return best->at("text").get<std::string>();
}

TEST(DemoModel, BestCompletionsFollowTheCorpus) {
  TempDir dir;
  make_sample_model(dir.path() / "model");
  ServerProcess server({dir.path().string(), (dir.path() / "model").string()});

  const std::string sample = testing::read_file(std::string(VELA_SOURCE_DIR) + "/demo/Sample.java");
  const std::string before_cursor = sample.substr(0, sample.find("System.out.") + 11);
  // Three ids of context carry "println" into `("")` rather than the `()` that
  // most often follows "(" alone; the literal is one token, as the decoder
  // never repeats a quote it just wrote.
  EXPECT_EQ(best_completion(server, before_cursor), "println(\"\");");
  // After "." alone "out" or "println" would come first.
  const std::string builder = "        StringBuilder builder = new StringBuilder();\n        builder.";
  EXPECT_EQ(best_completion(server, builder).substr(0, 7), "append(");

  EXPECT_EQ(server.wait(), 101);
}

}  // namespace
}  // namespace vela_local
