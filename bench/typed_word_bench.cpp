// The masks for a partly typed word of many pieces, as a long identifier at
// the cursor gives: the time should grow with the word's length, not with its
// square.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/local_service.h"

namespace vela_local::server {
namespace {

LocalServiceBase service_with(const std::vector<std::string>& vocabulary) {
  CompressedModel model;
  for (size_t i = 0; i < vocabulary.size(); ++i) {
    model.id_to_token[static_cast<int32_t>(i)] = vocabulary[i];
    model.token_to_id[vocabulary[i]] = static_cast<int32_t>(i);
  }
  return LocalServiceBase(std::move(model));
}

void BM_CreateMaskForLongWord(benchmark::State& state) {
  const LocalServiceBase service = service_with({"<UNKNOW>", "<SOS>", "ab", "ab@@", "abab"});
  std::vector<std::string> pieces(static_cast<size_t>(state.range(0)), "ab@@");
  pieces.push_back("ab");
  for (auto _ : state) benchmark::DoNotOptimize(service.create_mask(pieces));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CreateMaskForLongWord)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();

}  // namespace
}  // namespace vela_local::server

BENCHMARK_MAIN();
