// A task's schedule as text: its cron expression, the check of its fields, and the name of the
// system time zone its job fires in. (Implemented beside the cron evaluator; this header stays
// free of date/tz.h, whose definitions only the scheduler's own sources carry.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/records.h"
#include "sorvanti/result.h"

namespace sorvanti::scheduler {

// The expression of a task's schedule:
//   daily    "0 {minute} {hour} * * *"
//   weekly   "0 {minute} {hour} * * {weekdays joined by ','}"   ("*" when none are given)
//   monthly  "0 {minute} {hour} {day of month, else 1} * *"
// The numbers are written as they are; fields the frequency does not use are ignored.
std::string build_cron_expression(const ScheduledTask& task);

// Refuses a schedule that could never fire as meant: hour 0-23, minute 0-59, day of month 1-31,
// weekdays 0-6. The text names the field, e.g. "timeHour must be between 0 and 23, got 25".
sv::Status check_schedule(std::int32_t hour, std::int32_t minute,
                          const std::optional<std::vector<std::int32_t>>& weekdays,
                          const std::optional<std::int32_t>& day_of_month);

// The name of the system's time zone: TZ (a leading ":" dropped; a path inside a zoneinfo
// folder gives the part after it; empty means UTC), else the zone the /etc/localtime link
// points at, else the first line of /etc/timezone, else "UTC" (what the C library then uses).
std::string system_zone_name();

}  // namespace sorvanti::scheduler
