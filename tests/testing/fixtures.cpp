/*
 * Implements the shared test helpers: temporary directories, whole-file reads and writes, building
 * a model by running a script in a child process, message framing, and a log sink that records
 * texts under a mutex. log_lines reads lines from files on disk, and LogCapture::lines reads
 * captured texts. Both strip timestamps with without_timestamp.
 */
#include "testing/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vela_local::testing {

TempDir::TempDir() {
  std::random_device random;
  for (;;) {
    // create_directory returns false when the name already exists, so a clash just draws another
    // random name.
    path_ = std::filesystem::temp_directory_path() / ("vela-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempDir::~TempDir() {
  // Removal errors are ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  // A missing file reads as an empty string; the rolling-log test polls on that.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path make_model(const std::filesystem::path& directory, const std::string& description_json) {
  std::filesystem::create_directories(directory);
  const auto description = directory / "description.json";
  write_file(description, description_json);
  const std::string tool = std::string(VELA_SOURCE_DIR) + "/tools/make_model.py";
  // The child replaces itself with python3 running the tool. _exit(127) is reached only if execl
  // fails, and it skips the exit handlers the child inherited from the parent.
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/python3", "python3", tool.c_str(), description.c_str(), directory.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // This fails on death by a signal or on any nonzero exit, including 127 when python3 could not
  // be started.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("make_model.py failed for " + description.string());
  }
  return directory;
}

std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string without_timestamp(const std::string& line) {
  static const std::string kStampShape = "0000-00-00T00:00:00.000000Z ";
  // A line counts as stamped only if it is longer than the stamp shape and has 'T' at index 10 and
  // 'Z' at index 26, where the shape puts them. Any other line, such as a continuation line, is
  // returned unchanged.
  if (line.size() <= kStampShape.size() || line[10] != 'T' || line[kStampShape.size() - 2] != 'Z') return line;
  std::string rest = line.substr(kStampShape.size());
  // The level is padded to five characters, so " INFO" leaves one leading space to drop.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

std::vector<std::string> log_lines(const std::filesystem::path& log_root) {
  std::vector<std::filesystem::path> files;
  const auto dir = log_root / "logs";
  if (std::filesystem::exists(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting by name puts the files, which carry their date in the
  // name, in date order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(without_timestamp(line));
  }
  return lines;
}

LogCapture::LogCapture() { support::log::set_sink(this); }

LogCapture::~LogCapture() { support::log::set_sink(nullptr); }

void LogCapture::submit(std::string text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& text : texts_) {
    std::string line = without_timestamp(text);
    // Each captured text ends in the newline the formatter adds; it is removed so that entries
    // compare as bare lines.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vela_local::testing
