// The message loop's quit rule, with a scripted reader in place of standard input.

#include "server/local_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "testing/fixtures.h"

namespace vela_local::server {
namespace {

using Lines = std::vector<std::string>;

// Hands out bodies and read failures in order; then fails like a closed input.
class ScriptedReader : public MessageReader {
 public:
  // One scripted read failure; its text becomes the thrown error's message.
  struct Failure {
    std::string text;
    // Failures with this flag count toward quitting like EOF failures do; plain failures with
    // other text are only logged.
    bool unreadable = false;  // thrown as a failed read of the input itself
  };
  explicit ScriptedReader(std::deque<std::variant<std::string, Failure>> script) : script_(std::move(script)) {}
  std::string read_message() override {
    // An empty script throws the same text as kEof, so the EOF count keeps rising until the loop
    // quits, which is how every run_script call ends.
    if (script_.empty()) throw support::Error("EOF encountered in the middle of reading LSP headers");
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* failure = std::get_if<Failure>(&next)) {
      if (failure->unreadable) throw InputReadError(failure->text);
      throw support::Error(failure->text);
    }
    return std::get<std::string>(next);
  }

 private:
  std::deque<std::variant<std::string, Failure>> script_;
};

// Records each response body; the list sits behind a shared_ptr so the test can still read it
// after the output is moved into the service.
class RecordingOutput : public Output<RecordingOutput> {
 public:
  void response(std::string body) { bodies->push_back(std::move(body)); }
  std::shared_ptr<Lines> bodies = std::make_shared<Lines>();
};

const ScriptedReader::Failure kEof{"EOF encountered in the middle of reading LSP headers"};
// Log lines are compared exactly, so level, target and text must all match what the service
// writes.
const std::string kEofLine = "ERROR vela_local::server: Cannot handle message: EOF encountered in the middle of reading LSP headers";
const std::string kQuitLine = "ERROR vela_local::server: Quitting vidovedud because stdio is closed";

// Runs the service over `script` until it quits; returns the log lines after start-up.
Lines run_script(std::deque<std::variant<std::string, ScriptedReader::Failure>> script, Lines* bodies = nullptr) {
  testing::TempDir dir;
  // A three-token model from a fixture directory; its model_bytes are moved out and passed to
  // run() separately.
  CompressedModel model = load_model(testing::make_model(dir.path(), R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})"));
  std::vector<uint8_t> bytes = std::move(model.model_bytes);
  RecordingOutput output;
  // Keeps a handle to the body list before output is moved away.
  auto recorded = output.bodies;
  // Capture starts before the service is built, so the start-up line is the first captured one and
  // is erased below.
  testing::LogCapture capture;
  LocalService<RecordingOutput> service(std::make_unique<ScriptedReader>(std::move(script)), std::move(output),
                                        std::move(model));
  service.run(std::move(bytes));
  if (bodies) *bodies = *recorded;
  Lines lines = capture.lines();
  lines.erase(lines.begin());  // "Initializing inference service"
  return lines;
}

// With nothing scripted, five EOF failures in a row are logged, then the quit line, and no further
// read is made.
TEST(MessageLoop, QuitsAtTheFifthEofFailure) {
  EXPECT_EQ(run_script({}), (Lines{kEofLine, kEofLine, kEofLine, kEofLine, kEofLine, kQuitLine}));
}

TEST(MessageLoop, HandledMessagesResetTheCountAndOtherFailuresDoNot) {
  const std::string no_method = R"({"id":1})";
  const std::string unsupported = R"({"id":1,"method":"foo"})";
  Lines bodies;
  // Four EOFs before each success keep the count below five; only the final run of EOFs after the
  // last reset reaches it.
  const Lines lines = run_script({kEof, kEof, kEof, kEof, no_method,                       // reset by success
                                  kEof, kEof, kEof, kEof, unsupported,                     // reset by an answered request
                                  kEof, ScriptedReader::Failure{"Couldn't read size"},     // neither counts nor resets
                                  ScriptedReader::Failure{"unexpected eof"},               // lower case: not counted
                                  kEof, kEof, std::string("{bad"), kEof},
                                 &bodies);
  // A handled body without a method logs "continue" and resets the count, and so does the
  // unsupported method that is answered with an error.
  Lines expected(4, kEofLine);
  expected.push_back("INFO vela_local::server: continue");
  expected.insert(expected.end(), 4, kEofLine);
  expected.push_back("ERROR vela_local::server: dispatch error: Unsupported method");
  expected.push_back(kEofLine);
  expected.push_back("ERROR vela_local::server: Cannot handle message: Couldn't read size");
  expected.push_back("ERROR vela_local::server: Cannot handle message: unexpected eof");
  expected.insert(expected.end(), 2, kEofLine);
  // The unparsable body logs a parse error, then the loop's failure line, and leaves the count as
  // it was.
  expected.push_back("ERROR vela_local::server: Parse error: Parse error");
  expected.push_back("ERROR vela_local::server: Cannot handle message: parse raw message error");
  expected.push_back(kEofLine);  // the fourth since the last reset
  expected.push_back(kEofLine);  // the fifth: the script is used up
  expected.push_back(kQuitLine);
  EXPECT_EQ(lines, expected);
  // The single body is the reply to the unsupported method; neither the method-less body nor the
  // unparsable one is answered.
  EXPECT_EQ(bodies.size(), 1u);
}

TEST(MessageLoop, FailedReadsOfTheInputCountWithTheEofFailures) {
  const ScriptedReader::Failure unreadable{"Is a directory", true};
  const std::string unreadable_line = "ERROR vela_local::server: Cannot handle message: Is a directory";
  // Counting from the reset, the failures alternate unreadable, EOF, unreadable, EOF, unreadable;
  // the fifth quits the loop, so "never read" is never read.
  const Lines lines = run_script({unreadable, unreadable, unreadable, unreadable, std::string(R"({"id":1})"),
                                  unreadable, kEof, unreadable, kEof, unreadable, std::string("never read")});
  Lines expected(4, unreadable_line);
  expected.push_back("INFO vela_local::server: continue");
  // Both kinds of failure add to one count, shown here in alternation.
  for (int i = 0; i < 2; ++i) {
    expected.push_back(unreadable_line);
    expected.push_back(kEofLine);
  }
  expected.push_back(unreadable_line);  // the fifth since the reset
  expected.push_back(kQuitLine);
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vela_local::server
