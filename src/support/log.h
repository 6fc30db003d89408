#pragma once
// Process-wide structured log: events with a level, a target (the emitting
// module path) and a message, formatted on the emitting thread and handed to
// the installed sink.
//
//   log::info(kTarget, "Model loaded");
//   if (log::enabled(log::Level::Debug)) log::debug(kTarget, expensive_text());
//
// Events below INFO are discarded before they are formatted. With no sink
// installed (unit tests that do not look at the log) events are dropped.

#include <chrono>
#include <string>
#include <string_view>

namespace vela_local::support::log {

enum class Level { Trace, Debug, Info, Warn, Error };

constexpr Level kMaxLevel = Level::Info;

constexpr bool enabled(Level level) { return level >= kMaxLevel; }

// Receives the complete text of each event (one or more lines, ending in a
// line feed). Called from any thread that logs; must not block for long.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void submit(std::string text) = 0;
};

// Installs `sink` as the process-wide destination (null: drop every event).
// The caller keeps the sink alive until it installs another one.
void set_sink(Sink* sink);

// "2024-03-05T09:01:02.123456Z  INFO vela_local::server: Model loaded\n"
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

void emit(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view target, std::string_view message) { emit(Level::Trace, target, message); }
inline void debug(std::string_view target, std::string_view message) { emit(Level::Debug, target, message); }
inline void info(std::string_view target, std::string_view message) { emit(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { emit(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { emit(Level::Error, target, message); }

}  // namespace vela_local::support::log
