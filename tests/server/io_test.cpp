#include "server/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "support/error.h"
#include "testing/fixtures.h"

namespace vela_local::server {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stream that yields `bytes` and then ends.
File stream_of(const std::string& bytes) {
  File file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

// The body, or "error: " and the failure's text.
std::string next(MessageReader& reader) {
  try {
    return reader.read_message();
  } catch (const support::Error& error) {
    return "error: " + error.plain();
  }
}

constexpr std::string_view kEof = "error: EOF encountered in the middle of reading LSP headers";

TEST(StdioMessageReaderTest, ReadsFramesAndFailsAsTheTableSays) {
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> results;  // of consecutive calls
  } cases[] = {
      {"crlf frame", "Content-Length: 2\r\n\r\n{}", {"{}", std::string(kEof)}},
      {"lone line feeds", "content-length: 2\n\n{}", {"{}"}},
      {"capitals", "CONTENT-LENGTH: 2\r\n\r\n{}", {"{}"}},
      {"plus sign", "Content-Length: +7\r\n\r\n1234567", {"1234567"}},
      {"white space around value", "Content-Length: 2\t\xC2\xA0\r\n\r\n{}", {"{}"}},
      {"white space before value", "Content-Length: \t2\r\n\r\n{}", {"{}"}},
      {"ideographic space after value", "Content-Length: 2\xE3\x80\x80\r\n\r\n{}", {"{}"}},
      {"ideographic spaces around value",
       "Content-Length: \xE3\x80\x80"
       "2\xE3\x80\x80\n\n{}",
       {"{}"}},
      {"second length counts", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}"}},
      {"empty body", "Content-Length: 0\r\n\r\nContent-Length: 1\r\n\r\nx", {"", "x"}},
      {"length at end of input without line end", "Content-Length: 2", {std::string(kEof)}},
      {"content types", "Content-Type: utf-8\r\nContent-Type: utf8\r\nContent-Length: 1\r\n\r\nx", {"x"}},
      {"other header", "X-Other: a;b\r\nContent-Length: 1\r\n\r\nx", {"x"}},
      {"empty name", " \r\nContent-Length: 1\r\n\r\nx", {"x"}},
      {"non-ascii body", "Content-Length: 2\r\n\r\n\xC3\xA9", {"\xC3\xA9"}},
      {"nothing at all", "", {std::string(kEof), std::string(kEof)}},
      {"end inside headers", "Content-Length: 2\r\n", {std::string(kEof)}},
      {"negative length", "Content-Length: -7\r\n\r\n", {"error: Couldn't read size"}},
      {"trailing letter", "Content-Length: 7a\r\n\r\n", {"error: Couldn't read size"}},
      {"two signs", "Content-Length: ++7\r\n\r\n", {"error: Couldn't read size"}},
      {"empty value", "Content-Length: \r\n\r\n", {"error: Couldn't read size"}},
      {"too large", "Content-Length: 18446744073709551616\r\n", {"error: Couldn't read size"}},
      {"upper-case type", "Content-Type: UTF-8\r\n", {"error: Content type 'UTF-8' is invalid"}},
      {"type with charset",
       "Content-Type: text/plain; charset=utf-8\r\n",
       {"error: Header 'Content-Type: text/plain; charset=utf-8\r\n' is malformed"}},
      {"no space", "Content-Length:2\r\n", {"error: Header 'Content-Length:2\r\n' is malformed"}},
      {"tab instead of space", "Content-Length:\t2\n", {"error: Header 'Content-Length:\t2\n' is malformed"}},
      {"space before line end", "Content-Length: 2 \r\n", {"error: Header 'Content-Length: 2 \r\n' is malformed"}},
      {"two spaces", "  \n", {"error: Header '  \n' is malformed"}},
      {"other header with space", "X-Other: a b\r\n", {"error: Header 'X-Other: a b\r\n' is malformed"}},
      {"missing length", "Content-Type: utf-8\r\n\r\n", {"error: Message is missing 'content-length' header"}},
      {"header not utf-8",
       "X-Other: \xFF\r\nContent-Length: 1\r\n\r\nx",
       {"error: stream did not contain valid UTF-8", "x"}},
      {"short body", "Content-Length: 5\r\n\r\nabc", {"error: failed to fill whole buffer", std::string(kEof)}},
      // A client that ends each body with a line end: every extra line is an empty header block.
      {"line end after bodies",
       "Content-Length: 1\r\n\r\nx\r\nContent-Length: 1\r\n\r\ny\r\n",
       {"x", "error: Message is missing 'content-length' header", "y",
        "error: Message is missing 'content-length' header", std::string(kEof)}},
      // No resynchronisation: the rest of a refused block is read as the next block.
      {"refused type before length",
       "Content-Type: utf-16\r\nContent-Length: 1\r\n\r\nx",
       {"error: Content type 'utf-16' is invalid", "x"}},
      {"refused type after length",
       "Content-Length: 1\r\nContent-Type: utf-16\r\n\r\nx",
       {"error: Content type 'utf-16' is invalid", "error: Message is missing 'content-length' header",
        "error: Header 'x' is malformed", std::string(kEof)}},
  };
  for (const auto& c : cases) {
    File input = stream_of(c.input);
    StdioMessageReader reader(input.get());
    for (size_t i = 0; i < c.results.size(); ++i) EXPECT_EQ(next(reader), c.results[i]) << c.name << ", call " << i;
  }
}

TEST(StdioMessageReaderTest, RefusesBodiesThatAreNotUtf8AndReadsOn) {
  const struct {
    std::string body;
    std::string failure;
  } cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    File input = stream_of(testing::frame(c.body) + testing::frame("{}"));
    StdioMessageReader reader(input.get());
    EXPECT_EQ(next(reader), "error: " + c.failure);
    EXPECT_EQ(next(reader), "{}");
  }
}

TEST(StdioMessageReaderTest, ReportsReadFailuresOfTheSystem) {
  const struct {
    const char* path;
    const char* mode;
    std::string text;
  } cases[] = {
      {"/", "r", "Is a directory"},               // EISDIR
      {"/dev/null", "w", "Bad file descriptor"},  // EBADF: not open for reading
  };
  for (const auto& c : cases) {
    File input(std::fopen(c.path, c.mode));
    ASSERT_TRUE(input) << c.path;
    StdioMessageReader reader(input.get());
    // The type is what makes the message loop count the failure towards quitting; it recurs on every call.
    for (int call = 0; call < 2; ++call) {
      try {
        reader.read_message();
        ADD_FAILURE() << c.path << " was read";
      } catch (const InputReadError& error) {
        EXPECT_EQ(error.plain(), c.text);
      }
    }
  }
}

// Whether `calls` return on a thread of their own within a bound far above
// what they need, so that a reader or writer stuck for good fails the test
// instead of holding it until the runner gives up. A stuck thread is left
// behind with everything it uses.
bool return_in_time(std::function<void()> calls) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([calls = std::move(calls), done] {
    calls();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

// Interrupts `target`, by default the thread that made it, with SIGUSR1, whose handler asks for no restart
// of system calls and counts the signals it has handled.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target = pthread_self()) : target_(target) {
    struct sigaction action = {};
    action.sa_handler = [](int) { handled_.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~Interrupter() { sigaction(SIGUSR1, &previous_, nullptr); }
  void interrupt() const { pthread_kill(target_, SIGUSR1); }
  static int handled() { return handled_.load(); }

 private:
  static inline std::atomic<int> handled_{0};
  pthread_t target_;
  struct sigaction previous_ = {};
};

TEST(StdioMessageReaderTest, WaitsForBytesThatArriveInParts) {
  // Cut inside a header line and inside a body; the reader meets each cut with nothing to read.
  const std::string frames = "Content-Length: 5\r\n\r\nabcde" + testing::frame("{}");
  const std::vector<std::string> parts = {frames.substr(0, 10), frames.substr(10, 14), frames.substr(24)};
  for (const bool nonblocking : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (nonblocking) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    File input(fdopen(fds[0], "r"));
    const Interrupter interrupter;
    std::thread writer([&] {
      for (const std::string& part : parts) {
        // Pauses that leave the reader waiting, and signals that break into its wait.
        for (int i = 0; i < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          interrupter.interrupt();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      close(fds[1]);
    });
    StdioMessageReader reader(input.get());
    EXPECT_EQ(next(reader), "abcde") << "non-blocking: " << nonblocking;
    EXPECT_EQ(next(reader), "{}") << "non-blocking: " << nonblocking;
    EXPECT_EQ(next(reader), kEof) << "non-blocking: " << nonblocking;
    writer.join();
  }
}

// Whether thread `tid` of this process is blocked in one of the system calls `numbers`, as the kernel
// reports it; false while the thread runs.
bool blocked_in(pid_t tid, const std::vector<long>& numbers) {
  std::ifstream report("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;  // "running" while it runs
  report >> number;
  for (const long wanted : numbers) {
    if (number == std::to_string(wanted)) return true;
  }
  return false;
}

// Waits until `blocked_in(tid, numbers)`; false after a bound far above what that needs.
bool wait_until_blocked_in(pid_t tid, const std::vector<long>& numbers) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!blocked_in(tid, numbers)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StdioMessageReaderTest, EndOfInputInsideAFrameAfterAWait) {
  // The reader has taken the bytes before the cut and waited for more at least once before the input ends:
  // on a blocking pipe, its read was interrupted; on a non-blocking one, the pipe was empty. Each cut then
  // fails as it does without the wait, and the next call finds the end of input, instead of the reader
  // spinning on the failure of its wait.
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> results;
  } cases[] = {
      {"cut inside the body", "Content-Length: 5\r\n\r\nab", {"error: failed to fill whole buffer", std::string(kEof)}},
      {"cut inside the first header line",
       "Content-Le",
       {"error: Header 'Content-Le' is malformed", std::string(kEof)}},
  };
  for (const bool nonblocking : {false, true}) {
    for (const auto& c : cases) {
      const auto where = ::testing::Message() << c.name << ", non-blocking: " << nonblocking;
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      if (nonblocking) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));

      // Shared with the reading thread, which a reader stuck for good leaves behind.
      struct Reading {
        explicit Reading(int fd) : input(fdopen(fd, "r")), reader(input.get()) {}
        File input;
        StdioMessageReader reader;
        pthread_t thread{};
        std::atomic<pid_t> tid{0};
        std::vector<std::string> results;
      };
      const auto reading = std::make_shared<Reading>(fds[0]);
      std::thread writer([&] {
        pid_t tid;
        while ((tid = reading->tid.load()) == 0) std::this_thread::yield();
        // Waiting for more, a non-blocking reader is in poll and a blocking one in read.
        const std::vector<long> waits =
            nonblocking ? std::vector<long>{SYS_poll, SYS_ppoll} : std::vector<long>{SYS_read};
        if (!wait_until_blocked_in(tid, waits)) {
          ADD_FAILURE() << where << ": the reader never waited";
        } else if (!nonblocking) {
          // Once the handler has run, the read it broke into has failed with EINTR.
          const Interrupter interrupter(reading->thread);
          const int handled = Interrupter::handled();
          interrupter.interrupt();
          while (Interrupter::handled() == handled) std::this_thread::yield();
        }
        close(fds[1]);
      });
      const bool returned = return_in_time([reading, count = c.results.size()] {
        reading->thread = pthread_self();
        reading->tid = gettid();
        for (size_t call = 0; call < count; ++call) reading->results.push_back(next(reading->reader));
      });
      writer.join();
      ASSERT_TRUE(returned) << where << ": the reader never returned";
      EXPECT_EQ(reading->results, c.results) << where;
    }
  }
}

TEST(StdioMessageReaderTest, SkipsBodiesAboveTheLimitAndStaysInStep) {
  constexpr uint64_t kLimit = StdioMessageReader::kMaxBodyBytes;
  ASSERT_EQ(kLimit, 67108864u);
  const std::string at_limit(kLimit, 'a');
  const std::string above_limit(kLimit + 1, 'b');
  File input = stream_of(testing::frame(at_limit) + testing::frame(above_limit) + testing::frame("{}"));
  StdioMessageReader reader(input.get());
  EXPECT_EQ(reader.read_message().size(), kLimit);
  EXPECT_EQ(next(reader), "error: Content-Length 67108865 exceeds the limit of 67108864 bytes");
  EXPECT_EQ(next(reader), "{}");
  EXPECT_EQ(next(reader), kEof);
}

TEST(StdioMessageReaderTest, SkipsHeaderLinesAboveTheLimitAndStaysInStep) {
  constexpr size_t kLimit = StdioMessageReader::kMaxHeaderLineBytes;
  ASSERT_EQ(kLimit, 65536u);
  const std::string failure = "error: Header line exceeds the limit of 65536 bytes";
  // Line ends included: a line of exactly the limit is read as usual.
  const std::string at_limit = "X-Other: " + std::string(kLimit - 11, 'a') + "\r\n";
  ASSERT_EQ(at_limit.size(), kLimit);
  const std::string above_limit = "X-Other: " + std::string(kLimit - 10, 'a') + "\r\n";
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> results;
  } cases[] = {
      {"at the limit", at_limit + "Content-Length: 1\r\n\r\nx", {"x"}},
      {"above the limit", above_limit + "Content-Length: 1\r\n\r\nx", {failure, "x", std::string(kEof)}},
      {"far above, then a frame", std::string(200000, ' ') + "\n" + testing::frame("{}"), {failure, "{}"}},
      {"cut by the end of input", "Content-Length: " + std::string(kLimit, '1'), {failure, std::string(kEof)}},
  };
  for (const auto& c : cases) {
    File input = stream_of(c.input);
    StdioMessageReader reader(input.get());
    for (size_t i = 0; i < c.results.size(); ++i) EXPECT_EQ(next(reader), c.results[i]) << c.name << ", call " << i;
  }
}

TEST(StdioMessageReaderTest, OversizedBodyCutShortByEndOfInput) {
  File input = stream_of("Content-Length: 123456789012\r\n\r\n" + std::string(100000, 'x'));
  StdioMessageReader reader(input.get());
  EXPECT_EQ(next(reader), "error: failed to fill whole buffer");
  EXPECT_EQ(next(reader), kEof);
}

// Records each body that an Output would frame and send.
struct RecordingOutput : Output<RecordingOutput> {
  std::vector<std::string> bodies;
  void response(std::string body) { bodies.push_back(std::move(body)); }
};

TEST(OutputTest, WritesFailureMessages) {
  const struct {
    message::Id id;
    std::string body;
  } cases[] = {
      {message::Id{uint64_t{3}},
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":3})"},
      {message::Id{}, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":null})"},
      {message::Id{"a\"b"},
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":"a\"b"})"},
      {message::Id{"7"},
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":"7"})"},
      {message::Id{std::numeric_limits<uint64_t>::max()},
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    RecordingOutput output;
    output.failure_message(c.id, message::ErrorCode::InternalError, "error when process request");
    EXPECT_EQ(output.bodies, std::vector<std::string>{c.body});
  }

  RecordingOutput output;
  output.failure_message(message::Id{uint64_t{1}}, message::ErrorCode::ParseError, "say \"why\"\n");
  EXPECT_EQ(output.bodies.at(0), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"say \"why\"\n"},"id":1})");
}

TEST(OutputTest, WritesSuccessMessagesWithEveryIdForm) {
  const CompletionResponse empty{true, std::nullopt, {}};
  const struct {
    message::Id id;
    std::string body;
  } cases[] = {
      {message::Id{uint64_t{7}}, R"({"jsonrpc":"2.0","id":7,"result":{"success":true,"message":null,"result":[]}})"},
      {message::Id{"7"}, R"({"jsonrpc":"2.0","id":"7","result":{"success":true,"message":null,"result":[]}})"},
      {message::Id{"q\""}, R"({"jsonrpc":"2.0","id":"q\"","result":{"success":true,"message":null,"result":[]}})"},
      {message::Id{std::numeric_limits<uint64_t>::max()},
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"success":true,"message":null,"result":[]}})"},
  };
  for (const auto& c : cases) {
    RecordingOutput output;
    output.success(c.id, empty);
    EXPECT_EQ(output.bodies, std::vector<std::string>{c.body});
  }
}

// Everything written to the write end of a pipe, read back once the writer is gone.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }
  std::string drain() {
    close_write();
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
    return bytes;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(StdioOutputTest, FramesEachBodyByItsByteLength) {
  Pipe pipe;
  StdioOutput output(pipe.write_end());
  output.response("{}");
  output.response("\xC3\xA9");
  output.failure_message(message::Id{uint64_t{3}}, message::ErrorCode::InternalError, "error when process request");
  EXPECT_EQ(pipe.drain(),
            "Content-Length: 2\r\n\r\n{}Content-Length: 2\r\n\r\n\xC3\xA9"
            "Content-Length: 87\r\n\r\n"
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"error when process request"},"id":3})");
}

TEST(StdioOutputTest, WaitsWhileANonBlockingPipeIsFull) {
  Pipe pipe;
  fcntl(pipe.write_end(), F_SETFL, fcntl(pipe.write_end(), F_GETFL) | O_NONBLOCK);
  const std::string body(1 << 20, 'x');  // many times what the pipe holds
  std::string received;
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the pipe fill up first
    char chunk[4096];
    for (ssize_t n; (n = read(pipe.read_end(), chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  });
  StdioOutput output(pipe.write_end());
  output.response(body);
  pipe.close_write();
  client.join();
  EXPECT_EQ(received, "Content-Length: 1048576\r\n\r\n" + body);
}

TEST(StdioOutputTest, DropsResponsesWhenTheClientHasGone) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server process does at start
  auto gone = std::make_shared<Pipe>();
  gone->close_read();
  auto live = std::make_shared<Pipe>();
  ASSERT_TRUE(return_in_time([gone, live] {
    StdioOutput output(gone->write_end());
    output.response("{}");
    output.response("{}");
    StdioOutput(-1).response("{}");
    StdioOutput(live->write_end()).response(R"({"after":"the client left"})");
  }));
  EXPECT_EQ(live->drain(),
            "Content-Length: 27\r\n\r\n"
            R"({"after":"the client left"})");
}

}  // namespace
}  // namespace vela_local::server
