// Reading the store without a tree: the direct reader gives exactly what the strict reader gives
// for every text it takes, and leaves every other text (valid or not) to the strict reader; a
// large store loads in the background, and whatever needs its records waits for them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <future>

#include "store_records.h"
#include "test_support.h"
#include "sessions/store.h"

using namespace sorvanti::velka;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using store_records::session;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;

namespace {

// A store with every kind of record and value: escapes, non-ASCII text, numbers of each kind,
// nested free-form values, absent and null optional fields.
StoreState varied_state() {
  StoreState s;
  s.sessions.push_back(session("s1"));
  auto titled = session("s2 \"quoted\"\n\t\\ caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x01");
  titled.title = "A title";
  titled.model_id = "m";
  titled.mode_id = "";
  titled.updated_at = UINT64_MAX;
  s.sessions.push_back(titled);
  MessageRecord m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "assistant";
  m.created_at = 0;
  m.completed_at = 5;
  m.path = MessagePath{"/a", "/b"};
  m.cost = 0.1 + 0.2;
  m.tokens = MessageTokens{1, 2, 3, MessageTokenCache{4, 5}};
  m.metadata = nlohmann::json::parse(R"({"z":[1,-2,3.5,1e300,null,true,false,{"k":"v"}],"a":{}})");
  s.messages.push_back(m);
  MessageRecord bare;
  bare.id = "m2";
  bare.session_id = "s1";
  bare.role = "user";
  bare.tokens = MessageTokens{};
  bare.cost = 12.0;  // written as an integer, read back as the same double
  s.messages.push_back(bare);
  PartRecord p;
  p.id = "p1";
  p.message_id = "m1";
  p.session_id = "s1";
  p.type = "tool";
  p.text = std::string(5000, 'x') + "\n\"end\"";
  p.state = nlohmann::json::parse(R"({"input":{"path":"/x","line":12},"output":"o\u0000k","status":"completed"})");
  p.payload = nlohmann::json::array();
  p.agent_id = "main";
  p.task_id = "";
  s.parts.push_back(p);
  TodoRecord t;
  t.session_id = "s1";
  t.items = {nlohmann::json{{"content", "a"}, {"id", "0"}}, nlohmann::json(nullptr), nlohmann::json(7)};
  t.updated_at = 9;
  s.todos.push_back(t);
  PermissionRecord perm;
  perm.id = "perm";
  perm.session_id = "s1";
  perm.options.push_back({"once", "Once", std::nullopt, std::map<std::string, nlohmann::json>{{"b", 1}, {"a", "x"}}});
  perm.options.push_back({"never", std::nullopt, "No", std::nullopt});
  perm.status = "pending";
  perm.created_at = 3;
  s.permissions.push_back(perm);
  return s;
}

TEST(StoreReader, TakesWhatTheStoreWritesAndReadsItAsTheStrictReaderDoes) {
  const StoreState state = varied_state();
  const std::string text = serialize_store_state(state);
  StoreState direct;
  ASSERT_TRUE(read_store_text(text, direct));
  auto strict = sv::jsonkit::from_text<StoreState>(text);
  ASSERT_TRUE(strict.ok()) << strict.error();
  EXPECT_EQ(direct, *strict);
  EXPECT_EQ(serialize_store_state(direct), text);
  // Free-form numbers keep their kind.
  EXPECT_TRUE(direct.messages[0].metadata->at("z")[0].is_number_unsigned());
  EXPECT_TRUE(direct.messages[0].metadata->at("z")[1].is_number_integer());
  EXPECT_TRUE(direct.messages[0].metadata->at("z")[2].is_number_float());
  // Each record alone, as the journal holds it.
  std::string one;
  write_pretty(one, state.parts[0], 0);
  PartRecord part;
  ASSERT_TRUE(read_record_text(one, part));
  EXPECT_EQ(part, state.parts[0]);
}

TEST(StoreReader, LeavesEveryOtherTextToTheStrictReader) {
  const std::string session_ok = R"({"id":"s","directory":"/d","createdAt":1,"updatedAt":1,"status":"idle"})";
  const std::string part_head = R"({"parts":[{"id":"p","messageId":"m","sessionId":"s","type":"text","updatedAt":1,)";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"text after the object", "{} x"},
      {"an array", "[1]"},
      {"an unknown top-level key", R"({"sessions":[],"extra":1})"},
      {"an unknown record key", R"({"sessions":[{"id":"s","directory":"/d","createdAt":1,"updatedAt":1,"status":"idle","x":1}]})"},
      {"a list twice", R"({"sessions":[],"sessions":[]})"},
      {"a key twice", R"({"sessions":[{"id":"s","id":"t","directory":"/d","createdAt":1,"updatedAt":1,"status":"idle"}]})"},
      {"a missing key", R"({"sessions":[{"id":"s","directory":"/d","createdAt":1,"updatedAt":1}]})"},
      {"a null list", R"({"todos":null})"},
      {"a null required text", R"({"sessions":[{"id":"s","directory":null,"createdAt":1,"updatedAt":1,"status":"idle"}]})"},
      {"a negative time", R"({"sessions":[{"id":"s","directory":"/d","createdAt":-1,"updatedAt":1,"status":"idle"}]})"},
      {"minus zero", R"({"sessions":[{"id":"s","directory":"/d","createdAt":-0,"updatedAt":1,"status":"idle"}]})"},
      {"a fraction", R"({"sessions":[{"id":"s","directory":"/d","createdAt":1.0,"updatedAt":1,"status":"idle"}]})"},
      {"an exponent", R"({"sessions":[{"id":"s","directory":"/d","createdAt":1e2,"updatedAt":1,"status":"idle"}]})"},
      {"a time past 64 bits", R"({"sessions":[{"id":"s","directory":"/d","createdAt":18446744073709551616,"updatedAt":1,"status":"idle"}]})"},
      {"a leading zero", R"({"sessions":[{"id":"s","directory":"/d","createdAt":01,"updatedAt":1,"status":"idle"}]})"},
      {"a record as an array", R"({"sessions":[["s",null,"/d",1,1,"idle",null,null]]})"},
      {"invalid UTF-8", part_head + "\"text\":\"\xff\"}]}"},
      {"an overlong form", part_head + "\"text\":\"\xC0\xAF\"}]}"},
      {"an encoded surrogate", part_head + "\"text\":\"\xED\xA0\x80\"}]}"},
      {"a lone surrogate escape", part_head + R"("text":"\ud800"}]})"},
      {"a raw control character", part_head + "\"text\":\"a\tb\"}]}"},
      {"a bad escape", part_head + R"("text":"\q"}]})"},
      {"a number out of range", part_head + R"("state":1e999}]})"},
      {"a torn text", part_head + R"("text":"abc)"},
      {"nesting past the limit", part_head + "\"state\":" + std::string(200, '[') + std::string(200, ']') + "}]}"},
      {"a trailing comma", "{\"sessions\":[" + session_ok + ",]}"},
  };
  for (const auto& c : cases) {
    StoreState direct;
    EXPECT_FALSE(read_store_text(c.text, direct)) << c.name;
    // parse_store_state goes on to the strict reader: its answer is the strict reader's.
    auto strict = sv::jsonkit::from_text<StoreState>(c.text);
    auto parsed = parse_store_state(c.text);
    ASSERT_EQ(parsed.ok(), strict.ok()) << c.name;
    if (strict.ok()) EXPECT_EQ(*parsed, *strict) << c.name;
    else EXPECT_EQ(parsed.error(), strict.error()) << c.name;
  }
  // What the strict reader also takes, each key's last value inside free-form values included.
  const std::vector<std::string> taken = {
      "  {}  ",
      R"({"sessions":[)" + session_ok + "]}",
      part_head + R"("state":{"a":1,"a":2,"b":{"c":[]}},"text":"\u00e9\ud83d\ude00\/"}]})",
      R"({"permissions":[{"id":"1","sessionId":"s","createdAt":2,"options":[{"optionId":"o","metadata":{"k":1,"k":2}}]}]})",
      R"({"messages":[{"id":"m","sessionId":"s","role":"user","createdAt":1,"cost":12,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{}}}]})",
  };
  for (const auto& t : taken) {
    StoreState direct;
    ASSERT_TRUE(read_store_text(t, direct)) << t;
    auto strict = sv::jsonkit::from_text<StoreState>(t);
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_EQ(direct, *strict) << t;
  }
}

// A store of about `bytes` on disk, its last session "last".
std::string write_large_store(const fs::path& dir, std::size_t bytes) {
  StoreState s;
  const std::string text(8000, 't');
  for (int i = 0; s.parts.size() * 8300 < bytes; ++i) {
    s.sessions.push_back(session("s" + std::to_string(i)));
    for (int k = 0; k < 20; ++k) {
      PartRecord p;
      p.id = "p" + std::to_string(k);
      p.message_id = "m";
      p.session_id = s.sessions.back().id;
      p.type = "text";
      p.text = text;
      s.parts.push_back(std::move(p));
    }
  }
  s.sessions.push_back(session("last"));
  fs::create_directories(dir);
  std::string out = serialize_store_state(s);
  write_file(dir / "velka-store.json", out);
  return out;
}

asio::awaitable<sv::Status> await_ready(std::shared_ptr<VelkaStore> store) {
  co_return co_await ready_for_use(store);
}

TEST(StoreBackgroundLoad, ALargeStoreIsReadInTheBackgroundAndWhatNeedsItWaits) {
  TempDir dir;
  const std::string text = write_large_store(dir.path(), 6 << 20);
  // Below the bound the load is done when the store is answered.
  auto small = open_store(dir.path(), std::chrono::milliseconds(60'000), 64u << 20);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_FALSE((*small)->loading());
  small->reset();

  auto opened = open_store(dir.path(), std::chrono::milliseconds(60'000), 1u << 20);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto store = *opened;
  std::atomic<int> told{0};
  store->when_loaded([&] { ++told; });
  // A coroutine waits without a thread of its own; a plain call waits where it is.
  asio::io_context io;
  auto ready = asio::co_spawn(io, await_ready(store), asio::use_future);
  std::thread runner([&] { io.run(); });
  auto sessions = store->sessions();
  runner.join();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(ready.get().ok());
  EXPECT_FALSE(store->loading());
  EXPECT_EQ(told.load(), 1);
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().id, "last");
  // After the load, a new waiter is told at once.
  store->when_loaded([&] { ++told; });
  EXPECT_EQ(told.load(), 2);
  // A change made right away waits for the records and reaches the file with them.
  store->update([](StoreChange& c) { c.session("last")->title = "kept"; });
  store->close();
  auto back = read_store_state(dir.path());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->sessions.back().title, "kept");
  EXPECT_EQ(back->parts.size(), clone_store_state(*store).parts.size());
}

TEST(StoreBackgroundLoad, AStoreThatFailsToLoadAnswersItsFailureAndNeverWrites) {
  TempDir dir;
  std::string text = write_large_store(dir.path(), 3 << 20);
  text.back() = ']';
  write_file(dir / "velka-store.json", text);
  auto opened = open_store(dir.path(), std::chrono::milliseconds(10), 1u << 20);
  ASSERT_TRUE(opened.ok()) << opened.error();  // the failure comes with the load
  auto store = *opened;
  const std::string prefix = "Failed to parse " + (dir / "velka-store.json").string() + ": ";
  auto loaded = store->wait_loaded();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
  asio::io_context io;
  auto ready = asio::co_spawn(io, await_ready(store), asio::use_future);
  io.run();
  auto st = ready.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), loaded.error());
  // Changes stay in memory; nothing is written, not even at close.
  store->update([](StoreChange& c) { c.add_session(session("new")); });
  EXPECT_FALSE(store->flush().ok());
  store->close();
  EXPECT_EQ(read_file(dir / "velka-store.json"), text);
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "velka-store.json") << e.path();
}

}  // namespace
