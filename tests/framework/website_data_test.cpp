// The window's private copy of its website data (made when the data disk is full): a copy left
// by a run that was killed is removed at the next start, and the copy of a run still alive is not.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "gui/website_data.h"
#include "test_support.h"

namespace {

using test_support::EnvVar;
using test_support::TempDir;
namespace fs = std::filesystem;

// A run of its own (a child process) that starts on a disk too full for it, so works on a copy
// of `persistent`, and lives until it is killed.
struct CopyingRun {
  pid_t pid = -1;
  fs::path data;  // the folder it handed to the web view

  explicit CopyingRun(const fs::path& persistent) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      fw::detail::WebsiteDataFolder folder(persistent, std::numeric_limits<std::uint64_t>::max());
      std::string line = folder.path() + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    pollfd p{fds[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto end = text.find('\n'); end != std::string::npos) data = text.substr(0, end);
  }
  void kill_hard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~CopyingRun() { kill_hard(); }
};

}  // namespace

TEST(WebsiteData, ACopyLeftByAKilledRunIsRemovedAtTheNextStartAndALiveRunsCopyIsKept) {
  TempDir dir;
  // Copies are made in the runtime folder (else the temporary folder): both are the test's own.
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "tmp");
  EnvVar runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  EnvVar tmp("TMPDIR", (dir / "tmp").string());
  const fs::path persistent = dir / "data" / "webview";
  test_support::write_file(persistent / "localstorage" / "page.localstorage", "settings");

  CopyingRun killed(persistent);
  CopyingRun live(persistent);
  ASSERT_FALSE(killed.data.empty());
  ASSERT_FALSE(live.data.empty());
  for (const auto* run : {&killed, &live}) {
    EXPECT_EQ(run->data.parent_path().parent_path(), dir / "runtime");
    EXPECT_EQ(test_support::read_file(run->data / "localstorage" / "page.localstorage"), "settings");
  }
  killed.kill_hard();
  ASSERT_TRUE(fs::exists(killed.data)) << "a killed run leaves its copy";

  {
    // The next start (its disk has room again: no copy of its own).
    fw::detail::WebsiteDataFolder next(persistent);
    EXPECT_EQ(next.path(), persistent.string());
    EXPECT_FALSE(fs::exists(killed.data.parent_path())) << "the killed run's copy is still there";
    EXPECT_EQ(test_support::read_file(live.data / "localstorage" / "page.localstorage"), "settings")
        << "the live run's copy was touched";
  }
  {
    // A start that makes a copy of its own also keeps the live run's, and removes its own at its end.
    fw::detail::WebsiteDataFolder next(persistent, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(fs::exists(live.data / "localstorage" / "page.localstorage"));
    EXPECT_NE(next.path(), live.data.string());
    EXPECT_EQ(test_support::read_file(fs::path(next.path()) / "localstorage" / "page.localstorage"), "settings");
  }
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir / "runtime")) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{live.data.parent_path()});
  EXPECT_EQ(test_support::read_file(persistent / "localstorage" / "page.localstorage"), "settings");
}
