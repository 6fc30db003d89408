#pragma once
// The scoring of one decoding step: the model's next-token probabilities of
// every live hypothesis become finished hypotheses and candidates for the
// next batch. Works on plain probability rows, so it runs without a model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/beam_search/decoder.h"
#include "server/beam_search/queue.h"

namespace vela_local::server::beam_search {

// One hypothesis.
struct BeamNode {
  std::vector<int32_t> tokens;    // ids generated on this path, oldest first; no context
  uint64_t parent = 0;            // batch row, in the step that made this node, of the node it extends
  std::vector<float> next_input;  // the last id as a float: this node's row of the next model input
  float score = 0.0f;             // cumulative natural-log probability
};

// What one search carries from step to step besides its batch.
struct SearchState {
  uint64_t remaining;              // open beam slots; only ever falls
  std::vector<BeamNode> finished;  // in order of arrival
};

// Scores step `step`: rows[i] holds the probabilities of every vocabulary id
// following beams[i]. Appends finished hypotheses to `search`, lowers its
// `remaining` and returns the queue of candidates (priority 1/score, so the
// worst pops first). Throws support::Error for an id that `id_to_token` lacks
// or that lies outside its row.
PriorityQueue<BeamNode> score_step(size_t step, std::span<const std::span<const float>> rows,
                                   std::span<const BeamNode> beams, std::span<const Mask> masks,
                                   const IdToToken& id_to_token, const BeamSearchConfig& config, SearchState& search);

}  // namespace vela_local::server::beam_search
