#pragma once
// The model file "vela.model": one zlib stream holding the vocabulary maps, the
// merge rules, the tokenizer's vocabulary and the serialised neural model, as
// fixed-width little-endian fields (8-byte counts and lengths, 4-byte ids).
//
//   CompressedModel model = load_model(model_dir);   // throws support::Error

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizer/bpe.h"

namespace vela_local::server {

using IdToToken = std::unordered_map<int32_t, std::string>;
using TokenToId = std::unordered_map<std::string, int32_t>;

struct CompressedModel {
  IdToToken id_to_token;
  TokenToId token_to_id;
  std::unordered_map<tokenizer::Bigram, int32_t, tokenizer::BigramHash> bpe_codes;
  std::unordered_set<std::string> vocab;
  std::vector<uint8_t> model_bytes;
};

inline constexpr const char* kModelFileName = "vela.model";

// Reads `model_dir`/vela.model, inflates and decodes it, and logs "Model loaded".
CompressedModel load_model(const std::filesystem::path& model_dir);

// Inflates exactly one zlib stream; bytes after its end are an error.
std::vector<uint8_t> inflate_zlib(std::span<const uint8_t> compressed);

// Decodes the record at the start of `record`; bytes after it are ignored.
CompressedModel decode_model(std::span<const uint8_t> record);

}  // namespace vela_local::server
