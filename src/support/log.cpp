/*
 * Formats each event as one timestamped line on the emitting thread and hands it to whichever sink
 * set_sink last stored. The sink pointer is a single atomic shared by all threads, so installing a
 * sink and emitting need no lock. Events below the compile-time level, or arriving while no sink
 * is set, are dropped before any formatting.
 */
#include "support/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace vela_local::support::log {
namespace {

std::atomic<Sink*> installed_sink{nullptr};

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // INFO and WARN take a leading space so that every level is five characters wide and the
    // targets line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

}  // namespace

void set_sink(Sink* sink) { installed_sink.store(sink, std::memory_order_release); }

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when.time_since_epoch()).count();
  // Floor division for times before the epoch: micros -1 gives seconds -1 and fraction 999999, so
  // the fraction is never negative.
  const std::time_t seconds = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  const long fraction = static_cast<long>(micros - static_cast<long long>(seconds) * 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  std::string line;
  line.reserve(40 + target.size() + message.size());
  line += stamp;
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // Acquire pairs with the release in set_sink, so a sink built before it was installed is seen
  // fully built.
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink->submit(format_line(std::chrono::system_clock::now(), level, target, message));
}

}  // namespace vela_local::support::log
