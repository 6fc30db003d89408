/*
 * Turns a duration into the log's unit text by trying seconds, then milliseconds, then
 * microseconds, falling back to whole nanoseconds; format_elapsed_result wraps that text in Ok or
 * Err, depending on which way the clock moved.
 */
#include "support/elapsed.h"

#include <cstdint>

namespace vela_local::support {

std::string format_duration(std::chrono::nanoseconds duration) {
  // A negative count is clamped to 0, so it prints as 0ns.
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  struct Unit {
    uint64_t nanos;
    int digits;  // of the fraction, to the nanosecond
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\u00b5s"}};
  for (const Unit& unit : kUnits) {
    if (nanos < unit.nanos) continue;
    std::string text = std::to_string(nanos / unit.nanos);
    uint64_t rest = nanos % unit.nanos;
    if (rest != 0) {
      std::string fraction = std::to_string(rest);
      // The remainder is padded to the unit's digit count before trailing zeros go: 1050000 ns
      // gives 1 and rest 50000, padded to 050000, trimmed to 05, so 1.05ms.
      fraction.insert(0, static_cast<size_t>(unit.digits) - fraction.size(), '0');
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return std::to_string(nanos) + "ns";
}

std::string format_elapsed_result(std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  if (now >= start) return "Ok(" + format_duration(duration_cast<nanoseconds>(now - start)) + ")";
  return "Err(SystemTimeError(" + format_duration(duration_cast<nanoseconds>(start - now)) + "))";
}

}  // namespace vela_local::support
