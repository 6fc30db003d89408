#pragma once
// The log's destination: one file per UTC day, "<directory>/<prefix>.YYYY-MM-DD",
// appended to by one background thread. Emitting threads never wait: the queue
// between them and the writer holds `queue_capacity` texts and drops new ones
// when full.
//
//   RollingFileLog log_file(root / "logs", "vela-local.log", std::make_shared<SystemClock>());
//   log::set_sink(&log_file);

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/log.h"

namespace vela_local::support {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// "<prefix>.YYYY-MM-DD" for the UTC date of `when`.
std::string daily_file_name(const std::string& prefix, std::chrono::system_clock::time_point when);

class RollingFileLog : public log::Sink {
 public:
  static constexpr size_t kDefaultQueueCapacity = 128000;

  // Opens today's file for appending, creating it when missing and the
  // directory (with its parents) when the first open fails. Throws Error
  // "Failed to create appender" with the reason when that is not possible.
  RollingFileLog(std::filesystem::path directory, std::string prefix, std::shared_ptr<const Clock> clock,
                 size_t queue_capacity = kDefaultQueueCapacity);

  // Asks the writer to stop (waiting at most 100 ms for room in the queue),
  // then waits at most 1 s for it to write out what was queued before.
  ~RollingFileLog() override;

  RollingFileLog(const RollingFileLog&) = delete;
  RollingFileLog& operator=(const RollingFileLog&) = delete;

  void submit(std::string text) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vela_local::support
