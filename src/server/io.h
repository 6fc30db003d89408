#pragma once
// Content-Length framed messages on standard input and output, one frame per JSON-RPC body:
// header lines ("Content-Length: 2\r\n"), an empty line, then exactly that many bytes.
//
//   StdioMessageReader reader;
//   std::string body = reader.read_message();          // throws support::Error
//   StdioOutput output;
//   output.failure_message(id, ErrorCode::InternalError, "error when process request");

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "server/json_writer.h"
#include "server/message/raw_message.h"
#include "support/error.h"

namespace vela_local::server {

// A read of the input failed in a way that reading again will not cure (a directory, a descriptor not open
// for reading, an I/O error); the text is the system's description. The message loop counts it as it counts
// the end of input, so an input that can never be read ends the service instead of spinning on it.
class InputReadError : public support::Error {
 public:
  using support::Error::Error;
};

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The body of the next frame, valid UTF-8. Throws support::Error when the frame cannot be read; the failed
  // call has consumed the header lines up to and including the faulty one, or the whole frame when the body
  // is at fault, and the next call starts reading header lines right there.
  virtual std::string read_message() = 0;
};

class StdioMessageReader final : public MessageReader {
 public:
  // Bodies larger than this are skipped unread: holding a client's arbitrary Content-Length in memory
  // could end the process.
  static constexpr uint64_t kMaxBodyBytes = uint64_t{64} << 20;
  // Longer header lines, line end included, are skipped up to their line feed for the same reason; no header
  // the reader knows comes near this.
  static constexpr size_t kMaxHeaderLineBytes = size_t{64} << 10;

  // Reads `input` (not owned). All state between calls is the stream's own read-ahead buffer. A descriptor
  // with O_NONBLOCK is waited on until it is readable; an interrupted read is retried.
  explicit StdioMessageReader(std::FILE* input = stdin) : input_(input) {}

  std::string read_message() override;

 private:
  std::FILE* input_;
};

// The service's output, bound at compile time: `Derived` supplies `void response(std::string body)`, which
// frames and sends one body; the JSON-RPC bodies are built here.
template <typename Derived>
class Output {
 public:
  // {"jsonrpc":"2.0","id":<id>,"result":<data>}, with `data` written by the `write_json(out, data)` found for
  // its type. Only types that have one compile, so writing the result cannot fail at run time.
  template <typename T>
  void success(message::Id id, const T& data) {
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":";
    write_json(body, id);
    body += ",\"result\":";
    write_json(body, data);
    body += '}';
    static_cast<Derived&>(*this).response(std::move(body));
  }

  // {"jsonrpc":"2.0","error":{"code":<number>,"message":<message>},"id":<id>}
  void failure_message(message::Id id, message::ErrorCode code, std::string_view message) {
    std::string body = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":";
    body += std::to_string(message::code_number(code));
    body += ",\"message\":";
    write_json_string(body, message);
    body += "},\"id\":";
    write_json(body, id);
    body += '}';
    static_cast<Derived&>(*this).response(std::move(body));
  }
};

class StdioOutput final : public Output<StdioOutput> {
 public:
  // Writes to `fd` (not owned), standard output by default.
  explicit StdioOutput(int fd = STDOUT_FILENO) : fd_(fd) {}

  // Sends "Content-Length: <bytes>\r\n\r\n<body>" whole, unbuffered; a descriptor with O_NONBLOCK is waited on
  // while it is full, as a frame cut short would corrupt the client's stream. A failed write (the client has
  // closed its end) drops the rest of the response: there is no one left to answer.
  void response(std::string body);

 private:
  int fd_;
};

}  // namespace vela_local::server
