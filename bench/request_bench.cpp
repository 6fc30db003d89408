// One completion request from its body to its answer, as the server handles
// it, with merge rules and a vocabulary learned from generated Java and the
// transformer of tools/make_model.py (4 layers, 6 heads of 64, 8000 ids).
//
// BM_RequestAtTheEndOfALargeFile: the request with the cursor at the end of a
// Java file of 1.2 MB, against the same request on that file's last 50 KB
// alone; each on a service of its own, so that neither finds the other's
// state in the prefix cache. Reported: both mean times and their ratio.
//
// BM_PeakMemoryOfOneRequest: the real server answers one request that holds
// 30 MB of code. Reported: its peak resident memory above the idle process,
// in MB and as a multiple of the request's body.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "java_corpus.h"
#include "server/json_writer.h"
#include "server/local_service.h"
#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local::server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kVocabulary = 8000;
// What is typed at the cursor: a statement cut inside its last word.
constexpr std::string_view kTyped = "    int total = list.si";

// The rules and vocabulary of the tokenizer benchmark, and ids for every
// vocabulary token, up to the model's size.
std::string model_description() {
  const bench::Model& learned = bench::model();
  std::string tokens = "\"<SOS>\",\"<UNKNOW>\"";
  size_t count = 2;
  for (const std::string& token : learned.vocab) {
    tokens += ',';
    write_json_string(tokens, token);
    ++count;
  }
  for (; count < kVocabulary; ++count) tokens += ",\"pad" + std::to_string(count) + "\"";
  std::string rules;
  for (const auto& [rule, rank] : learned.bpe_codes) {
    if (!rules.empty()) rules += ',';
    rules += '[';
    write_json_string(rules, rule.first);
    rules += ',';
    write_json_string(rules, rule.second);
    rules += ',' + std::to_string(rank) + ']';
  }
  return R"({"model": {"type": "transformer"}, "tokens": [)" + tokens + R"(], "bpe_codes": [)" + rules + "]}";
}

// The model directory, made once.
const std::filesystem::path& model_dir() {
  static const testing::TempDir dir;
  static const std::filesystem::path path = testing::make_model(dir.path(), model_description());
  return path;
}

// A completion request with the cursor at the end of `code`.
std::string request_body(const std::string& code) {
  const auto [row, column] = bench::end_of(code);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"completion","params":{"code":)";
  write_json_string(body, code);
  body += R"(,"language":"java","row_num":)" + std::to_string(row) + R"(,"col_num":)" + std::to_string(column) +
          R"(,"prev_token":"si"}})";
  return body;
}

// Generated Java of about `bytes`, ending with the typed text.
std::string java_file(size_t bytes) { return bench::JavaGenerator(2).source(bytes) + std::string(kTyped); }

// Hands out one body.
class OneBody : public MessageReader {
 public:
  explicit OneBody(std::string body) : body_(std::move(body)) {}
  std::string read_message() override { return std::move(body_); }

 private:
  std::string body_;
};

class KeptOutput : public Output<KeptOutput> {
 public:
  void response(std::string body) { *answer = std::move(body); }
  std::shared_ptr<std::string> answer = std::make_shared<std::string>();
};

// Everything a request needs but its service: the model's tables and session.
struct Loaded {
  Loaded() : model(load_model(model_dir())), session(environment, model.model_bytes) { model.model_bytes.clear(); }
  CompressedModel model;
  onnx::Environment environment;
  onnx::Session session;
};

// Handles `body` on a new service; returns the time it took and the answer.
std::pair<Clock::duration, std::string> handle(Loaded& loaded, std::string body) {
  KeptOutput output;
  const auto answer = output.answer;
  LocalService<KeptOutput> service(std::make_unique<OneBody>(std::move(body)), std::move(output), loaded.model);
  service.compute_word_start_mask();
  const auto start = Clock::now();
  service.handle_message(loaded.session);
  return {Clock::now() - start, *answer};
}

void BM_RequestAtTheEndOfALargeFile(benchmark::State& state) {
  static Loaded loaded;
  const std::string large = java_file(1'200'000);
  // The last 50 KB from the start of a line: the same cursor, the same context.
  const std::string small = large.substr(large.find('\n', large.size() - 50'000) + 1);
  const std::string large_body = request_body(large);
  const std::string small_body = request_body(small);
  if (handle(loaded, large_body).second != handle(loaded, small_body).second) {
    state.SkipWithError("the two requests were answered differently");
    return;
  }
  Clock::duration large_time{}, small_time{};
  for (auto _ : state) {
    large_time += handle(loaded, large_body).first;
    small_time += handle(loaded, small_body).first;
  }
  using Ms = std::chrono::duration<double, std::milli>;
  const auto average = benchmark::Counter::kAvgIterations;
  state.counters["large_ms"] = benchmark::Counter(Ms(large_time).count(), average);
  state.counters["small_ms"] = benchmark::Counter(Ms(small_time).count(), average);
  state.counters["large_to_small"] = Ms(large_time).count() / Ms(small_time).count();
  state.counters["large_kb"] = static_cast<double>(large.size()) / 1000;
  state.counters["small_kb"] = static_cast<double>(small.size()) / 1000;
}
BENCHMARK(BM_RequestAtTheEndOfALargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// A field of /proc/<pid>/status, in kB.
double status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + std::string(field) + " for process " + std::to_string(pid));
}

void BM_PeakMemoryOfOneRequest(benchmark::State& state) {
  const std::string body = request_body(java_file(30'000'000));
  for (auto _ : state) {
    const testing::TempDir logs;
    testing::ServerProcess server({logs.path().string(), model_dir().string()});
    server.send(testing::frame(request_body("int x = 1;\nx")));  // start-up and a first request behind it
    server.read_body();
    const double idle_kb = status_kb(server.pid(), "VmRSS:");
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";  // the peak starts again
    server.send(testing::frame(body));
    server.read_body(600);
    const double peak_kb = status_kb(server.pid(), "VmHWM:");
    state.counters["idle_mb"] = idle_kb / 1000;
    state.counters["peak_over_idle_mb"] = (peak_kb - idle_kb) / 1000;
    state.counters["peak_over_idle_to_body"] = (peak_kb - idle_kb) * 1000 / static_cast<double>(body.size());
    state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  }
}
BENCHMARK(BM_PeakMemoryOfOneRequest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vela_local::server

BENCHMARK_MAIN();
