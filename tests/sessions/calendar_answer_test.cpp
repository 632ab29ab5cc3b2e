// The calendar's answer is written straight from the rows into its JSON text: it must be the
// text the rows' tree would serialise to, byte for byte, with the query's own refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "test_support.h"
#include "sessions/event_logger.h"

using namespace sorvanti::velka;
using test_support::TempDir;
using nlohmann::ordered_json;

namespace {

// The answer as a tree of the rows, keys in the record's order (what the page receives).
ordered_json tree_of(const std::vector<CalendarEvent>& rows) {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  auto opt_int = [](const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::array();
  for (const auto& e : rows) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["eventId"] = e.event_id;
    o["sessionId"] = e.session_id;
    o["workspacePath"] = e.workspace_path;
    o["workspaceName"] = opt_text(e.workspace_name);
    o["eventType"] = e.event_type;
    o["status"] = e.status;
    o["timestamp"] = e.timestamp;
    o["taskId"] = opt_text(e.task_id);
    o["instanceId"] = opt_text(e.instance_id);
    o["triggerType"] = opt_text(e.trigger_type);
    o["taskName"] = opt_text(e.task_name);
    o["sessionTitle"] = opt_text(e.session_title);
    o["startedAt"] = opt_int(e.started_at);
    o["completedAt"] = opt_int(e.completed_at);
    o["duration"] = opt_int(e.duration);
    out.push_back(o);
  }
  return out;
}

class CalendarAnswer : public ::testing::Test {
 protected:
  // The first query creates the file and its schema.
  void SetUp() override { ASSERT_TRUE(query_calendar_events(dir_.path(), 0, 0, std::nullopt)); }
  void insert(const std::string& values) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "calendar_events.db").c_str(), &db), SQLITE_OK);
    std::string sql =
        "INSERT INTO calendar_events (event_id, session_id, workspace_path, workspace_name, event_type, status, "
        "timestamp, task_id, instance_id, trigger_type, task_name, session_title, started_at, completed_at, "
        "duration, created_at, updated_at) VALUES " +
        values;
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  TempDir dir_;
};

TEST_F(CalendarAnswer, TextIsTheRowsTreeSerialisedByteForByte) {
  insert(
      "('s1:1', 's1', '/w/a', 'a', 'session:status', 'completed', 1, NULL, NULL, NULL, NULL, 'plain', 1, 5, 4, 1, 5),"
      "('s2:3', 's2', '/w/中文', '中文', 'session:status', 'running', 3, 't', 'r', 'Cron', '2026-12-13 - N', "
      " 'quote \" back \\ tab \t nl \n ctl ' || char(1) || ' del ' || char(127), 3, NULL, NULL, 3, 3),"
      "('s3:2', 's3', '/w/b', NULL, 'session:status', 'completed', 2, NULL, NULL, 'Manual', NULL, "
      " CAST(X'6261642dff2d62797465' AS TEXT), NULL, 9, 7, 2, 9)");
  using Paths = std::optional<std::vector<std::string>>;
  for (const Paths& paths : {Paths{}, Paths{std::vector<std::string>{}}, Paths{std::vector<std::string>{"/w/b", "/w/中文"}}}) {
    auto rows = query_calendar_events(dir_.path(), 0, 10, paths);
    ASSERT_TRUE(rows) << rows.error();
    auto text = query_calendar_answer(dir_.path(), 0, 10, paths);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, tree_of(*rows).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    EXPECT_EQ(rows->size(), paths && !paths->empty() ? 2u : 3u);
  }
  // Newest first, bounds inclusive, an empty range an empty array.
  auto both = query_calendar_answer(dir_.path(), 2, 3, std::nullopt);
  ASSERT_TRUE(both);
  auto parsed = nlohmann::json::parse(*both);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["eventId"], "s2:3");
  EXPECT_EQ(parsed[1]["startedAt"], nullptr);
  EXPECT_EQ(parsed[1]["sessionTitle"], "bad-\xef\xbf\xbd-byte");
  auto none = query_calendar_answer(dir_.path(), 5, 4, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");
}

TEST_F(CalendarAnswer, AMistypedColumnFailsTheWholeQuery) {
  insert("('s1:1', 's1', '/w', 'w', 'session:status', 'completed', 1, NULL, NULL, NULL, NULL, 't', 1, 5, 4, 1, 5),"
         "('s1:2', 's1', '/w', 'w', 'session:status', 'completed', 2, NULL, NULL, NULL, NULL, 't', 2, 5, 'x', 1, 5)");
  auto text = query_calendar_answer(dir_.path(), 0, 10, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Query failed: Invalid column type at index 15");
}

}  // namespace

namespace {

// Texts are read as SQLite holds them: an empty text and NULL stay apart, a number or bytes in a
// text column are its text, and every odd character is escaped as the tree would escape it.
TEST_F(CalendarAnswer, EmptyTextsNullsAndOddValuesAreAnsweredAsStored) {
  insert(
      "('e:1', 's', '', '', 'session:status', 'completed', 1, '', '', '', '', '', NULL, NULL, NULL, 1, 1),"
      "('e:2', 's', '/w', NULL, 'session:status', 'completed', 2, NULL, NULL, NULL, NULL, NULL, 2, 3, 1, 1, 1),"
      "('e:3', 's', '/w/a \"b\" \\ c', 'a \"b\" \\ c', 'session:status', 'running', 3, 42, 4.5, X'6869', NULL, "
      " '0123456\"89abcdef' || char(10) || '中文中文中文' || char(31) || 'end', NULL, NULL, NULL, 1, 1)");
  auto rows = query_calendar_events(dir_.path(), 0, 10, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  auto text = query_calendar_answer(dir_.path(), 0, 10, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, tree_of(*rows).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  auto parsed = nlohmann::json::parse(*text);
  ASSERT_EQ(parsed.size(), 3u);
  struct Expected {
    std::size_t row;
    const char* key;
    nlohmann::json value;
  };
  for (const auto& e : std::vector<Expected>{
           {2, "workspacePath", ""}, {2, "workspaceName", ""}, {2, "taskId", ""}, {2, "sessionTitle", ""},
           {2, "startedAt", nullptr}, {1, "workspaceName", nullptr}, {1, "taskId", nullptr},
           {1, "sessionTitle", nullptr}, {1, "duration", 1}, {0, "taskId", "42"}, {0, "instanceId", "4.5"},
           {0, "triggerType", "hi"}, {0, "workspacePath", "/w/a \"b\" \\ c"},
           {0, "sessionTitle", "0123456\"89abcdef\n中文中文中文\x1f" "end"}}) {
    EXPECT_EQ(parsed[e.row][e.key], e.value) << e.row << " " << e.key;
  }
}

// Past the first rows the answer's buffer is made large enough for the rest from their number;
// rows far longer than the first ones still fit, and the text behind the start it was given is
// the tree's.
TEST_F(CalendarAnswer, ManyRowsLongerThanTheFirstOnesMatchTheTree) {
  std::string values;
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) values += ",";
    // The newest come first: the rows written last are the long ones.
    const std::string title = i > 100 ? "short" : std::string(static_cast<std::size_t>(2000 + i), 'x') + "\"中\"";
    values += "('e:" + std::to_string(i) + "', 's', '/w', 'w', 'session:status', 'completed', " + std::to_string(i) +
              ", NULL, NULL, NULL, NULL, '" + title + "', 1, 2, 1, 1, 1)";
  }
  insert(values);
  auto rows = query_calendar_events(dir_.path(), 0, 1000, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 300u);
  const std::string start = R"({"ok":true,"value":)";
  auto text = query_calendar_answer(dir_.path(), 0, 1000, std::nullopt, start);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, start + tree_of(*rows).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace
