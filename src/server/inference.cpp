// The completion pipeline: code before the cursor -> tokens -> context ids and
// masks -> beam search -> completions.

#include <cmath>

#include "server/local_service.h"
#include "server/post_process.h"
#include "support/elapsed.h"

namespace vela_local::server {

namespace {

// For example {"a", "b"} gives ["a", "b"], with each token in double quotes.
std::string quoted_list(const std::vector<std::string>& tokens) {
  std::string text = "[";
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? ", \"" : "\"") + tokens[i] + "\"";
  return text + "]";
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<Mask>> LocalServiceBase::context_of(std::string code, uint64_t row_num,
                                                                                    uint64_t col_num,
                                                                                    std::string_view prev_token) {
  // The model sees no more than the window and the partly typed word, so only
  // those tokens are made, whatever the size of the code.
  std::vector<std::string> tokens =
      tokenizer_.tokenize_before_tail(std::move(code), row_num, col_num, MAX_CONTEXT_TOKENS);
  // The quoted list is built only when debug logging is on.
  if (support::log::enabled(support::log::Level::Debug)) {
    support::log::debug(kServerTarget, "tokenization result: " + quoted_list(tokens));
  }

  // The tokens are split into the context and the masks by split_typed_word, using prev_token.
  auto [context, masks] = split_typed_word(std::move(tokens), prev_token);
  // A full window keeps only the last MAX_CONTEXT_TOKENS tokens, dropping the oldest. A shorter
  // one gets "<SOS>" in front: with a limit of N, a context of N+3 tokens loses its first 3, and
  // one of N-1 tokens becomes N.
  if (context.size() >= MAX_CONTEXT_TOKENS) {
    context.erase(context.begin(), context.end() - static_cast<std::ptrdiff_t>(MAX_CONTEXT_TOKENS));
  } else {
    context.insert(context.begin(), "<SOS>");
  }
  return {std::move(context), std::move(masks)};
}

CompletionResponse LocalServiceBase::complete(CompletionParams params, onnx::Session& session,
                                              std::chrono::system_clock::time_point start) {
  auto [context, masks] = context_of(std::move(params.code), params.row_num, params.col_num, params.prev_token);
  std::vector<float> ids;
  ids.reserve(context.size());
  // The ids are passed as floats because the decoder feeds them into the model's input tensor as
  // floats.
  for (const std::string& token : context) ids.push_back(static_cast<float>(get_token_id(token)));

  // decoder_ lives across requests, so its prefix cache can reuse the state from an earlier
  // completion.
  std::vector<beam_search::SequenceItem> sequences =
      decoder_.run_batched_beam_search(config_, session, id_to_token_, std::move(ids), std::move(masks));

  CompletionResponse response{true, std::nullopt, {}};
  for (beam_search::SequenceItem& sequence : sequences) {
    beam_search::SequenceItem item = PostProcess::postprocess(std::move(sequence));
    // Items left empty by post-processing are dropped, so the result can have fewer entries than
    // the search returned.
    if (item.tokens.empty()) continue;
    // exp turns the natural-log score back into a probability: a score of -0.69 gives about 0.5.
    CompletionItem completion{tokenizer_.decode(item.tokens), std::exp(item.score), {}};
    completion.tokens.reserve(item.tokens.size());
    // Every token gets the same fixed value of 0.1.
    for (std::string& token : item.tokens) completion.tokens.push_back(Token{0.1f, std::move(token)});
    response.result.push_back(std::move(completion));
  }

  // The time is measured from the caller's `start`, so it includes any work done before complete
  // was called.
  const auto elapsed = std::chrono::system_clock::now() - start;
  support::log::info(kServerTarget,
                     "Inference costs: [" +
                         support::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                         "], result length: " + std::to_string(response.result.size()));
  return response;
}

}  // namespace vela_local::server
