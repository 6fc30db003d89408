#include "server/beam_search/decoder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "server/beam_search/model_contract.h"
#include "server/beam_search/prefix_cache.h"
#include "server/beam_search/scoring.h"
#include "support/elapsed.h"
#include "support/log.h"

namespace vela_local::server::beam_search {

namespace {

using support::Tensor;
namespace log = support::log;
using Clock = std::chrono::system_clock;

constexpr std::string_view kTarget = "vela_local::server::beam_search::decoder";

// A context shorter than this is not looked up; a hit leaves at most this
// many ids to feed.
constexpr size_t kCacheWindow = 10;
// A hit gives the search this many more steps.
constexpr uint64_t kExtraStepsAfterHit = 3;
// Sliding windows would grow a reused state without end: it is reused only
// while it and the ids fed on top of it stay within twice the 256-id window.
constexpr int64_t kMaxReusedPositions = 512;

// DEBUG is below the log's level, so the texts are built only if that changes.
void log_run_time(Clock::time_point run_start) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kTarget, "inference costs: " + support::format_elapsed_result(run_start, Clock::now()));
}

void log_search_time(Clock::time_point search_start, int32_t step_count) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kTarget, "Beam search costs: " + support::format_elapsed_result(search_start, Clock::now()) + ", with " +
                          std::to_string(step_count) + " steps");
}

std::vector<Tensor> empty_past() {
  return std::vector<Tensor>(kLayers, Tensor{{kKeyValuePairs, 1, kHeads, 0, kHeadSize}, {}});
}

std::array<onnx::TensorView, 1 + kLayers> model_inputs(const Tensor& step_input, const std::vector<Tensor>& past) {
  std::array<onnx::TensorView, 1 + kLayers> inputs;
  inputs[0] = {step_input.shape, step_input.data};
  for (size_t j = 0; j < kLayers; ++j) inputs[1 + j] = {past[j].shape, past[j].data};
  return inputs;
}

// Position 0 of each row of output 0, the only position read.
std::vector<std::span<const float>> probability_rows(const onnx::Value& probabilities, size_t rows) {
  const auto shape = probabilities.shape();
  const auto row_stride = static_cast<size_t>(shape[1] * shape[2]);
  const auto vocabulary = static_cast<size_t>(shape[2]);
  std::vector<std::span<const float>> result;
  result.reserve(rows);
  for (size_t i = 0; i < rows; ++i) result.push_back(probabilities.data().subspan(i * row_stride, vocabulary));
  return result;
}

// The positions a stored state covers: axis 3 of its arrays, which the
// model contract made rank 5 before they were stored.
int64_t covered_positions(const std::vector<Tensor>& past) {
  int64_t positions = 0;
  for (const Tensor& layer : past) positions = std::max(positions, layer.shape[3]);
  return positions;
}

std::vector<SequenceItem> to_items(std::vector<BeamNode> nodes, const IdToToken& id_to_token) {
  std::vector<SequenceItem> items;
  items.reserve(nodes.size());
  for (const BeamNode& node : nodes) {
    SequenceItem item{{}, node.score};
    item.tokens.reserve(node.tokens.size());
    // Every id was looked up when it was generated.
    for (int32_t id : node.tokens) item.tokens.push_back(id_to_token.at(id));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

BeamSearchDecoder::BeamSearchDecoder(size_t cache_capacity) : cache_(cache_capacity) {}

std::vector<SequenceItem> BeamSearchDecoder::run_batched_beam_search(const BeamSearchConfig& config,
                                                                     onnx::Session& session,
                                                                     const IdToToken& id_to_token,
                                                                     std::vector<float> input_ids,
                                                                     std::vector<Mask> masks) {
  const Clock::time_point search_start = Clock::now();
  std::string key = context_key(input_ids);
  Tensor step_input;
  std::vector<Tensor> past;
  uint64_t step_limit = config.max_steps;
  if (std::optional<CacheHit> hit = check_past_cache(input_ids, key)) {
    const auto fed = std::span(input_ids).subspan(hit->covered_ids);
    step_input = Tensor{{1, static_cast<int64_t>(fed.size())}, {fed.begin(), fed.end()}};
    past = std::move(hit->past);
    step_limit += kExtraStepsAfterHit;
    ++cache_hits_;
  } else {
    const auto context_length = static_cast<int64_t>(input_ids.size());
    step_input = Tensor{{1, context_length}, std::move(input_ids)};
    past = empty_past();
  }

  std::vector<BeamNode> beams(1);  // the root: no tokens, score 0
  SearchState search{config.beam_size, {}};
  int32_t step_count = 0;
  ModelContract contract(id_to_token);

  for (uint64_t step = 0; step < step_limit; ++step) {
    ++step_count;
    if (beams.empty() || search.remaining == 0) break;

    const Clock::time_point run_start = Clock::now();
    const std::vector<onnx::Value> outputs = session.run(model_inputs(step_input, past));
    log_run_time(run_start);
    contract.check_outputs(outputs, beams.size());
    if (step == 0) store_past(std::move(key), outputs);

    PriorityQueue<BeamNode> queue =
        score_step(step, probability_rows(outputs[0], beams.size()), beams, masks, id_to_token, config, search);

    // The next batch: the worst candidates first, as many as there are open
    // slots, each row carrying its parent's key/value history.
    beams.clear();
    std::vector<uint64_t> parents;
    std::vector<float> next_ids;
    while (beams.size() < search.remaining) {
      std::optional<BeamNode> node = queue.pop();
      if (!node) break;
      parents.push_back(node->parent);
      next_ids.push_back(node->next_input.front());
      beams.push_back(std::move(*node));
    }
    if (!parents.empty()) ModelContract::check_key_value_sizes(outputs);
    // The last pass's batch is returned, never run: it needs no model inputs.
    if (step + 1 == step_limit) break;
    for (size_t j = 0; j < kLayers; ++j) {
      past[j] = support::gather_axis1(outputs[1 + j].shape(), outputs[1 + j].data(), parents);
    }
    step_input = Tensor{{static_cast<int64_t>(next_ids.size()), 1}, std::move(next_ids)};
  }

  log_search_time(search_start, step_count);
  std::vector<BeamNode> result = std::move(search.finished);
  result.insert(result.end(), std::make_move_iterator(beams.begin()), std::make_move_iterator(beams.end()));
  return to_items(std::move(result), id_to_token);
}

std::optional<BeamSearchDecoder::CacheHit> BeamSearchDecoder::check_past_cache(std::span<const float> ids,
                                                                               const std::string& key) {
  const size_t n = ids.size();
  if (n < kCacheWindow) return std::nullopt;
  // key_ends[k]: where the key of the first k ids ends within `key`.
  std::vector<size_t> key_ends(n + 1, key.size());
  for (size_t i = 0, k = 1; i < key.size(); ++i) {
    if (key[i] == ' ') key_ends[k++] = i;
  }
  // The empty prefix (k = 0) would match every stored context.
  for (size_t k = n - 1; k >= std::max<size_t>(1, n - kCacheWindow); --k) {
    const std::string_view lookup(key.data(), key_ends[k]);
    std::optional<std::string> match;
    cache_.for_each([&](const std::string& stored, const std::vector<Tensor>&) {
      if (ends_with_context(stored, lookup)) match = stored;
      return !match;
    });
    if (!match) continue;
    std::optional<std::vector<Tensor>> past = cache_.pop(*match);
    const auto fed = static_cast<int64_t>(n - k);
    if (past->size() != kLayers || covered_positions(*past) + fed > kMaxReusedPositions) return std::nullopt;
    return CacheHit{k, std::move(*past)};
  }
  return std::nullopt;
}

void BeamSearchDecoder::store_past(std::string key, std::span<const onnx::Value> outputs) {
  std::vector<Tensor> past;
  past.reserve(kLayers);
  for (size_t j = 1; j <= kLayers; ++j) {
    const onnx::Value& present = outputs[j];
    past.push_back(
        Tensor{{present.shape().begin(), present.shape().end()}, {present.data().begin(), present.data().end()}});
  }
  cache_.put(std::move(key), std::move(past));
}

}  // namespace vela_local::server::beam_search
