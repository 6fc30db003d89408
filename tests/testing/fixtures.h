#pragma once
// Shared test helpers: temporary directories, fixture model files made by
// tools/make_model.py, and a log sink that records lines.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"

namespace vela_local::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// Writes `description_json` (the format tools/make_model.py documents) and runs the
// tool; returns the directory that holds the new vela.model. Fails the test
// (by throwing) when the tool fails.
std::filesystem::path make_model(const std::filesystem::path& directory, const std::string& description_json);

// "Content-Length: <bytes>\r\n\r\n<body>"
std::string frame(const std::string& body);

// The lines of every file under `log_root`/logs, in file-name order, each
// without its timestamp: "ERROR vela_local::server: Model loaded" (continuation
// lines of a multi-line message come as they are).
std::vector<std::string> log_lines(const std::filesystem::path& log_root);

// Drops "<timestamp> " and the level's padding from one log line.
std::string without_timestamp(const std::string& line);

// Records every log line while installed; restores "no sink" on destruction.
class LogCapture : public support::log::Sink {
 public:
  LogCapture();
  ~LogCapture() override;
  void submit(std::string text) override;
  // Each recorded line without its timestamp: "ERROR target: message".
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace vela_local::testing
