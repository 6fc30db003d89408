#include "server/types.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "server/json_writer.h"
#include "support/error.h"
#include "support/utf8.h"

namespace vela_local::server {
namespace {

using Json = nlohmann::json;

// How a float looks in a reason text: the shortest round-trip digits in plain positional notation, never
// with an exponent (1e100 is a one and a hundred zeros), and with ".0" added to a whole number so that it
// reads as a float: `1.0`, `1.5`, `-0.0`.
std::string float_reason_text(double value) {
  std::string text = std::signbit(value) ? "-" : "";
  if (value == 0) return text + "0.0";
  const auto [digits, point] = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  if (point <= 0) return text + "0." + std::string(-point, '0') + digits;
  if (point >= length) return text + digits + std::string(point - length, '0') + ".0";
  return text + digits.substr(0, point) + "." + digits.substr(point);
}

// A string as a reason text shows it: quoted, with \t \r \n \\ \" \0 and the other control characters
// (C0, DEL, C1) escaped as \u{hex}. `text` is valid UTF-8 (it was parsed from JSON), so it is taken a character
// at a time: a byte 0x80..0x9F inside a multi-byte character is not a C1 control.
std::string quoted_reason_text(const std::string& text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [code_point, width] = support::first_code_point(std::string_view(text).substr(i));
    switch (code_point) {
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      case '\n': quoted += "\\n"; break;
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(code_point), 16).ptr;
          quoted += "\\u{" + std::string(hex, end) + "}";
        } else {
          quoted.append(text, i, width);
        }
    }
    i += width;
  }
  return quoted + "\"";
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_reason_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted_reason_text(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return "unknown value";  // parsed JSON holds neither binary nor discarded values
}

support::Error invalid_type(const Json& value, std::string_view expected) {
  return support::Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string read_string(Json& value) {
  if (!value.is_string()) throw invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

uint64_t read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    throw support::Error("invalid value: integer `" + std::to_string(value.get<int64_t>()) + "`, expected u64");
  }
  throw invalid_type(value, "u64");
}

CompletionParams read_object(Json& params) {
  std::optional<std::string> code, language, prev_token;
  std::optional<uint64_t> row_num, col_num;
  for (auto&& [key, value] : params.items()) {  // in byte order of the keys
    if (key == "code") code = read_string(value);
    if (key == "language") language = read_string(value);
    if (key == "row_num") row_num = read_u64(value);
    if (key == "col_num") col_num = read_u64(value);
    if (key == "prev_token") prev_token = read_string(value);
  }
  const auto missing = [](std::string_view field) {
    return support::Error("missing field `" + std::string(field) + "`");
  };
  if (!code) throw missing("code");
  if (!language) throw missing("language");
  if (!row_num) throw missing("row_num");
  if (!col_num) throw missing("col_num");
  if (!prev_token) throw missing("prev_token");
  return {std::move(*code), std::move(*language), *row_num, *col_num, std::move(*prev_token)};
}

CompletionParams read_array(Json& params) {
  constexpr size_t kFields = 5;
  // Elements are read in order, so a wrong element is reported before a short or long array.
  const auto element = [&](size_t index) -> Json& {
    if (index >= params.size()) {
      throw support::Error("invalid length " + std::to_string(index) +
                           ", expected struct CompletionParams with 5 elements");
    }
    return params[index];
  };
  CompletionParams result;
  result.code = read_string(element(0));
  result.language = read_string(element(1));
  result.row_num = read_u64(element(2));
  result.col_num = read_u64(element(3));
  result.prev_token = read_string(element(4));
  if (params.size() > kFields) {
    throw support::Error("invalid length " + std::to_string(params.size()) + ", expected fewer elements in array");
  }
  return result;
}

}  // namespace

CompletionParams read_completion_params(Json params) {
  if (params.is_object()) return read_object(params);
  if (params.is_array()) return read_array(params);
  throw invalid_type(params, "struct CompletionParams");
}

void write_json(std::string& out, const Token& token) {
  out += "{\"score\":";
  write_json_float(out, token.score);
  out += ",\"text\":";
  write_json_string(out, token.text);
  out += '}';
}

void write_json(std::string& out, const CompletionItem& item) {
  out += "{\"text\":";
  write_json_string(out, item.text);
  out += ",\"sequence_score\":";
  write_json_float(out, item.sequence_score);
  out += ",\"tokens\":";
  write_json_array(out, item.tokens);
  out += '}';
}

void write_json(std::string& out, const CompletionResponse& response) {
  out += response.success ? "{\"success\":true" : "{\"success\":false";
  out += ",\"message\":";
  if (response.message) {
    write_json_string(out, *response.message);
  } else {
    out += "null";
  }
  out += ",\"result\":";
  write_json_array(out, response.result);
  out += '}';
}

}  // namespace vela_local::server
