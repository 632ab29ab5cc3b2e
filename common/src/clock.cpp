/*
 * Turns system-clock times into unsigned whole milliseconds since the epoch, the current time
 * included.
 */
#include "sorvanti/clock.h"

namespace sv {

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

}  // namespace sv
