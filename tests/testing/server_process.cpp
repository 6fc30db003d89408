/*
 * Runs the server binary as a child process with its standard input, output and error on three
 * pipes, and reads Content-Length frames from its output. The constructor forks and execs, and
 * send writes to the input pipe. read_body buffers output in stdout_ through fill_stdout until a
 * whole frame is there. wait closes input, reads both output pipes to their end, then reaps the
 * child and caches the status in status_. The destructor kills and reaps a child that was not
 * waited for, then closes the descriptors still open.
 */
#include "testing/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vela_local::testing {

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::function<void()>& in_child) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd program; the copies dup2 places at 0,
  // 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // With SIGPIPE ignored, writing to a server that has exited fails with an error that send turns
  // into an exception, instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (in_child) in_child();
    // This is set after in_child runs, with overwrite, so this value wins over anything in_child
    // set.
    setenv("LD_LIBRARY_PATH", VELA_ORT_LIB_DIR, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VELA_BINARY));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VELA_BINARY, argv.data());
    // This line is reached only when execv fails. _exit skips the exit handlers and stream flushes
    // of the forked copy of the test, and 127 is what wait() then returns.
    _exit(127);
  }
  // Closing the child's ends here lets the parent's reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
}

ServerProcess::~ServerProcess() {
  // A negative status_ means wait() has not reaped the child yet. Checking pid_ > 0 keeps kill
  // away from the -1 that a failed fork leaves.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// The loop is needed because write may accept only part of the bytes on a pipe. EINTR retries; any
// other failure or a zero-byte write throws.
void ServerProcess::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the server failed");
    done += static_cast<size_t>(n);
  }
}

void ServerProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ServerProcess::close_stdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

// Reads what standard output (and, so that the child never blocks, standard
// error) has to give within the timeout; false when standard output ended.
bool ServerProcess::fill_stdout(int timeout_seconds) {
  pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  // Standard error is polled only while it is still open. A timeout throws rather than returning,
  // so a silent server fails the test with that message.
  const int ready = poll(fds, stderr_fd_ >= 0 ? 2 : 1, timeout_seconds * 1000);
  if (ready == 0) throw std::runtime_error("timed out waiting for the server");
  char buffer[65536];
  // POLLHUP counts as readable, so a closed pipe gives a zero read that closes the descriptor
  // here.
  if (stderr_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
    const ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
      stderr_.append(buffer, static_cast<size_t>(n));
    } else {
      close(stderr_fd_);
      stderr_fd_ = -1;
    }
  }
  if (fds[0].revents & (POLLIN | POLLHUP)) {
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    // A zero or failed read on standard output reports the end; the descriptor stays open for
    // drain or the destructor to close.
    if (n <= 0) return false;
    stdout_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string ServerProcess::read_body(int timeout_seconds) {
  for (;;) {
    // A frame is one "Content-Length: N" header, a blank line and N body bytes. For example,
    // "Content-Length: 2\r\n\r\n{}" gives end 17 and length 2, and the frame is complete once 17 +
    // 4 + 2 = 23 bytes are buffered.
    const size_t end = stdout_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string prefix = "Content-Length: ";
      if (stdout_.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("bad frame: " + stdout_);
      const size_t length = std::stoul(stdout_.substr(prefix.size(), end - prefix.size()));
      if (stdout_.size() >= end + 4 + length) {
        std::string body = stdout_.substr(end + 4, length);
        // Only the consumed frame is erased, so bytes of a following frame stay buffered for the
        // next call.
        stdout_.erase(0, end + 4 + length);
        return body;
      }
    }
    if (!fill_stdout(timeout_seconds)) throw std::runtime_error("server output ended: " + stdout_);
  }
}

// Reads each still-open output pipe until end of file, blocking with no timeout, then closes it.
// wait calls this once the polling loop has seen standard output end.
void ServerProcess::drain() {
  char buffer[65536];
  for (int* fd : {&stdout_fd_, &stderr_fd_}) {
    if (*fd < 0) continue;
    std::string& sink = fd == &stdout_fd_ ? stdout_ : stderr_;
    for (;;) {
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink.append(buffer, static_cast<size_t>(n));
    }
    close(*fd);
    *fd = -1;
  }
}

int ServerProcess::wait(int timeout_seconds) {
  // The cached status keeps a second call, and the destructor, from waiting on a child already
  // reaped.
  if (status_ >= 0) return status_;
  // Closing input first lets a server that reads until end of input exit.
  close_stdin();
  // Read both pipes while waiting so that the child never blocks on a full one.
  while (stdout_fd_ >= 0 && fill_stdout(timeout_seconds)) {
  }
  drain();
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal, such as the destructor's SIGKILL, gives 128 + 9 = 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

}  // namespace vela_local::testing
