/*
 * Builds a model directory from a token list and a model description with the testing tools, opens
 * a session on it and runs a BeamSearchDecoder against it. Helpers turn the results into
 * space-separated text. The id map gives each token its index in the list, the same order in which
 * the list is written into the tool's input. A FixtureModel owns its temporary directory, so the
 * model files last as long as the object.
 */
#pragma once
// Decoder searches over fixture models made by tools/make_model.py.

#include <memory>
#include <string>
#include <vector>

#include "server/beam_search/decoder.h"
#include "testing/fixture_session.h"
#include "testing/fixtures.h"

namespace vela_local::server::beam_search {

inline IdToToken id_to_token_of(const std::vector<std::string>& tokens) {
  IdToToken map;
  for (size_t id = 0; id < tokens.size(); ++id) map.emplace(static_cast<int32_t>(id), tokens[id]);
  return map;
}

inline std::string json_list(const std::vector<std::string>& tokens) {
  std::string text = "[";
  // Each token is wrapped in double quotes with commas between them: {"a", "b"} gives ["a","b"].
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? ",\"" : "\"") + tokens[i] + "\"";
  return text + "]";
}

// A fixture model over `tokens`; `model_json` is the "model" member of the
// tool's JSON input.
class FixtureModel {
 public:
  // Members start in declaration order, so tokens_ is filled before id_to_token_ reads it, and
  // dir_ exists before the model is written into it.
  FixtureModel(std::vector<std::string> tokens, const std::string& model_json)
      : tokens_(std::move(tokens)), id_to_token_(id_to_token_of(tokens_)) {
    testing::make_model(dir_.path(), R"({"tokens":)" + json_list(tokens_) + R"(,"model":)" + model_json + "}");
    session_ = testing::fixture_session(dir_.path());
  }

  std::vector<SequenceItem> search(BeamSearchDecoder& decoder, std::vector<float> ids,
                                   const BeamSearchConfig& config = {}, std::vector<Mask> masks = {}) {
    // With no config or masks given, the decoder gets a default-constructed config and no masks.
    return decoder.run_batched_beam_search(config, *session_, id_to_token_, std::move(ids), std::move(masks));
  }

  const IdToToken& id_to_token() const { return id_to_token_; }
  onnx::Session& session() { return *session_; }

 private:
  testing::TempDir dir_;
  std::vector<std::string> tokens_;
  IdToToken id_to_token_;
  std::unique_ptr<onnx::Session> session_;
};

inline std::string text_of(const SequenceItem& item) {
  std::string text;
  // Tokens are joined with single spaces: {"x", ";"} gives "x ;".
  for (const std::string& token : item.tokens) text += (text.empty() ? "" : " ") + token;
  return text;
}

inline std::vector<std::string> texts_of(const std::vector<SequenceItem>& items) {
  std::vector<std::string> texts;
  for (const SequenceItem& item : items) texts.push_back(text_of(item));
  return texts;
}

// "t0", "t1", ...
inline std::vector<std::string> numbered_tokens(size_t count) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < count; ++i) tokens.push_back(std::string("t").append(std::to_string(i)));
  return tokens;
}

}  // namespace vela_local::server::beam_search
