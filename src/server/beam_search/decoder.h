#pragma once
// The batched beam search over the completion model, with a prefix cache of
// the model's key/value state that carries over from one request to the next.
//
//   BeamSearchDecoder decoder;                       // empty cache of 10 entries
//   std::vector<SequenceItem> items =
//       decoder.run_batched_beam_search(BeamSearchConfig{}, session, id_to_token, std::move(ids), std::move(masks));
//
// The model takes the token ids and the past key/value tensors of its 4 layers
// and returns next-token probabilities and the extended key/value tensors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/onnx/session.h"
#include "support/lru_cache.h"
#include "support/tensor.h"

namespace vela_local::server::beam_search {

struct BeamSearchConfig {
  uint64_t beam_size = 3;
  uint64_t max_steps = 10;
  float min_token_prob = 0.1f;
};

// One hypothesis: the strings of its generated ids and its cumulative
// natural-log probability.
struct SequenceItem {
  std::vector<std::string> tokens;
  float score;
};

// 1.0 for an allowed vocabulary id, 0.0 elsewhere; mask s restricts step s.
using Mask = std::vector<float>;
using IdToToken = std::unordered_map<int32_t, std::string>;

class BeamSearchDecoder {
 public:
  explicit BeamSearchDecoder(size_t cache_capacity = 10);

  // Runs the model step by step over all live hypotheses and returns the
  // finished ones in the order they finished, then the last batch, worst
  // first. Throws support::Error when a model run fails or the model breaks
  // its tensor contract; the cache then keeps whatever the call left in it.
  std::vector<SequenceItem> run_batched_beam_search(const BeamSearchConfig& config, onnx::Session& session,
                                                    const IdToToken& id_to_token, std::vector<float> input_ids,
                                                    std::vector<Mask> masks);

  // Searches whose first run reused a cached state, since construction.
  uint64_t cache_hits() const { return cache_hits_; }

 private:
  struct CacheHit {
    size_t covered_ids;                 // the leading context ids whose state was found
    std::vector<support::Tensor> past;  // the key/value state of the 4 layers after them
  };

  // Takes out of the cache the state of the longest prefix of the context
  // that a stored context ends with, leaving 1 to 10 ids to feed on top of it;
  // nothing on a miss. `key` is the context_key of `ids`.
  std::optional<CacheHit> check_past_cache(std::span<const float> ids, const std::string& key);

  // Keeps copies of the key/value outputs of a request's first run under the
  // key of its whole context.
  void store_past(std::string key, std::span<const onnx::Value> outputs);

  // Context keys to the key/value state after those contexts; lives as long
  // as the decoder.
  support::LruCache<std::string, std::vector<support::Tensor>> cache_;
  uint64_t cache_hits_ = 0;
};

}  // namespace vela_local::server::beam_search
