// Process entry: checks the two paths, sets up the daily log and runs the
// service. Exit statuses: 1 when start-up fails, 101 when the log cannot be
// created or once the service quits after standard input was closed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/error.h"
#include "support/log.h"
#include "support/rolling_file_log.h"

namespace {

using vela_local::support::Error;
namespace log = vela_local::support::log;

constexpr std::string_view kTarget = "vela_local";
constexpr int kStartupFailure = 1;
constexpr int kTerminated = 101;

// A closed standard descriptor would otherwise be reused by the next open()
// (the log file, say), and output meant for the client would land there.
void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int reopened = open("/dev/null", O_RDWR);
      if (reopened >= 0 && reopened != fd) {
        dup2(reopened, fd);
        close(reopened);
      }
    }
  }
}

bool path_exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int fail_startup() {
  std::fputs("Error: Invalid\n", stderr);
  return kStartupFailure;
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_descriptors();
  // A write to a closed pipe must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 3) return fail_startup();
  const std::string& log_root = args[1];
  const std::string& model_dir = args[2];
  if (!path_exists(log_root) || !path_exists(model_dir)) return fail_startup();

  std::unique_ptr<vela_local::support::RollingFileLog> log_file;
  try {
    log_file = std::make_unique<vela_local::support::RollingFileLog>(
        std::filesystem::path(log_root) / "logs", "vela-local.log",
        std::make_shared<vela_local::support::SystemClock>());
  } catch (const Error& e) {
    std::fprintf(stderr, "vela-local: %s\n", e.detailed().c_str());
    return kTerminated;
  }
  log::set_sink(log_file.get());

  if (log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "Running local server at " + quoted(log_root) + ", " + quoted(model_dir));
  }

  int status = kTerminated;
  try {
    vela_local::server::run_server(log_root, model_dir);
  } catch (const Error& e) {
    log::error(kTarget, "Error: " + e.detailed());
    status = kStartupFailure;
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("Error: ") + e.what());
    status = kStartupFailure;
  }

  // Queued lines, the last error among them, reach the file before we report.
  log::set_sink(nullptr);
  log_file.reset();
  if (status == kStartupFailure) return fail_startup();
  return status;
}
