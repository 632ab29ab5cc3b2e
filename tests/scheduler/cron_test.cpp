// The cron evaluator: expressions built from schedules, refusals, and next fire times checked
// against a brute-force walk over every minute of four years in several zones.
#include <gtest/gtest.h>

#include <set>

#include "scheduler/cron.h"
#include "test_support.h"

namespace {

using namespace sorvanti::scheduler;
using namespace std::chrono;

TEST(CronBuild, ExpressionsOfSchedules) {
  struct Case {
    Frequency frequency;
    int hour, minute;
    std::optional<std::vector<std::int32_t>> weekdays;
    std::optional<std::int32_t> day;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Frequency::Daily, 9, 30, std::nullopt, std::nullopt, "0 30 9 * * *"},
      {Frequency::Daily, 0, 0, std::vector<std::int32_t>{1}, 5, "0 0 0 * * *"},
      {Frequency::Weekly, 9, 0, std::vector<std::int32_t>{1, 5}, std::nullopt, "0 0 9 * * 1,5"},
      {Frequency::Weekly, 9, 0, std::nullopt, std::nullopt, "0 0 9 * * *"},
      {Frequency::Weekly, 9, 0, std::vector<std::int32_t>{}, std::nullopt, "0 0 9 * * *"},
      {Frequency::Weekly, 9, 0, std::vector<std::int32_t>{5, 1, 5}, std::nullopt, "0 0 9 * * 5,1,5"},
      {Frequency::Weekly, 7, 15, std::vector<std::int32_t>{0}, 3, "0 15 7 * * 0"},
      {Frequency::Monthly, 8, 0, std::nullopt, 15, "0 0 8 15 * *"},
      {Frequency::Monthly, 8, 0, std::vector<std::int32_t>{2}, std::nullopt, "0 0 8 1 * *"},
      {Frequency::Daily, 25, -1, std::nullopt, std::nullopt, "0 -1 25 * * *"},
  };
  for (const auto& c : cases) {
    ScheduledTask t;
    t.frequency = c.frequency;
    t.time_hour = c.hour;
    t.time_minute = c.minute;
    t.weekdays = c.weekdays;
    t.day_of_month = c.day;
    EXPECT_EQ(build_cron_expression(t), c.expected);
  }
}

TEST(CronParse, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 0 25 * * *", "hour 25 is out of range 0-23"},
      {"0 60 9 * * *", "minute 60 is out of range 0-59"},
      {"0 -1 9 * * *", "invalid minute field `-1`"},
      {"0 0 9 0 * *", "day of month 0 is out of range 1-31"},
      {"0 0 9 32 * *", "day of month 32 is out of range 1-31"},
      {"0 0 9 * * 7", "day of week 7 is out of range 0-6"},
      {"0 0 9 * 13 *", "month 13 is out of range 1-12"},
      {"0 0 9 * *", "expected 6 fields separated by single blanks, found 5 in `0 0 9 * *`"},
      {"0 0  9 * * *", "expected 6 fields separated by single blanks, found 7 in `0 0  9 * * *`"},
      {"0 0 9 * * 1,", "invalid day of week field `1,`"},
      {"0 0 9-10 * * *", "invalid hour field `9-10`"},
  };
  for (const auto& [text, expected] : cases) {
    auto e = CronExpression::parse(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(), expected);
  }
  EXPECT_TRUE(CronExpression::parse("59 59 23 31 12 6"));
  EXPECT_TRUE(CronExpression::parse("0,30 * * * * 0,6"));
}

TEST(CronSchedule, OutOfRangeSchedulesAreRefused) {
  using W = std::optional<std::vector<std::int32_t>>;
  EXPECT_TRUE(check_schedule(23, 59, W{{0, 6}}, 31));
  EXPECT_EQ(check_schedule(24, 0, {}, {}).error(), "timeHour must be between 0 and 23, got 24");
  EXPECT_EQ(check_schedule(-1, 0, {}, {}).error(), "timeHour must be between 0 and 23, got -1");
  EXPECT_EQ(check_schedule(9, 60, {}, {}).error(), "timeMinute must be between 0 and 59, got 60");
  EXPECT_EQ(check_schedule(9, 0, {}, 0).error(), "dayOfMonth must be between 1 and 31, got 0");
  EXPECT_EQ(check_schedule(9, 0, {}, 32).error(), "dayOfMonth must be between 1 and 31, got 32");
  EXPECT_EQ(check_schedule(9, 0, W{{1, 7}}, {}).error(),
            "weekdays must be between 0 (Sunday) and 6 (Saturday), got 7");
}

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_seconds{date::sys_days{date::year{y} / mo / d}.time_since_epoch()} + hours(h) + minutes(mi) +
         seconds(s);
}

// Daylight-saving changes, case by case (times in UTC).
TEST(CronNext, DaylightSavingGapsAndRepeats) {
  struct Case {
    std::string zone, expression;
    sys_seconds after, expected;
  };
  const std::vector<Case> cases = {
      // Berlin skips 02:00-03:00 on 2025-03-30: 02:30 fires at 03:00 CEST = 01:00 UTC.
      {"Europe/Berlin", "0 30 2 * * *", utc(2025, 3, 29, 12, 0), utc(2025, 3, 30, 1, 0)},
      // ... and again at 02:30 CEST the next day.
      {"Europe/Berlin", "0 30 2 * * *", utc(2025, 3, 30, 1, 0), utc(2025, 3, 31, 0, 30)},
      // New York repeats 01:00-02:00 on 2025-11-02: 01:30 fires at its first occurrence (EDT).
      {"America/New_York", "0 30 1 * * *", utc(2025, 11, 1, 12, 0), utc(2025, 11, 2, 5, 30)},
      // ... and not at the second one (EST, 06:30 UTC).
      {"America/New_York", "0 30 1 * * *", utc(2025, 11, 2, 5, 30), utc(2025, 11, 3, 6, 30)},
      // Lord Howe moves by half an hour: 02:15 on 2025-10-05 is skipped, fires at 02:30 LHDT.
      {"Australia/Lord_Howe", "0 15 2 * * *", utc(2025, 10, 4, 12, 0), utc(2025, 10, 4, 15, 30)},
      // The 31st fires only in months that have one.
      {"UTC", "0 0 8 31 * *", utc(2025, 4, 1, 0, 0), utc(2025, 5, 31, 8, 0)},
      // Monday and Friday at 09:00 in Kolkata (UTC+5:30), from a Saturday.
      {"Asia/Kolkata", "0 0 9 * * 1,5", utc(2025, 2, 1, 0, 0), utc(2025, 2, 3, 3, 30)},
      // Sunday is 0.
      {"UTC", "0 15 7 * * 0", utc(2025, 2, 1, 0, 0), utc(2025, 2, 2, 7, 15)},
  };
  for (const auto& c : cases) {
    auto e = CronExpression::parse(c.expression);
    ASSERT_TRUE(e) << e.error();
    auto next = e->next_after(date::locate_zone(c.zone), c.after);
    ASSERT_TRUE(next) << c.zone << " " << c.expression;
    EXPECT_EQ(*next, c.expected) << c.zone << " " << c.expression << " after " << date::format("%F %T", c.after)
                                 << " got " << date::format("%F %T", *next);
  }
  auto never = CronExpression::parse("0 0 0 31 2 *");
  EXPECT_FALSE(never->next_after(date::locate_zone("UTC"), utc(2025, 1, 1, 0, 0)));
}

// The reference: every UTC minute of the span, in order. A minute fires when its local time
// matches and has not been seen before (a repeated local time fires only the first time); when
// the local clock jumps forward, the skipped local minutes that match fire once, at the first
// instant after the jump. Expressions here fire at listed seconds of whole minutes.
struct Reference {
  CronExpression expression;
  std::vector<int> second_list;
  std::vector<sys_seconds> fires;
};

void walk_minutes(std::vector<Reference>& refs, const date::time_zone* zone, sys_seconds from,
                  sys_seconds to) {
  date::local_seconds max_seen = zone->to_local(from);
  date::sys_info info = zone->get_info(from);  // the offset holds until info.end
  for (sys_seconds t = from + minutes(1); t <= to; t += minutes(1)) {
    if (t >= info.end) info = zone->get_info(t);
    const date::local_seconds local{(t + info.offset).time_since_epoch()};
    for (auto& r : refs) {
      bool fire_at_jump = false;
      for (auto skipped = max_seen + minutes(1); skipped < local && !fire_at_jump; skipped += minutes(1)) {
        for (int s : r.second_list) fire_at_jump = fire_at_jump || r.expression.matches(skipped + seconds(s));
      }
      if (fire_at_jump) r.fires.push_back(t);
      if (local > max_seen) {
        for (int s : r.second_list) {
          if (r.expression.matches(local + seconds(s)) && (r.fires.empty() || r.fires.back() != t + seconds(s))) {
            r.fires.push_back(t + seconds(s));
          }
        }
      }
    }
    if (local > max_seen) max_seen = local;
  }
}

// A long test: the reference converts every minute of three years in each of four zones (6.3
// million local times), about 6 s on a quiet core in the sanitizer build, which compiles this
// file and the cron matcher optimised for it. It only computes, and waits for nothing, so the
// time it takes cannot make it fail.
TEST(CronNext, AgreesWithAMinuteByMinuteWalkOverThreeYears) {
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "America/Santiago"};
  const std::vector<std::pair<std::string, std::vector<int>>> exprs = {
      {"0 30 2 * * *", {0}},        {"0 30 1 * * *", {0}},          {"0 0 9 * * 1,5", {0}},
      {"0 0 8 31 * *", {0}},        {"0 15 0,2,3,23 * * 0", {0}},   {"15,45 59 1 * * *", {15, 45}},
      {"0 0 0 29 2 *", {0}},        {"0 0,30 * 1 * *", {0}},
  };
  const sys_seconds from = utc(2024, 1, 1, 0, 0), to = utc(2027, 1, 1, 0, 0);
  for (const auto& zone_name : zones) {
    const date::time_zone* zone = date::locate_zone(zone_name);
    std::vector<Reference> refs;
    for (const auto& [text, secs] : exprs) {
      auto e = CronExpression::parse(text);
      ASSERT_TRUE(e) << e.error();
      refs.push_back({*e, secs, {}});
    }
    walk_minutes(refs, zone, from, to);
    for (std::size_t k = 0; k < refs.size(); ++k) {
      const auto& text = exprs[k].first;
      const auto& expected = refs[k].fires;
      std::vector<sys_seconds> got;
      for (auto t = refs[k].expression.next_after(zone, from); t && *t <= to;
           t = refs[k].expression.next_after(zone, *t)) {
        got.push_back(*t);
      }
      ASSERT_FALSE(expected.empty()) << text;
      ASSERT_EQ(got.size(), expected.size()) << zone_name << " " << text;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << zone_name << " " << text << " #" << i << " got "
                                       << date::format("%F %T", got[i]) << " expected "
                                       << date::format("%F %T", expected[i]);
      }
    }
  }
}

using test_support::EnvVar;

TEST(SystemZone, NameFromTheEnvironment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata"},
      {"", "UTC"},
      {"CET-1CEST", "CET-1CEST"},
  };
  for (const auto& [tz, expected] : cases) {
    EnvVar env("TZ", tz);
    EXPECT_EQ(system_zone_name(), expected) << tz;
  }
  EnvVar unset("TZ", std::nullopt);
  EXPECT_FALSE(system_zone_name().empty());
}

}  // namespace
