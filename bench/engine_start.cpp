// Time from engine_workspace_start to a connected workspace-wide client (a fresh agent each
// time), and of a second start that reuses the running agent.
//
// Runs the stand-in agent of tests/fake-agent unless VELKA_BIN_PATH names another CLI. Logging is
// set up as the program sets it up (the filter from SORVANTI_LOG, the writer thread and its
// rotating file in the data folder), without the console copy, which would put the benchmark's
// terminal inside the timed loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <future>

#include "commands/engine_workspaces.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/logging.h"
#include "velka/instance.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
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
      fs::path entry = fs::path(__FILE__).parent_path().parent_path() / "tests" / "fake-agent" /
                       "bin" / "velka.js";
      ::setenv("VELKA_BIN_PATH", entry.c_str(), 1);
    }
    ::setenv("FAKE_AGENT_SCENARIO", "lifetime=600000", 0);
    auto built = fw::Builder().build(fw::Context{}, fw::RunMode::Headless);
    if (!built) {
      fprintf(stderr, "cannot build the application: %s\n", built.error().c_str());
      std::exit(1);
    }
    app = std::move(built).value();
    handle = app->handle();
    auto data_dir = handle->app_data_dir();
    sv::logging::LogOptions log_options;
    log_options.console = false;
    if (!data_dir || !sv::logging::init_logging(*data_dir, log_options)) {
      fprintf(stderr, "cannot set up logging in the data folder\n");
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

Env& env() {
  static Env e;
  return e;
}

template <class T>
T run(asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(
      env().handle->executor(),
      [p, t = std::move(task)]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(t)); },
      asio::detached);
  return f.get();
}

sv::Result<nlohmann::ordered_json> start(VelkaInstanceManager& registry, const std::string& id) {
  return run(sorvanti::commands::engine_workspace_start(registry, *env().handle, nullptr, id,
                                                         (env().root / "ws").string(),
                                                         std::nullopt, std::nullopt));
}

void BM_StartToConnectedClient(benchmark::State& state) {
  VelkaInstanceManager registry;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "ws-bench-" + std::to_string(n++);
    auto t0 = std::chrono::steady_clock::now();
    auto r = start(registry, id);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    run(sorvanti::commands::engine_workspace_stop(registry, id));
  }
}
BENCHMARK(BM_StartToConnectedClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SecondStartReuses(benchmark::State& state) {
  VelkaInstanceManager registry;
  if (auto r = start(registry, "ws-reuse"); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = start(registry, "ws-reuse");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  run(sorvanti::commands::engine_workspace_stop(registry, "ws-reuse"));
}
BENCHMARK(BM_SecondStartReuses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
