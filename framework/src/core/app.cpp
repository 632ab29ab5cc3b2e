// The application: builder, managed state, command thread, plugin routing, events.
#include "core/app_core.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sorvanti/cpus.h"
#include "sorvanti/log.h"
#include "sorvanti/process.h"

namespace fw {
namespace {
constexpr std::string_view kLogTarget = "sorvanti::framework";
// A runtime thread that has run a step looks this long for the next one before it sleeps: a
// call that comes back within it (one caller's next command) needs no wake of a sleeping thread,
// which on an idle core costs more than the call itself.
constexpr auto kLookFor = std::chrono::microseconds(200);
// After a call has been answered, the look goes on at least this long: the caller's next call
// comes back through the page's process (or the client), which on a busy machine takes longer
// than a look after an ordinary step, and a look that ended just before it would leave the call
// to wake a sleeping thread.
constexpr auto kLookAfterAnswer = std::chrono::microseconds(1000);
// When a call was last answered (steady clock ticks), by any thread.
std::atomic<std::int64_t> last_answer_at{0};
// Only while a core is spare (fewer tasks running on the machine, /proc/loadavg's count, than
// the CPUs this process may use: the machine's other cores are none of its), read at most this
// often, and only until a yield shows that another thread wanted the core for long. The window's
// thread often shares the core with the thread that answers its calls, and its turn between one
// answer and the next call takes some tens of microseconds; a look that ended at that turn would
// never see the next call.
constexpr auto kSpareCheckEvery = std::chrono::milliseconds(100);
constexpr auto kYieldTaken = std::chrono::microseconds(100);
// How long children get to end on SIGTERM at exit before they are killed.
constexpr auto kChildStopGrace = std::chrono::milliseconds(2000);
}  // namespace

// ---- Responder ----

struct Responder::State {
  std::mutex mu;
  bool done = false;
  Fn fn;
};

Responder::Responder(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && !answered()) reject(json("the command was dropped"));
    state_ = std::move(other.state_);
  }
  return *this;
}
Responder::~Responder() {
  if (state_ && !answered()) reject(json("the command was dropped"));
}


void Responder::resolve(Answer value) { answer(true, std::move(value)); }

void Responder::reject(Answer value) { answer(false, std::move(value)); }

// The first answer takes the callback out under the lock and calls it outside, so a callback
// that answers another call (or this one again) cannot deadlock.
void Responder::answer(bool ok, Answer value) {
  if (!state_) return;
  Fn fn;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    fn = std::move(state_->fn);
  }
  if (!fn) return;
  fn(ok, std::move(value));
  last_answer_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// ---- paths ----

std::vector<std::string> builtin_plugin_commands() {
  return {"plugin:app|version",  "plugin:app|name",       "plugin:app|identifier", "plugin:asset|convert",
          "plugin:event|emit",   "plugin:event|emit_to",  "plugin:event|listen",   "plugin:event|unlisten"};
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/') {
    return std::filesystem::path(res->pw_dir);
  }
  return std::nullopt;
}

sv::Result<Paths> resolve_paths(std::string_view identifier) {
  auto home = home_dir();
  auto xdg = [&](const char* var, const char* fallback) -> std::optional<std::filesystem::path> {
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    if (!home) return std::nullopt;
    return *home / fallback;
  };
  auto data = xdg("XDG_DATA_HOME", ".local/share");
  auto cache = xdg("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return sv::err("could not find the home folder of the user");
  Paths p;
  p.app_data = *data / std::string(identifier);
  p.app_cache = *cache / std::string(identifier);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  p.resources = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return p;
}

sv::Result<std::filesystem::path> AppHandle::app_data_dir() const {
  const auto& dir = paths().app_data;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return sv::err(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

RunMode run_mode_from_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--serve") == 0) return RunMode::Serve;
  }
  return RunMode::Window;
}

namespace detail {

std::string error_text(const Answer& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("message") && value["message"].is_string()) {
    return value["message"].get<std::string>();
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- AppCore ----

AppCore::AppCore(Context context, RunMode mode, RunOptions options, Paths paths,
                 std::vector<std::unique_ptr<Plugin>> plugins, SetupFn setup, InvokeHandler handler,
                 DirectCommandFn direct)
    : context_(std::move(context)),
      mode_(mode),
      options_(options),
      paths_(std::move(paths)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      direct_(std::move(direct)),
      // Sized by the CPUs the process may run on, not the machine's: pinned to two of eight
      // cores, eight threads would only take turns on two.
      cpus_(sv::cpus::usable()),
      runtime_(static_cast<int>(cpus_)),
      runtime_work_(runtime_.get_executor()),
      blocking_(std::max(4u, cpus_)),
      asset_scope_(detail::asset_scope(context_)) {
  // Large buffers (a long answer's text as it grows) are mapped on their own and go back to the
  // system when freed. A fixed threshold also stops the allocator from raising it to the size of
  // the last large buffer freed, which would keep the next ones in the heap after the work.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  for (unsigned i = 0; i < cpus_; ++i) {
    runtime_threads_.emplace_back([this] { runtime_worker(); });
  }
}

bool AppCore::spare_core() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = spare_checked_.load(std::memory_order_relaxed);
  if (now - last > std::chrono::steady_clock::duration(kSpareCheckEvery).count() &&
      spare_checked_.compare_exchange_strong(last, now)) {
    int running = 0;  // tasks running or ready to run, this thread included
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%*f %*f %*f %d", &running) != 1) running = 0;
      std::fclose(f);
    }
    spare_.store(running < static_cast<int>(cpus_), std::memory_order_relaxed);
  }
  return spare_.load(std::memory_order_relaxed);
}

void AppCore::runtime_worker() {
  while (runtime_.run_one() != 0) {
    // One thread at a time looks for the next step.
    bool expected = false;
    if (!spare_core() || !runtime_looking_.compare_exchange_strong(expected, true)) continue;
    look(false);
  }
}

void AppCore::look(bool as_step) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + kLookFor;
  look_ready_.store(true);
  // Whether the look goes on at now: a while after its last step, and a while after an answer.
  auto looking_at = [&](Clock::time_point now) {
    const Clock::time_point answered{Clock::duration(last_answer_at.load(std::memory_order_relaxed))};
    return now < until || now < answered + kLookAfterAnswer;
  };
  while (looking_at(Clock::now()) && !runtime_.stopped()) {
    // While a step runs here, work handed over posts its own step: a long step must not hold it
    // up, let alone one that waits for it. Work handed over before this thread stopped being
    // ready has no step of its own, and is taken first.
    look_ready_.store(false);
    bool ran = false;
    if (handed_waiting_.load()) {
      if (!as_step) {
        // Handed work must start inside the runtime, where co_spawn runs its first step at once
        // (outside, it would post that step and wake a sleeping thread for it): the look goes on
        // as a step of its own, and still counts as the one look.
        boost::asio::post(runtime_, [this] { look(true); });
        return;
      }
      ran = run_handed();
    } else {
      ran = runtime_.poll_one() != 0;
    }
    look_ready_.store(true);
    if (ran) {
      until = Clock::now() + kLookFor;
      continue;
    }
    const auto before = Clock::now();
    std::this_thread::yield();
    if (Clock::now() - before > kYieldTaken) break;
  }
  look_ready_.store(false);
  runtime_looking_.store(false);
  // What was handed over while this thread was ready had no step posted for it.
  if (!handed_waiting_.load() || runtime_.stopped()) return;
  if (as_step) {
    run_all_handed();
  } else {
    boost::asio::post(runtime_, [this] { run_all_handed(); });
  }
}

void AppCore::start_on_runtime(std::function<void()> fn) {
  {
    std::unique_lock lock(handed_mu_);
    if (handed_closed_) {
      // The runtime has ended: the work goes at once, with what it holds.
      lock.unlock();
      fn = nullptr;
      return;
    }
    handed_.push_back(std::move(fn));
    handed_waiting_.store(true, std::memory_order_relaxed);
  }
  // Pairs with the looking thread's ready mark: either it sees this work, or this sees it is not
  // ready and posts a step.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (look_ready_.load(std::memory_order_relaxed)) return;
  boost::asio::post(runtime_, [this] { run_handed(); });
}

bool AppCore::run_handed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(handed_mu_);
    if (handed_.empty()) {
      handed_waiting_.store(false, std::memory_order_relaxed);
      return false;
    }
    fn = std::move(handed_.front());
    handed_.pop_front();
    handed_waiting_.store(!handed_.empty(), std::memory_order_relaxed);
  }
  fn();
  return true;
}

void AppCore::run_all_handed() {
  while (run_handed()) {
  }
}

AppCore::~AppCore() {
  shutdown();
  // The managed state goes before the pools whose sockets and timers it may hold.
  release_state();
}

void AppCore::set_asset_origin(std::string origin) {
  std::lock_guard lock(asset_mu_);
  asset_origin_ = std::move(origin);
}

void AppCore::convert_asset(const json& args, Responder responder) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return responder.reject(json("invalid args `path` for command `convert`: expected a string"));
  }
  std::string origin;
  {
    std::lock_guard lock(asset_mu_);
    origin = asset_origin_;
  }
  if (origin.empty()) return responder.reject(json("the asset protocol is not available without a page"));
  auto shared = std::make_shared<Responder>(std::move(responder));
  boost::asio::post(blocking_, [this, shared, origin, path = args["path"].get<std::string>()] {
    // An exception on the pool would end the program: it becomes the answer instead.
    try {
      auto real = detail::asset_file_in_scope(path, asset_scope_, paths_);
      if (!real) return shared->reject(json(real.error()));
      shared->resolve(origin + asset_addresses_.path_for(*real));
    } catch (const std::exception& e) {
      shared->reject(json(std::string(e.what())));
    }
  });
}

void AppCore::init_plugins() {
  for (auto& p : plugins_) p->init(*this);
}

void AppCore::emit(std::string_view event, const json& payload) { send_to_sinks(event, payload, nullptr); }

void AppCore::emit_latest(std::string_view event, const json& payload, const LatestOf& latest) {
  send_to_sinks(event, payload, &latest);
}

void AppCore::send_to_sinks(std::string_view event, const json& payload, const LatestOf* latest) {
  std::string name(event);
  std::lock_guard lock(sinks_mu_);
  for (auto& [id, sink] : sinks_) {
    try {
      sink(name, payload, latest);
    } catch (const std::exception& e) {
      SV_WARN("event sink failed on {}: {}", name, e.what());
    }
  }
}

std::uint64_t AppCore::subscribe_events(EventSink sink) {
  return subscribe_page([sink = std::move(sink)](const std::string& event, const json& payload, const LatestOf*) {
    sink(event, payload);
  });
}

std::uint64_t AppCore::subscribe_page(PageSink sink) {
  std::lock_guard lock(sinks_mu_);
  auto id = next_sink_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void AppCore::unsubscribe_events(std::uint64_t id) {
  std::lock_guard lock(sinks_mu_);
  std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
}

void AppCore::post_to_command_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(cmd_mu_);
    if (cmd_stop_) return;
    cmd_queue_.push_back(std::move(fn));
  }
  cmd_cv_.notify_one();
}

bool AppCore::on_command_thread() const {
  std::lock_guard lock(cmd_mu_);
  return cmd_thread_.joinable() && std::this_thread::get_id() == cmd_thread_id_;
}

bool AppCore::focus_window(std::string_view label) {
  std::lock_guard lock(window_mu_);
  return window_host_ ? window_host_->focus(label) : false;
}

void AppCore::set_window_host(WindowHost* host) {
  std::lock_guard lock(window_mu_);
  window_host_ = host;
}

void AppCore::set_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_mu_);
  exit_hook_ = std::move(hook);
}

void AppCore::exit(int code) {
  std::function<void()> hook;
  {
    std::lock_guard lock(exit_mu_);
    if (!exit_requested_.exchange(true)) exit_code_ = code;
    hook = exit_hook_;
  }
  exit_cv_.notify_all();
  if (hook) hook();
}

int AppCore::wait_exit() {
  std::unique_lock lock(exit_mu_);
  exit_cv_.wait(lock, [&] { return exit_requested_.load(); });
  return exit_code_.load();
}

void AppCore::start() {
  std::lock_guard lock(cmd_mu_);
  if (cmd_thread_.joinable() || cmd_stop_) return;
  cmd_queue_.push_front([this] {
    std::optional<std::string> failure;
    if (setup_) {
      try {
        auto st = setup_(*this);
        if (!st) failure = st.error();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure) {
      // Nothing may run without the setup: calls already queued are dropped (and so rejected).
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard l(cmd_mu_);
        cmd_stop_ = true;
        dropped.swap(cmd_queue_);
      }
    }
    {
      std::lock_guard l(setup_mu_);
      setup_done_ = true;
      setup_error_ = failure;
    }
    if (!failure) setup_ok_.store(true, std::memory_order_release);
    setup_cv_.notify_all();
    if (failure) exit(1);
  });
  cmd_thread_ = std::thread([this] { command_loop(); });
  cmd_thread_id_ = cmd_thread_.get_id();
}

std::optional<std::string> AppCore::wait_setup() {
  std::unique_lock lock(setup_mu_);
  setup_cv_.wait(lock, [&] { return setup_done_ || shut_down_; });
  return setup_error_;
}

void AppCore::command_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(cmd_mu_);
      cmd_cv_.wait(lock, [&] { return cmd_stop_ || !cmd_queue_.empty(); });
      if (cmd_queue_.empty()) return;  // stopped and drained
      fn = std::move(cmd_queue_.front());
      cmd_queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      SV_ERROR("a command-thread task failed: {}", e.what());
    } catch (...) {
      SV_ERROR("a command-thread task failed");
    }
  }
}

void AppCore::dispatch(Invocation call) {
  // A direct command is handled right here, saving the wake-up of the command thread; before
  // the setup step has run it queues like any other call.
  if (direct_ && setup_ok_.load(std::memory_order_acquire) && call.command.rfind("plugin:", 0) != 0 &&
      direct_(call.command)) {
    handle_call(call);
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(call));
  post_to_command_thread([this, shared] { handle_call(*shared); });
}

void AppCore::handle_call(Invocation& call) {
  const std::string& cmd = call.command;
  auto not_found = [&] { call.responder.reject(json(fmt::format("Command {} not found", cmd))); };
  try {
    if (cmd.rfind("plugin:", 0) == 0) {
      std::string_view rest = std::string_view(cmd).substr(7);
      auto bar = rest.find('|');
      if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return not_found();
      std::string plugin_name(rest.substr(0, bar));
      std::string command(rest.substr(bar + 1));
      auto check = check_permission(context_.permissions, cmd, call.window, call.window);
      if (!check.allowed) {
        call.responder.reject(json(fmt::format("Command {} not allowed by ACL", cmd)));
        return;
      }
      json args = json::object();
      if (auto* j = std::get_if<json>(&call.payload)) {
        args = *j;
      } else {
        auto& bytes = std::get<std::vector<std::uint8_t>>(call.payload);
        args = json::binary(bytes);
      }
      for (auto& p : plugins_) {
        if (p->name() == plugin_name) {
          const auto answered = p->commands();
          if (std::find(answered.begin(), answered.end(), command) == answered.end()) return not_found();
          p->handle_scoped(*this, command, args, check.scope, std::move(call.responder));
          return;
        }
      }
      // Small plugins every page has.
      const auto built_in = builtin_plugin_commands();
      if (std::find(built_in.begin(), built_in.end(), cmd) == built_in.end()) return not_found();
      if (plugin_name == "asset" && command == "convert") return convert_asset(args, std::move(call.responder));
      if (plugin_name == "app") {
        if (command == "version") return call.responder.resolve(context_.version);
        if (command == "name") return call.responder.resolve(context_.product_name);
        if (command == "identifier") return call.responder.resolve(context_.identifier);
      } else if (plugin_name == "event" && (command == "emit" || command == "emit_to")) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
          return call.responder.reject(json("invalid args `event` for command `emit`: expected a string"));
        }
        emit(args["event"].get<std::string>(), args.value("payload", json()));
        return call.responder.resolve(nullptr);
      } else if (plugin_name == "event" && (command == "listen" || command == "unlisten")) {
        // The page-side bridge keeps its listeners itself: every event reaches every page.
        return call.responder.resolve(nullptr);
      }
      return not_found();
    }
    if (!handler_ || !handler_(*this, call)) {
      if (!call.responder.answered()) not_found();
    }
  } catch (const std::exception& e) {
    call.responder.reject(json(std::string(e.what())));
  }
}

void AppCore::shutdown() {
  {
    std::lock_guard lock(cmd_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    cmd_stop_ = true;
    setup_ok_.store(false, std::memory_order_release);
  }
  cmd_cv_.notify_all();
  // Every child that dies with the program (agents, and starts still in progress) ends now,
  // while the runtime still runs what waits for them.
  if (auto stopped = sv::process::stop_children(kChildStopGrace); stopped > 0) {
    SV_INFO("Stopped {} child process(es) at exit", stopped);
  }
  {
    std::lock_guard l(setup_mu_);
  }
  setup_cv_.notify_all();
  if (cmd_thread_.joinable()) {
    if (std::this_thread::get_id() == cmd_thread_.get_id()) {
      cmd_thread_.detach();
    } else {
      cmd_thread_.join();
    }
  }
  // Blocking work first: its completions resume tasks on the runtime, which must still run
  // them; only then is the runtime stopped.
  blocking_.join();
  runtime_work_.reset();
  runtime_.stop();
  for (auto& t : runtime_threads_) {
    if (!t.joinable()) continue;
    // The application's last holder may let it go on a runtime thread, which cannot wait for
    // itself: that thread ends once its step returns, as the runtime is stopped.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Work handed over and never started goes now: it may hold the application itself.
  std::deque<std::function<void()>> unstarted;
  {
    std::lock_guard handed(handed_mu_);
    handed_closed_ = true;
    unstarted.swap(handed_);
  }
  unstarted.clear();
  // Nothing of this application can start a child any more.
  sv::process::allow_spawning();
  std::lock_guard lock(sinks_mu_);
  sinks_.clear();
}

// ---- App ----

class AppImpl final : public App {
 public:
  explicit AppImpl(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  ~AppImpl() override { core_->shutdown(); }

  int run() override {
    switch (core_->mode()) {
      case RunMode::Window:
        return run_window(*core_);
      case RunMode::Serve:
        return run_serve(*core_);
      case RunMode::Headless:
        break;
    }
    core_->start();
    if (auto failure = core_->wait_setup()) {
      report_setup_failure(*failure);
      return 1;
    }
    return core_->wait_exit();
  }

  std::shared_ptr<AppHandle> handle() override { return core_; }
  void dispatch(Invocation call) override { core_->dispatch(std::move(call)); }

  static void report_setup_failure(const std::string& text) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", text.c_str());
    std::fflush(stderr);
  }

 private:
  std::shared_ptr<AppCore> core_;
};

void report_setup_failure(const std::string& text) { AppImpl::report_setup_failure(text); }

}  // namespace detail

// ---- Builder ----

Builder::Builder() = default;
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler fn) {
  handler_ = std::move(fn);
  return *this;
}
Builder& Builder::direct_commands(DirectCommandFn is_direct) {
  direct_ = std::move(is_direct);
  return *this;
}
Builder& Builder::options(RunOptions options) {
  options_ = options;
  return *this;
}

sv::Result<std::unique_ptr<App>> Builder::build(Context context, RunMode mode) {
  auto paths = resolve_paths(context.identifier);
  if (!paths) return sv::err(std::move(paths).error());
  auto core = std::make_shared<detail::AppCore>(std::move(context), mode, options_, std::move(*paths),
                                                std::move(plugins_), std::move(setup_),
                                                std::move(handler_), std::move(direct_));
  core->init_plugins();
  return std::unique_ptr<App>(std::make_unique<detail::AppImpl>(std::move(core)));
}

}  // namespace fw
