// The store file's exact layout, the reader's rules, and the writer: deferred atomic writes,
// flushes that report failures, failures logged once with their recovery, the latest state
// written at close.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>

#include "test_support.h"
#include "sorvanti/log.h"
#include "store_records.h"
#include "sessions/store.h"

using namespace sorvanti::velka;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;
using store_records::session;

namespace {

// Pins the store's text form byte for byte, then reads it back and checks what the reader accepts,
// fills in or refuses. The writer tests follow changes from update through flush, request_flush or
// close to the disk, make writes fail with a file in the folder's place, and kill a writing
// process to see that its store still loads. An empty store writes its five lists on one line each
// between the braces, with no newline at the end.
TEST(StoreFormat, AnEmptyStoreIsSevenLines) {
  EXPECT_EQ(serialize_store_state({}),
            "{\n  \"sessions\": [],\n  \"messages\": [],\n  \"parts\": [],\n  \"todos\": [],\n  \"permissions\": []\n}");
}

// Fills one record of each kind, leaving many optional fields unset, and compares the whole text.
// Unset fields must appear as null, except where the reader test below shows agentId left out.
// Parsing the text again must give an equal state.
TEST(StoreFormat, RecordsAreWrittenInTheirKeyOrderWithTheNullRules) {
  StoreState s;
  s.sessions.push_back(session("s1"));
  PartRecord part;
  part.id = "p";
  part.message_id = "m";
  part.session_id = "s1";
  part.type = "tool";
  part.state = json{{"title", "t"}, {"b", nullptr}, {"a", {1, "x\n\x01/é"}}};
  part.updated_at = 5;
  part.agent_id = "main_agent";
  s.parts.push_back(part);
  MessageRecord m;
  m.id = "m";
  m.session_id = "s1";
  m.role = "assistant";
  m.created_at = 3;
  m.cost = std::nan("");
  m.tokens = MessageTokens{1, 2, 3, MessageTokenCache{4, 5}};
  s.messages.push_back(m);
  TodoRecord t;
  t.session_id = "s1";
  t.updated_at = 9;
  s.todos.push_back(t);
  PermissionRecord perm;
  perm.id = "\"a\"";
  perm.session_id = "s1";
  perm.status = "pending";
  perm.created_at = 7;
  perm.options.push_back({"o", std::nullopt, "d", std::nullopt});
  s.permissions.push_back(perm);
  const std::string expected = R"({
  "sessions": [
    {
      "id": "s1",
      "title": null,
      "directory": "/work/a",
      "createdAt": 10,
      "updatedAt": 11,
      "status": "idle",
      "modelId": null,
      "modeId": null
    }
  ],
  "messages": [
    {
      "id": "m",
      "sessionId": "s1",
      "role": "assistant",
      "createdAt": 3,
      "completedAt": null,
      "parentId": null,
      "modelId": null,
      "providerId": null,
      "mode": null,
      "agent": null,
      "path": null,
      "cost": null,
      "tokens": {
        "input": 1,
        "output": 2,
        "reasoning": 3,
        "cache": {
          "read": 4,
          "write": 5
        }
      },
      "metadata": null
    }
  ],
  "parts": [
    {
      "id": "p",
      "messageId": "m",
      "sessionId": "s1",
      "type": "tool",
      "text": null,
      "state": {
        "a": [
          1,
          "x\n\u0001/é"
        ],
        "b": null,
        "title": "t"
      },
      "payload": null,
      "updatedAt": 5,
      "agentId": "main_agent"
    }
  ],
  "todos": [
    {
      "sessionId": "s1",
      "items": [],
      "updatedAt": 9
    }
  ],
  "permissions": [
    {
      "id": "\"a\"",
      "sessionId": "s1",
      "tool": null,
      "title": null,
      "options": [
        {
          "optionId": "o",
          "label": null,
          "description": "d",
          "metadata": null
        }
      ],
      "status": "pending",
      "createdAt": 7,
      "metadata": null
    }
  ]
})";
  const std::string text = serialize_store_state(s);
  EXPECT_EQ(text, expected);
  auto back = parse_store_state(text);
  ASSERT_TRUE(back.ok()) << back.error();
  m.cost.reset();  // NaN is written as null and reads back as absent
  // The list holds a copy of m made before the reset, so it has to be replaced. NaN never equals
  // itself, so the comparison below could not hold with it still there.
  s.messages[0] = m;
  EXPECT_EQ(*back, s);
}

// Each case gives a text and a fragment its error must contain, or an empty error when it must
// load. Below the table, one text that leaves out optional fields is loaded and written again to
// show the defaults.
TEST(StoreFormat, ReaderRules) {
  const std::string session_ok = R"({"id":"s","directory":"/d","createdAt":1,"updatedAt":1,"status":"idle"})";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Unknown keys are ignored, which is why "extra" loads and why the misspelt sessionID is
  // reported as a missing sessionId. A repeated key is refused rather than the last one winning,
  // and times must be whole numbers from zero up: -1 and 1.5 both fail.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"sessions":[)" + session_ok + R"(],"extra":{"a":1}})", ""},
      {R"({"sessions":[{"id":"s","directory":"/d","createdAt":1,"updatedAt":1}]})", "missing field `status`"},
      {R"({"parts":[{"id":"p","messageId":"m","sessionID":"s","type":"text","updatedAt":1}]})",
       "missing field `sessionId`"},
      {R"({"sessions":[{"id":"s","id":"t","directory":"/d","createdAt":1,"updatedAt":1,"status":"idle"}]})",
       "duplicate field `id`"},
      {R"({"sessions":[{"id":"s","directory":"/d","createdAt":-1,"updatedAt":1,"status":"idle"}]})", "invalid"},
      {R"({"sessions":[{"id":"s","directory":"/d","createdAt":1.5,"updatedAt":1,"status":"idle"}]})", "invalid"},
      {R"({"sessions":[{"id":"s","directory":null,"createdAt":1,"updatedAt":1,"status":"idle"}]})", "invalid type"},
      {R"({"todos":null})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_store_state(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // A refusal must also say where in the text it arose, whatever its cause.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  // Defaults of the permission record and the token cache; a null agentId is dropped.
  auto r = parse_store_state(
      R"({"permissions":[{"id":"1","sessionId":"s","createdAt":2}],)"
      R"("messages":[{"id":"m","sessionId":"s","role":"user","createdAt":1,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{}}}],)"
      R"("parts":[{"id":"p","messageId":"m","sessionId":"s","type":"text","updatedAt":1,"agentId":null}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->permissions[0].status, "");
  EXPECT_TRUE(r->permissions[0].options.empty());
  EXPECT_EQ(r->messages[0].tokens->cache, (MessageTokenCache{0, 0}));
  const std::string text = serialize_store_state(*r);
  // The defaults are written out as an empty string and an empty list, not as null.
  EXPECT_NE(text.find("\"status\": \"\""), std::string::npos);
  EXPECT_NE(text.find("\"options\": []"), std::string::npos);
  EXPECT_EQ(text.find("agentId"), std::string::npos);
}

// Catches the store's log lines.
class CapturedLog : public sv::log::Subscriber {
 public:
  // Accepts every level, so that no line is filtered out before it can be counted.
  bool enabled(sv::log::Level, std::string_view) const override { return true; }
  void write(const sv::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.message));
  }
  // Counts the lines that contain the text, not its occurrences. The lock is needed because the
  // store may log from another thread while a test counts.
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(StoreWriter, ChangesReachTheFileLaterAtOnceOnFlushAndAtClose) {
  TempDir dir;
  // An interval of a minute keeps the timed write out of the way, so what is found on disk comes
  // from the flush, request or close under test.
  auto store = load_store(dir.path(), std::chrono::milliseconds(60'000));
  ASSERT_TRUE(store.ok());
  auto s = *store;
  const fs::path file = dir.path() / "velka-store.json";
  // Reads through read_store_state, which takes in the journal as well as the file, so a flushed
  // change counts before it is folded. A failed read counts as 0.
  auto on_disk = [&] {
    auto state = read_store_state(dir.path());
    return state.ok() ? state->sessions.size() : 0u;
  };
  s->update([](StoreChange& c) { c.add_session(session("a")); });
  // The writer gathers changes for its interval; flush puts them on disk now and answers.
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(on_disk(), 1u);
  s->update([](StoreChange& c) { c.add_session(session("b")); });
  // Unlike flush, this does not report when the write is done, so the test has to poll for the
  // second session.
  s->request_flush();
  ASSERT_TRUE(wait_until([&] { return on_disk() == 2u; }));
  s->update([](StoreChange& c) { c.add_session(session("c")); });
  s->close();
  // At close the file holds everything by itself.
  EXPECT_NE(read_file(file).find("\"c\""), std::string::npos);
  auto reloaded = load_store(dir.path());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(clone_store_state(**reloaded).sessions.size(), 3u);
  // No temporary file is left behind.
  std::size_t files = 0;
  // Adds one for each entry with another name, so a journal segment left after close would be
  // counted as well as a temporary file.
  for (auto& e : fs::directory_iterator(dir.path())) files += e.path().filename() != "velka-store.json";
  EXPECT_EQ(files, 0u);
}

TEST(StoreWriter, AFailedWriteIsReportedLoggedOnceAndItsRecoveryLogged) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // With 20 ms the writer may also retry by itself between the flushes, so the number of failed
  // writes below is checked as at least 2, not exactly 2.
  auto store = load_store(data, std::chrono::milliseconds(20));
  ASSERT_TRUE(store.ok());
  auto s = *store;
  auto log = std::make_shared<CapturedLog>();
  sv::log::reset_for_tests();
  sv::log::install(log);
  // A file where the folder was: no write can succeed, however the writer retries, until the
  // folder is back.
  fs::remove_all(data);
  // With a plain file under the folder's name, paths below it cannot be opened even by root, whom
  // permission bits would not stop.
  write_file(data, "not a folder");
  s->update([](StoreChange& c) { c.add_session(session("a")); });
  auto st = s->flush();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches only at the start, so the message must begin with this prefix
  // and the full path; the system's reason after it is left open.
  EXPECT_EQ(st.error().rfind("Failed to write " + (data / "velka-store.json").string() + ": ", 0), 0u) << st.error();
  s->update([](StoreChange& c) { c.add_session(session("b")); });
  EXPECT_FALSE(s->flush().ok());
  EXPECT_GE(s->failed_writes(), 2u);
  EXPECT_EQ(log->count("Failed to save the session store"), 1u);
  fs::remove(data);
  fs::create_directories(data);
  // Neither session is added again: the failed writes kept both changes in memory, and this flush
  // must bring them to disk, hence the two sessions read below.
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(log->count("Session store written again"), 1u);
  EXPECT_EQ(read_store_state(data)->sessions.size(), 2u);
  s->close();
  sv::log::reset_for_tests();
}

// A writer killed at any moment leaves the old or the new file, never a broken one.
TEST(StoreWriter, AKilledWriterLeavesTheFileWhole) {
  TempDir dir;
  // All rounds share one folder, so each child starts from what the earlier kills and loads left
  // there.
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = load_store(dir.path(), std::chrono::milliseconds(1));
      if (!store.ok()) ::_exit(3);
      auto s = *store;
      // The loop has no end: once the store is loaded, the child leaves only through the parent's
      // SIGKILL, or by the _exit inside its own failure paths if there were any, and never runs
      // close.
      for (int i = 0;; ++i) {
        s->update([&](StoreChange& c) {
          if (!c.session("s")) c.add_session(session("s"));
          PartRecord p;
          p.id = "p" + std::to_string(i);
          p.message_id = "m";
          p.session_id = "s";
          p.type = "text";
          p.text = std::string(2000, 'x');
          c.add_part(std::move(p));
        });
        // Asks for a write at every fiftieth change without waiting, so parts keep being added
        // while the writer works and the kill can land in the middle of a write.
        if (i % 50 == 0) s->request_flush();
      }
    }
    // The wait grows from 150 ms in round 0 to 500 ms in round 5, so the kills fall at different
    // points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, so nothing else is writing when the parent loads the
    // folder.
    auto loaded = load_store(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
}

}  // namespace
