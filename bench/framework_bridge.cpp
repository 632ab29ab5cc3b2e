// The framework's page bridge, end to end, on the test host program (build it first:
// cmake --build <dir> --target sorvanti_test_host; the window figures need a display):
//  - window: start-up until the page has called the program and received its event (the page
//    has painted by then), the resident memory of the idle program, and invoke round-trips
//    per second through the script message handler;
//  - --serve: the same start-up and memory figures, and invoke round-trips per second over
//    loopback HTTP (one keep-alive connection).
//
//   bench_framework_bridge [path/to/sorvanti_test_host]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "sorvanti/process.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Host {
  asio::io_context ioc;
  sv::process::Spawned sp;
  std::vector<std::string> lines;
  std::mutex mu;
  std::thread thread;
  Host(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env) {
    auto r = sv::process::spawn(ioc.get_executor(), sv::process::Command{program, std::move(args), {}, std::move(env), {}, false});
    if (!r) throw std::runtime_error(r.error());
    sp = *r;
    asio::co_spawn(ioc, [this]() -> asio::awaitable<void> {
      for (;;) {
        boost::system::error_code ec;
        auto ev = co_await sp.events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::lock_guard l(mu);
        lines.push_back(ev.line);
      }
    }, asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Host() {
    (void)sp.child->kill();
    thread.join();
  }
  std::optional<std::string> wait_line(const std::string& part, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard l(mu);
        for (auto& line : lines) if (line.find(part) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(sp.child->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

std::map<std::string, std::string> scratch_env(const std::string& root) {
  std::filesystem::create_directories(root);
  return {{"HOME", root}, {"XDG_DATA_HOME", root + "/data"}, {"XDG_CACHE_HOME", root + "/cache"},
          {"XDG_RUNTIME_DIR", root}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

void bench_window(const std::string& program) {
  if (!std::getenv("DISPLAY")) {
    std::printf("window: skipped (no DISPLAY; try xvfb-run)\n");
    return;
  }
  std::string root = "/tmp/sorvanti-bench-window-" + std::to_string(::getpid());
  auto t0 = Clock::now();
  Host host(program, {"--print-events", "--page", "index.html?bench=2000"}, scratch_env(root));
  if (!host.wait_line("event bridge-check", 60s)) {
    std::printf("window: the page did not answer\n");
    return;
  }
  double startup = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto result = host.wait_line("event bench-result", 120s);
  std::this_thread::sleep_for(2s);
  std::printf("window: start-up to first page round trip %.0f ms\n", startup);
  std::printf("window: idle resident memory %ld KiB (program only; WebKit's web and network processes not counted)\n",
              host.rss_kib());
  if (result) {
    auto j = nlohmann::json::parse(result->substr(result->find('{')));
    std::printf("window: invoke round trips %.0f per second (%d calls)\n", j["per_second"].get<double>(),
                j["calls"].get<int>());
  }
  std::filesystem::remove_all(root);
}

void bench_serve(const std::string& program) {
  std::string root = "/tmp/sorvanti-bench-serve-" + std::to_string(::getpid());
  auto t0 = Clock::now();
  Host host(program, {"--serve"}, scratch_env(root));
  auto line = host.wait_line("Serving the interface at", 30s);
  if (!line) {
    std::printf("serve: no address line\n");
    return;
  }
  double startup = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto port_start = line->find("127.0.0.1:") + 10;
  std::string port = line->substr(port_start, line->find('/', port_start) - port_start);
  std::string token = line->substr(line->find("token=") + 6);
  std::this_thread::sleep_for(2s);
  long rss = host.rss_kib();

  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  boost::beast::flat_buffer buf;
  const int calls = 5000;
  auto b0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    http::request<http::string_body> req{http::verb::post, "/__invoke/test_echo", 11};
    req.set(http::field::host, "127.0.0.1:" + port);
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = "{\"i\":1}";
    req.prepare_payload();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
  }
  double secs = std::chrono::duration<double>(Clock::now() - b0).count();
  std::printf("serve: start-up to listening %.0f ms\n", startup);
  std::printf("serve: idle resident memory %ld KiB\n", rss);
  std::printf("serve: invoke round trips %.0f per second (%d calls over one connection)\n", calls / secs, calls);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "sorvanti_test_host").string();
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "test host not found at %s (pass its path)\n", program.c_str());
    return 2;
  }
  bench_serve(program);
  bench_window(program);
  return 0;
}
