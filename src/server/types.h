#pragma once
// The completion request's parameters and the completion response, as they travel on the wire.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vela_local::server {

struct CompletionParams {
  std::string code;
  std::string language;  // accepted and not used
  uint64_t row_num = 0;  // lines counted from 0
  uint64_t col_num = 0;  // byte offset into the row's UTF-8 text
  std::string prev_token;

  friend bool operator==(const CompletionParams&, const CompletionParams&) = default;
};

struct Token {
  float score = 0;
  std::string text;
};

struct CompletionItem {
  std::string text;
  float sequence_score = 0;
  std::vector<Token> tokens;
};

struct CompletionResponse {
  bool success = false;
  std::optional<std::string> message;
  std::vector<CompletionItem> result;
};

// Reads "params" given as an object (members by name, others ignored) or as an array of the five fields in
// declaration order. Throws support::Error with the reason, e.g. "missing field `code`" or
// "invalid type: floating point `1.0`, expected u64". The strings are moved out of `params`: the code
// can be tens of megabytes.
CompletionParams read_completion_params(nlohmann::json params);

// Compact JSON with the members in declaration order; an absent message is written as null.
void write_json(std::string& out, const Token& token);
void write_json(std::string& out, const CompletionItem& item);
void write_json(std::string& out, const CompletionResponse& response);

}  // namespace vela_local::server
