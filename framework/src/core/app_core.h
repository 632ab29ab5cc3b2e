// The application object behind AppHandle (internal to the framework).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/asset_protocol.h"
#include "sorvanti/framework/app.h"

namespace fw::detail {

// What a window implementation offers the core.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool focus(std::string_view label) = 0;
  virtual void quit() = 0;  // ends the GTK loop (any thread)
};

class AppCore final : public AppHandle {
 public:
  AppCore(Context context, RunMode mode, RunOptions options, Paths paths,
          std::vector<std::unique_ptr<Plugin>> plugins, SetupFn setup, InvokeHandler handler,
          DirectCommandFn direct = {});
  ~AppCore() override;

  const Paths& paths() const override { return paths_; }
  void emit(std::string_view event, const json& payload) override;
  void emit_latest(std::string_view event, const json& payload, const LatestOf& latest) override;
  std::uint64_t subscribe_events(EventSink sink) override;
  // A page's transport: sees each stream update with what makes it one (null for other events).
  using PageSink = std::function<void(const std::string& event, const json& payload, const LatestOf* latest)>;
  std::uint64_t subscribe_page(PageSink sink);
  void unsubscribe_events(std::uint64_t id) override;
  const Context& context() const override { return context_; }
  boost::asio::any_io_executor executor() override { return runtime_.get_executor(); }
  void start_on_runtime(std::function<void()> fn) override;
  boost::asio::thread_pool& blocking_pool() override { return blocking_; }
  void post_to_command_thread(std::function<void()> fn) override;
  bool on_command_thread() const override;
  bool focus_window(std::string_view label) override;
  void exit(int code) override;

  // ---- for the framework ----
  RunMode mode() const { return mode_; }
  const RunOptions& options() const { return options_; }
  void init_plugins();
  void dispatch(Invocation call);
  // Starts the command thread, which runs the setup step first.
  void start();
  // Blocks until the setup step has run; answers its failure text, if any.
  std::optional<std::string> wait_setup();
  // Blocks until exit() (or the setup failure); answers the exit status.
  int wait_exit();
  bool exit_requested() const { return exit_requested_.load(); }
  int exit_code() const { return exit_code_.load(); }
  // Called on exit() besides waking wait_exit (to end a GTK loop or a server).
  void set_exit_hook(std::function<void()> hook);
  void set_window_host(WindowHost* host);
  // Whether a core is spare for a thread that looks for work instead of sleeping: fewer tasks
  // running or ready on the machine than the CPUs this process may use; any thread.
  bool spare_core();
  // The CPUs this process may use (its affinity mask, bounded by a cgroup CPU quota), read once
  // at start: the runtime's threads and the spare-core test are sized by it.
  unsigned cpus() const { return cpus_; }
  // Stops the command thread and the pools; called once when the App goes away.
  void shutdown();

  // ---- the asset protocol ----
  const AssetAddresses& asset_addresses() const { return asset_addresses_; }
  const CommandScope& asset_scope() const { return asset_scope_; }
  // The origin the transport serves the asset protocol from ("sorvanti-asset://localhost" in the
  // window, the second listener's "http://127.0.0.1:<port>" over --serve); set before start().
  // Until then (and without a page at all) plugin:asset|convert has nothing to answer.
  void set_asset_origin(std::string origin);

 private:
  void handle_call(Invocation& call);
  void convert_asset(const json& args, Responder responder);
  void command_loop();

  Context context_;
  RunMode mode_;
  RunOptions options_;
  Paths paths_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupFn setup_;
  InvokeHandler handler_;
  DirectCommandFn direct_;

  const unsigned cpus_;
  // The runtime: one thread per CPU the process may use (runtime_worker); after a step, one of
  // them at a time looks briefly for the next before it sleeps.
  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> runtime_work_;
  std::vector<std::thread> runtime_threads_;
  std::atomic<bool> runtime_looking_{false};
  // Work handed to the runtime from outside it (start_on_runtime), oldest first; the thread that
  // looks takes it from here, and only when none looks is the runtime given a step to take it.
  std::mutex handed_mu_;
  std::deque<std::function<void()>> handed_;
  std::atomic<bool> handed_waiting_{false};
  bool handed_closed_ = false;  // the runtime has ended; under handed_mu_
  // The looking thread is between steps and takes handed work without a step posted for it.
  std::atomic<bool> look_ready_{false};
  bool run_handed();  // runs the oldest; answers whether there was one
  void run_all_handed();
  std::atomic<std::int64_t> spare_checked_{0};
  std::atomic<bool> spare_{true};
  void runtime_worker();
  // Looks for the next step for a while, on the thread that holds runtime_looking_; as_step when
  // it runs as a step of the runtime itself.
  void look(bool as_step);
  boost::asio::thread_pool blocking_;

  std::mutex sinks_mu_;
  std::uint64_t next_sink_ = 1;
  std::vector<std::pair<std::uint64_t, PageSink>> sinks_;
  void send_to_sinks(std::string_view event, const json& payload, const LatestOf* latest);

  mutable std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::deque<std::function<void()>> cmd_queue_;
  bool cmd_stop_ = false;
  std::thread cmd_thread_;
  std::thread::id cmd_thread_id_;

  std::mutex setup_mu_;
  std::condition_variable setup_cv_;
  bool setup_done_ = false;
  std::atomic<bool> setup_ok_{false};  // the setup step has run and succeeded
  std::optional<std::string> setup_error_;

  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::function<void()> exit_hook_;

  AssetAddresses asset_addresses_;
  CommandScope asset_scope_;
  std::mutex asset_mu_;
  std::string asset_origin_;

  std::mutex window_mu_;
  WindowHost* window_host_ = nullptr;
  bool shut_down_ = false;
};

// Run loops of the two page transports (gui/ and serve/).
int run_window(AppCore& core);
int run_serve(AppCore& core);

// The text of a rejection value as the page sees it.
std::string error_text(const Answer& value);

}  // namespace fw::detail
