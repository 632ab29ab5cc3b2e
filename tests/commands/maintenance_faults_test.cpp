// Reset with work going on: refused while a turn runs in any session; otherwise every session is
// disconnected and the session store written out and closed before the folders go, so nothing
// writes the data folder back afterwards (the next start is a first run).
#include "session_fixture.h"

#include "commands/reset.h"

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace sessions_test {
namespace {

using ResetWithWork = SessionTest;

TEST_F(ResetWithWork, ResetIsRefusedWhileATurnRunsThenStopsEverythingBeforeDeleting) {
  const fs::path data = tmp_.path() / "data" / "com.sorvanti.desktop";
  const fs::path cache = tmp_.path() / "cache" / "com.sorvanti.desktop";
  write_file(cache / "c.txt", "c");
  const std::string idle_one = create_session("idle");
  const std::string id = create_session("busy");
  ASSERT_TRUE(prompt(id, "hang").ok);
  ASSERT_TRUE(p().wait_event("message:part:updated", [](const json& e) {
    return e["properties"]["part"]["type"] == "text" && e["properties"]["delta"] != nullptr;
  }));
  EXPECT_TRUE(sorvanti::commands::any_active_runs(*p().handle()));
  for (const char* mode : {"onboarding", "all"}) {
    auto refused = p().call("reset_kestrova_state", {{"mode", mode}});
    ASSERT_FALSE(refused.ok) << mode;
    EXPECT_EQ(refused.value, "Stop active runs before resetting.");
  }
  // Nothing was stopped or deleted.
  EXPECT_TRUE(fs::exists(cache / "c.txt"));
  EXPECT_TRUE(fs::exists(data / "calendar_events.db"));
  EXPECT_EQ(p().manager()->session_count(), 2u);

  ASSERT_TRUE(p().call("velka_interrupt", {{"sessionId", id}}).ok);
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_FALSE(sorvanti::commands::any_active_runs(*p().handle()));
  auto done = p().call("reset_kestrova_state", {{"mode", "all"}});
  ASSERT_TRUE(done.ok) << done.value;
  // The ended turn's calendar row and run record were written before anything was deleted.
  EXPECT_EQ(p().manager()->turn_tails(), 0u);
  EXPECT_EQ(p().manager()->session_count(), 0u);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(data));
  // A later change and the program's end write nothing back into the deleted folder.
  (void)p().call("velka_session_update", {{"sessionId", idle_one}, {"title", "after"}});
  p().stop();
  std::string found;
  std::error_code ec;
  if (fs::exists(data)) {
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      found += " " + it->path().lexically_relative(data).string();
    }
  }
  EXPECT_FALSE(fs::exists(data)) << "written back after the reset:" << found;
}

// A writer that was under way when the work stopped makes and deletes its journal file while the
// folder goes (the activity database does); the removal still ends with the folder gone.
TEST(RemoveFolder, AFileMadeAndDeletedMeanwhileDoesNotFailTheRemoval) {
  test_support::TempDir tmp;
  for (int round = 0; round < 100; ++round) {
    const fs::path dir = tmp.path() / ("d" + std::to_string(round));
    for (int i = 0; i < 20; ++i) write_file(dir / "sub" / ("f" + std::to_string(i)), "x");
    write_file(dir / "calendar_events.db", "x");
    std::atomic<bool> started{false}, removed{false};
    std::thread writer([&] {
      const std::string journal = (dir / "calendar_events.db-journal").string();
      while (!removed) {  // or until the folder is gone
        int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        started = true;
        if (fd < 0) return;
        ::close(fd);
        ::unlink(journal.c_str());
      }
    });
    while (!started) std::this_thread::yield();
    std::error_code ec = sorvanti::commands::remove_folder(dir);
    removed = true;
    writer.join();
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
    ASSERT_FALSE(fs::exists(dir)) << "round " << round;
  }
  EXPECT_FALSE(sorvanti::commands::remove_folder(tmp.path() / "never-there"));
}

}  // namespace
}  // namespace sessions_test
