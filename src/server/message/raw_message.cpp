#include "server/message/raw_message.h"

#include "server/json_writer.h"
#include "support/log.h"

namespace vela_local::server::message {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTarget = "vela_local::server::message::raw_message";

// Arrays and objects nested this deep are refused before a document is built for them, so that a large
// body of brackets cannot take the process's memory.
constexpr int kMaxNesting = 128;

bool nests_too_deep(std::string_view body) {
  int depth = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (ch == '"') {
      // A string, which may be most of the body, up to the first quote that no backslash escapes.
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
    } else if (ch == '[' || ch == '{') {
      if (++depth >= kMaxNesting) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// One JSON value with JSON white space around it, and nothing else.
std::optional<Json> parse_json(std::string_view body) {
  // nlohmann skips a leading byte order mark and stops reading at a NUL byte; neither belongs in JSON text.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return std::nullopt;
  if (nests_too_deep(body)) return std::nullopt;
  // nlohmann reads "-0" as a signed integer zero; as JSON it is the float -0.0, which is what every later
  // check (an id, a u64 field) and every error text must see.
  const auto negative_zero_as_float = [](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_number_integer() && !parsed.is_number_unsigned() &&
        parsed.get<int64_t>() == 0) {
      parsed = -0.0;
    }
    return true;
  };
  Json value = Json::parse(body.begin(), body.end(), negative_zero_as_float, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Id read_id(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) return {value.get<uint64_t>()};
  if (value.is_string()) return {value.get<std::string>()};
  throw rpc_error(ErrorCode::InvalidRequest, "Invalid request");
}

std::string compact_scalar(const Json& value) {
  std::string text;
  if (value.is_string()) {
    write_json_string(text, value.get_ref<const std::string&>());
  } else if (value.is_number_float()) {
    write_json_double(text, value.get<double>());
  } else {
    text = value.dump();  // booleans and integers
  }
  return text;
}

}  // namespace

void write_json(std::string& out, const Id& id) {
  if (const auto* number = std::get_if<uint64_t>(&id.value)) {
    out += std::to_string(*number);
  } else if (const auto* text = std::get_if<std::string>(&id.value)) {
    write_json_string(out, *text);
  } else {
    out += "null";
  }
}

int code_number(ErrorCode code) {
  switch (code) {
    case ErrorCode::ParseError: return -32700;
    case ErrorCode::InvalidRequest: return -32600;
    case ErrorCode::InvalidParams: return -32602;
    case ErrorCode::InternalError: return -32603;
  }
  return -32603;
}

std::string_view code_description(ErrorCode code) {
  switch (code) {
    case ErrorCode::ParseError: return "Parse error";
    case ErrorCode::InvalidRequest: return "Invalid request";
    case ErrorCode::InvalidParams: return "Invalid params";
    case ErrorCode::InternalError: return "Internal error";
  }
  return "Internal error";
}

support::Error rpc_error(ErrorCode code, std::string_view message) {
  std::string text(code_description(code));
  text += ": ";
  text += message;
  return support::Error(std::move(text));
}

std::optional<RawMessage> RawMessage::try_parse(std::string_view body) {
  std::optional<Json> value = parse_json(body);
  if (!value) throw rpc_error(ErrorCode::ParseError, "Parse error");
  if (!value->is_object()) return std::nullopt;

  // The id is read first, so an unusable id is refused even in a message that is not a request.
  RawMessage message;
  if (const auto id = value->find("id"); id != value->end()) message.id = read_id(*id);

  const auto method = value->find("method");
  if (method == value->end()) return std::nullopt;
  if (!method->is_string()) throw rpc_error(ErrorCode::InvalidRequest, "Invalid request");
  message.method = method->get<std::string>();

  if (const auto params = value->find("params"); params != value->end() && !params->is_null()) {
    if (!params->is_array() && !params->is_object()) throw support::Error("a: " + compact_scalar(*params));
    message.params = std::move(*params);
  }
  return message;
}

CompletionRequest parse_raw_message(RawMessage& message) {
  CompletionParams params;
  try {
    params = read_completion_params(std::move(message.params));
  } catch (const support::Error& error) {
    if (support::log::enabled(support::log::Level::Debug)) {
      support::log::debug(kTarget, "error when parsing as request: " + error.plain());
    }
    throw rpc_error(ErrorCode::InvalidParams, error.plain());
  }
  if (message.id.is_null()) throw rpc_error(ErrorCode::InvalidRequest, "Invalid request");
  return {message.id, std::move(params)};
}

}  // namespace vela_local::server::message
