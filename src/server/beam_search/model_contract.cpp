/*
 * Checks each model run's outputs before the decoder reads them. check_outputs checks the number
 * of outputs, the rank and row counts of the probability and key/value arrays, and the vocabulary
 * axis against the id-to-token map. check_key_value_sizes separately checks the fixed axes of the
 * key/value arrays. Every failure throws support::Error naming the shape found and the shape
 * expected. A ModelContract remembers the last vocabulary size that passed, so later runs with
 * that size skip the per-id scan.
 */
#include "server/beam_search/model_contract.h"

#include <string>

#include "support/error.h"

namespace vela_local::server::beam_search {

namespace {

using support::Error;

// Output 0 plus one key/value output per layer; outputs past these are not checked.
constexpr size_t kRequiredOutputs = 1 + kLayers;

// For example {2, 3, 6} gives "[2, 3, 6]" and an empty shape gives "[]".
std::string shape_text(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

void check_probabilities(std::span<const int64_t> shape, size_t rows) {
  // More rows than the batch are allowed, since only the first `rows` are read; at least one
  // position is required because position 0 is read.
  if (shape.size() != 3 || shape[0] < static_cast<int64_t>(rows) || shape[1] < 1) {
    throw Error("model output 0 has shape " + shape_text(shape) + ", expected [rows, positions, vocabulary] with " +
                std::to_string(rows) + " rows or more and at least one position");
  }
}

std::string expected_key_values() {
  return "[" + std::to_string(kKeyValuePairs) + ", rows, " + std::to_string(kHeads) + ", positions, " +
         std::to_string(kHeadSize) + "]";
}

void check_key_values(size_t output, std::span<const int64_t> shape, size_t rows) {
  // Only the rank and the row axis are checked here; the other axes are left to
  // check_key_value_sizes.
  if (shape.size() != 5 || shape[1] < static_cast<int64_t>(rows)) {
    throw Error("model output " + std::to_string(output) + " has shape " + shape_text(shape) + ", expected " +
                expected_key_values() + " with " + std::to_string(rows) + " rows or more");
  }
}

}  // namespace

void ModelContract::check_outputs(std::span<const onnx::Value> outputs, size_t rows) {
  if (outputs.size() < kRequiredOutputs) {
    throw Error("model returned " + std::to_string(outputs.size()) + " outputs, expected at least " +
                std::to_string(kRequiredOutputs));
  }
  check_probabilities(outputs[0].shape(), rows);
  // This runs after check_probabilities, so axis 2 is known to exist.
  check_vocabulary(outputs[0].shape()[2]);
  for (size_t j = 1; j < kRequiredOutputs; ++j) check_key_values(j, outputs[j].shape(), rows);
}

void ModelContract::check_key_value_sizes(std::span<const onnx::Value> outputs) {
  for (size_t j = 1; j < kRequiredOutputs; ++j) {
    const auto shape = outputs[j].shape();
    // Axis 1 (rows) and axis 3 (positions) may take any size.
    if (shape[0] != kKeyValuePairs || shape[2] != kHeads || shape[4] != kHeadSize) {
      throw Error("model output " + std::to_string(j) + " has shape " + shape_text(shape) + ", expected " +
                  expected_key_values());
    }
  }
}

// Every id of the vocabulary axis can be generated, so each needs its string.
// The size seldom changes within a search; it is checked once per size.
void ModelContract::check_vocabulary(int64_t size) {
  if (size == checked_vocabulary_) return;
  // Map keys are distinct, so an axis longer than the map must lack some id; this fails without a
  // scan.
  if (size > static_cast<int64_t>(id_to_token_.size())) {
    throw Error("model output 0 has a vocabulary axis of " + std::to_string(size) + " ids, the vocabulary has only " +
                std::to_string(id_to_token_.size()) + " entries");
  }
  for (int64_t id = 0; id < size; ++id) {
    if (!id_to_token_.contains(static_cast<int32_t>(id))) {
      throw Error("model output 0 has a vocabulary axis of " + std::to_string(size) + " ids, but id " +
                  std::to_string(id) + " has no entry in the vocabulary");
    }
  }
  // A size is recorded only after every id was found, so a size that failed is scanned again on
  // the next call.
  checked_vocabulary_ = size;
}

}  // namespace vela_local::server::beam_search
