/*
 * Checks that send writes one complete JSON-RPC 2.0 body per call, with the given id and the value
 * as result, through the output's response method.
 */
#include "server/message/response.h"

#include <gtest/gtest.h>

#include "server/io.h"

namespace vela_local::server::message {
namespace {

struct RecordingOutput : Output<RecordingOutput> {
  std::vector<std::string> bodies;
  void response(std::string body) { bodies.push_back(std::move(body)); }
};

// Members keep declaration order with no spaces (77 bytes). An empty optional is null, 1.0 keeps
// its ".0", the quote in the string id is escaped, and the non-ASCII token text passes through as
// is.
TEST(ResponseTest, SendsTheValueAsTheResult) {
  RecordingOutput output;
  send(CompletionResponse{true, std::nullopt, {}}, Id{uint64_t{7}}, output);
  ASSERT_EQ(output.bodies.size(), 1u);
  EXPECT_EQ(output.bodies[0], R"({"jsonrpc":"2.0","id":7,"result":{"success":true,"message":null,"result":[]}})");
  EXPECT_EQ(output.bodies[0].size(), 77u);

  send(CompletionResponse{true, std::nullopt, {{"foo()", -0.25f, {{0.1f, "Ġfoo"}, {1.0f, "()"}}}}}, Id{"x\"y"}, output);
  EXPECT_EQ(output.bodies.at(1),
            R"json({"jsonrpc":"2.0","id":"x\"y","result":{"success":true,"message":null,"result":[{"text":"foo()",)json"
            R"json("sequence_score":-0.25,"tokens":[{"score":0.1,"text":"Ġfoo"},{"score":1.0,"text":"()"}]}]}})json");
}

}  // namespace
}  // namespace vela_local::server::message
