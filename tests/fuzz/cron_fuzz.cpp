// Six-field cron expressions (a scheduled task's schedule) on arbitrary text; a valid one is also
// asked for its next match, which walks the calendar.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scheduler/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  auto cron = sorvanti::scheduler::CronExpression::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cron) {
    date::local_seconds from{seconds(1767225600)};  // 2026-01-01 00:00:00
    auto next = cron->next_local_match(from);
    if (next) (void)cron->matches(*next);
  }
  return 0;
}
