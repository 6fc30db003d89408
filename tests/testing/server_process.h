#pragma once
// The real vela-local, started over pipes, for end-to-end tests.
//
//   ServerProcess server({log_root, model_dir});
//   server.send(frame(R"({"jsonrpc":"2.0","id":1,"method":"foo"})"));
//   std::string body = server.read_body();
//   server.close_stdin();
//   EXPECT_EQ(server.wait(), 101);

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vela_local::testing {

class ServerProcess {
 public:
  // How long the waits below let the server stay silent by default: well
  // within the minute that CTest gives a test that starts a server, so that
  // a wait that never ends fails with what it waited for instead of a bare
  // CTest timeout.
  static constexpr int kDefaultTimeoutSeconds = 20;

  // Starts build/vela-local with `args` after the program name, with
  // LD_LIBRARY_PATH pointing at ONNX Runtime. `in_child`, when given, runs in
  // the child once its standard descriptors are the pipes, to change them
  // (async-signal-safe calls only).
  explicit ServerProcess(const std::vector<std::string>& args, const std::function<void()>& in_child = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void send(const std::string& bytes);
  void close_stdin();
  // Stops reading the server's standard output, as a client that went away.
  void close_stdout();

  // Reads one "Content-Length" frame from standard output and returns its body.
  // Throws when the output ends or nothing arrives within `timeout_seconds`.
  std::string read_body(int timeout_seconds = kDefaultTimeoutSeconds);

  // Waits for the process to end (closing standard input first) and returns its
  // exit status, or 128 + the signal number. Throws when its output stays
  // silent and open for `timeout_seconds`.
  int wait(int timeout_seconds = kDefaultTimeoutSeconds);

  pid_t pid() const { return pid_; }

  // Everything the process wrote that read_body did not consume; valid after wait().
  const std::string& remaining_stdout() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  bool fill_stdout(int timeout_seconds);
  void drain();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  int status_ = -1;
};

}  // namespace vela_local::testing
