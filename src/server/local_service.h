#pragma once
// The completion service: the model's vocabulary, the tokenizer and the
// decoder (LocalServiceBase), plus the message reader and the output that
// LocalService reads requests from and answers on.
//
//   LocalService<StdioOutput> service(std::make_unique<StdioMessageReader>(), StdioOutput(), std::move(model));
//   service.run(std::move(model_bytes));   // returns only once standard input is closed; throws on start-up failure

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/beam_search/decoder.h"
#include "server/io.h"
#include "server/message/raw_message.h"
#include "server/message/response.h"
#include "server/model_file.h"
#include "server/onnx/session.h"
#include "server/trie.h"
#include "server/types.h"
#include "support/error.h"
#include "support/log.h"
#include "tokenizer/java_tokenizer.h"

namespace vela_local::server {

using beam_search::Mask;

inline constexpr std::string_view kServerTarget = "vela_local::server";
inline constexpr size_t MAX_CONTEXT_TOKENS = 256;
// Mask s restricts decoding step s only, and the decoder takes at most 13 steps
// (10, and 3 more after a prefix-cache hit): masks past this many would never
// be applied, and each holds one float per vocabulary token.
inline constexpr size_t MAX_TYPED_WORD_MASKS = 64;
inline constexpr uint32_t MAX_EOF_ERRORS = 5;

// What a request needs besides the wire: vocabulary, tokenizer, decoder.
class LocalServiceBase {
 public:
  // Takes everything of the model file but its model bytes.
  explicit LocalServiceBase(CompressedModel model);

  // The mask of every vocabulary token that begins with "Ġ"; stays empty when
  // there is none.
  void compute_word_start_mask();

  // V elements (V = vocabulary size): 1.0 at each entry's id, or everywhere when
  // `entries` is empty. Ids outside 0..V-1 are ignored.
  Mask build_mask(std::span<const std::pair<std::string, int32_t>> entries) const;

  // The id of `token`, or of "<UNKNOW>" when the vocabulary lacks it. Throws
  // when "<UNKNOW>" is needed and missing.
  int32_t get_token_id(std::string_view token) const;

  // Removes the partly typed word from `tokens` and returns the context with
  // one mask per decoding step that must continue the word.
  std::pair<std::vector<std::string>, std::vector<Mask>> split_typed_word(std::vector<std::string> tokens,
                                                                          std::string_view prev_token) const;

  // The masks for the pieces of a partly typed word (at least one piece), at
  // most MAX_TYPED_WORD_MASKS of them.
  std::vector<Mask> create_mask(std::span<const std::string> pieces) const;

  // The tokens the model reads for the code before the cursor: the last
  // MAX_CONTEXT_TOKENS before the partly typed word, or "<SOS>" and all of
  // them when there are fewer; and the masks for that word.
  std::pair<std::vector<std::string>, std::vector<Mask>> context_of(std::string code, uint64_t row_num,
                                                                    uint64_t col_num, std::string_view prev_token);

  // The completion pipeline from the request's parameters to the response;
  // `start` is when the request's handling began.
  CompletionResponse complete(CompletionParams params, onnx::Session& session,
                              std::chrono::system_clock::time_point start);

  const Mask& word_start_mask() const { return word_start_mask_; }

 protected:
  Trie<int32_t> trie_;
  IdToToken id_to_token_;
  TokenToId token_to_id_;
  tokenizer::JavaTokenizer tokenizer_;
  Mask word_start_mask_;
  beam_search::BeamSearchDecoder decoder_;
  beam_search::BeamSearchConfig config_;

 private:
  // Marks in `mask` every token that begins with a combination of the pieces'
  // case variants; returns how many entries matched.
  size_t mark_combinations(std::span<const std::string> pieces, Mask& mask) const;
};

template <typename O>
class LocalService : public LocalServiceBase {
 public:
  LocalService(std::unique_ptr<MessageReader> reader, O output, CompressedModel model)
      : LocalServiceBase(std::move(model)), reader_(std::move(reader)), output_(std::move(output)) {}

  // Start-up from "Initializing inference service" on, then the message loop.
  // Throws when start-up fails; returns once standard input has been closed.
  void run(std::vector<uint8_t> model_bytes) {
    support::log::info(kServerTarget, "Initializing inference service");
    compute_word_start_mask();
    onnx::Environment environment;
    std::optional<onnx::Session> session;
    {
      auto bytes = std::move(model_bytes);  // released whether or not the session is created
      session.emplace(environment, bytes);
    }
    serve(*session);
  }

  // Reads one message and handles it completely. Throws only when reading or
  // parsing the message fails; a failed request has been answered.
  void handle_message(onnx::Session& session) {
    std::optional<message::RawMessage> message;
    {
      // The body is released once parsed: its code lives on in the message alone.
      const std::string body = reader_->read_message();
      try {
        message = message::RawMessage::try_parse(body);
      } catch (const support::Error& e) {
        support::log::error(kServerTarget, e.plain());
        throw support::Error("parse raw message error");
      }
    }
    if (!message) {
      support::log::info(kServerTarget, "continue");
      return;
    }
    try {
      if (message->method != "completion") throw support::Error("Unsupported method");
      inference(*message, session);
    } catch (const support::Error& e) {
      fail_request(std::move(message->id), e.detailed());
    } catch (const std::exception& e) {
      // Out of memory and the like end the request, never the service.
      fail_request(std::move(message->id), e.what());
    }
  }

  void inference(message::RawMessage& raw, onnx::Session& session) {
    message::CompletionRequest request = message::parse_raw_message(raw);
    const auto start = std::chrono::system_clock::now();
    CompletionResponse response = complete(std::move(request.params), session, start);
    message::send(std::move(response), std::move(request.id), output_);
  }

  O& output() { return output_; }

 private:
  // The message loop: stops after the fifth failure with "EOF" in its text,
  // or of reading the input at all, since the last message handled without
  // failure.
  void serve(onnx::Session& session) {
    uint32_t eof_count = 0;
    for (;;) {
      std::string failure;
      bool unreadable = false;
      try {
        handle_message(session);
        eof_count = 0;
        continue;
      } catch (const InputReadError& e) {
        failure = e.plain();
        unreadable = true;
      } catch (const support::Error& e) {
        failure = e.plain();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      support::log::error(kServerTarget, "Cannot handle message: " + failure);
      const bool counted = unreadable || failure.find("EOF") != std::string::npos;
      if (counted && ++eof_count >= MAX_EOF_ERRORS) {
        support::log::error(kServerTarget, "Quitting vidovedud because stdio is closed");
        std::fputs("vela-local: quitting because standard input is closed\n", stderr);
        return;
      }
    }
  }

  void fail_request(message::Id id, const std::string& reason) {
    support::log::error(kServerTarget, "dispatch error: " + reason);
    output_.failure_message(std::move(id), message::ErrorCode::InternalError, "error when process request");
  }

  std::unique_ptr<MessageReader> reader_;
  O output_;
};

}  // namespace vela_local::server
