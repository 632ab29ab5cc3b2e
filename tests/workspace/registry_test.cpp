// The registry file, its reading rules, the starter workspace and the registry lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "workspace/registry.h"
#include "workspace_support.h"

namespace {

using namespace workspace_test;
namespace ws = sorvanti::workspace;

// Exercises the registry file velka-workspaces.json through its whole cycle: loading, saving, the
// bootstrap that adds the starter workspace, and lookups by id. The data folder passed to each
// call is the only link between calls, so a test can plant a file, run an operation and read the
// result back from disk. Loading alone writes nothing; bootstrap and creating a remote workspace
// load, edit and save. The last tests run these operations from several threads to check that no
// edit is lost and no reader meets a partial file.
TEST(WorkspaceRegistry, NoFileIsTheDefaultAndNothingIsWritten) {
  TempDir tmp;
  auto state = ws::load_workspace_state(tmp.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->version, 2);
  EXPECT_EQ(state->active_id, "starter");
  EXPECT_TRUE(state->workspaces.empty());
  EXPECT_FALSE(fs::exists(tmp / "velka-workspaces.json"));
}

// Versions below 2, or none at all, read as 2, while a higher one such as 9 is kept. The number
// must fit in 8 bits, so 300 and -1 are refused. Unknown keys are ignored, but a missing or
// repeated activeId is an error. Bytes that are not UTF-8 give "Failed to read" instead of "Failed
// to parse", so a caller can tell the two apart.
TEST(WorkspaceRegistry, ReadingRules) {
  TempDir tmp;
  const fs::path file = tmp / "velka-workspaces.json";
  const std::string entry = R"({"id":"ws-1","name":"A","path":"/a","preset":"minimal"})";
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: reads
    int version;
  } cases[] = {
      {R"({"activeId":"x","workspaces":[]})", "", 2},
      {R"({"version":1,"activeId":"x","workspaces":[]})", "", 2},
      {R"({"version":0,"activeId":"x","workspaces":[]})", "", 2},
      {R"({"version":9,"activeId":"x","workspaces":[],"extra":true})", "", 9},
      {R"({"version":300,"activeId":"x","workspaces":[]})", "Failed to parse " + file.string() + ": invalid value: integer `300`, expected u8", 0},
      {R"({"version":-1,"activeId":"x","workspaces":[]})", "Failed to parse " + file.string() + ": invalid value: integer `-1`, expected u8", 0},
      {R"({"version":2,"workspaces":[]})", "Failed to parse " + file.string() + ": missing field `activeId`", 0},
      {R"({"activeId":"x","activeId":"y","workspaces":[]})", "Failed to parse " + file.string() + ": duplicate field `activeId`", 0},
      {R"({"activeId":"x","workspaces":[{"id":"ws-1","name":"A","path":"/a","preset":"p","workspaceType":"cloud"}]})",
       "Failed to parse " + file.string() + ": unknown variant `cloud`", 0},
      {R"({"activeId":"x","workspaces":[{"id":"ws-1","name":"A","preset":"p"}]})",
       "Failed to parse " + file.string() + ": missing field `path`", 0},
      {"{broken", "Failed to parse " + file.string() + ": ", 0},
      {"{\"activeId\":\"\xff\",\"workspaces\":[]}", "Failed to read " + file.string() + ": ", 0},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto state = ws::load_workspace_state(tmp.path());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(state) << c.text << ": " << state.error();
      EXPECT_EQ(state->version, c.version) << c.text;
    } else {
      ASSERT_FALSE(state) << c.text;
      // Only the start of the message is compared, so any text after it, such as a position or the
      // JSON parser's own wording, may change freely.
      EXPECT_EQ(state.error().rfind(c.error_prefix, 0), 0u) << c.text << ": " << state.error();
    }
  }
  // An entry without a type is local; absent and null remote fields hold nothing.
  write_file(file, R"({"activeId":"x","workspaces":[)" + entry + R"(,{"id":"r","name":"R","path":"","preset":"remote","workspaceType":"remote","baseUrl":"ws://h/acp","directory":null}]})");
  auto state = ws::load_workspace_state(tmp.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->workspaces[0].workspace_type, "local");
  EXPECT_TRUE(state->workspaces[1].is_remote());
  EXPECT_EQ(state->workspaces[1].base_url, "ws://h/acp");
  // This entry has directory as null and no displayName key, and both come back as an empty
  // optional.
  EXPECT_FALSE(state->workspaces[1].directory);
  EXPECT_FALSE(state->workspaces[1].display_name);
}

TEST(WorkspaceRegistry, FileFormAndAnswer) {
  TempDir tmp;
  ws::WorkspaceState state;
  state.version = 2;
  state.active_id = "ws-1";
  // The members are filled by position: id, name, path, preset, type, base URL, directory, display
  // name. Reordering the struct would shift these values without a compile error wherever the
  // types agree.
  ws::WorkspaceInfo local{"ws-1", "A \"q\"", "/a", "minimal", "local", std::nullopt, std::nullopt, std::nullopt};
  ws::WorkspaceInfo remote{"ws-2", "R", "", "remote", "remote", "wss://h/acp", std::nullopt, std::nullopt};
  state.workspaces = {local, remote};
  // Neither "new" nor "dir" exists yet, so saving has to create the missing folders first.
  ASSERT_TRUE(ws::save_workspace_state(tmp / "new" / "dir", state));
  // Empty remote fields are written as null, even for a local workspace, so each entry has the
  // same eight keys in the same order.
  EXPECT_EQ(read_file(tmp / "new" / "dir" / "velka-workspaces.json"),
            "{\n"
            "  \"version\": 2,\n"
            "  \"activeId\": \"ws-1\",\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"id\": \"ws-1\",\n"
            "      \"name\": \"A \\\"q\\\"\",\n"
            "      \"path\": \"/a\",\n"
            "      \"preset\": \"minimal\",\n"
            "      \"workspaceType\": \"local\",\n"
            "      \"baseUrl\": null,\n"
            "      \"directory\": null,\n"
            "      \"displayName\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"ws-2\",\n"
            "      \"name\": \"R\",\n"
            "      \"path\": \"\",\n"
            "      \"preset\": \"remote\",\n"
            "      \"workspaceType\": \"remote\",\n"
            "      \"baseUrl\": \"wss://h/acp\",\n"
            "      \"directory\": null,\n"
            "      \"displayName\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  state.workspaces.clear();
  // An empty list stays on one line as [], without a line break between the brackets.
  EXPECT_EQ(ws::serialize_workspace_state(state), "{\n  \"version\": 2,\n  \"activeId\": \"ws-1\",\n  \"workspaces\": []\n}");
  ws::WorkspaceList list{"ws-1", {local}};
  // The answer form has no version, which belongs to the file alone, and it is compact where the
  // file is indented.
  EXPECT_EQ(list.to_json().dump(),
            R"({"activeId":"ws-1","workspaces":[{"id":"ws-1","name":"A \"q\"","path":"/a","preset":"minimal","workspaceType":"local","baseUrl":null,"directory":null,"displayName":null}]})");
}

TEST(WorkspaceRegistry, BootstrapAddsTheStarterAndRepairsTheActiveId) {
  TempDir tmp;
  const fs::path starter = tmp / "workspaces" / "starter";
  // The id is worked out from the folder's path, so the test can compute it before the bootstrap
  // has run.
  const std::string starter_id = ws::workspace_id_for_path(starter.string());
  auto first = ws::bootstrap_workspaces(tmp.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->active_id, starter_id);
  ASSERT_EQ(first->workspaces.size(), 1u);
  EXPECT_EQ(first->workspaces[0].to_json().dump(),
            R"({"id":")" + starter_id + R"(","name":"Starter","path":")" + starter.string() +
                R"(","preset":"starter","workspaceType":"local","baseUrl":null,"directory":null,"displayName":null})");
  // Bootstrap also sets up the folder itself; an entry in the registry without its files would not
  // be enough.
  EXPECT_TRUE(fs::exists(starter / ".velka" / "skills" / "workspace-guide" / "SKILL.md"));

  // A blank or unknown activeId is repaired; a renamed starter entry stays as it is; version 1
  // is written back as 2.
  const fs::path file = tmp / "velka-workspaces.json";
  // In C++ the first value is a space, a backslash and a t. The JSON parser turns the last two
  // into a tab, which could not stand raw inside a JSON string.
  for (const std::string active : {" \\t", "ws-none"}) {  // a blank (space and tab) id, an unknown one
    write_file(file, R"({"version":1,"activeId":")" + active + R"(","workspaces":[{"id":"ws-1","name":"A","path":"/a","preset":"minimal"},{"id":")" +
                         starter_id + R"(","name":"Mine","path":"/elsewhere","preset":"minimal"}]})");
    auto list = ws::bootstrap_workspaces(tmp.path());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->active_id, starter_id);
    // The starter is recognised by its id alone. This entry has another name, path and preset, yet
    // no second one is added.
    ASSERT_EQ(list->workspaces.size(), 2u);
    EXPECT_EQ(list->workspaces[1].name, "Mine");
    EXPECT_EQ(list->workspaces[1].path, "/elsewhere");
    EXPECT_EQ(read_file(file).rfind("{\n  \"version\": 2,", 0), 0u);
  }
  // A valid activeId stays; a file in another layout is written in the registry's own.
  write_file(file, R"({"version":9,"activeId":"ws-1","workspaces":[{"id":"ws-1","name":"A","path":"/a","preset":"minimal"},{"id":")" +
                       starter_id + R"(","name":"S","path":"/s","preset":"starter"}]})");
  auto list = ws::bootstrap_workspaces(tmp.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->active_id, "ws-1");
  // Nothing in the data needed repair here, but the one-line text is not what saving would
  // produce, so the file is rewritten. Version 9 is kept, not lowered to 2.
  EXPECT_EQ(read_file(file).rfind("{\n  \"version\": 9,", 0), 0u);

  // An unreadable registry stops the bootstrap and stays as it was.
  write_file(file, "{broken");
  EXPECT_FALSE(ws::bootstrap_workspaces(tmp.path()));
  // Carrying on with a default state would overwrite the user's list, so a failed load must end
  // the bootstrap before any save.
  EXPECT_EQ(read_file(file), "{broken");
}

// Every start runs a bootstrap: one that changes nothing writes nothing, so that a disk with no
// room left does not fail it (and the sign-in check with it). Each change to the file is still
// written.
TEST(WorkspaceRegistry, ABootstrapThatChangesNothingWritesNothing) {
  TempDir tmp;
  const fs::path file = tmp / "velka-workspaces.json";
  ASSERT_TRUE(ws::bootstrap_workspaces(tmp.path()));
  const std::string written = read_file(file);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // No byte may be added to any file in this process: what a full disk does to a write.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With both limits at 0, a write that would grow a file fails. Ignoring SIGXFSZ matters,
    // because its default action would kill the child before the write could return an error.
    struct rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(3);
    // The child reports through its exit code: 3 means the limit could not be set, 4 that the
    // bootstrap failed or gave no starter, 0 success. It leaves with _exit so that the parent's
    // exit handlers and copied output buffers are not run a second time.
    auto list = ws::bootstrap_workspaces(tmp.path());
    ::_exit(list && list->starter() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Run again without the limit: now a write could succeed, so an unchanged inode shows that none
  // was made.
  ASSERT_TRUE(ws::bootstrap_workspaces(tmp.path()));
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a write replaces the file
  EXPECT_EQ(read_file(file), written);

  // What a bootstrap changes is written: the starter added back, the active id repaired, the
  // version raised, another layout.
  const std::string starter_id = ws::workspace_id_for_path((tmp / "workspaces" / "starter").string());
  const std::string other = R"({"id":"ws-1","name":"A","path":"/a","preset":"minimal","workspaceType":"local","baseUrl":null,"directory":null,"displayName":null})";
  // All four texts lack the starter entry, so its id must appear in each result. The second also
  // has an unknown active id, the third an old version, and the fourth no version and an active id
  // that no entry carries.
  const std::string cases[] = {
      R"({"version":2,"activeId":"ws-1","workspaces":[)" + other + "]}",
      R"({"version":2,"activeId":"ws-gone","workspaces":[)" + other + "]}",
      R"({"version":1,"activeId":"ws-1","workspaces":[)" + other + "]}",
      R"({"activeId":"ws-1","workspaces":[]})",
  };
  for (const auto& text : cases) {
    write_file(file, text);
    auto list = ws::bootstrap_workspaces(tmp.path());
    ASSERT_TRUE(list) << list.error();
    const std::string now = read_file(file);
    EXPECT_NE(now, text);
    EXPECT_EQ(now.rfind("{\n  \"version\": 2,", 0), 0u) << now;
    EXPECT_NE(now.find(starter_id), std::string::npos) << now;
    // Written once: the next bootstrap finds nothing to change.
    struct stat once{};
    // The inode serves as the mark of a write, since saving puts a new file in place of the old
    // one.
    ASSERT_EQ(::stat(file.c_str(), &once), 0);
    ASSERT_TRUE(ws::bootstrap_workspaces(tmp.path()));
    struct stat twice{};
    ASSERT_EQ(::stat(file.c_str(), &twice), 0);
    EXPECT_EQ(once.st_ino, twice.st_ino) << text;
  }
}

TEST(WorkspaceRegistry, StarterFolderThatCannotBeMade) {
  TempDir tmp;
  // A plain file named "workspaces" stands where the starter's parent folder should go, so the
  // folder cannot be created.
  write_file(tmp / "workspaces", "a file in the way");
  auto list = ws::bootstrap_workspaces(tmp.path());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("Failed to create starter workspace: ", 0), 0u) << list.error();
  // The folder is set up before the registry is saved, so a failure never leaves an entry that
  // points to a missing starter.
  EXPECT_FALSE(fs::exists(tmp / "velka-workspaces.json"));
}

TEST(WorkspaceRegistry, LookupsForTheRestOfTheProgram) {
  TempDir tmp;
  // Lookups return two layers: the outer one tells whether the registry could be read, the inner
  // one whether an entry matched. The star opens the outer layer, so finding nothing is an empty
  // value and not an error.
  EXPECT_FALSE(*ws::active_workspace(tmp.path()));  // "starter" names no entry yet
  auto list = ws::create_remote_workspace(tmp.path(), "ws://h/acp", std::nullopt, std::string("Remote"));
  ASSERT_TRUE(list) << list.error();
  auto active = ws::active_workspace(tmp.path());
  ASSERT_TRUE(active && *active);
  // Creating a workspace also makes it the active one, and the display name passed in becomes its
  // name.
  EXPECT_EQ((*active)->name, "Remote");
  auto found = ws::find_workspace(tmp.path(), (*active)->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->base_url, "ws://h/acp");
  EXPECT_FALSE(*ws::find_workspace(tmp.path(), "ws-none"));
}

// The commands and the sign-in check's bootstrap run on different threads: with one lock over
// each whole load-edit-save, no change is lost.
TEST(WorkspaceRegistry, ConcurrentEditsLoseNothing) {
  TempDir tmp;
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads start. The
    // rest is captured by reference, which holds because all threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each address is used once, so every call should leave an entry of its own.
        auto url = fmt::format("ws://host-{}-{}/acp", t, i);
        EXPECT_TRUE(ws::create_remote_workspace(tmp.path(), url, std::nullopt, std::nullopt));
        // This holds for i = 0, 3 and 6, so the four threads run 12 bootstraps in among the edits.
        if (i % 3 == 0) {
          EXPECT_TRUE(ws::bootstrap_workspaces(tmp.path()));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto state = ws::load_workspace_state(tmp.path());
  ASSERT_TRUE(state) << state.error();
  // 4 threads times 8 edits give 32 remote entries, and the starter makes 33. A lost edit would
  // lower the count, and a starter added twice would raise it.
  EXPECT_EQ(state->workspaces.size(), static_cast<std::size_t>(kThreads * kEach + 1));
}

// The file is replaced whole: a reader never sees a half-written registry.
TEST(WorkspaceRegistry, ReadersNeverSeeAPartialFile) {
  TempDir tmp;
  ASSERT_TRUE(ws::bootstrap_workspaces(tmp.path()));
  // Both values are shared between the two threads without a lock, so they have to be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!done) {
      // A missing registry loads as the default, so what counts as a failure here is a file that
      // cannot be read or parsed, such as one cut short.
      if (!ws::load_workspace_state(tmp.path())) ++failures;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The 200-character directory makes the file grow quickly, to over 8000 characters after 40
    // rounds, which gives a write in place more chance to be caught halfway.
    ASSERT_TRUE(ws::create_remote_workspace(tmp.path(), fmt::format("ws://h{}/acp", i), std::string(200, 'd'),
                                            std::nullopt));
  }
  done = true;
  // The count is read only after the reader has ended, so its last load is included.
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // No temporary file is left beside the registry.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
