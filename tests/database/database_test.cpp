#include <gtest/gtest.h>

#include <set>

#include "database/connection.h"
#include "test_support.h"

using namespace sorvanti::db;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> texts(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// Everything but event_id is fixed, so two calls differ at most in that column. The status is
// returned and not asserted, because one caller expects a refusal.
sv::Status insert_event(Connection& c, const std::string& event_id) {
  auto st = c.prepare(
      "INSERT INTO calendar_events (event_id, session_id, workspace_path, event_type, status, "
      "timestamp, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return sv::err(st.error());
  SV_TRY(st->bind_all(event_id, "s1", "/w", "session:status", "running", 1000, 1000, 1000));
  return st->run();
}

}  // namespace

TEST(Database, FirstOpenCreatesTheFileWithBothTablesAndFourIndexes) {
  TempDir dir;
  // Neither nested nor data exists, so opening must create the whole folder path before the file.
  auto conn = open_database(dir / "nested" / "data");
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(fs::exists(dir / "nested" / "data" / "calendar_events.db"));

  // Names starting with sqlite_ are SQLite's own tables and are left out.
  EXPECT_EQ(texts(*conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"calendar_events", "user_profile"}));
  EXPECT_EQ(texts(*conn, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_session", "idx_status", "idx_timestamp", "idx_workspace"}));
  // Sorting by cid, the column position, makes this pin down the column order as well as the
  // names.
  EXPECT_EQ(texts(*conn, "SELECT name FROM pragma_table_info('calendar_events') ORDER BY cid"),
            (std::vector<std::string>{"id", "event_id", "session_id", "workspace_path", "workspace_name",
                                      "event_type", "status", "timestamp", "task_id", "instance_id",
                                      "trigger_type", "task_name", "user_prompt", "error_message",
                                      "session_title", "message_role", "model_id", "started_at",
                                      "completed_at", "duration", "created_at", "updated_at"}));
  EXPECT_EQ(texts(*conn, "SELECT name || ':' || type || ':' || \"notnull\" FROM pragma_table_info('user_profile') ORDER BY cid"),
            (std::vector<std::string>{"id:INTEGER:0", "user_id:TEXT:1", "user_name:TEXT:1", "email:TEXT:1",
                                      "avatar:TEXT:1", "method_id:TEXT:1", "created_at:INTEGER:1",
                                      "updated_at:INTEGER:1"}));
  EXPECT_EQ(texts(*conn, "SELECT name || ':' || \"desc\" FROM pragma_index_xinfo('idx_workspace') WHERE key = 1 ORDER BY seqno"),
            (std::vector<std::string>{"workspace_path:0", "timestamp:1"}));
  // Both settings belong to the connection and are not stored in the file, so they have to be made
  // on each open. The timeout is in milliseconds.
  EXPECT_EQ(texts(*conn, "PRAGMA foreign_keys"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(texts(*conn, "PRAGMA busy_timeout"), (std::vector<std::string>{"5000"}));
}

TEST(Database, ConstraintsHold) {
  TempDir dir;
  auto conn = open_database(dir.path());
  ASSERT_TRUE(conn.ok()) << conn.error();

  ASSERT_TRUE(insert_event(*conn, "e1").ok());
  auto dup = insert_event(*conn, "e1");
  ASSERT_FALSE(dup.ok());
  // Looks for the message anywhere in the error, so text around it does not matter, but the column
  // at fault does.
  EXPECT_NE(dup.error().find("UNIQUE constraint failed: calendar_events.event_id"), std::string::npos) << dup.error();

  // Only the id varies between calls, so when 1 is accepted and 2 refused, the cause is the check
  // on id and not another column.
  auto profile = [&](int id) {
    auto st = conn->prepare(
        "INSERT INTO user_profile (id, user_id, user_name, email, avatar, method_id, created_at, updated_at) "
        "VALUES (?, 'u', 'n', 'e', 'a', 'm', 1, 1)");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, id).ok());
    return st->run();
  };
  EXPECT_TRUE(profile(1).ok());
  auto bad = profile(2);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("CHECK constraint failed"), std::string::npos) << bad.error();
}

TEST(Database, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  auto conn = open_database(dir.path());
  ASSERT_TRUE(conn.ok());
  // Were this pasted into the SQL, its quote would close the literal and the DROP would follow as
  // a statement of its own. Bound as a value, it has to come back character for character.
  std::string hostile = "x'); DROP TABLE calendar_events; --";
  ASSERT_TRUE(insert_event(*conn, hostile).ok());
  EXPECT_EQ(texts(*conn, "SELECT event_id FROM calendar_events"), std::vector<std::string>{hostile});

  auto st = conn->prepare("SELECT ?, ?, ?");
  ASSERT_TRUE(st.ok());
  // An empty optional is bound as NULL, which the reads below must tell apart from an empty
  // string.
  ASSERT_TRUE(st->bind_all(std::optional<std::string>{}, std::uint64_t{42}, 1.5).ok());
  // The step has to yield a row before the columns can be read, so its value is asserted and not
  // just its status.
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(st->column_is_null(0));
  EXPECT_EQ(st->column_optional_text(0), std::nullopt);
  EXPECT_EQ(st->column_int64(1), 42);
  EXPECT_DOUBLE_EQ(st->column_double(2), 1.5);
  // SQLite integers are signed 64-bit and end at 9223372036854775807, so the largest unsigned
  // value has no stored form.
  auto too_big = st->bind(2, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(too_big.ok());
}

TEST(Database, ReopeningChangesNothingAndLeavesForeignTablesAlone) {
  TempDir dir;
  {
    // An older table: the indexed columns, one of its own, none of the others.
    auto conn = Connection::open(dir / "calendar_events.db");
    // The inner scope closes this connection before open_database touches the same file.
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("CREATE TABLE calendar_events (id INTEGER PRIMARY KEY, session_id TEXT, "
                              "workspace_path TEXT, status TEXT, timestamp INTEGER, other TEXT)")
                    .ok());
    ASSERT_TRUE(conn->execute("INSERT INTO calendar_events (other) VALUES ('kept')").ok());
  }
  // The first pass adds the indexes to the older table; the second meets a file that already has
  // them and must leave the same state.
  for (int i = 0; i < 2; ++i) {
    auto conn = open_database(dir.path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The missing columns are not added: the existing table keeps its own shape, and the indexes
    // fit because the columns they need are there.
    EXPECT_EQ(texts(*conn, "SELECT name FROM pragma_table_info('calendar_events') ORDER BY cid"),
              (std::vector<std::string>{"id", "session_id", "workspace_path", "status", "timestamp", "other"}));
    EXPECT_EQ(texts(*conn, "SELECT other FROM calendar_events"), std::vector<std::string>{"kept"});
    EXPECT_EQ(texts(*conn, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%'"),
              std::vector<std::string>{"4"});
  }
}

TEST(Database, ATableTheIndexesCannotCoverFailsTheOpenAndStaysAsItWas) {
  TempDir dir;
  {
    auto conn = Connection::open(dir / "calendar_events.db");
    ASSERT_TRUE(conn.ok());
    // Has none of the indexed columns, so unlike the older table in the previous test it cannot
    // take the indexes.
    ASSERT_TRUE(conn->execute("CREATE TABLE calendar_events (id INTEGER PRIMARY KEY, other TEXT)").ok());
  }
  auto conn = open_database(dir.path());
  ASSERT_FALSE(conn.ok());
  // SQLite's message comes through without a prefix. It names timestamp, the first column on which
  // index creation fails.
  EXPECT_EQ(conn.error(), "no such column: timestamp");
  // Opened through Connection::open so that looking at the file does not run the schema again and
  // disturb what is being checked.
  auto raw = Connection::open(dir / "calendar_events.db");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(texts(*raw, "SELECT name FROM pragma_table_info('calendar_events') ORDER BY cid"),
            (std::vector<std::string>{"id", "other"}));
  // The statements after the failing one did not run.
  EXPECT_EQ(texts(*raw, "SELECT count(*) FROM sqlite_master WHERE name = 'user_profile'"),
            std::vector<std::string>{"0"});
}

TEST(Database, ADamagedFileFailsWithSQLitesMessage) {
  TempDir dir;
  // The file must have content that does not start like an SQLite header; an empty file would be
  // accepted as a new database.
  write_file(dir / "calendar_events.db", std::string(4096, 'G') + "this is not a database");
  auto conn = open_database(dir.path());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "file is not a database");
}

// The schema runs once per file and process: later opens only open (with foreign keys on), and a
// file that has gone is created and migrated again.
TEST(Database, MigrationsRunOnceAndAgainOnlyForAFileThatHasGone) {
  TempDir dir;
  {
    auto conn = open_database(dir.path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The dropped index serves as a marker: if the schema ran again on the next open, the index
    // would return and the count would be 4 instead of 3.
    ASSERT_TRUE(conn->execute("DROP INDEX idx_status").ok());
  }
  {
    auto conn = open_database(dir.path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(texts(*conn, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%'"),
              std::vector<std::string>{"3"});
    // Skipping the schema must not skip the per-connection settings, since this is a new
    // connection.
    EXPECT_EQ(texts(*conn, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  }
  // The earlier connections ended with their blocks, so the file is no longer in use when it is
  // removed.
  fs::remove(dir / "calendar_events.db");
  auto conn = open_database(dir.path());
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The path is the same as before, so remembering the path alone would not do: the open must
  // notice that the file is gone and build the schema afresh.
  EXPECT_EQ(texts(*conn, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%'"),
            std::vector<std::string>{"4"});
  EXPECT_TRUE(insert_event(*conn, "e1").ok());
}
