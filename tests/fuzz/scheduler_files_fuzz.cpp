// The scheduler's files (scheduled_tasks.json, task_instances.json) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "scheduler/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sched = sorvanti::scheduler;
  // The view borrows the fuzzer's buffer, which has no terminating zero, so the size has to travel
  // with it; both readers get the same bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sv::jsonkit::from_text<std::vector<sched::ScheduledTask>>(text);
  (void)sv::jsonkit::from_text<std::vector<sched::TaskInstance>>(text);
  return 0;
}
