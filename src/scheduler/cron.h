// Cron expressions of six fields, seconds first, evaluated in an IANA time zone.
//
//   second minute hour day-of-month month day-of-week      e.g. "0 30 9 * * 1,5"
// A field is "*", a decimal number, or numbers joined by commas ("1,5"). Ranges: second and
// minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-6 (0 = Sunday). A moment
// matches when all six fields match; a day of month that a month lacks never matches there.
// Anything else is refused, e.g. "hour 25 is out of range 0-23".
//
// Daylight-saving changes: a local time that the clock skips fires at the first instant after
// the gap (once, however many skipped times match); a local time that occurs twice fires only
// at its first occurrence.
//
//   auto expr = CronExpression::parse("0 0 9 * * 1,5");
//   auto when = expr->next_after(zone, now);   // none when it can never match
#pragma once

#include <date/tz.h>

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/records.h"
#include "scheduler/schedule.h"
#include "sorvanti/result.h"

namespace sorvanti::scheduler {

using sys_seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

class CronExpression {
 public:
  static sv::Result<CronExpression> parse(std::string_view text);

  // Whether a local wall-clock time matches every field.
  bool matches(date::local_seconds local) const;
  // The smallest local time at or after `from` that matches, searching at most five years on.
  std::optional<date::local_seconds> next_local_match(date::local_seconds from) const;
  // The first instant strictly after `after` at which the expression fires in `zone`.
  std::optional<sys_seconds> next_after(const date::time_zone* zone, sys_seconds after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
};

}  // namespace sorvanti::scheduler
