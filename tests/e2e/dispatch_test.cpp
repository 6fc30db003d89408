// Requests the server cannot complete: each is answered or skipped, logged,
// and the next message is served.

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local {
namespace {

using testing::frame;
using testing::log_lines;
using testing::ServerProcess;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The answer to a request with id 3 that the server could not complete. -32603 is the JSON-RPC
// internal error code, and every failed request answered in this file gets it.
const std::string kFailure3 = R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":3})";
// This is the same answer for a message without an id, whose id is echoed as null.
const std::string kFailureNull =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":null})";

// Each test gets its own temporary directory with a three-token model inside it, and a running
// server that logs under that directory and loads that model.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    model_dir_ = testing::make_model(dir_.path() / "model", R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})");
    // The log root comes first and the model directory second. startup_test shows that missing
    // arguments or paths end with status 1.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{dir_.path().string(), model_dir_.string()});
  }

  // The log lines after start-up, once the server has quit.
  Lines finish() {
    // Exit status 101 follows the end of input in every test here, after five EOF failures and a
    // quit line.
    EXPECT_EQ(server_->wait(), 101);
    // Anything left unread would mean the server wrote an answer the test did not expect.
    EXPECT_EQ(server_->remaining_stdout(), "");
    // Both trims assume the fixed start-up and shutdown lines are present. What remains is only
    // what the test's own messages caused, in order.
    Lines lines = log_lines(dir_.path());
    lines.erase(lines.begin(), lines.begin() + 2);  // "Model loaded", "Initializing inference service"
    lines.resize(lines.size() - 6);                  // five EOF lines and the quit line
    return lines;
  }

  // Declared before server_, so it is constructed first and destroyed last: the server object goes
  // before the directory that holds its log and model.
  TempDir dir_;
  std::filesystem::path model_dir_;
  std::unique_ptr<ServerProcess> server_;
};

// Method names are matched exactly, so neither the capitalised nor the space-padded completion is
// accepted. Each is answered like any unknown method and logs Unsupported method once.
TEST_F(Dispatch, AnswersOtherMethodsWithTheInternalError) {
  server_->send(frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})"));
  EXPECT_EQ(server_->read_body(), kFailure3);
  // A jsonrpc version of 1.0 is not rejected on its own, and without an id the answer carries id
  // null.
  server_->send(frame(R"({"jsonrpc":"1.0","method":"Completion"})"));
  EXPECT_EQ(server_->read_body(), kFailureNull);
  // A missing jsonrpc member is not rejected either. The string id, escaped quote included, comes
  // back exactly as sent.
  server_->send(frame(R"({"method":"completion ","id":"a\"b"})"));
  EXPECT_EQ(server_->read_body(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":"a\"b"})");
  EXPECT_EQ(finish(), Lines(3, "ERROR vela_local::server: dispatch error: Unsupported method"));
}

// A completion request that fails while its params or id are read is still answered, with the id
// it carried or with null. The log says which part failed.
TEST_F(Dispatch, CompletionWithBadParamsOrIdIsAnswered) {
  server_->send(frame(R"({"jsonrpc":"2.0","id":3,"method":"completion","params":{"language":"java"}})"));
  EXPECT_EQ(server_->read_body(), kFailure3);
  // Complete params without an id count as an invalid request, answered with id null.
  server_->send(frame(
      R"({"jsonrpc":"2.0","method":"completion","params":{"code":"a","language":"java","row_num":0,"col_num":1,"prev_token":""}})"));
  EXPECT_EQ(server_->read_body(), kFailureNull);
  // A missing params member is read as null, which cannot become the params struct. The string id
  // "7" is echoed as a string, not a number.
  server_->send(frame(R"({"jsonrpc":"2.0","id":"7","method":"completion"})"));
  EXPECT_EQ(server_->read_body(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":"7"})");
  EXPECT_EQ(finish(), (Lines{
                          "ERROR vela_local::server: dispatch error: Invalid params: missing field `code`",
                          "ERROR vela_local::server: dispatch error: Invalid request: Invalid request",
                          "ERROR vela_local::server: dispatch error: Invalid params: invalid type: null, expected "
                          "struct CompletionParams",
                      }));
}

// None of these five messages is answered, yet a later request still is. A message that cannot be
// read, or is not a request, does not stop the loop.
TEST_F(Dispatch, UnparsableOrMethodlessMessagesGetNoAnswer) {
  server_->send(frame("{not json"));
  server_->send(frame(R"({"jsonrpc":"2.0","method":5,"id":1})"));
  server_->send(frame(R"({"jsonrpc":"2.0","method":"foo","params":5,"id":1})"));
  server_->send(frame(R"({"jsonrpc":"2.0","result":1,"id":1})"));
  server_->send(frame("[1,2]"));
  // A request after all of them is still served.
  server_->send(frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})"));
  // This being the first body read shows that none of the five earlier messages wrote an answer.
  EXPECT_EQ(server_->read_body(), kFailure3);
  // The expected lines follow the order in which the messages were sent; the last one comes from
  // the foo request.
  EXPECT_EQ(finish(), (Lines{
                          "ERROR vela_local::server: Parse error: Parse error",
                          "ERROR vela_local::server: Cannot handle message: parse raw message error",
                          "ERROR vela_local::server: Invalid request: Invalid request",
                          "ERROR vela_local::server: Cannot handle message: parse raw message error",
                          "ERROR vela_local::server: a: 5",
                          "ERROR vela_local::server: Cannot handle message: parse raw message error",
                          "INFO vela_local::server: continue",
                          "INFO vela_local::server: continue",
                          "ERROR vela_local::server: dispatch error: Unsupported method",
                      }));
}

// Bad headers and bodies are logged and skipped without an answer, while the valid request between
// them still gets its reply.
TEST_F(Dispatch, FramingFailuresAreLoggedAndTheStreamGoesOn) {
  // A header block with a rejected content type and no Content-Length.
  server_->send("Content-Type: utf-16\r\n\r\n");
  // A header name with a space in it, reported as malformed together with its raw line, carriage
  // return included.
  server_->send("X-Header: has space\r\n\r\n");
  // A one-byte body that is not valid UTF-8. The length is honoured, so the next frame is still
  // read from its first byte.
  server_->send("Content-Length: 1\r\n\r\n\xff");
  server_->send(frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})"));
  EXPECT_EQ(server_->read_body(), kFailure3);
  // The header promises ten bytes, but only two arrive before input ends, which is logged as
  // failed to fill whole buffer.
  server_->send("Content-Length: 10\r\n\r\n{}");  // cut short by the end of input
  EXPECT_EQ(finish(), (Lines{
                          "ERROR vela_local::server: Cannot handle message: Content type 'utf-16' is invalid",
                          "ERROR vela_local::server: Cannot handle message: Message is missing 'content-length' header",
                          // The raw line, line end included, splits the log line.
                          "ERROR vela_local::server: Cannot handle message: Header 'X-Header: has space\r",
                          "' is malformed",
                          "ERROR vela_local::server: Cannot handle message: Message is missing 'content-length' header",
                          "ERROR vela_local::server: Cannot handle message: invalid utf-8 sequence of 1 bytes from "
                          "index 0",
                          "ERROR vela_local::server: dispatch error: Unsupported method",
                          "ERROR vela_local::server: Cannot handle message: failed to fill whole buffer",
                      }));
}

}  // namespace
}  // namespace vela_local
