// Throughput of tokenize_before, and of its bounded form that a request uses,
// on generated Java sources of 10 KB, 100 KB and 1 MB, with merge rules and a
// vocabulary learned from other generated Java; the time to tokenize one
// 100,000-character identifier; and comment removal on text full of block
// comments that never close.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "java_corpus.h"
#include "tokenizer/java_tokenizer.h"

namespace vela_local::tokenizer {
namespace {

using bench::end_of;
using bench::JavaGenerator;
using bench::kWords;
using bench::model;

void BM_TokenizeBefore(benchmark::State& state) {
  const std::string code = JavaGenerator(2).source(static_cast<size_t>(state.range(0)));
  const auto [row, column] = end_of(code);
  JavaTokenizer tokenizer = JavaTokenizer::new_from(model().bpe_codes, model().vocab);
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tokenizer.tokenize_before(code, row, column).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["rules"] = static_cast<double>(model().bpe_codes.size());
  state.counters["vocab"] = static_cast<double>(model().vocab.size());
}
BENCHMARK(BM_TokenizeBefore)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// What a request costs the tokenizer: the clean-up of the whole text before
// the cursor, then only the tokens the model reads.
void BM_TokenizeBeforeTail(benchmark::State& state) {
  const std::string code = JavaGenerator(2).source(static_cast<size_t>(state.range(0)));
  const auto [row, column] = end_of(code);
  JavaTokenizer tokenizer = JavaTokenizer::new_from(model().bpe_codes, model().vocab);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize_before_tail(code, row, column, 256));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_TokenizeBeforeTail)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One identifier of 100,000 characters: a single segment for the merge loop.
void BM_LongIdentifier(benchmark::State& state) {
  std::mt19937 random(3);
  std::string identifier;
  while (identifier.size() < 100'000) identifier += kWords[random() % kWords.size()];
  identifier.resize(100'000);
  const std::string code = "x = " + identifier;
  for (auto _ : state) {
    state.PauseTiming();
    JavaTokenizer tokenizer = JavaTokenizer::new_from(model().bpe_codes, model().vocab);  // an empty cache
    state.ResumeTiming();
    benchmark::DoNotOptimize(tokenizer.tokenize_before(code, 0, code.size()));
  }
}
BENCHMARK(BM_LongIdentifier)->Unit(benchmark::kMillisecond);

// Lines that each open a block comment that never closes, then a line comment:
// the shape of text that made comment removal cost quadratic time.
void BM_UnclosedBlockComments(benchmark::State& state) {
  std::string code;
  while (code.size() < static_cast<size_t>(state.range(0))) code += "x /* y // z\n";
  const auto [row, column] = end_of(code);
  JavaTokenizer tokenizer = JavaTokenizer::new_from(model().bpe_codes, model().vocab);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize_before(code, row, column));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_UnclosedBlockComments)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vela_local::tokenizer

BENCHMARK_MAIN();
