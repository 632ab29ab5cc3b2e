// Time of the headless start-up: building the application and running its setup step (logging,
// database, session store, managed state) until the scheduler engine is registered.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "lib/app.h"
#include "scheduler/engine.h"

namespace {
namespace fs = std::filesystem;

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "sorvanti-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void run_once(benchmark::State& state, bool fresh) {
  fs::path home = make_home();
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::unsetenv("SORVANTI_LOG");
  sv::logging::LogOptions options;
  options.console = false;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      fs::remove_all(home / "com.sorvanti.desktop");
      state.ResumeTiming();
    }
    fw::Builder builder;
    builder.setup([options](fw::AppHandle& app) { return sorvanti::app_setup(app, options); });
    builder.invoke_handler([](fw::AppHandle&, fw::Invocation&) { return false; });
    auto app = builder.build(fw::Context{}, fw::RunMode::Headless);
    if (!app) {
      state.SkipWithError(app.error().c_str());
      break;
    }
    auto handle = (*app)->handle();
    auto status = std::async(std::launch::async, [&] { return (*app)->run(); });
    while (!handle->try_state<sorvanti::scheduler::SchedulerEngine>()) {
      if (status.wait_for(std::chrono::microseconds(50)) == std::future_status::ready) break;
    }
    state.PauseTiming();
    handle->exit(0);
    if (status.get() != 0) state.SkipWithError("start-up failed");
    sv::logging::shutdown_logging();
    app->reset();
    state.ResumeTiming();
  }
  fs::remove_all(home);
}

void BM_StartupFresh(benchmark::State& state) { run_once(state, true); }
void BM_StartupExisting(benchmark::State& state) { run_once(state, false); }

}  // namespace

BENCHMARK(BM_StartupFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StartupExisting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK_MAIN();
