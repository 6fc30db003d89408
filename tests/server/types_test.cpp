/*
 * Checks how completion requests are read from JSON params and how completion responses are
 * written back. Each params text is wrapped in a full completion message and parsed by
 * RawMessage::try_parse, so the reader sees numbers typed the way the wire parser types them.
 * read_failure turns any thrown support::Error into its plain text, so the refusal cases can pin
 * the exact reason texts. Those texts show which member is reported first and how strings are
 * escaped. The response test pins member order and the way floats, NaN and escaped text are
 * written.
 */
#include "server/types.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "server/message/raw_message.h"
#include "support/error.h"

namespace vela_local::server {
namespace {

// The params as RawMessage::try_parse leaves them, so numbers are typed the way the wire parser types them.
nlohmann::json params_of(const std::string& params_json) {
  // The params text is spliced in unchanged and the result is dereferenced without a check, so
  // every params text passed in must itself be well-formed JSON.
  auto message = message::RawMessage::try_parse(R"({"method":"completion","params":)" + params_json + "}");
  return message->params;
}

// Returns the plain text of the Error thrown for these params, or "no failure" when reading
// succeeds, so a case that wrongly passes shows as a readable mismatch rather than an uncaught
// exception.
std::string read_failure(const std::string& params_json) {
  try {
    read_completion_params(params_of(params_json));
  } catch (const support::Error& error) {
    return error.plain();
  }
  return "no failure";
}

TEST(CompletionParamsTest, ReadsObjectAndArrayForms) {
  // The field order follows the array form below: code, language, row_num, col_num, prev_token.
  const CompletionParams expected{"class A {", "java", 0, 11, ""};
  // The second object has its members shuffled, an unknown member "foo" that is ignored, and
  // "code" given twice, where the later value "class A {" is the one kept.
  const std::string forms[] = {
      R"({"code":"class A {","language":"java","row_num":0,"col_num":11,"prev_token":""})",
      R"({"prev_token":"","foo":[1],"col_num":11,"row_num":0,"language":"java","code":"x","code":"class A {"})",
      R"(["class A {","java",0,11,""])",
  };
  for (const auto& form : forms) EXPECT_EQ(read_completion_params(params_of(form)), expected) << form;

  // The largest u64, 18446744073709551615, must still be typed as an integer by the wire parser
  // and read without falling over to floating point.
  const auto largest = read_completion_params(params_of(R"(["","",18446744073709551615,7,"x"])"));
  EXPECT_EQ(largest.row_num, std::numeric_limits<uint64_t>::max());
}

TEST(CompletionParamsTest, RefusesWrongShapesWithTheReason) {
  // Several cases leave required members out, yet a bad member that is present is reported instead
  // of them. For example, {"row_num":-0} fails on its float type, not on the missing "code". The
  // numbers 1e2 and -0 are typed as floats even though their values are whole.
  // 18446744073709551616 is one past u64, so it arrives as a float, printed as
  // 18446744073709552000.0.
  const struct {
    std::string params;
    std::string reason;
  } cases[] = {
      {R"({"language":"java","row_num":0,"col_num":0,"prev_token":""})", "missing field `code`"},
      {R"({"code":"","language":"java","col_num":0})", "missing field `row_num`"},
      {R"({})", "missing field `code`"},
      {R"({"code":"","language":"java","row_num":1.0,"col_num":0,"prev_token":""})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"code":"","language":"java","row_num":-1,"col_num":0,"prev_token":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"code":"","language":"java","row_num":"1","col_num":0,"prev_token":""})",
       "invalid type: string \"1\", expected u64"},
      {R"({"row_num":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"row_num":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"row_num":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"row_num":1e100})", "invalid type: floating point `1" + std::string(100, '0') + ".0`, expected u64"},
      {R"({"row_num":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"row_num":{}})", "invalid type: map, expected u64"},
      {R"({"row_num":null})", "invalid type: null, expected u64"},
      {R"({"code":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"code":5})", "invalid type: integer `5`, expected a string"},
      {R"({"code":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"code":[]})", "invalid type: sequence, expected a string"},
      {R"({"code":null})", "invalid type: null, expected a string"},
      {R"({"prev_token":"x","language":"java","code":1})", "invalid type: integer `1`, expected a string"},
      {R"({"row_num":"a\"b\\\n\t\u0001\u007f\u0085é"})",
       R"(invalid type: string "a\"b\\\n\t\u{1}\u{7f}\u{85}é", expected u64)"},
      // Characters whose later bytes lie in 0x80..0x9F stay whole; C1 controls sent as raw bytes are escaped,
      // and U+00A0, just past them, is not one.
      {R"({"row_num":"Привет € — 語 😀"})", R"(invalid type: string "Привет € — 語 😀", expected u64)"},
      {"{\"row_num\":\"\xC2\x85\xC2\x9F\xC2\xA0\"}", "invalid type: string \"\\u{85}\\u{9f}\xC2\xA0\", expected u64"},
      // The last C0 control is escaped; the space and "~" on either side of the printable range are not.
      {R"({"row_num":"\u0000\u001f ~"})", R"(invalid type: string "\0\u{1f} ~", expected u64)"},
      // Members are checked in the byte order of their keys: "code" before "row_num".
      {R"({"row_num":"1","code":1})", "invalid type: integer `1`, expected a string"},
      {R"(["","",0,0])", "invalid length 4, expected struct CompletionParams with 5 elements"},
      {R"([])", "invalid length 0, expected struct CompletionParams with 5 elements"},
      {R"(["","",0,0,"",""])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"",0,0,"",""])", "invalid type: integer `1`, expected a string"},
      {R"(["",""])", "invalid length 2, expected struct CompletionParams with 5 elements"},
      {R"(["","",0,-3,""])", "invalid value: integer `-3`, expected u64"},
      {R"(null)", "invalid type: null, expected struct CompletionParams"},
  };
  // The params text is streamed on a mismatch so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.params), c.reason) << c.params;
}

std::string json_of(const CompletionResponse& response) {
  std::string out;
  write_json(out, response);
  return out;
}

TEST(CompletionResponseTest, WritesMembersInOrder) {
  // An absent message is written as null, and an empty result as [].
  EXPECT_EQ(json_of({true, std::nullopt, {}}), R"({"success":true,"message":null,"result":[]})");
  EXPECT_EQ(json_of({false, "why", {}}), R"({"success":false,"message":"why","result":[]})");

  // 1.0f is written as 1.0 and 0.1f as 0.1, and the NaN sequence score becomes null. Newline, tab
  // and quotes in text are escaped, while é and Ġ stay as raw UTF-8. Candidate members come as
  // text, sequence_score, tokens, and token members as score, text.
  const CompletionResponse response{
      true,
      std::nullopt,
      {{"line\n\t\"x\" é", 1.0f, {{0.1f, "Ġfoo"}, {0.5f, "[EOL]"}}},
       {"nan", std::numeric_limits<float>::quiet_NaN(), {}}},
  };
  EXPECT_EQ(json_of(response),
            "{\"success\":true,\"message\":null,\"result\":["
            "{\"text\":\"line\\n\\t\\\"x\\\" é\",\"sequence_score\":1.0,\"tokens\":["
            "{\"score\":0.1,\"text\":\"Ġfoo\"},{\"score\":0.5,\"text\":\"[EOL]\"}]},"
            "{\"text\":\"nan\",\"sequence_score\":null,\"tokens\":[]}]}");
}

}  // namespace
}  // namespace vela_local::server
