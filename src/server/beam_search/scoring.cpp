#include "server/beam_search/scoring.h"

#include <cmath>
#include <string>
#include <utility>

#include "support/error.h"

namespace vela_local::server::beam_search {

namespace {

using support::Error;

constexpr size_t kRepetitionWindow = 2;
constexpr float kSuppressedProbability = 1e-8f;
constexpr float kInitialMinScore = 999999.0f;
constexpr uint64_t kQueueRoom = 128;

const std::string& token_of(const IdToToken& id_to_token, int32_t id) {
  const auto found = id_to_token.find(id);
  if (found == id_to_token.end()) {
    throw Error("generated id " + std::to_string(id) + " has no entry in the vocabulary");
  }
  return found->second;
}

bool is_end_token(const std::string& token) { return token == ";" || token == "{" || token == "[EOL]"; }

// Parentheses often come in runs ("((", "))"), so repeating them is allowed.
bool may_repeat(const std::string& token) { return token == "(" || token == ")"; }

void use_slot(SearchState& search) {
  if (search.remaining > 0) --search.remaining;
}

// The state of one step's scoring: all beams share the queue, `min_score_`
// and the search's open slots, so children of a later beam can evict children
// of an earlier one.
class StepScorer {
 public:
  StepScorer(const IdToToken& id_to_token, const BeamSearchConfig& config, SearchState& search)
      : id_to_token_(id_to_token), config_(config), search_(search) {}

  void score_beam(uint64_t beam_row, const BeamNode& beam, std::span<const float> row) {
    beam_row_ = beam_row;
    beam_ = &beam;
    candidate_count_ = 0;
    for (size_t id = 0; id < row.size(); ++id) expand_candidates(static_cast<int32_t>(id), row[id]);
    if (candidate_count_ == 0) {
      search_.finished.push_back(beam);
      use_slot(search_);
    }
  }

  PriorityQueue<BeamNode> take_queue() { return std::move(queue_); }

 private:
  void expand_candidates(int32_t id, float p) {
    if (!(p > config_.min_token_prob)) return;
    const float score = std::log(p) + beam_->score;
    ++candidate_count_;

    BeamNode child;
    child.tokens.reserve(beam_->tokens.size() + 1);
    child.tokens = beam_->tokens;
    child.tokens.push_back(id);
    child.parent = beam_row_;
    child.next_input = {static_cast<float>(id)};
    child.score = score;

    if (is_end_token(token_of(id_to_token_, id))) {
      search_.finished.push_back(std::move(child));
      use_slot(search_);
      return;
    }
    if (queue_.len() < search_.remaining) {
      queue_.push(std::move(child), 1.0f / score);
      if (score < min_score_) min_score_ = score;
    } else if (score > min_score_) {
      // The bar becomes the score just admitted, not the weakest one left in
      // the queue: a later candidate has to beat this one.
      queue_.pop();
      queue_.push(std::move(child), 1.0f / score);
      min_score_ = score;
    }
  }

  const IdToToken& id_to_token_;
  const BeamSearchConfig& config_;
  SearchState& search_;
  PriorityQueue<BeamNode> queue_ = PriorityQueue<BeamNode>::with_capacity(kQueueRoom);
  float min_score_ = kInitialMinScore;
  uint64_t beam_row_ = 0;
  const BeamNode* beam_ = nullptr;
  uint32_t candidate_count_ = 0;
};

// Keeps a hypothesis from repeating either of its last two ids at once.
void suppress_repetition(const BeamNode& beam, const IdToToken& id_to_token, std::span<float> row) {
  const size_t count = beam.tokens.size();
  for (size_t i = count > kRepetitionWindow ? count - kRepetitionWindow : 0; i < count; ++i) {
    const int32_t id = beam.tokens[i];
    if (may_repeat(token_of(id_to_token, id))) continue;
    if (id < 0 || static_cast<size_t>(id) >= row.size()) {
      throw Error("generated id " + std::to_string(id) + " lies outside the model's vocabulary of " +
                  std::to_string(row.size()) + " ids");
    }
    row[static_cast<size_t>(id)] = kSuppressedProbability;
  }
}

// A mask built for another vocabulary size than the model's is left out, and
// so is the renormalisation.
void apply_mask(size_t step, std::span<const Mask> masks, std::span<float> row) {
  if (step >= masks.size() || masks[step].size() != row.size()) return;
  const Mask& mask = masks[step];
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] *= mask[i];
    sum += row[i];
  }
  const float reciprocal = 1.0f / sum;
  for (float& p : row) p *= reciprocal;
}

}  // namespace

PriorityQueue<BeamNode> score_step(size_t step, std::span<const std::span<const float>> rows,
                                   std::span<const BeamNode> beams, std::span<const Mask> masks,
                                   const IdToToken& id_to_token, const BeamSearchConfig& config, SearchState& search) {
  if (rows.size() < beams.size()) {
    throw Error("the model gave " + std::to_string(rows.size()) + " probability rows for " +
                std::to_string(beams.size()) + " hypotheses");
  }
  StepScorer scorer(id_to_token, config, search);
  std::vector<float> row;
  for (size_t i = 0; i < beams.size(); ++i) {
    // The model's output stays untouched; suppression and masking work on a copy.
    row.assign(rows[i].begin(), rows[i].end());
    suppress_repetition(beams[i], id_to_token, row);
    apply_mask(step, masks, row);
    scorer.score_beam(i, beams[i], row);
  }
  return scorer.take_queue();
}

}  // namespace vela_local::server::beam_search
