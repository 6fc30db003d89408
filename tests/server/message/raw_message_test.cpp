/*
 * Tests turning a request body into a RawMessage, and then into a typed completion request, and
 * checks the JSON-RPC error codes. RawMessage::try_parse returns an empty result when a
 * well-formed body has no method member. It throws a parse error for anything that is not exactly
 * one JSON value, and an invalid-request or params error when method, id or params have unusable
 * types. parse_raw_message then reads a parsed message's params into CompletionParams, checking
 * them before the id. Failures are compared through Error::plain(), which gives the "kind: detail"
 * text.
 */
#include "server/message/raw_message.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/error.h"

namespace vela_local::server::message {
namespace {

// Returns the plain text of the error thrown, or "no failure" when nothing is thrown, which
// includes an empty result.
std::string parse_failure(std::string_view body) {
  try {
    RawMessage::try_parse(body);
  } catch (const support::Error& error) {
    return error.plain();
  }
  return "no failure";
}

TEST(RawMessageTest, ReadsMethodIdAndParams) {
  // Surrounding whitespace and unknown members such as jsonrpc are ignored, and the string id is
  // kept unescaped.
  const auto message =
      RawMessage::try_parse(R"( {"jsonrpc":"1.0","method":"completion","id":"a\"b","params":{"code":"x"},"extra":1} )");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->method, "completion");
  EXPECT_EQ(message->id, Id{"a\"b"});
  EXPECT_EQ(message->params, nlohmann::json::parse(R"({"code":"x"})"));

  // A missing or null id gives an empty Id and a missing or null params gives JSON null; ids up to
  // the uint64_t maximum stay numbers, "7" stays a string, and a repeated key keeps its last
  // value.
  const struct {
    std::string_view body;
    Id id;
    nlohmann::json params;
  } cases[] = {
      {R"({"method":"m"})", Id{}, nullptr},
      {R"({"method":"m","id":null,"params":null})", Id{}, nullptr},
      {R"({"method":"m","id":7,"params":[1,2]})", Id{uint64_t{7}}, nlohmann::json::array({1, 2})},
      {R"({"method":"m","id":"7"})", Id{std::string("7")}, nullptr},
      {R"({"method":"m","id":18446744073709551615})", Id{std::numeric_limits<uint64_t>::max()}, nullptr},
      {"{\"method\":\"m\",\"id\":1,\"id\":2}", Id{uint64_t{2}}, nullptr},
      {"\t\r\n{\"method\":\"m\"}\n", Id{}, nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = RawMessage::try_parse(c.body);
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(parsed->method, "m") << c.body;
    EXPECT_EQ(parsed->id, c.id) << c.body;
    EXPECT_EQ(parsed->params, c.params) << c.body;
  }
}

// Responses, non-objects, null and an empty object all parse without error yet yield no message.
TEST(RawMessageTest, BodiesWithoutMethodAreNotRequests) {
  for (std::string_view body : {R"({"id":1,"result":{}})", "[1,2]", "5", "\"completion\"", "null", "{}"}) {
    EXPECT_FALSE(RawMessage::try_parse(body)) << body;
  }
}

TEST(RawMessageTest, RefusesBodiesThatAreNotOneJsonValue) {
  // 128 nested arrays are rejected; the escaped-quote body also reaches 128 levels, counting the
  // object and the params array around the 126 brackets.
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Brackets after a string that holds an escaped quote are outside it, and count.
  const std::string too_deep_after_escaped_quote =
      R"({"method":"m","params":["\"",)" + std::string(126, '[') + std::string(126, ']') + "]}";
  // Rejected besides nesting: empty or blank text, junk, truncated or trailing values, a trailing
  // comma, a UTF-8 byte order mark, a trailing NUL or vertical tab, a lone surrogate escape, a
  // number beyond double range and a leading zero.
  const std::string_view bodies[] = {
      "",
      "   ",
      "not json",
      "{\"method\":\"m\"",
      "{\"method\":\"m\"} {}",
      "{\"method\":\"m\",}",
      "\xEF\xBB\xBF{\"method\":\"m\"}",
      std::string_view("{\"method\":\"m\"}\0", 15),
      "{\"method\":\"m\"}\x0b",
      "{\"method\":\"\\ud800\"}",
      "{\"method\":\"m\",\"params\":[1e400]}",
      "{\"method\":\"m\",\"params\":[01]}",
      too_deep,
      too_deep_after_escaped_quote,
  };
  for (const auto body : bodies) EXPECT_EQ(parse_failure(body), "Parse error: Parse error") << body;

  // The object plus 126 arrays make 127 levels, the deepest accepted.
  const std::string deepest = "{\"method\":\"m\",\"params\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(RawMessage::try_parse(deepest));
  // Brackets after an escaped quote inside a string are text, however many.
  const std::string brackets_in_a_string = R"({"method":"m","params":["\")" + std::string(200, '[') + "\"]}";
  EXPECT_EQ(parse_failure(brackets_in_a_string), "no failure");
}

// A non-string method is an invalid request. Params of a plain JSON type fail with "a: " and the
// value re-serialized, so -0 shows as -0.0 and the string keeps its escapes. An id must be null, a
// string, or an integer from 0 to the uint64_t maximum with no sign, fraction or exponent. A bad
// id is reported before a bad method or params.
TEST(RawMessageTest, RefusesUnusableMethodIdAndParams) {
  const struct {
    std::string_view body;
    std::string_view failure;
  } cases[] = {
      {R"({"method":5})", "Invalid request: Invalid request"},
      {R"({"method":null,"id":1})", "Invalid request: Invalid request"},
      {R"({"method":"m","params":5})", "a: 5"},
      {R"({"method":"m","params":-5})", "a: -5"},
      {R"({"method":"m","params":-0})", "a: -0.0"},
      {R"({"method":"m","params":1.5})", "a: 1.5"},
      {R"({"method":"m","params":1e100})", "a: 1e100"},
      {R"({"method":"m","params":true})", "a: true"},
      {R"({"method":"m","params":"q\"\u000b"})", R"(a: "q\"\u000b")"},
      // An id that cannot be echoed is an invalid request, with or without a method.
      {R"({"method":"m","id":-1})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":-0})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":1.0})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":1e2})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":18446744073709551616})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":true})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":[1]})", "Invalid request: Invalid request"},
      {R"({"method":"m","id":{}})", "Invalid request: Invalid request"},
      {R"({"id":-1,"result":null})", "Invalid request: Invalid request"},
      {R"({"id":1.5,"method":5,"params":5})", "Invalid request: Invalid request"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.body), c.failure) << c.body;
}

// The parse result is dereferenced, so each body here must contain a method.
std::string request_failure(std::string_view body) {
  try {
    RawMessage message = *RawMessage::try_parse(body);
    parse_raw_message(message);
  } catch (const support::Error& error) {
    return error.plain();
  }
  return "no failure";
}

TEST(ParseRawMessageTest, ReadsCompletionRequest) {
  // Positional params fill CompletionParams in field order.
  RawMessage message =
      *RawMessage::try_parse(R"({"method":"completion","id":"r1","params":["class A {","java",0,11,""]})");
  const auto request = parse_raw_message(message);
  EXPECT_EQ(request.id, Id{"r1"});
  EXPECT_EQ(request.params, (CompletionParams{"class A {", "java", 0, 11, ""}));
  EXPECT_EQ(message.id, Id{"r1"});  // kept to answer a failure
}

// Params are checked first: bad or missing params report invalid params even without an id, while
// valid params with a missing or null id make an invalid request.
TEST(ParseRawMessageTest, ReportsParamsBeforeId) {
  const struct {
    std::string_view body;
    std::string_view failure;
  } cases[] = {
      {R"({"method":"completion","id":3,"params":{}})", "Invalid params: missing field `code`"},
      {R"({"method":"completion","id":"s"})", "Invalid params: invalid type: null, expected struct CompletionParams"},
      {R"({"method":"completion"})", "Invalid params: invalid type: null, expected struct CompletionParams"},
      {R"({"method":"completion","params":["","",0,0,""]})", "Invalid request: Invalid request"},
      {R"({"method":"completion","id":null,"params":["","",0,0,""]})", "Invalid request: Invalid request"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_failure(c.body), c.failure) << c.body;
}

// The standard JSON-RPC codes; rpc_error prefixes the code's text to the given detail.
TEST(ErrorCodeTest, NumbersAndTexts) {
  EXPECT_EQ(code_number(ErrorCode::ParseError), -32700);
  EXPECT_EQ(code_number(ErrorCode::InvalidRequest), -32600);
  EXPECT_EQ(code_number(ErrorCode::InvalidParams), -32602);
  EXPECT_EQ(code_number(ErrorCode::InternalError), -32603);
  EXPECT_EQ(rpc_error(ErrorCode::InternalError, "boom").plain(), "Internal error: boom");
}

}  // namespace
}  // namespace vela_local::server::message
