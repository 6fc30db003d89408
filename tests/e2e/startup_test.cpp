// The real vela-local from its command line to its exit status: arguments,
// the log, the model file and the end of standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/rolling_file_log.h"
#include "testing/fixtures.h"
#include "testing/server_process.h"

namespace vela_local {
namespace {

using testing::log_lines;
using testing::ServerProcess;
using testing::TempDir;
using Lines = std::vector<std::string>;

constexpr const char* kSmallModel = R"({"tokens": ["<UNKNOW>", "<SOS>", "a"]})";
// Logged for each read once standard input has ended. After five of them the quit line follows and
// the process exits with 101.
const std::string kEofLine = "ERROR vela_local::server: Cannot handle message: EOF encountered in the middle of reading LSP headers";
const std::string kQuitLine = "ERROR vela_local::server: Quitting vidovedud because stdio is closed";

// Every case is refused before the log is set up: status 1, one line on standard error, nothing on
// standard output and no logs directory.
TEST(Startup, RefusesMissingArgumentsAndPaths) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  // The cases are no arguments, only a log root, a missing log root, and a missing model
  // directory.
  const std::vector<std::vector<std::string>> cases = {
      {}, {dir.path().string()}, {missing, dir.path().string()}, {dir.path().string(), missing}};
  for (const auto& args : cases) {
    ServerProcess server(args);
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.stderr_text(), "Error: Invalid\n");
    EXPECT_EQ(server.remaining_stdout(), "");
    // The log file goes in the logs directory under the log root, so its absence shows nothing was
    // logged.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  }
}

// A regular file as the log root cannot hold a logs directory. The failure is reported on standard
// error, and the process exits with 101 rather than 1.
TEST(Startup, LogRootThatIsAFileEndsWithTheAppenderReport) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "");
  const auto model_dir = testing::make_model(dir.path() / "model", kSmallModel);
  ServerProcess server({(dir.path() / "file").string(), model_dir.string()});
  EXPECT_EQ(server.wait(), 101);
  EXPECT_NE(server.stderr_text().find("Failed to create appender"), std::string::npos) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("Not a directory"), std::string::npos) << server.stderr_text();
}

TEST(Startup, ClosedInputQuitsAfterFiveEofFailures) {
  TempDir dir;
  const auto model_dir = testing::make_model(dir.path() / "model", kSmallModel);
  // Extra arguments are ignored.
  ServerProcess server({dir.path().string(), model_dir.string(), "extra", "more"});
  // Closing input before any message leaves only the end-of-input path.
  server.close_stdin();
  EXPECT_EQ(server.wait(), 101);
  EXPECT_EQ(server.remaining_stdout(), "");
  // Something is written to standard error even on this shutdown; only its presence is checked.
  EXPECT_FALSE(server.stderr_text().empty());
  const Lines expected = {"INFO vela_local::server: Model loaded",
                          "INFO vela_local::server: Initializing inference service",
                          kEofLine, kEofLine, kEofLine, kEofLine, kEofLine, kQuitLine};
  EXPECT_EQ(log_lines(dir.path()), expected);

  // The day's file name, and the exact line shape with two spaces before INFO.
  const auto today = support::daily_file_name("vela-local.log", std::chrono::system_clock::now());
  const std::string text = testing::read_file(dir.path() / "logs" / today);
  // Fractional seconds have six digits, and the timestamp ends in Z.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vela_local::server: Model loaded\n)")))
      << text;

  // A second start on the same day appends to the same file.
  ServerProcess again({dir.path().string(), model_dir.string()});
  EXPECT_EQ(again.wait(), 101);
  // Appending rather than replacing doubles the line count, with eight lines from each run.
  EXPECT_EQ(log_lines(dir.path()).size(), 2 * expected.size());
}

// One kind of broken model: a name for failure messages, the description passed to make_model, and
// text expected somewhere in the log.
struct BrokenModel {
  const char* name;
  const char* description;
  const char* reason;  // in the log's ERROR line
};

// Each model file is damaged at a different layer, from the compressed stream to the token
// strings. All of them end with status 1 and the same stderr line as bad arguments.
TEST(Startup, BrokenModelFilesFailWithStatusOne) {
  const BrokenModel cases[] = {
      {"not zlib", R"({"tokens": ["a"], "file": {"raw_record": true}})", "zlib"},
      {"bytes after the stream", R"({"tokens": ["a"], "file": {"trailing_hex": "00"}})", "extra bytes"},
      {"record cut short", R"({"tokens": ["a"], "file": {"truncate_record": 30}})", "unexpected end of data"},
      {"invalid UTF-8", R"({"tokens": ["a", {"hex": "ff"}], "model": {"type": "raw"}})", "string not valid UTF-8"},
  };
  for (const BrokenModel& c : cases) {
    TempDir dir;
    const auto model_dir = testing::make_model(dir.path() / "model", c.description);
    ServerProcess server({dir.path().string(), model_dir.string()});
    EXPECT_EQ(server.wait(), 1) << c.name;
    EXPECT_EQ(server.stderr_text(), "Error: Invalid\n") << c.name;
    const Lines lines = log_lines(dir.path());
    ASSERT_FALSE(lines.empty()) << c.name;
    // The first log line says whether decoding or decompressing failed; the exact reason may sit
    // in a later line.
    EXPECT_TRUE(lines[0].starts_with("ERROR vela_local: Error: decoding model file") ||
                lines[0].starts_with("ERROR vela_local: Error: decompressing model file"))
        << lines[0];
    // Joining the lines lets the reason be found even when the error's causes are logged on lines
    // of their own.
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    EXPECT_NE(all.find(c.reason), std::string::npos) << c.name << ": " << all;
  }
}

// An existing but empty model directory fails when the model file is read, and the OS reason is
// the last, indented line.
TEST(Startup, MissingModelFileIsLoggedAndReportedAsInvalid) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  ServerProcess server({dir.path().string(), (dir.path() / "empty").string()});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.stderr_text(), "Error: Invalid\n");
  const Lines lines = log_lines(dir.path());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR vela_local: Error: reading model file")) << lines[0];
  EXPECT_EQ(lines.back(), "    No such file or directory");
}

// Bytes the runtime rejects still load as a model file. The failure therefore comes only after
// both start-up lines, as a third and final line.
TEST(Startup, ModelBytesTheRuntimeRejects) {
  TempDir dir;
  const auto model_dir =
      testing::make_model(dir.path() / "model", R"({"tokens": ["a"], "model": {"type": "raw", "hex": "0badc0de"}})");
  ServerProcess server({dir.path().string(), model_dir.string()});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.stderr_text(), "Error: Invalid\n");
  const Lines lines = log_lines(dir.path());
  // On failure, the message prints every line.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO vela_local::server: Model loaded");
  EXPECT_EQ(lines[1], "INFO vela_local::server: Initializing inference service");
  EXPECT_TRUE(lines[2].starts_with("ERROR vela_local: Error: ")) << lines[2];
}

}  // namespace
}  // namespace vela_local
