#pragma once
// The shapes the decoder and the completion model agree on. Input 0 holds the
// token ids [rows, ids]; inputs 1 to 4 the past key/value state of the four
// layers [2, rows, 6, positions, 64]. Output 0 holds next-token probabilities
// [rows, positions, vocabulary], of which position 0 is read; outputs 1 to 4
// the key/value state extended by the ids fed. Further outputs are ignored.

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/beam_search/decoder.h"
#include "server/onnx/session.h"

namespace vela_local::server::beam_search {

constexpr size_t kLayers = 4;
constexpr int64_t kKeyValuePairs = 2;
constexpr int64_t kHeads = 6;
constexpr int64_t kHeadSize = 64;

// Rejects outputs that would make the decoder read out of range or generate
// ids without a token string. The model is outside our control, so every run
// is checked, not only the first.
class ModelContract {
 public:
  explicit ModelContract(const IdToToken& id_to_token) : id_to_token_(id_to_token) {}

  // Throws support::Error unless `outputs` fit a run over `rows` hypotheses.
  void check_outputs(std::span<const onnx::Value> outputs, size_t rows);

  // Throws support::Error unless the key/value outputs, already checked by
  // check_outputs, have the sizes 2, 6 and 64 of the arrays the search builds
  // itself. Asked only when rows of them are carried into a batch: a search
  // that carries none on never mixes them with its own.
  static void check_key_value_sizes(std::span<const onnx::Value> outputs);

 private:
  void check_vocabulary(int64_t size);

  const IdToToken& id_to_token_;
  int64_t checked_vocabulary_ = -1;  // a vocabulary size already found covered
};

}  // namespace vela_local::server::beam_search
