// The program's window under a (virtual) X display: the page in it calls a command and
// receives an event, checked on a screenshot; and a second launch hands over to the first.
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sorvanti/process.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sv::process::Command;
using sv::process::Event;

namespace {

std::string binary(const char* name) { return std::string(SORVANTI_BINARY_DIR) + "/" + name; }

struct Scratch {
  std::filesystem::path root;
  Scratch() {
    root = std::filesystem::temp_directory_path() /
           ("sorvanti-window-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  }
  ~Scratch() { std::filesystem::remove_all(root); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", root.string()}, {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_RUNTIME_DIR", root.string()},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
};

// A running program whose output lines are collected on a thread of their own.
struct Running {
  asio::io_context ioc;
  sv::process::Spawned sp;
  std::mutex mu;
  std::vector<std::string> lines;
  std::optional<Event> end;
  std::thread thread;

  explicit Running(const Command& cmd) {
    auto r = sv::process::spawn(ioc.get_executor(), cmd);
    if (!r) throw std::runtime_error(r.error());
    sp = *r;
    asio::co_spawn(ioc, [this]() -> asio::awaitable<void> {
      for (;;) {
        boost::system::error_code ec;
        Event ev = co_await sp.events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::lock_guard l(mu);
        if (ev.kind == Event::Kind::Terminated) end = ev;
        else lines.push_back(ev.line);
      }
    }, asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Running() {
    (void)sp.child->kill();
    thread.join();
  }
  bool wait_line(const std::string& part, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(mu);
        for (const auto& line : lines) if (line.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<Event> wait_end(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(mu);
        if (end) return end;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::string all() {
    std::lock_guard l(mu);
    std::string s;
    for (auto& l2 : lines) s += l2 + "\n";
    return s;
  }
};

// The colour of the screen's centre on a screenshot, read back from the PNG as PPM.
std::optional<std::array<int, 3>> centre_pixel(const std::filesystem::path& png) {
  auto shot = sv::process::run(Command{binary("sorvanti_screenshot"), {png.string()}, {}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, {}, false}, 20s);
  if (!shot || shot->code != 0) return std::nullopt;
  auto ppm_path = png.string() + ".ppm";
  auto conv = sv::process::run(Command{"/bin/sh", {"-c", "convert \"$0\" ppm:- > \"$1\"", png.string(), ppm_path}, {}, {}, {}, false}, 20s);
  if (!conv || conv->code != 0) return std::nullopt;
  std::ifstream in(ppm_path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0 || maxv != 255) return std::nullopt;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
  // the window opens at the top left of a bare X server: sample inside it
  std::size_t x = 400, y = 300;
  std::size_t i = (y * w + x) * 3;
  return std::array<int, 3>{px[i], px[i + 1], px[i + 2]};
}

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

}  // namespace

TEST(Window, PageCallsACommandAndReceivesAnEvent) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  Command cmd{binary("sorvanti_test_host"), {"--print-events"}, {}, s.env(), {}, false};
  Running host(cmd);
  ASSERT_TRUE(host.wait_line("event bridge-check {\"version\":\"9.8.7\"}", 60s)) << host.all();
  // The event reached the page once it turns green; give it a moment to paint.
  std::optional<std::array<int, 3>> px;
  bool green = false;
  for (int attempt = 0; attempt < 40 && !green; ++attempt) {
    px = centre_pixel(s.root / "shot.png");
    green = px && (*px)[0] < 90 && (*px)[1] > 130 && (*px)[2] < 110;
    if (!green) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(px.has_value()) << "no screenshot";
  EXPECT_TRUE(green) << "centre pixel " << (*px)[0] << "," << (*px)[1] << "," << (*px)[2];
  // The page's data store is kept in the application data folder.
  EXPECT_TRUE(std::filesystem::exists(s.root / "data" / "com.sorvanti.testhost" / "webview"));
}

TEST(SingleInstance, SecondLaunchHandsOverAndExits) {
  Scratch s;
  // The loopback mode needs no display; the hand-over is the same in both.
  Command first{binary("sorvanti_test_host"), {"--serve", "--single-instance", "--print-events"}, {}, s.env(), {}, false};
  Running a(first);
  ASSERT_TRUE(a.wait_line("Serving the interface at", 30s)) << a.all();
  Command second{binary("sorvanti_test_host"), {"--serve", "--single-instance", "--from-second", "x y"}, s.root, s.env(), {}, false};
  Running b(second);
  auto end = b.wait_end(20s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(b.all().find("Serving the interface") == std::string::npos) << "the second copy served: " << b.all();
  // It says so on its standard error instead of ending silently.
  EXPECT_NE(b.all().find("handed this launch over to the running copy"), std::string::npos) << b.all();
  ASSERT_TRUE(a.wait_line("second launch", 10s)) << a.all();
  auto out = a.all();
  auto pos = out.find("second launch ");
  auto j = nlohmann::json::parse(out.substr(pos + 14, out.find('\n', pos) - pos - 14));
  EXPECT_EQ(j["cwd"], s.root.string());
  EXPECT_EQ(j["args"].back(), "x y");
  EXPECT_EQ(j["args"][3], "--from-second");
  EXPECT_FALSE(a.sp.child->kill().ok() == false);
  EXPECT_TRUE(a.sp.child->running());
}

namespace {

// The pid the host printed as "child <pid>".
int child_pid(Running& host) {
  auto out = host.all();
  auto pos = out.find("child ");
  return pos == std::string::npos ? -1 : std::stoi(out.substr(pos + 6));
}

bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  auto close = all.rfind(')');
  return all.empty() || (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
}

bool wait_gone(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return gone(pid);
}

}  // namespace

TEST(WindowExit, ClosingTheWindowEndsTheProgramAndItsChildren) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  // Other tests show test hosts on the same display: this one's window has a title of its own.
  const std::string title = "Sorvanti Test Host " + std::to_string(::getpid());
  Running host(Command{binary("sorvanti_test_host"), {"--spawn-child", "--title", title}, {}, s.env(), {}, false});
  ASSERT_TRUE(host.wait_line("child ", 60s)) << host.all();
  int child = child_pid(host);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(gone(child));
  // The window may not be mapped yet: ask until it is found.
  bool sent = false;
  for (int attempt = 0; attempt < 120 && !sent; ++attempt) {
    auto r = sv::process::run(Command{binary("sorvanti_close_window"), {title}, {}, {}, {}, false}, 10s);
    sent = r && r->code == 0;
    if (!sent) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(sent) << "the window never showed";
  auto end = host.wait_end(30s);
  ASSERT_TRUE(end.has_value()) << "closing the window did not end the program";
  EXPECT_EQ(end->code, 0) << host.all();
  EXPECT_TRUE(wait_gone(child, 10s)) << "the child outlived the program";
}

TEST(WindowExit, TerminationSignalsEndTheWindowProgramInOrder) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Scratch s;
    Running host(Command{binary("sorvanti_test_host"), {"--spawn-child"}, {}, s.env(), {}, false});
    ASSERT_TRUE(host.wait_line("child ", 60s)) << host.all();
    int child = child_pid(host);
    ASSERT_GT(child, 0);
    ::kill(host.sp.child->pid(), sig);
    auto end = host.wait_end(30s);
    ASSERT_TRUE(end.has_value());
    // Ended by its own exit (status 0), not by the signal.
    EXPECT_EQ(end->code, 0);
    EXPECT_FALSE(end->signal);
    EXPECT_TRUE(wait_gone(child, 10s));
  }
}

TEST(SingleInstance, ARuntimeFolderOthersCanReachIsNotUsed) {
  Scratch s;
  for (auto mode : {0777, 0750, 0701}) {
    auto shared = s.root / ("shared-" + std::to_string(mode));
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), static_cast<mode_t>(mode));
    auto env = s.env();
    env["XDG_RUNTIME_DIR"] = shared.string();
    Command cmd{binary("sorvanti_test_host"), {"--serve", "--single-instance"}, {}, env, {}, false};
    Running a(cmd);
    ASSERT_TRUE(a.wait_line("Serving the interface at", 30s)) << a.all();
    EXPECT_FALSE(std::filesystem::exists(shared / "com.sorvanti.testhost.lock")) << mode;
    EXPECT_FALSE(std::filesystem::exists(shared / "com.sorvanti.testhost.sock")) << mode;
  }
}

// Cases that need a second user: the tests make one up when they run as root.
TEST(SingleInstance, ALockFileOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Scratch s;
  auto lock = s.root / "com.sorvanti.testhost.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as if a copy of that user ran
  Command cmd{binary("sorvanti_test_host"), {"--serve", "--single-instance"}, {}, s.env(), {}, false};
  Running a(cmd);
  // The copy does not hand over to whatever holds that lock: it runs on its own.
  EXPECT_TRUE(a.wait_line("Serving the interface at", 30s)) << a.all();
  ::close(fd);
}

TEST(SingleInstance, AListenerOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Scratch s;
  auto lock = s.root / "com.sorvanti.testhost.lock";
  int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  auto sock_path = (s.root / "com.sorvanti.testhost.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another user listens and counts what it is sent.
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) ::_exit(2);
    ::alarm(60);
    long total = 0;
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
    (void)::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(listener);
  Command second{binary("sorvanti_test_host"), {"--serve", "--single-instance", "--secret-argument"}, s.root, s.env(), {}, false};
  Running b(second);
  auto end = b.wait_end(30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_NE(end->code, 0);
  EXPECT_NE(b.all().find("belongs to another user"), std::string::npos) << b.all();
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(report[0]);
  ::close(lock_fd);
}
