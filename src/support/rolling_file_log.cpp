/*
 * Implements the daily log file sink as a bounded queue between emitting threads and one detached
 * writer thread. submit appends under the mutex and wakes the writer; the writer swaps out the
 * whole queue, writes each text outside the lock, and before each text reopens the file when the
 * UTC date has changed. Every shared field lives in a State held by shared_ptr, so the writer
 * keeps it alive after the destructor stops waiting. The destructor sets a stop flag, which the
 * writer acts on only after writing what was queued before it.
 */
#include "support/rolling_file_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "support/error.h"

namespace vela_local::support {

namespace {

std::string utc_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return date;
}

// Opens for appending; when that fails, creates the directory and tries once more.
int open_log_file(const std::filesystem::path& directory, const std::string& name) {
  const auto path = directory / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, so it can be turned into an Error
  // naming the directory.
  std::filesystem::create_directories(directory, ec);
  if (ec) throw Error("creating log directory " + directory.string() + ": " + ec.message());
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("opening log file " + path.string() + ": " + std::strerror(errno));
  return fd;
}

void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    // An interrupted write is retried; a short write advances past the bytes taken and writes the
    // rest.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a failed write is dropped; the log never reaches the service
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

std::string daily_file_name(const std::string& prefix, std::chrono::system_clock::time_point when) {
  return prefix + "." + utc_date(when);
}

// Shared with the writer thread, which may outlive the RollingFileLog when the
// shutdown waits run out.
struct RollingFileLog::State {
  std::filesystem::path directory;
  std::string prefix;
  std::shared_ptr<const Clock> clock;
  size_t capacity;

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::condition_variable finished_cv;
  std::deque<std::string> queue;
  bool stop_requested = false;  // queued behind the texts already in `queue`
  bool finished = false;

  // Owned by the writer thread after construction.
  int fd = -1;
  std::string date;

  void write(const std::string& text) {
    const std::string today = utc_date(clock->now());
    if (today != date) {
      date = today;  // a failed open keeps the old file until the next change of day
      try {
        // The new file is opened before the old descriptor is closed, so when the open throws,
        // writes keep going to the old file.
        const int next = open_log_file(directory, daily_file_name(prefix, clock->now()));
        ::close(fd);
        fd = next;
      } catch (const Error& e) {
        std::fprintf(stderr, "Couldn't create writer for logs: %s\n", e.what());
      }
    }
    write_all(fd, text);
  }

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      bool stop;
      {
        std::unique_lock lock(mutex);
        // Sleeps until there is text to write or a stop was requested.
        not_empty.wait(lock, [&] { return !queue.empty() || stop_requested; });
        // Swapping takes every queued text at once, so the file writes below run without the lock
        // and submitters only contend for the swap.
        batch.swap(queue);
        // Right after the swap the queue is empty, so a stop seen here ends the loop once this
        // batch is written.
        stop = stop_requested && queue.empty();
      }
      // Wakes a destructor waiting for room in the queue.
      not_full.notify_all();
      for (const std::string& text : batch) write(text);
      batch.clear();
      if (stop) break;
    }
    ::close(fd);
    fd = -1;
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so the destructor's wait predicate cannot miss it.
      finished = true;
    }
    finished_cv.notify_all();
  }
};

RollingFileLog::RollingFileLog(std::filesystem::path directory, std::string prefix,
                               std::shared_ptr<const Clock> clock, size_t queue_capacity)
    : state_(std::make_shared<State>()) {
  state_->directory = std::move(directory);
  state_->prefix = std::move(prefix);
  state_->clock = std::move(clock);
  state_->capacity = queue_capacity;
  // One time point serves both the file name and the stored date, so the first write does not
  // reopen the file.
  const auto now = state_->clock->now();
  try {
    state_->fd = open_log_file(state_->directory, daily_file_name(state_->prefix, now));
  } catch (const Error& e) {
    throw Error("Failed to create appender", e);
  }
  state_->date = utc_date(now);
  // The thread holds its own copy of state_, so State stays alive while the writer runs even after
  // this object is gone.
  std::thread([state = state_] { state->run(); }).detach();
}

RollingFileLog::~RollingFileLog() {
  using namespace std::chrono_literals;
  std::unique_lock lock(state_->mutex);
  // The stop request takes a place in the queue like a text.
  if (state_->not_full.wait_for(lock, 100ms, [&] { return state_->queue.size() < state_->capacity; })) {
    state_->stop_requested = true;
    state_->not_empty.notify_one();
    state_->finished_cv.wait_for(lock, 1s, [&] { return state_->finished; });
  }
}

void RollingFileLog::submit(std::string text) {
  {
    std::lock_guard lock(state_->mutex);
    // A full queue or a pending stop drops the text instead of making the caller wait.
    if (state_->stop_requested || state_->queue.size() >= state_->capacity) return;
    state_->queue.push_back(std::move(text));
  }
  state_->not_empty.notify_one();
}

}  // namespace vela_local::support
