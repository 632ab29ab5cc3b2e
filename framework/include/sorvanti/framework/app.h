// Our small desktop web-view framework: the application, its managed state, the command
// hook, events to the page, paths and the asynchronous runtime.
//
// Threads:
//  - the GTK main thread runs the window (window mode only);
//  - the command thread runs the setup step once, then every call from the page in arrival
//    order (the "UI thread" of the commands), except those the application declares direct
//    (Builder::direct_commands); a long command never freezes the GTK loop;
//  - the runtime: an Asio io_context with a thread per core, for tasks (co_spawn on executor());
//  - the blocking pool, for blocking file work handed off by tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>
#include <cstdint>

#include "sorvanti/framework/context.h"
#include "sorvanti/result.h"

namespace fw {

using json = nlohmann::json;

class AppHandle;

// An answer as the page receives it: objects keep the order their keys were written in, so
// records answer in their declared key order (free-form values come in sorted already).
using Answer = nlohmann::ordered_json;

// An answer already written as JSON text (one whole JSON value), for large lists: the command
// writes its rows straight into the buffer that goes out, and no tree of the answer is built,
// serialised or copied afterwards. The buffer begins with json_text_start() (what the page's
// answer holds ahead of its value) and the value is written behind it; a text without that
// beginning is copied once behind it. The page receives the value the text holds.
std::string json_text_start();
Answer json_text_answer(std::string text);
bool is_json_text_answer(const Answer& value);
// The value of an answer as JSON text, as the page receives it: a JSON text answer's own text,
// any other answer serialised (invalid UTF-8 replaced).
std::string answer_json_text(const Answer& value);

// One-shot answer channel of a call. Exactly one of resolve/reject takes effect; later calls
// are ignored. A responder destroyed without an answer rejects with "the command was dropped".
class Responder {
 public:
  using Fn = std::function<void(bool ok, Answer value)>;
  Responder() = default;
  explicit Responder(Fn fn);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Answer value);
  void reject(Answer value);
  bool answered() const;

 private:
  struct State;
  void answer(bool ok, Answer value);
  std::shared_ptr<State> state_;
};

// A call from the page to a command of the program (not a plugin command).
struct Invocation {
  std::string command;
  // The arguments: normally a JSON object; raw bytes when the page sent a binary body.
  std::variant<json, std::vector<std::uint8_t>> payload;
  Responder responder;
  // The label of the calling window (the loopback page counts as "main").
  std::string window = "main";
};

// Answers whether it handled the call; an unhandled call is rejected by the framework with
// "Command {} not found". Runs on the command thread.
using InvokeHandler = std::function<bool(AppHandle& app, Invocation& call)>;

// Answers whether a command of the program may skip the command thread (see
// Builder::direct_commands). Called on the thread the call arrived on; must not block.
using DirectCommandFn = std::function<bool(std::string_view command)>;

// The setup step: runs once on the command thread before any call is served.
using SetupFn = std::function<sv::Status(AppHandle& app)>;

// A plugin answers the page's calls "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // The commands it answers (its "plugin:<name>|<command>" calls); the framework answers any
  // other as not found before the plugin sees it.
  virtual std::vector<std::string> commands() const = 0;
  // Called once when the application is built.
  virtual void init(AppHandle& app) { (void)app; }
  // Handles one command of this plugin (already checked against the permission table).
  virtual void handle(AppHandle& app, const std::string& command, const json& args,
                      Responder responder) = 0;
  // The same, with the scope the permission table grants to this call. The framework calls
  // this one; plugins whose commands are scoped override it.
  virtual void handle_scoped(AppHandle& app, const std::string& command, const json& args,
                             const CommandScope& scope, Responder responder) {
    (void)scope;
    handle(app, command, args, std::move(responder));
  }
};

// Resolved folders of the application.
struct Paths {
  std::filesystem::path app_data;  // $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>
  std::filesystem::path app_cache;  // $XDG_CACHE_HOME/<identifier>, else ~/.cache/<identifier>
  std::filesystem::path resources;  // the folder of the executable
};

// Resolves the folders from the environment. Fails when no home folder is known.
sv::Result<Paths> resolve_paths(std::string_view identifier);

// The user's home folder ($HOME, else the password database), or none.
std::optional<std::filesystem::path> home_dir();

// Observer of the events the program sends to its pages.
using EventSink = std::function<void(const std::string& event, const json& payload)>;

// What makes an event the newest state of one stream of updates (AppHandle::emit_latest): the
// stream's key, and the members of its payload that carry only what was added since the
// stream's previous event (JSON pointers to strings, such as a text's newest piece).
struct LatestOf {
  std::string key;
  std::vector<json::json_pointer> joined;
};

// Everything a command or a task reaches the application through. Shared, thread-safe.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // ---- managed state, keyed by type ----
  // Registers the object; a second object of the same type is refused (answers false).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)))
        .second;
  }
  // The registered object of this type, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // ---- paths ----
  virtual const Paths& paths() const = 0;
  // The application data folder (created 0700 on first use), or the reason it cannot be.
  sv::Result<std::filesystem::path> app_data_dir() const;

  // ---- events: sent to every window (and every loopback page), in order ----
  virtual void emit(std::string_view event, const json& payload) = 0;
  // An update of a stream that may go fast: while an event of the same stream still waits to be
  // written to a page (not yet handed to its socket or its view), this one takes its place
  // there instead of queuing behind it, with the `joined` members of the waiting one put before
  // its own, so nothing added is lost. A page that reads slowly so gets fewer, larger events,
  // and what waits for it stays one event per stream. Any other event queued after the waiting
  // one ends that: the update is then queued behind it, keeping the order of all events.
  // Subscribers of subscribe_events see every update.
  virtual void emit_latest(std::string_view event, const json& payload, const LatestOf& latest) {
    (void)latest;
    emit(event, payload);
  }
  // Every emitted event is also handed to `sink` (in emit order, on the emitting thread; a sink
  // must not block). Answers an id for unsubscribe_events.
  virtual std::uint64_t subscribe_events(EventSink sink) = 0;
  virtual void unsubscribe_events(std::uint64_t id) = 0;

  // The built-in configuration the application was built with.
  virtual const Context& context() const = 0;

  // ---- threads ----
  virtual boost::asio::any_io_executor executor() = 0;          // the task runtime
  // Runs fn on the task runtime, for a thread outside it (a page's call starting its task). A
  // runtime thread that is looking for work takes it without a wake-up of a sleeping one.
  virtual void start_on_runtime(std::function<void()> fn) { boost::asio::post(executor(), std::move(fn)); }
  virtual boost::asio::thread_pool& blocking_pool() = 0;        // blocking file work
  virtual void post_to_command_thread(std::function<void()> fn) = 0;
  // Whether the caller runs on the command thread.
  virtual bool on_command_thread() const = 0;

  // ---- windows ----
  // Gives the input focus to the window with this label, if it exists and is visible, not
  // minimised and not already in front. Answers false when there is no such window.
  virtual bool focus_window(std::string_view label) { (void)label; return false; }

  // Ends the event loop and so the program (exit status `code`).
  virtual void exit(int code) = 0;

 protected:
  // Destroys the managed state. The application calls it once its threads have stopped and
  // while its executors still exist, since managed objects may hold sockets and timers of them.
  void release_state() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lock(state_mutex_);
      gone.swap(state_);
    }
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// How the built application shows its page.
enum class RunMode {
  Window,    // GTK window with the embedded WebKit view
  Serve,     // loopback HTTP + WebSocket for a browser (--serve)
  Headless,  // no page at all: setup runs, calls arrive only through dispatch() (tests)
};

// RunMode::Serve when the arguments hold "--serve", else RunMode::Window.
RunMode run_mode_from_args(int argc, char** argv);

// Options for tests and tools; the defaults are the program's.
struct RunOptions {
  // Serve mode: the port to listen on (0: a free one chosen by the system).
  unsigned short serve_port = 0;
  // Serve mode with serve_port 0: ask again for the port of the last run (kept in the
  // application data folder), so that the page's origin, and with it the browser's local
  // storage of the page, stays the same from one start to the next.
  bool remember_serve_port = true;
};

class App;

// The commands the framework answers itself, every page's small plugins (app, asset, event):
// "plugin:app|version" and the like. A registered plugin's are its commands().
std::vector<std::string> builtin_plugin_commands();

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupFn fn);
  Builder& invoke_handler(InvokeHandler fn);
  // Commands for which `is_direct` answers true do not wait their turn on the command thread:
  // once the setup step has run, the invoke handler receives them on the thread the call
  // arrived on (the window's GTK thread, a runtime thread for the loopback page, the caller of
  // dispatch), and must hand anything longer than reading the arguments to the runtime. Every
  // other call still runs on the command thread, one after another in arrival order.
  Builder& direct_commands(DirectCommandFn is_direct);
  // Failure: the error's description.
  sv::Result<std::unique_ptr<App>> build(Context context, RunMode mode);
  Builder& options(RunOptions options);

 private:
  RunOptions options_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupFn setup_;
  InvokeHandler handler_;
  DirectCommandFn direct_;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the event loop until the program ends; answers the exit status. When the setup step
  // fails, prints "Failed to setup app: error encountered during setup hook: <text>" and
  // answers 1.
  virtual int run() = 0;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Delivers one call as if the page had made it (on the command thread, or for a direct
  // command on the caller's thread once the setup step has run; any thread may call).
  virtual void dispatch(Invocation call) = 0;
};

}  // namespace fw
