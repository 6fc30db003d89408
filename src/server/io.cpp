#include "server/io.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "support/error.h"
#include "support/log.h"
#include "support/utf8.h"

namespace vela_local::server {
namespace {

constexpr std::string_view kTarget = "vela_local::server::io";

// Holds the stream's lock for one whole read, so no other reader can take bytes from the middle of a frame.
class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

// Blocks until `fd` is ready for `events` or has hung up; the caller's next read or write tells which. False
// when waiting itself fails.
bool wait_for(int fd, short events) {
  pollfd watched{fd, events, 0};
  for (;;) {
    if (::poll(&watched, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Called when a read of `input` has just failed. Returns once reading again can make progress: the read was
// interrupted, or the descriptor was non-blocking and now has bytes (or its end). Bytes taken before the
// failure are the caller's to keep; the stream's buffer loses none. Any other failure would repeat forever,
// so it is thrown for the message loop to count.
void recover_from_read_failure(std::FILE* input) {
  const int error_number = errno;
  if (error_number != EINTR && error_number != EAGAIN && error_number != EWOULDBLOCK) {
    throw InputReadError(std::strerror(error_number));
  }
  clearerr(input);  // or every later read would report the same failure without trying
  if (error_number != EINTR && !wait_for(fileno(input), POLLIN)) throw InputReadError(std::strerror(errno));
}

// Digits with at most one leading "+", within u64.
std::optional<uint64_t> parse_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t size = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, size);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return size;
}

// The bytes up to and including the next line feed, or up to the end of input; nullopt when the input has
// ended before any byte. A line longer than the limit is consumed whole and refused.
std::optional<std::string> read_line(std::FILE* input) {
  std::string line;
  bool too_long = false;
  for (;;) {
    const int c = getc_unlocked(input);
    if (c == EOF) {
      if (!ferror(input)) break;
      recover_from_read_failure(input);
      continue;
    }
    if (line.size() == StdioMessageReader::kMaxHeaderLineBytes) {
      too_long = true;
      line.clear();
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (too_long) {
    throw support::Error("Header line exceeds the limit of " + std::to_string(StdioMessageReader::kMaxHeaderLineBytes) +
                         " bytes");
  }
  if (line.empty()) return std::nullopt;
  return line;
}

// Reads `size` bytes into `buffer`, or fails the way a short or broken read of a body fails.
void read_exactly(std::FILE* input, char* buffer, size_t size) {
  size_t done = 0;
  for (;;) {
    done += std::fread(buffer + done, 1, size - done, input);
    if (done == size) return;
    if (!ferror(input)) throw support::Error("failed to fill whole buffer");
    recover_from_read_failure(input);
  }
}

// Consumes an oversized body in chunks so that the next frame is found where it starts.
void skip_bytes(std::FILE* input, uint64_t size) {
  std::array<char, 1 << 16> chunk;
  while (size > 0) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
    read_exactly(input, chunk.data(), part);
    size -= part;
  }
}

// Reads the header block; returns the announced body size.
uint64_t read_headers(std::FILE* input) {
  std::optional<uint64_t> size;
  for (;;) {
    std::optional<std::string> line = read_line(input);
    if (!line) throw support::Error("EOF encountered in the middle of reading LSP headers");
    if (support::find_utf8_fault(*line)) throw support::Error("stream did not contain valid UTF-8");
    if (*line == "\n" || *line == "\r\n") break;

    // Exactly one space: between the name (colon included) and the value.
    const size_t space = line->find(' ');
    if (space == std::string::npos || line->find(' ', space + 1) != std::string::npos) {
      throw support::Error("Header '" + *line + "' is malformed");
    }
    // ASCII lower-casing is enough: no other character lower-cases into the letters of the two names.
    std::string name = line->substr(0, space);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string_view value = support::trim_unicode_white_space(std::string_view(*line).substr(space + 1));

    if (name == "content-length:") {
      size = parse_size(value);
      if (!size) throw support::Error("Couldn't read size");
    } else if (name == "content-type:" && value != "utf-8" && value != "utf8") {
      throw support::Error("Content type '" + std::string(value) + "' is invalid");
    }
  }
  if (!size) throw support::Error("Message is missing 'content-length' header");
  return *size;
}

}  // namespace

std::string StdioMessageReader::read_message() {
  StreamLock lock(input_);
  // Each call asks the descriptor afresh instead of trusting an end or error flag left by an earlier call.
  clearerr(input_);
  const uint64_t size = read_headers(input_);
  if (support::log::enabled(support::log::Level::Debug)) {
    support::log::debug(kTarget, "reading: " + std::to_string(size) + " bytes");
  }
  if (size > kMaxBodyBytes) {
    skip_bytes(input_, size);
    throw support::Error("Content-Length " + std::to_string(size) + " exceeds the limit of " +
                         std::to_string(kMaxBodyBytes) + " bytes");
  }
  std::string body(size, '\0');
  read_exactly(input_, body.data(), body.size());
  if (const auto fault = support::find_utf8_fault(body)) {
    if (!fault->error_len) {
      throw support::Error("incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to));
    }
    throw support::Error("invalid utf-8 sequence of " + std::to_string(*fault->error_len) + " bytes from index " +
                         std::to_string(fault->valid_up_to));
  }
  return body;
}

void StdioOutput::response(std::string body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  const char* next = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT)) continue;
    if (written <= 0) return;
    next += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace vela_local::server
