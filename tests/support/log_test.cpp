/*
 * Checks log line formatting, the level filter and the rolling file writer. A global environment
 * first moves the process time zone fourteen hours ahead of UTC, so any use of local time would
 * show in the output. FakeClock gives RollingFileLog a time the test sets, which chooses the day
 * file that receives each text and lets a test cross midnight when it wants. The writer is checked
 * for creating its directory, appending across instances, switching files at UTC midnight,
 * dropping texts when its queue is full, and reporting a directory it cannot create.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/error.h"
#include "support/rolling_file_log.h"
#include "testing/fixtures.h"

namespace vela_local::support {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// sys_days counts whole days in UTC, so the result is a UTC instant with no time zone involved.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros = 0, int nanos = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros} +
         nanoseconds{nanos};
}

// Every test here runs with the local clock fourteen hours ahead of UTC, so
// that a timestamp or a day's file name taken in local time would show: at
// 12:00 UTC it is already the next day.
class FarFromUtc : public ::testing::Environment {
 public:
  void SetUp() override {
    // In this POSIX zone string, "+14" in angle brackets is only the zone's name. The offset -14
    // means fourteen hours east of UTC, because POSIX offsets are subtracted from local time to
    // get UTC. tzset makes the C library take up the new TZ.
    setenv("TZ", "<+14>-14", 1);
    tzset();
    // Noon UTC on 5 March is 02:00 on 6 March at +14, so a tm_mday of 6 proves the zone is in
    // effect.
    const std::time_t noon = system_clock::to_time_t(utc(2024, 3, 5, 12, 0, 0));
    std::tm local{};
    localtime_r(&noon, &local);
    ASSERT_EQ(local.tm_mday, 6) << "the time zone was not taken up";
  }
};
// Registering at namespace scope makes gtest run SetUp before any test in this binary; gtest takes
// ownership of the environment.
const auto* const kFarFromUtc = ::testing::AddGlobalTestEnvironment(new FarFromUtc);

TEST(LogLine, FormatsTimestampLevelTargetAndMessage) {
  struct Case {
    log::Level level;
    const char* expected;
  } cases[] = {
      {log::Level::Info, "2024-03-05T09:01:02.123456Z  INFO vela_local::server: Model loaded\n"},
      {log::Level::Warn, "2024-03-05T09:01:02.123456Z  WARN vela_local::server: Model loaded\n"},
      {log::Level::Error, "2024-03-05T09:01:02.123456Z ERROR vela_local::server: Model loaded\n"},
      {log::Level::Debug, "2024-03-05T09:01:02.123456Z DEBUG vela_local::server: Model loaded\n"},
      {log::Level::Trace, "2024-03-05T09:01:02.123456Z TRACE vela_local::server: Model loaded\n"},
  };
  // Levels are right-aligned to five characters, so INFO and WARN carry an extra leading space.
  for (const Case& c : cases) {
    // The nanoseconds beyond the microsecond are truncated, not rounded.
    EXPECT_EQ(log::format_line(utc(2024, 3, 5, 9, 1, 2, 123456, 999), c.level, "vela_local::server", "Model loaded"),
              c.expected);
  }
}

TEST(LogLine, MultiLineMessageContinuesWithoutPrefix) {
  // Only the first line carries the prefix, and a single newline is added after the last line.
  EXPECT_EQ(log::format_line(utc(2024, 1, 1, 0, 0, 0), log::Level::Error, "vela_local", "Error: a\n\nCaused by:\n    b"),
            "2024-01-01T00:00:00.000000Z ERROR vela_local: Error: a\n\nCaused by:\n    b\n");
}

TEST(LogLevel, OnlyInfoAndAboveAreWritten) {
  // LogCapture installs itself as the sink for its lifetime; trace and debug never reach it.
  testing::LogCapture capture;
  log::trace("t", "trace");
  log::debug("t", "debug");
  log::info("t", "info");
  log::warn("t", "warn");
  log::error("t", "error");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO t: info", "WARN t: warn", "ERROR t: error"}));
}

// The time is atomic because the log's writer reads it while the test thread may call set.
class FakeClock : public Clock {
 public:
  explicit FakeClock(system_clock::time_point now) : now_(now) {}
  system_clock::time_point now() const override { return now_.load(); }
  void set(system_clock::time_point now) { now_.store(now); }

 private:
  std::atomic<system_clock::time_point> now_;
};

TEST(RollingFileLog, CreatesDirectoryAndAppendsToTheDaysFile) {
  TempDir root;
  const auto dir = root.path() / "deep" / "logs";
  auto clock = std::make_shared<FakeClock>(utc(2024, 3, 5, 12, 0, 0));
  {
    // Each block destroys its log before the next one opens. The second instance adds to the same
    // day's file instead of truncating it.
    RollingFileLog log_file(dir, "vela-local.log", clock);
    log_file.submit("first\n");
  }
  {
    RollingFileLog log_file(dir, "vela-local.log", clock);
    log_file.submit("second\n");
  }
  // The name is the base name, a dot and the UTC date; the local date at +14 would be 2024-03-06.
  EXPECT_EQ(read_file(dir / "vela-local.log.2024-03-05"), "first\nsecond\n");
}

TEST(RollingFileLog, ChangesFileAtUtcMidnight) {
  TempDir root;
  // One millisecond before the new year in UTC.
  auto clock = std::make_shared<FakeClock>(utc(2024, 12, 31, 23, 59, 59, 999000));
  {
    RollingFileLog log_file(root.path(), "vela-local.log", clock);
    log_file.submit("old day\n");
    // Let the writer take the first line before the clock moves on.
    for (int i = 0; i < 200 && read_file(root.path() / "vela-local.log.2024-12-31").empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Exactly midnight UTC, so the next text must open a new file dated 2025-01-01.
    clock->set(utc(2025, 1, 1, 0, 0, 0));
    log_file.submit("new day\n");
  }
  EXPECT_EQ(read_file(root.path() / "vela-local.log.2024-12-31"), "old day\n");
  EXPECT_EQ(read_file(root.path() / "vela-local.log.2025-01-01"), "new day\n");
}

TEST(RollingFileLog, DropsNewTextsWhenTheQueueIsFull) {
  TempDir root;
  auto clock = std::make_shared<FakeClock>(utc(2024, 3, 5, 12, 0, 0));
  size_t written_lines = 0;
  {
    // A queue of four texts against 10000 quick submissions forces drops, yet at least one line
    // must arrive.
    RollingFileLog log_file(root.path(), "x", clock, /*queue_capacity=*/4);
    for (int i = 0; i < 10000; ++i) log_file.submit("line\n");
  }
  const std::string text = read_file(root.path() / "x.2024-03-05");
  for (char c : text) written_lines += c == '\n';
  EXPECT_GE(written_lines, 1u);
  EXPECT_LT(written_lines, 10000u);
  // Each "line\n" is five bytes, so a size of exactly five bytes per newline shows that no kept
  // text was cut.
  EXPECT_EQ(text.size(), written_lines * 5);  // whole lines only
}

TEST(RollingFileLog, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir root;
  // A regular file stands where a directory is needed, so creating root/file/logs fails.
  testing::write_file(root.path() / "file", "");
  auto clock = std::make_shared<FakeClock>(utc(2024, 3, 5, 12, 0, 0));
  try {
    RollingFileLog log_file(root.path() / "file" / "logs", "vela-local.log", clock);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The plain text is generic; the operating system's reason appears only in the detailed text.
    EXPECT_EQ(e.plain(), "Failed to create appender");
    EXPECT_NE(e.detailed().find("Not a directory"), std::string::npos) << e.detailed();
  }
}

}  // namespace
}  // namespace vela_local::support
