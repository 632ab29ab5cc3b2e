// Time from engine_workspace_start to a connected workspace-wide client (a fresh agent each
// time), beside a floor: the same agent started bare, from spawning it to its ready line. Floor
// and engine run in turns (paired rounds); the medians and the median of the per-round ratios
// are printed, then the time of a second start that reuses the running agent.
//
//   bench_engine_start [rounds]
//
// Runs the stand-in agent of tests/fake-agent unless VELKA_BIN_PATH names another CLI (the floor
// always runs the stand-in). Logging is
// set up as the program sets it up (the filter from SORVANTI_LOG, the writer thread and its
// rotating file in the data folder), without the console copy, which would put the benchmark's
// terminal inside the timed loop.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "commands/engine_workspaces.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/logging.h"
#include "support.h"
#include "engine/instance.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using bench_support::Clock;
using bench_support::median;
using sorvanti::velka::VelkaInstanceManager;

struct Env {
  fs::path root;
  std::unique_ptr<fw::App> app;
  std::shared_ptr<fw::AppHandle> handle;

  Env() {
    char tmpl[] = "/tmp/sorvanti-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    if (!std::getenv("VELKA_BIN_PATH")) {
      fs::path entry = fs::path(SORVANTI_SOURCE_DIR) / "tests" / "fake-agent" / "bin" / "velka.js";
      ::setenv("VELKA_BIN_PATH", entry.c_str(), 1);
    }
    ::setenv("FAKE_AGENT_SCENARIO", "lifetime=600000", 0);
    auto built = fw::Builder().build(fw::Context{}, fw::RunMode::Headless);
    if (!built) {
      std::fprintf(stderr, "cannot build the application: %s\n", built.error().c_str());
      std::exit(1);
    }
    app = std::move(built).value();
    handle = app->handle();
    auto data_dir = handle->app_data_dir();
    sv::logging::LogOptions log_options;
    log_options.console = false;
    if (!data_dir || !sv::logging::init_logging(*data_dir, log_options)) {
      std::fprintf(stderr, "cannot set up logging in the data folder\n");
      std::exit(1);
    }
    fs::create_directories(root / "ws");
  }
  ~Env() {
    sv::logging::shutdown_logging();
    handle.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

template <class T>
T run(Env& env, asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(
      env.handle->executor(),
      [p, t = std::move(task)]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(t)); },
      asio::detached);
  return f.get();
}

sv::Result<nlohmann::ordered_json> start(Env& env, VelkaInstanceManager& registry, const std::string& id) {
  return run(env, sorvanti::commands::engine_workspace_start(registry, *env.handle, nullptr, id,
                                                              (env.root / "ws").string(), std::nullopt,
                                                              std::nullopt));
}

// The floor: the stand-in agent alone, from spawning it (through node, as the engine does) to
// its ready line. Milliseconds, or a negative number.
double agent_alone_ms() {
  bench_support::Agent agent;
  auto t0 = Clock::now();
  if (!bench_support::start_agent(agent)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("load average at the start: %s\n", bench_support::load_average().c_str());
  Env env;
  VelkaInstanceManager registry;
  std::vector<double> floor_ms, ours_ms, ratios;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms the caches and is not counted
    double f = agent_alone_ms();
    const std::string id = "ws-bench-" + std::to_string(r + 1);
    auto t0 = Clock::now();
    auto started = start(env, registry, id);
    double o = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!started) {
      std::fprintf(stderr, "engine_workspace_start failed: %s\n", started.error().c_str());
      return 1;
    }
    (void)run(env, sorvanti::commands::engine_workspace_stop(registry, id));
    if (r < 0 || f < 0) continue;
    std::printf("round %d: engine %.0f ms, floor %.0f ms\n", r + 1, o, f);
    floor_ms.push_back(f);
    ours_ms.push_back(o);
    ratios.push_back(o / f);
  }
  std::printf("start to connected client: %.0f ms, floor (the agent alone to its ready line) %.0f ms, "
              "ratio %.2f (medians of %zu pairs)\n",
              median(ours_ms), median(floor_ms), median(ratios), ratios.size());

  // A second start of a running workspace answers from the registry.
  if (auto r = start(env, registry, "ws-reuse"); !r) {
    std::fprintf(stderr, "engine_workspace_start failed: %s\n", r.error().c_str());
    return 1;
  }
  std::vector<double> reuse_us;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    if (auto r = start(env, registry, "ws-reuse"); !r) {
      std::fprintf(stderr, "engine_workspace_start failed: %s\n", r.error().c_str());
      return 1;
    }
    reuse_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)run(env, sorvanti::commands::engine_workspace_stop(registry, "ws-reuse"));
  std::printf("second start (reuses the running agent): %.0f us (median of %zu)\n", median(reuse_us),
              reuse_us.size());
  std::printf("load average at the end: %s\n", bench_support::load_average().c_str());
  return 0;
}
