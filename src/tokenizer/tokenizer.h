#pragma once
// Turns source text into the subword token strings the model reads, and token
// strings the model writes back into source text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vela_local::tokenizer {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The tokens of `code` before the cursor at line `row_num` (from 0) and byte
  // `col_num` of that line. Throws support::Error when the cursor lies outside
  // the code.
  virtual std::vector<std::string> tokenize_before(std::string_view code, uint64_t row_num, uint64_t col_num) = 0;

  // The tokens of a whole source text; never fails.
  virtual std::vector<std::string> tokenize(std::string code) = 0;

  // The source text that `tokens` stand for; never fails.
  virtual std::string decode(std::span<const std::string> tokens) const = 0;
};

}  // namespace vela_local::tokenizer
