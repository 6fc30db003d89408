#pragma once
// Duration texts of the log: the largest unit in which the duration is at
// least 1 ("s", "ms", "µs", else "ns"), the whole count, and the remainder as a
// decimal fraction without trailing zeros: 1.5s, 12.345678ms, 850µs, 0ns.

#include <chrono>
#include <string>

namespace vela_local::support {

std::string format_duration(std::chrono::nanoseconds duration);

// The wall-clock time since `start`: "Ok(12.5ms)", or, when the clock went
// back, "Err(SystemTimeError(3µs))" with how far it went back.
std::string format_elapsed_result(std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point now);

}  // namespace vela_local::support
