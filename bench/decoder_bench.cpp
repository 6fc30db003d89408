// The decoder over a transformer of the real shapes (4 layers, 6 heads of 64,
// 8000 ids), made by tools/make_model.py at start.
//
// BM_BeamSearchRequest: the decoder's own cost around the model runs. Each
// request runs a whole beam search over a fresh 256-id context. Reported per
// request: total time, time inside the model runs, and their ratio (the
// decoder's overhead; 1.0 would mean none).
//
// BM_TypingReplay: the prefix cache. An editor's requests while someone types
// into a large Java file, a few characters at a time, tokenized and split at
// the partly typed word as the server does; the same requests run through a
// decoder with the cache and one without. Reported: the share of requests that hit, the mean time per
// request of each, and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/beam_search/decoder.h"
#include "server/local_service.h"
#include "server/onnx/session.h"
#include "tokenizer/java_tokenizer.h"

namespace {

using namespace vela_local::server;
namespace tokenizer = vela_local::tokenizer;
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
    std::string description = R"({"model": {"type": "transformer"}, "tokens": [)";
    const std::vector<std::string> tokens = vocabulary();
    for (size_t id = 0; id < tokens.size(); ++id) {
      description += (id ? ",\"" : "\"") + tokens[id] + "\"";
      id_to_token_.emplace(static_cast<int32_t>(id), tokens[id]);
    }
    std::ofstream(dir / "model.json") << description << "]}";
    const std::string command = "/usr/bin/python3 " VELA_SOURCE_DIR "/tools/make_model.py " +
                                (dir / "model.json").string() + " " + dir.string();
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

// Per-request averages of total time, model time and tokens returned.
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

// A Java file of some 470 lines: fields, accessors, loops, calls, literals.
std::string java_file() {
  const std::vector<std::string> names = {"count", "total", "buffer", "index",  "limit", "offset", "name", "value",
                                          "items", "cache", "result", "parent", "child", "node",   "key",  "size"};
  std::mt19937 random(11);
  const auto pick = [&] { return names[random() % names.size()]; };
  const auto capital = [](std::string name) {
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  };
  std::string code =
      "package org.example.store;\n\nimport java.util.ArrayList;\nimport java.util.HashMap;\n"
      "import java.util.List;\nimport java.util.Map;\n\npublic class RecordStore {\n";
  for (const std::string& name : names) code += "    private int " + name + ";\n";
  for (int method = 0; code.size() < 14000; ++method) {
    const std::string a = pick(), b = pick(), c = pick();
    code += "\n    public int get" + capital(a) + std::to_string(method) + "() {\n";
    code += "        return this." + a + ";\n    }\n";
    code += "\n    public void update" + capital(b) + std::to_string(method) + "(List<Integer> " + b + "List) {\n";
    code += "        Map<String, Integer> " + c + "Map = new HashMap<>();\n";
    code += "        for (int i = 0; i < " + b + "List.size(); i++) {\n";
    code += "            if (" + b + "List.get(i) > " + a + ") {\n";
    code += "                " + c + "Map.put(\"" + c + "\" + i, " + b + "List.get(i));\n";
    code += "            } else {\n                " + a + " += " + b + "List.get(i) % 7;\n            }\n";
    code += "        }\n        System.out.println(" + c + "Map.size() + " + a + ");\n    }\n";
  }
  return code + "}\n";
}

// What an editor sends while someone types: the code up to the cursor and the
// part of the word before it.
struct Request {
  std::vector<float> ids;
  std::vector<beam_search::Mask> masks;
};

// The requests while the last `typed` bytes of `code` are typed in steps of 1
// to 3 characters, turned into context ids and masks as the service does:
// the partly typed word leaves the context and becomes masks.
std::vector<Request> typing_requests(const std::string& code, size_t typed) {
  // Every whole word of the file is in the vocabulary; without merge rules, a
  // word being typed is cut into single characters until it is whole.
  auto java = tokenizer::JavaTokenizer::new_from({}, {});
  tokenizer::Vocab vocab;
  for (size_t start = 0; start < code.size();) {
    const size_t end = std::min(code.find('\n', start), code.size());
    for (std::string& word : java.bpe().preprocess(std::string_view(code).substr(start, end - start))) {
      vocab.insert(std::move(word));
    }
    start = end + 1;
  }
  for (char c = ' '; c <= '~'; ++c) {
    vocab.insert(std::string(1, c));
    vocab.insert(std::string(1, c) + "@@");
  }
  java = tokenizer::JavaTokenizer::new_from({}, vocab);

  // The service's ids, as many as the model has, so that its masks apply.
  CompressedModel words;
  for (const std::string& token : {std::string("<SOS>"), std::string("<UNKNOW>")}) {
    words.token_to_id.emplace(token, static_cast<int32_t>(words.token_to_id.size()));
  }
  for (const std::string& token : vocab) words.token_to_id.emplace(token, static_cast<int32_t>(words.token_to_id.size()));
  while (words.token_to_id.size() < kVocabulary) {
    words.token_to_id.emplace("pad" + std::to_string(words.token_to_id.size()),
                              static_cast<int32_t>(words.token_to_id.size()));
  }
  LocalServiceBase service(std::move(words));
  service.compute_word_start_mask();

  std::vector<Request> requests;
  std::mt19937 random(5);
  for (size_t cursor = code.size() - typed; cursor <= code.size(); cursor += 1 + random() % 3) {
    const std::string_view before(code.data(), cursor);
    const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const auto row = static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
    size_t word_start = cursor;
    while (word_start > line_start && (std::isalnum(static_cast<unsigned char>(code[word_start - 1])) ||
                                       code[word_start - 1] == '_')) {
      --word_start;
    }
    auto [context, masks] = service.split_typed_word(java.tokenize_before(before, row, cursor - line_start),
                                                     before.substr(word_start));
    if (context.size() >= kContext) {
      context.erase(context.begin(), context.end() - kContext);
    } else {
      context.insert(context.begin(), "<SOS>");
    }
    Request request{{}, std::move(masks)};
    for (const std::string& token : context) request.ids.push_back(static_cast<float>(service.get_token_id(token)));
    requests.push_back(std::move(request));
  }
  return requests;
}

// Mean time per request of a replay, also split by whether the request hit.
struct ReplayTimes {
  double all_ms = 0;
  double hit_ms = 0;
  double miss_ms = 0;
  uint64_t hits = 0;
};

ReplayTimes replay(beam_search::BeamSearchDecoder& decoder, const std::vector<Request>& requests) {
  using Ms = std::chrono::duration<double, std::milli>;
  BenchModel& bench = model();
  ReplayTimes times;
  for (const Request& request : requests) {
    const uint64_t hits_before = decoder.cache_hits();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(
        decoder.run_batched_beam_search({}, bench.session(), bench.id_to_token(), request.ids, request.masks));
    const double ms = Ms(Clock::now() - start).count();
    (decoder.cache_hits() > hits_before ? times.hit_ms : times.miss_ms) += ms;
    times.all_ms += ms;
  }
  times.hits = decoder.cache_hits();
  const auto count = static_cast<double>(requests.size());
  times.all_ms /= count;
  if (times.hits > 0) times.hit_ms /= static_cast<double>(times.hits);
  if (times.hits < requests.size()) times.miss_ms /= count - static_cast<double>(times.hits);
  return times;
}

void BM_TypingReplay(benchmark::State& state) {
  const std::vector<Request> requests = typing_requests(java_file(), 600);
  for (auto _ : state) {
    beam_search::BeamSearchDecoder cached;
    beam_search::BeamSearchDecoder uncached(0);
    const ReplayTimes with_cache = replay(cached, requests);
    const ReplayTimes without_cache = replay(uncached, requests);
    state.counters["requests"] = static_cast<double>(requests.size());
    state.counters["hit_share"] = static_cast<double>(with_cache.hits) / static_cast<double>(requests.size());
    state.counters["cached_ms"] = with_cache.all_ms;
    state.counters["cached_hit_ms"] = with_cache.hit_ms;
    state.counters["cached_miss_ms"] = with_cache.miss_ms;
    state.counters["uncached_ms"] = without_cache.all_ms;
    state.counters["cached_to_uncached"] = with_cache.all_ms / without_cache.all_ms;
  }
}
BENCHMARK(BM_TypingReplay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
