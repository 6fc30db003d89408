// The process as the operating system sees it: closed standard descriptors,
// an input that cannot be read or does not block, and a client that has gone
// away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

constexpr const char* kSmallModel = R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})";
// The line logged for each failed read once standard input has ended, and the line logged when the
// server gives up after five of them.
const std::string kEofLine =
    "ERROR vela_local::server: Cannot handle message: EOF encountered in the middle of reading LSP headers";
const std::string kQuitLine = "ERROR vela_local::server: Quitting vidovedud because stdio is closed";

// Starts vela-local with standard output and standard error closed, feeds it
// `input` and returns its exit status.
int run_with_closed_output(const std::vector<std::string>& args, const std::string& input) {
  // There is only a pipe for input. Output needs none because the child closes descriptors 1 and 2
  // before exec.
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    // With 1 and 2 closed, the lowest free descriptors the server opens next would take those
    // numbers, which is what the first test checks against.
    close(1);
    close(2);
    // The child finds the runtime's shared libraries in the directory named by VELA_ORT_LIB_DIR.
    setenv("LD_LIBRARY_PATH", VELA_ORT_LIB_DIR, 1);
    std::vector<char*> argv = {const_cast<char*>(VELA_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VELA_BINARY, argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers of the test
    // process that fork copied.
    _exit(127);
  }
  // The parent keeps only the write end. Closing it after writing gives the server end of input
  // once it has read everything.
  close(in[0]);
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write failed");
  }
  close(in[1]);
  int status = 0;
  waitpid(child, &status, 0);
  // A normal exit gives its code; a death by signal gives 128 plus the signal number, as shells
  // report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The request is still answered and logged as an unsupported method even though the answer has
// nowhere to go.
TEST(Process, ClosedStandardOutputNeverReachesTheLogFile) {
  TempDir dir;
  const auto model_dir = testing::make_model(dir.path() / "model", R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})");
  // Without /dev/null in its place, the log file would take descriptor 1 and
  // receive the answers.
  EXPECT_EQ(run_with_closed_output({dir.path().string(), model_dir.string()},
                                   testing::frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})")),
            101);
  const auto lines = testing::log_lines(dir.path());
  // Index 2 is the first line after the two start-up lines.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "ERROR vela_local::server: dispatch error: Unsupported method");
  for (const std::string& line : lines) EXPECT_EQ(line.find("Content-Length"), std::string::npos) << line;
}

// With the server's standard output closed, every answer fails to be written. Both requests are
// still dispatched, and the server ends with its usual status.
TEST(Process, ClientThatStoppedReadingDoesNotEndTheServer) {
  TempDir dir;
  const auto model_dir = testing::make_model(dir.path() / "model", R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})");
  testing::ServerProcess server({dir.path().string(), model_dir.string()});
  server.close_stdout();
  const std::string request = testing::frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})");
  // Both frames go in one write, so the second is read after the first answer has already failed
  // to be sent.
  server.send(request + request);
  EXPECT_EQ(server.wait(), 101);  // not killed by SIGPIPE
  const auto lines = testing::log_lines(dir.path());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR vela_local::server: dispatch error: Unsupported method"), 2);
}

// The hook runs in the child before the server starts. A read error on standard input counts
// toward the same five failures as end of input, and it ends with the quit line.
TEST(Process, UnreadableStandardInputQuitsAfterFiveFailures) {
  TempDir dir;
  const auto model_dir = testing::make_model(dir.path() / "model", kSmallModel);
  testing::ServerProcess server({dir.path().string(), model_dir.string()}, [] {
    const int directory = open("/", O_RDONLY);  // every read fails with EISDIR
    dup2(directory, 0);
  });
  EXPECT_EQ(server.wait(), 101);
  EXPECT_EQ(server.remaining_stdout(), "");
  Lines expected = {"INFO vela_local::server: Model loaded", "INFO vela_local::server: Initializing inference service"};
  // The OS error text is logged once for each of the five failed reads.
  expected.insert(expected.end(), 5, "ERROR vela_local::server: Cannot handle message: Is a directory");
  expected.push_back(kQuitLine);
  EXPECT_EQ(testing::log_lines(dir.path()), expected);
}

// Standard input is made non-blocking in the child. The log then shows no failure while the server
// waits for the parts of a frame, only the two unsupported-method lines and the end-of-input
// lines.
TEST(Process, NonBlockingStandardInputWaitsForFramesThatArriveInParts) {
  TempDir dir;
  const auto model_dir = testing::make_model(dir.path() / "model", kSmallModel);
  testing::ServerProcess server({dir.path().string(), model_dir.string()},
                                [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
  const std::string answer =
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":3})";
  const std::string request = testing::frame(R"({"jsonrpc":"2.0","id":3,"method":"foo"})");
  // Once answered, the server is in its loop: the pauses then find it idle, inside a header line and inside
  // a body.
  server.send(request);
  EXPECT_EQ(server.read_body(), answer);
  // The first ten bytes stop inside the header and the last five are all body, so the middle part
  // ends inside the body.
  for (const std::string& part :
       {request.substr(0, 10), request.substr(10, request.size() - 15), request.substr(request.size() - 5)}) {
    // Each 300 ms pause lets the server find no data at that point before the next part arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.send(part);
  }
  EXPECT_EQ(server.read_body(), answer);
  EXPECT_EQ(server.wait(), 101);

  Lines expected = {"INFO vela_local::server: Model loaded", "INFO vela_local::server: Initializing inference service"};
  expected.insert(expected.end(), 2, "ERROR vela_local::server: dispatch error: Unsupported method");
  // After the last answer, the end of input adds the usual five EOF lines and the quit line.
  expected.insert(expected.end(), 5, kEofLine);
  expected.push_back(kQuitLine);
  EXPECT_EQ(testing::log_lines(dir.path()), expected);
}

}  // namespace
}  // namespace vela_local
