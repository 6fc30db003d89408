#pragma once
// JSON-RPC 2.0 messages: a body parsed into its method, id and params, and a completion request read out of
// it. Errors are thrown as support::Error; the JSON-RPC ones carry "<description>: <message>" as their text.
//
//   std::optional<RawMessage> message = RawMessage::try_parse(body);   // nullopt: not a request
//   CompletionRequest request = parse_raw_message(*message);          // for method "completion"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/types.h"
#include "support/error.h"

namespace vela_local::server::message {

// The request id, echoed unchanged in the response: null (the default), a number or a string.
struct Id {
  std::variant<std::monostate, uint64_t, std::string> value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  friend bool operator==(const Id&, const Id&) = default;
};

// null, a decimal number or a JSON string.
void write_json(std::string& out, const Id& id);

enum class ErrorCode { ParseError, InvalidRequest, InvalidParams, InternalError };

int code_number(ErrorCode code);                    // -32700, -32600, -32602, -32603
std::string_view code_description(ErrorCode code);  // "Parse error", "Invalid request", ...

// The error whose text is the code's description, ": " and `message`, e.g. "Invalid params: missing field `code`".
support::Error rpc_error(ErrorCode code, std::string_view message);

struct RawMessage {
  std::string method;
  Id id;                  // null when the message has no "id"
  nlohmann::json params;  // null, an array or an object

  // Parses one body. Returns nullopt when the JSON value has no "method" member (a response, an array, a
  // number). Throws "Parse error: Parse error" for a body that is not one JSON value, "Invalid request:
  // Invalid request" for an "id" that is not null, a u64 or a string or a "method" that is not a string,
  // and "a: <value>" for scalar params.
  static std::optional<RawMessage> try_parse(std::string_view body);
};

struct CompletionRequest {
  Id id;  // never null
  CompletionParams params;
};

// Throws "Invalid params: <reason>" when the params do not form CompletionParams, then "Invalid request:
// Invalid request" when the id is null. Takes the params out of `message`, since the code in them can be
// tens of megabytes, and copies the id, which the caller still needs to answer a failure.
CompletionRequest parse_raw_message(RawMessage& message);

}  // namespace vela_local::server::message
