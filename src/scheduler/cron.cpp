/*
 * Turns a six-field cron text into one bit set per field and searches these sets for the next
 * firing. The search runs on local time: next_local_match walks the days, first_time_of_day finds
 * the second within a day, and next_after turns each local candidate into an instant of the zone
 * until one lies late enough. In the other direction, build_cron_expression writes such a text
 * from a task's settings, and check_schedule tests the same ranges that parse enforces.
 * system_zone_name asks the environment first, then the system's files.
 */
#include "scheduler/cron.h"

#include <fmt/format.h>
#include "sorvanti/text.h"
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace sorvanti::scheduler {

namespace {

using namespace std::chrono;

constexpr std::string_view kFieldNames[6] = {"second", "minute", "hour", "day of month", "month",
                                             "day of week"};

// Reads one field into `bits` (positions lo..hi).
template <std::size_t N>
sv::Status parse_field(std::string_view field, std::string_view name, int lo, int hi,
                       std::bitset<N>& bits) {
  if (field == "*") {
    for (int v = lo; v <= hi; ++v) bits.set(static_cast<std::size_t>(v));
    return {};
  }
  std::size_t start = 0;
  while (true) {
    std::size_t comma = field.find(',', start);
    std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An empty item comes from an empty field, "1,,5" or a trailing comma. Nine digits at most
    // keep the value within an int, so std::stoi cannot throw.
    if (item.empty() || item.size() > 9 ||
        item.find_first_not_of("0123456789") != std::string_view::npos) {
      return sv::err(fmt::format("invalid {} field `{}`", name, field));
    }
    int value = std::stoi(std::string(item));
    // Tested before the bit is set, because std::bitset::set throws for a position beyond its
    // size.
    if (value < lo || value > hi) {
      return sv::err(fmt::format("{} {} is out of range {}-{}", name, value, lo, hi));
    }
    bits.set(static_cast<std::size_t>(value));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

// The local time-of-day at or after `from_sod` (seconds into the day) that matches the three
// time fields, as seconds into the day.
template <class Bits60, class Bits24>
std::optional<int> first_time_of_day(const Bits24& hours, const Bits60& minutes,
                                     const Bits60& seconds, int from_sod) {
  const int fh = from_sod / 3600, fm = from_sod / 60 % 60, fs = from_sod % 60;
  for (int h = fh; h < 24; ++h) {
    if (!hours[static_cast<std::size_t>(h)]) continue;
    // The lower bound holds only inside the starting hour: from 09:30:15 (34215) hour 9 is
    // searched from minute 30, but hour 10 from minute 0, or 10:05 would be missed.
    for (int m = (h == fh ? fm : 0); m < 60; ++m) {
      if (!minutes[static_cast<std::size_t>(m)]) continue;
      for (int s = (h == fh && m == fm ? fs : 0); s < 60; ++s) {
        if (seconds[static_cast<std::size_t>(s)]) return h * 3600 + m * 60 + s;
      }
    }
  }
  return std::nullopt;
}

// "…/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; none when the path has no zoneinfo folder.
std::optional<std::string> zone_from_path(const std::string& path) {
  auto at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + 9);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

sv::Result<CronExpression> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    // Two blanks in a row produce an empty field, which fails either the count or parse_field.
    std::size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos
                                                                       : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 6) {
    return sv::err(fmt::format("expected 6 fields separated by single blanks, found {} in `{}`",
                               fields.size(), text));
  }
  CronExpression e;
  SV_TRY(parse_field(fields[0], kFieldNames[0], 0, 59, e.seconds_));
  SV_TRY(parse_field(fields[1], kFieldNames[1], 0, 59, e.minutes_));
  SV_TRY(parse_field(fields[2], kFieldNames[2], 0, 23, e.hours_));
  SV_TRY(parse_field(fields[3], kFieldNames[3], 1, 31, e.days_));
  SV_TRY(parse_field(fields[4], kFieldNames[4], 1, 12, e.months_));
  SV_TRY(parse_field(fields[5], kFieldNames[5], 0, 6, e.weekdays_));
  return e;
}

bool CronExpression::matches(date::local_seconds local) const {
  // Rounds down, also for times before 1970, so the rest of the day stays within 0 to 86399 and
  // can index the sets.
  const auto day = floor<date::days>(local);
  // The time of day first, in plain arithmetic: most instants fail there, before the calendar
  // date is worked out.
  const auto sod = static_cast<std::size_t>((local - day).count());
  if (!seconds_[sod % 60] || !minutes_[sod / 60 % 60] || !hours_[sod / 3600]) return false;
  const date::year_month_day ymd(day);
  // Day of month and day of week must both match, unlike classic cron, where either is enough once
  // both are restricted.
  return days_[static_cast<unsigned>(ymd.day())] && months_[static_cast<unsigned>(ymd.month())] &&
         weekdays_[date::weekday(day).c_encoding()];
}

std::optional<date::local_seconds> CronExpression::next_local_match(date::local_seconds from) const {
  const auto first_day = floor<date::days>(from);
  // 1830 days. The limit lets a date that does not exist, such as 30 February, end in none instead
  // of searching on forever.
  const auto last_day = first_day + date::days(5 * 366);
  for (auto day = first_day; day <= last_day; day += date::days(1)) {
    date::year_month_day ymd(day);
    if (!months_[static_cast<unsigned>(ymd.month())] || !days_[static_cast<unsigned>(ymd.day())] ||
        !weekdays_[date::weekday(day).c_encoding()]) {
      continue;
    }
    // Only the first day has a lower bound. When nothing is left in it, the next matching day is
    // searched from midnight.
    int from_sod = day == first_day ? static_cast<int>((from - day).count()) : 0;
    if (auto sod = first_time_of_day(hours_, minutes_, seconds_, from_sod)) {
      return day + seconds(*sod);
    }
  }
  return std::nullopt;
}

std::optional<sys_seconds> CronExpression::next_after(const date::time_zone* zone,
                                                      sys_seconds after) const {
  // Local times map to instants in order (a skipped time maps to the end of its gap, a repeated
  // time to its first occurrence), so the first candidate whose instant lies after `after` is
  // the answer. Starting three hours early covers every offset change.
  auto from = zone->to_local(after) - hours(3);
  // Bounded: each round moves at least one second on; a few hours of candidates at most.
  for (int round = 0; round < 4 * 3600 + 2; ++round) {
    auto local = next_local_match(from);
    if (!local) return std::nullopt;
    auto info = zone->get_info(*local);
    sys_seconds instant;
    // Example for Berlin in spring: 02:30 is skipped, so the instant is 01:00 UTC, when clocks go
    // from 02:00 to 03:00. In autumn 02:30 occurs twice and the earlier offset, two hours, gives
    // 00:30 UTC.
    if (info.result == date::local_info::nonexistent) {
      instant = info.second.begin;  // the first instant after the gap
    } else {
      instant = sys_seconds{local->time_since_epoch()} - info.first.offset;  // first occurrence
    }
    // Drops the candidates of the three-hour head start. It also makes skipped times fire once:
    // they share one instant, which is no longer later than "after" once it has fired.
    if (instant > after) return instant;
    from = *local + seconds(1);
  }
  return std::nullopt;
}

std::string build_cron_expression(const ScheduledTask& task) {
  switch (task.frequency) {
    case Frequency::Daily:
      return fmt::format("0 {} {} * * *", task.time_minute, task.time_hour);
    case Frequency::Weekly: {
      std::string days = "*";
      // A weekly task without weekdays runs daily; days 1 and 5 at 09:30 give "0 30 9 * * 1,5".
      if (task.weekdays && !task.weekdays->empty()) days = fmt::format("{}", fmt::join(*task.weekdays, ","));
      return fmt::format("0 {} {} * * {}", task.time_minute, task.time_hour, days);
    }
    case Frequency::Monthly:
      return fmt::format("0 {} {} {} * *", task.time_minute, task.time_hour,
                         task.day_of_month.value_or(1));
  }
  return {};
}

sv::Status check_schedule(std::int32_t hour, std::int32_t minute,
                          const std::optional<std::vector<std::int32_t>>& weekdays,
                          const std::optional<std::int32_t>& day_of_month) {
  if (hour < 0 || hour > 23) return sv::err(fmt::format("timeHour must be between 0 and 23, got {}", hour));
  if (minute < 0 || minute > 59) {
    return sv::err(fmt::format("timeMinute must be between 0 and 59, got {}", minute));
  }
  if (day_of_month && (*day_of_month < 1 || *day_of_month > 31)) {
    return sv::err(fmt::format("dayOfMonth must be between 1 and 31, got {}", *day_of_month));
  }
  if (weekdays) {
    for (auto d : *weekdays) {
      if (d < 0 || d > 6) {
        return sv::err(fmt::format("weekdays must be between 0 (Sunday) and 6 (Saturday), got {}", d));
      }
    }
  }
  return {};
}

std::string system_zone_name() {
  if (const char* tz = std::getenv("TZ")) {
    std::string name = tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    // A set but empty TZ means UTC, and the system's files are not asked.
    if (name.empty()) return "UTC";
    if (name.front() == '/') {
      if (auto zone = zone_from_path(name)) return *zone;
    }
    return name;
  }
  char target[4096];
  // readlink adds no terminator, hence the byte kept free. It fails when the path is a regular
  // file instead of a link, and the search goes on with /etc/timezone.
  ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (auto zone = zone_from_path(target)) return *zone;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    line = std::string(sv::text::trim(line, " \t\r\n"));
    if (!line.empty()) return line;
  }
  return "UTC";
}

}  // namespace sorvanti::scheduler
