// The clock reading that stamps every record and calendar row.
#pragma once

#include <chrono>
#include <cstdint>

namespace sv {

// Milliseconds since the Unix epoch of the given reading; 0 for a reading before 1970.
// Finer parts than a millisecond are dropped.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point when);

// Milliseconds since the Unix epoch, now.
std::uint64_t now_millis();

}  // namespace sv
