/*
 * Checks how a store opens from a folder and how records enter it. Each test works in its own
 * temporary folder, puts velka-store.json there or leaves it out, calls load_store and looks at a
 * cloned state or at the error text. The start of the error tells which step failed: creating the
 * folder, reading the file or parsing it. The last test goes the other way: it changes an open
 * store, closes it and reads the file back.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "sessions/manager.h"
#include "sessions/store.h"

using namespace sorvanti::velka;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

TEST(StoreLoad, AMissingFileOrFolderGivesAnEmptyStoreAndWritesNothing) {
  TempDir dir;
  fs::path data = dir / "a" / "b";
  auto store = load_store(data);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(data / "velka-store.json"));
  EXPECT_EQ((*store)->path(), data / "velka-store.json");
  auto state = clone_store_state(**store);
  EXPECT_TRUE(state.sessions.empty() && state.messages.empty() && state.parts.empty() &&
              state.todos.empty() && state.permissions.empty());
}

TEST(StoreLoad, ReadsTheFiveLists) {
  TempDir dir;
  write_file(dir / "velka-store.json",
             R"({"sessions":[{"id":"s1","directory":"/w","createdAt":1,"updatedAt":2,"status":"idle"}],"messages":[],"parts":[{"id":"p1","messageId":"m","sessionId":"s1","type":"text","updatedAt":3},{"id":"p2","messageId":"m","sessionId":"s1","type":"text","updatedAt":3}],"unknown":5})");
  auto store = load_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error();
  auto state = clone_store_state(**store);
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions[0].id, "s1");
  EXPECT_EQ(state.parts.size(), 2u);
  EXPECT_TRUE(state.todos.empty());

  write_file(dir / "velka-store.json", "{}");
  EXPECT_TRUE(load_store(dir.path()).ok());
}

TEST(StoreLoad, BadContentFailsWithThePathInTheText) {
  TempDir dir;
  fs::path file = dir / "velka-store.json";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"{", ""},
      {"\xEF\xBB\xBF{}", ""},
      {"{} x", ""},
      {"[1]", ""},
      {R"({"sessions":null})", "invalid type: null"},
      {R"({"sessions":{}})", "invalid type: map"},
      {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions`"},
  };
  for (const auto& [content, detail] : cases) {
    write_file(file, content);
    auto store = load_store(dir.path());
    ASSERT_FALSE(store.ok()) << content;
    // With a start position of 0, rfind can match at the beginning alone, so the result is 0 when
    // the error starts with this prefix and npos otherwise.
    EXPECT_EQ(store.error().rfind("Failed to parse " + file.string() + ": ", 0), 0u) << store.error();
    EXPECT_NE(store.error().find(detail), std::string::npos) << store.error();
  }
  // The byte 0xff cannot occur in UTF-8. Such content counts as a failed read, while the
  // byte-order mark above gets as far as the parser.
  write_file(file, "{\"sessions\":[\"\xff\"]}");
  auto bad_text = load_store(dir.path());
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().rfind("Failed to read " + file.string() + ": ", 0), 0u) << bad_text.error();

  // The file has to go first, since create_directories cannot make a folder where a regular file
  // stands.
  fs::remove(file);
  fs::create_directories(file);  // a folder cannot be read as the file
  auto unreadable = load_store(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("Failed to read " + file.string() + ": ", 0), 0u) << unreadable.error();
}

TEST(StoreLoad, AFolderThatCannotBeCreatedFails) {
  TempDir dir;
  // A regular file as the parent makes the creation fail whatever rights the test runs with.
  write_file(dir / "blocker", "file");
  auto store = load_store(dir / "blocker" / "data");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().rfind("Failed to create " + (dir / "blocker" / "data").string() + ": ", 0), 0u)
      << store.error();
}

TEST(StoreChanges, ASessionIsAddedOnceAndItsFirstRecordKept) {
  TempDir dir;
  auto store = load_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error();
  auto s = *store;
  auto record = [](const std::string& id, const std::string& title) {
    SessionRecord r;
    r.id = id;
    r.title = title;
    r.directory = "/w";
    r.status = "idle";
    return r;
  };
  EXPECT_TRUE(s->update([&](StoreChange& c) { return c.add_session(record("s", "first")); }));
  // Both records share the id and differ in title, so the title on disk shows which one was kept.
  EXPECT_FALSE(s->update([&](StoreChange& c) { return c.add_session(record("s", "second")); }));
  EXPECT_TRUE(s->update([&](StoreChange& c) { return c.add_session(record("t", "other")); }));
  s->close();
  auto disk = read_store_state(dir.path());
  ASSERT_TRUE(disk.ok()) << disk.error();
  ASSERT_EQ(disk->sessions.size(), 2u);
  EXPECT_EQ(disk->sessions[0].id, "s");
  EXPECT_EQ(disk->sessions[0].title, "first");
  EXPECT_EQ(disk->sessions[1].id, "t");
}
