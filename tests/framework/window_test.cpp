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

#include <algorithm>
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

// An X display of the test's own. A screenshot reads the whole screen, and the suite runs
// several windows at once on its shared display: one of them could lie over the window checked.
struct OwnDisplay {
  std::optional<Running> server;
  std::string name;
  OwnDisplay() {
    // Xvfb writes its display's number once it takes clients; it never resets (a reset refuses
    // connections while it runs).
    server.emplace(Command{"Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {}, {}, {}, false});
    for (auto until = std::chrono::steady_clock::now() + 60s; name.empty() && std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard l(server->mu);
        for (const auto& line : server->lines) {
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name = ":" + line;
        }
      }
      if (name.empty()) std::this_thread::sleep_for(50ms);
    }
  }
};

// The colour of the screen's centre on a screenshot, read back from the PNG as PPM.
std::optional<std::array<int, 3>> centre_pixel(const std::filesystem::path& png, const std::string& display) {
  auto shot = sv::process::run(
      Command{binary("sorvanti_screenshot"), {png.string()}, {}, {{"ASAN_OPTIONS", "detect_leaks=0"}, {"DISPLAY", display}}, {}, false}, 20s);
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

// Runs `body` in the page through the page-script hook (SORVANTI_TEST_PAGE_SCRIPT set to
// root/page-script.js) and answers what the hook wrote back, or null when nothing came in time.
nlohmann::json run_in_page(const std::filesystem::path& root, const std::string& body, std::chrono::seconds limit) {
  const auto script = root / "page-script.js";
  {
    std::ofstream out(root / "page-script.tmp");
    out << body;
  }
  std::filesystem::rename(root / "page-script.tmp", script);
  const auto answer_file = script.string() + ".out";
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(answer_file)) {
      std::ifstream in(answer_file);
      return nlohmann::json::parse(in);
    }
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

}  // namespace

TEST(Window, PageCallsACommandAndReceivesAnEvent) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  OwnDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start: " << display.server->all();
  auto env = s.env();
  env["DISPLAY"] = display.name;
  Command cmd{binary("sorvanti_test_host"), {"--print-events"}, {}, env, {}, false};
  Running host(cmd);
  ASSERT_TRUE(host.wait_line("event bridge-check {\"version\":\"9.8.7\"}", 60s)) << host.all();
  // The event reached the page once it turns green; give it a moment to paint.
  std::optional<std::array<int, 3>> px;
  bool green = false;
  for (int attempt = 0; attempt < 40 && !green; ++attempt) {
    px = centre_pixel(s.root / "shot.png", display.name);
    green = px && (*px)[0] < 90 && (*px)[1] > 130 && (*px)[2] < 110;
    if (!green) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(px.has_value()) << "no screenshot";
  EXPECT_TRUE(green) << "centre pixel " << (*px)[0] << "," << (*px)[1] << "," << (*px)[2];
  // The page's data store is kept in the application data folder.
  EXPECT_TRUE(std::filesystem::exists(s.root / "data" / "com.sorvanti.testhost" / "webview"));
}

// Calls made one after another are answered by the window's thread as they come back (most
// while it watches a moment for them); calls made at once while a long command holds the command
// thread come back through the main loop. Each gets its own answer, none is lost, and an event
// sent before an answer reaches the page before it.
TEST(Window, CallsAreAnsweredWhetherQuickOrQueuedBehindABusyCommandThread) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  auto env = s.env();
  const auto script = s.root / "page-script.js";
  env["SORVANTI_TEST_PAGE_SCRIPT"] = script.string();
  Command cmd{binary("sorvanti_test_host"), {"--print-events"}, {}, env, {}, false};
  Running host(cmd);
  ASSERT_TRUE(host.wait_line("event bridge-check", 60s)) << host.all();
  {
    std::ofstream out(s.root / "page-script.tmp");
    out << R"JS(
      const { invoke, listen } = await import('/bridge.js');
      const serial = [];
      for (let i = 0; i < 300; i++) serial.push((await invoke('test_echo', { n: i })).n);
      let seen = 0;
      await listen('ordered', () => { seen += 1; });
      const overtaken = [];
      for (let i = 0; i < 200; i++) {
        await invoke('test_emit', { event: 'ordered', answer_after: true });
        if (seen !== i + 1) overtaken.push(i);
      }
      const busy = invoke('test_sleep', { ms: 300 });
      const queued = [];
      for (let i = 0; i < 40; i++) queued.push(invoke('test_echo', { id: i }));
      const failed = [];
      for (let i = 0; i < 5; i++) failed.push(invoke('test_fail').then(() => 'resolved', (e) => e));
      return { serial, overtaken, busy: await busy, queued: (await Promise.all(queued)).map((a) => a.id), failed: await Promise.all(failed) };
    )JS";
  }
  std::filesystem::rename(s.root / "page-script.tmp", script);
  const auto answer_file = script.string() + ".out";
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 180s; !answered && std::chrono::steady_clock::now() < until;) {
    answered = std::filesystem::exists(answer_file);
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered) << host.all();
  std::ifstream in(answer_file);
  auto answer = nlohmann::json::parse(in);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& value = answer["ok"];
  std::vector<int> serial(300), queued(40);
  for (int i = 0; i < 300; ++i) serial[i] = i;
  for (int i = 0; i < 40; ++i) queued[i] = i;
  EXPECT_EQ(value["serial"].get<std::vector<int>>(), serial);
  EXPECT_EQ(value["overtaken"], nlohmann::json::array()) << "answers that reached the page before their event";
  EXPECT_TRUE(value["busy"].is_null()) << value["busy"].dump();
  EXPECT_EQ(value["queued"].get<std::vector<int>>(), queued);
  EXPECT_EQ(value["failed"], nlohmann::json(std::vector<std::string>(5, "it failed on purpose")));
}

// A page slower than the stream it is given: each delivery takes the page 50 ms, while the
// program gives a stream's update every millisecond. What the page has not run yet waits in the
// program, where the stream's updates join, so the page runs a few large deliveries rather than
// one per update; it still ends with every update's text in order, and the answer given after
// the last update reaches it after that update.
TEST(Window, AStreamFasterThanThePageJoinsInTheProgramAndArrivesWhole) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  auto env = s.env();
  env["SORVANTI_TEST_PAGE_SCRIPT"] = (s.root / "page-script.js").string();
  Command cmd{binary("sorvanti_test_host"), {"--print-events"}, {}, env, {}, false};
  Running host(cmd);
  ASSERT_TRUE(host.wait_line("event bridge-check", 60s)) << host.all();
  constexpr int kUpdates = 400;
  auto answer = run_in_page(s.root, R"JS(
      const { invoke, listen } = await import('/bridge.js');
      let text = '';
      let deliveries = 0;
      await listen('stream', ({ payload }) => {
        deliveries += 1;
        text += payload.delta;
        for (const end = performance.now() + 50; performance.now() < end; );
      });
      await invoke('test_emit', { event: 'stream', count: )JS" + std::to_string(kUpdates) + R"JS(, latest: true, every_ms: 1, answer_after: true });
      const atAnswer = text;
      const echoed = await invoke('test_echo', { after: 'stream' });
      return { atAnswer, text, deliveries, echoed };
    )JS", 180s);
  ASSERT_FALSE(answer.is_null()) << "the page did not answer in time\n" << host.all();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& value = answer["ok"];
  std::string whole;
  for (int i = 0; i < kUpdates; ++i) whole += std::to_string(i) + ",";
  EXPECT_EQ(value["text"], whole);
  EXPECT_EQ(value["atAnswer"], whole) << "the answer reached the page before the updates given before it";
  EXPECT_EQ(value["echoed"], nlohmann::json({{"after", "stream"}}));
  // One delivery per update would mean the program handed the page every update as it came.
  EXPECT_LT(value["deliveries"].get<int>(), kUpdates / 4) << value.dump().substr(0, 400);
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

// One SIGTERM ends the window program whichever moment it comes, by the program's own exit and
// within a bound: as the window's loop starts (the window's thread held there a second, as a busy
// machine may hold it, by sorvanti_slow_loop_start), and so does a setup that fails meanwhile;
// just after the page's first calls are answered; and while the page makes one call after another.
TEST(WindowExit, OneTerminationSignalEndsTheProgramWhicheverMomentItComes) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  struct Moment {
    const char* name;
    bool slow_loop_start;
    std::vector<std::string> args;
    const char* signal_at;  // SIGTERM once this line has come `times` times; none: no signal
    int times;
    int code;
  };
  const std::string calls = "index.html?bench=100&rounds=100000";
  const Moment moments[] = {
      {"as the window's loop starts", true, {}, "the window's loop starts", 1, 0},
      {"a failed setup as the loop starts", true, {"--fail-setup"}, nullptr, 0, 1},
      {"just after the first answers", false, {"--print-events"}, "event bridge-check", 1, 0},
      {"among calls one after another", false, {"--print-events", "--page", calls}, "event bench-result", 1, 0},
      {"later among calls", false, {"--print-events", "--page", calls}, "event bench-result", 5, 0},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    Scratch s;
    auto env = s.env();
    if (m.slow_loop_start) {
      env["LD_PRELOAD"] = binary("libsorvanti_slow_loop_start.so");
      env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    }
    Running host(Command{binary("sorvanti_test_host"), m.args, {}, env, {}, false});
    if (m.signal_at) {
      const std::string line = m.signal_at;
      auto seen = [&] {
        std::lock_guard l(host.mu);
        return std::count_if(host.lines.begin(), host.lines.end(),
                             [&](const std::string& l2) { return l2.find(line) != std::string::npos; });
      };
      for (auto until = std::chrono::steady_clock::now() + 120s; seen() < m.times && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GE(seen(), m.times) << host.all();
      ::kill(host.sp.child->pid(), SIGTERM);
    }
    auto end = host.wait_end(30s);
    ASSERT_TRUE(end.has_value()) << "the program did not end: " << host.all();
    EXPECT_EQ(end->code, m.code) << host.all();
    EXPECT_FALSE(end->signal) << "ended by the signal itself, not by its own exit";
  }
}

// A file dialog runs a loop of its own inside the window's: one SIGTERM while it is open still
// ends the program, the dialog answered as closed.
TEST(WindowExit, OneTerminationSignalEndsTheProgramWithAFileDialogOpen) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  auto env = s.env();
  env["SORVANTI_TEST_PAGE_SCRIPT"] = (s.root / "page-script.js").string();
  Running host(Command{binary("sorvanti_test_host"), {"--print-events"}, {}, env, {}, false});
  ASSERT_TRUE(host.wait_line("event bridge-check", 60s)) << host.all();
  // Other tests show windows on the same display: this dialog has a title of its own.
  const std::string title = "Pick for the exit test " + std::to_string(::getpid());
  auto opened = run_in_page(s.root, R"JS(
      const { invoke } = await import('/bridge.js');
      invoke('plugin:dialog|open', { options: { directory: true, title: )JS" + nlohmann::json(title).dump() + R"JS( } });
      return true;
    )JS", 60s);
  ASSERT_EQ(opened, nlohmann::json({{"ok", true}})) << host.all();
  bool shown = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !shown && std::chrono::steady_clock::now() < until;) {
    auto r = sv::process::run(Command{binary("sorvanti_close_window"), {"--shown", title}, {}, {}, {}, false}, 10s);
    shown = r && r->code == 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << "the dialog never showed\n" << host.all();
  ::kill(host.sp.child->pid(), SIGTERM);
  auto end = host.wait_end(30s);
  ASSERT_TRUE(end.has_value()) << "the program did not end: " << host.all();
  EXPECT_EQ(end->code, 0) << host.all();
  EXPECT_FALSE(end->signal);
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

namespace {

// Another origin on this machine that counts the connections reaching it (and answers each
// with a small page, so that whatever reached it would also load).
struct Trap {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> hits{0};
  std::thread thread;

  Trap() {
    asio::co_spawn(ioc, [this]() -> asio::awaitable<void> {
      for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++hits;
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\nConnection: close\r\n\r\ntrapped";
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      }
    }, asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Trap() {
    asio::post(ioc, [this] { acceptor.close(); });
    ioc.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// The payload of the first "event <name> {...}" line the test host printed.
nlohmann::json event_payload(Running& host, const std::string& name) {
  std::lock_guard l(host.mu);
  const std::string prefix = "event " + name + " ";
  for (const auto& line : host.lines) {
    if (line.rfind(prefix, 0) == 0) return nlohmann::json::parse(line.substr(prefix.size()));
  }
  return nullptr;
}

// A workspace for previews: the hostile HTML file, a file beside it, an image; and a file of
// the home folder outside it.
struct PreviewFiles {
  std::filesystem::path ws;
  std::filesystem::path outside;
  explicit PreviewFiles(const Scratch& s) : ws(s.root / "ws"), outside(s.root / "outside.txt") {
    std::filesystem::create_directories(ws);
    std::filesystem::copy_file(std::filesystem::path(SORVANTI_SOURCE_DIR) / "tests/framework/preview/hostile.html",
                               ws / "hostile.html");
    std::ofstream(ws / "secret.txt") << "a secret beside the preview";
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80,
        0x84, 0xa9, 0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(ws / "dot.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    std::ofstream(outside) << "the home folder, outside the workspace";
  }
};

}  // namespace

TEST(WindowPreview, AHostileFrameReachesNeitherBridgeStorageFilesNorNetwork) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  PreviewFiles files(s);
  Trap trap;
  std::string page = "preview.html?file=" + (files.ws / "hostile.html").string() + "&other=" +
                     (files.ws / "secret.txt").string() + "&image=" + (files.ws / "dot.png").string() +
                     "&outside=" + files.outside.string() + "&trap=" + trap.url();
  Command cmd{binary("sorvanti_test_host"),
              {"--print-events", "--page", page, "--preview-root", files.ws.string(), "--title", "Sorvanti Preview Test"},
              {}, s.env(), {}, false};
  Running host(cmd);
  ASSERT_TRUE(host.wait_line("event preview-report ", 120s)) << host.all();
  auto report = event_payload(host, "preview-report");
  ASSERT_TRUE(report.is_object()) << host.all();
  ASSERT_FALSE(report.contains("error")) << report.dump(1);
  // The page's side works: another scheme, an image shown from it, refusals out of scope.
  EXPECT_EQ(report["address"].get<std::string>().rfind("sorvanti-asset://localhost/", 0), 0u) << report["address"];
  EXPECT_EQ(report["image"], "loaded 1x1");
  EXPECT_EQ(report["outside"], "refused: forbidden path: " + files.outside.string());
  EXPECT_EQ(report["frameScripts"], true);
  ASSERT_TRUE(report["attempts"].is_object()) << report.dump(1);
  EXPECT_GE(report["attempts"].size(), 30u);
  for (const auto& [name, result] : report["attempts"].items()) {
    const std::string text = result.get<std::string>();
    EXPECT_TRUE(text.rfind("blocked", 0) == 0 || text.rfind("counted by the trap", 0) == 0) << name << ": " << text;
  }
  // The frame's navigation to the network went nowhere (the page's frame-src stops it, the
  // window's navigation policy besides; WebKit fires the frame's load event on what it shows
  // instead).
  EXPECT_TRUE(report["navigation"] == "the frame stayed" || report["navigation"] == "the frame loaded something else")
      << report.dump(1);
  EXPECT_EQ(trap.hits.load(), 0) << report.dump(1);
}

TEST(WindowPreview, TheMainFrameDoesNotLeaveThePage) {
  if (!has_display()) GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
  Scratch s;
  PreviewFiles files(s);
  Trap trap;
  // To the network, and to a preview's own address (which frames may show, the main frame not).
  for (const std::string& target : {trap.url() + "/top", (files.ws / "hostile.html").string()}) {
    SCOPED_TRACE(target);
    Command cmd{binary("sorvanti_test_host"),
                {"--print-events", "--page", "preview.html?navigate=" + target, "--preview-root", files.ws.string(),
                 "--title", "Sorvanti Navigation Test"},
                {}, s.env(), {}, false};
    Running host(cmd);
    ASSERT_TRUE(host.wait_line("event still-here ", 120s)) << host.all();
    auto leaving = event_payload(host, "leaving");
    auto here = event_payload(host, "still-here");
    ASSERT_TRUE(leaving.is_object() && here.is_object()) << host.all();
    EXPECT_EQ(here["at"].get<std::string>().rfind("sorvanti://localhost/preview.html", 0), 0u) << here;
    EXPECT_TRUE(host.wait_line("refused navigation of the main window to " + leaving["target"].get<std::string>(), 10s))
        << host.all();
  }
  EXPECT_EQ(trap.hits.load(), 0);
}
