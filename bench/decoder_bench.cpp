// The decoder's own cost around the model runs. A transformer of the real
// shapes (4 layers, 6 heads of 64, 8000 ids) is made by tools/make_model.py
// at start; each request runs a whole beam search over a 256-id context.
// Reported per request: total time, time inside the model runs, and their
// ratio (the decoder's overhead; 1.0 would mean none).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/beam_search/decoder.h"
#include "server/onnx/session.h"

namespace {

using namespace vela_local::server;
using Clock = std::chrono::steady_clock;

constexpr int kVocabulary = 8000;
constexpr int kContext = 256;

std::vector<std::string> vocabulary() {
  std::vector<std::string> tokens = {"<SOS>", ";", "{", "[EOL]", "(", ")"};
  while (tokens.size() < kVocabulary) tokens.push_back(std::string("t").append(std::to_string(tokens.size())));
  return tokens;
}

// Writes the model with the tool and loads it; the directory is removed again.
class BenchModel {
 public:
  BenchModel() {
    const auto dir = std::filesystem::temp_directory_path() / ("vela-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    std::string spec = R"({"model": {"type": "transformer"}, "tokens": [)";
    const std::vector<std::string> tokens = vocabulary();
    for (size_t id = 0; id < tokens.size(); ++id) {
      spec += (id ? ",\"" : "\"") + tokens[id] + "\"";
      id_to_token_.emplace(static_cast<int32_t>(id), tokens[id]);
    }
    std::ofstream(dir / "spec.json") << spec << "]}";
    const std::string command =
        "/usr/bin/python3 " VELA_SOURCE_DIR "/tools/make_model.py " + (dir / "spec.json").string() + " " + dir.string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_model.py failed");
    std::ifstream in(dir / "model.onnx", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(dir);
    session_ = std::make_unique<onnx::Session>(environment_, bytes);
  }

  onnx::Session& session() { return *session_; }
  const beam_search::IdToToken& id_to_token() const { return id_to_token_; }

 private:
  onnx::Environment environment_;
  std::unique_ptr<onnx::Session> session_;
  beam_search::IdToToken id_to_token_;
};

BenchModel& model() {
  static BenchModel instance;
  return instance;
}

std::vector<float> random_context(std::mt19937& random) {
  std::uniform_int_distribution<int> id(6, kVocabulary - 1);
  std::vector<float> ids(kContext);
  for (float& value : ids) value = static_cast<float>(id(random));
  return ids;
}

// Per-request averages of total time, model time and steps of output.
void report(benchmark::State& state, Clock::duration total, std::chrono::nanoseconds in_model, size_t tokens) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto average = benchmark::Counter::kAvgIterations;
  state.counters["total_ms"] = benchmark::Counter(Ms(total).count(), average);
  state.counters["model_ms"] = benchmark::Counter(Ms(in_model).count(), average);
  state.counters["overhead_ratio"] = Ms(total).count() / Ms(in_model).count();
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), average);
}

void BM_BeamSearchRequest(benchmark::State& state) {
  BenchModel& bench = model();
  beam_search::BeamSearchDecoder decoder;
  std::mt19937 random(7);
  Clock::duration total{};
  const auto model_before = bench.session().run_time();
  size_t tokens = 0;
  for (auto _ : state) {
    // A fresh context each time: every request misses the cache and runs
    // the whole context, the decoder's worst case.
    std::vector<float> ids = random_context(random);
    const auto start = Clock::now();
    auto items = decoder.run_batched_beam_search({}, bench.session(), bench.id_to_token(), std::move(ids), {});
    total += Clock::now() - start;
    for (const auto& item : items) tokens += item.tokens.size();
    benchmark::DoNotOptimize(items);
  }
  report(state, total, bench.session().run_time() - model_before, tokens);
}
BENCHMARK(BM_BeamSearchRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
