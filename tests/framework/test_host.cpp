// A small program on the framework for the window, loopback and single-instance tests and the
// benchmarks: the framework's fixture page (tests/framework/page), a few test commands and a test event.
//
//   sorvanti_test_host [--serve] [--port N] [--print-events] [--single-instance]
//
// --page PATH loads another page of the embedded assets (e.g. "index.html?bench=2000").
// --title TEXT names the window (tests that find their window by its title on a shared display).
// --spawn-child starts a long-running child (sleep) at setup and prints "child <pid>": the
// exit tests check that it ends with the program.
// --fail-setup makes the setup step fail with "setup failed on purpose".
// --preview-root DIR (repeatable) lets the asset protocol and file reads reach DIR ("$PREVIEW").
// The file dialog plugin (plugin:dialog|open) opens GTK's chooser in the window.
// Commands: test_echo (answers its arguments), test_fail (fails with "it failed on purpose"),
// test_sleep {ms} (holds the command thread that long, then answers null),
// test_emit {event, count, size} (sends `count` events {"i": n} from a runtime task, in order;
// with `size`, each also carries "pad": that many characters; with `answer_after`, the same task
// answers once it has sent them, otherwise the call is answered at once; with `latest`, they are
// one stream's updates {"i": n, "delta": "n,"} whose deltas join, one every `every_ms`
// milliseconds), test_exit {code, answer_after_ms}
// (ends the program, then answers "bye" from a runtime task that long after).
// Warnings and errors of the framework are written to standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sorvanti/framework/app.h"
#include "sorvanti/framework/plugins.h"
#include "sorvanti/log.h"
#include "sorvanti/process.h"

namespace fw {
Assets fixture_page();  // generated from tests/framework/page
}

namespace {

class WarningsToStderr : public sv::log::Subscriber {
 public:
  bool enabled(sv::log::Level level, std::string_view) const override { return level >= sv::log::Level::Warn; }
  void write(const sv::log::Record& r) override {
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(sv::log::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
    std::fflush(stderr);
  }
};

// Answers a call some time after the program was told to end.
boost::asio::awaitable<void> answer_later(std::shared_ptr<fw::Responder> responder, int after_ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(after_ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  responder->resolve(fw::json("bye"));
}

// One event of test_emit.
fw::json emitted(int i, std::size_t size, bool latest) {
  fw::json payload{{"i", i}};
  if (size) payload["pad"] = std::string(size, 'x');
  if (latest) payload["delta"] = std::to_string(i) + ",";
  return payload;
}

fw::LatestOf stream_of(const std::string& event) { return fw::LatestOf{event, {fw::json::json_pointer("/delta")}}; }

// Sends test_emit's events in order from a runtime task, then answers (when the call waits).
boost::asio::awaitable<void> emit_events(std::shared_ptr<fw::AppHandle> handle, std::string event, int count,
                                         std::size_t size, bool latest, int every_ms,
                                         std::shared_ptr<fw::Responder> later) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const fw::LatestOf stream = stream_of(event);
  for (int i = 0; i < count; ++i) {
    fw::json payload = emitted(i, size, latest);
    if (latest) handle->emit_latest(event, payload, stream);
    else handle->emit(event, payload);
    if (every_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(every_ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  later->resolve(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  sv::log::install(std::make_shared<WarningsToStderr>());
  fw::RunOptions options;
  bool print_events = false;
  bool single_instance = false;
  bool spawn_child = false;
  bool fail_setup = false;
  std::string page = "index.html";
  std::string title = "Sorvanti Test Host";
  std::vector<std::filesystem::path> preview_roots;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) options.serve_port = static_cast<unsigned short>(std::stoi(argv[++i]));
    if (!std::strcmp(argv[i], "--print-events")) print_events = true;
    if (!std::strcmp(argv[i], "--single-instance")) single_instance = true;
    if (!std::strcmp(argv[i], "--spawn-child")) spawn_child = true;
    if (!std::strcmp(argv[i], "--fail-setup")) fail_setup = true;
    if (!std::strcmp(argv[i], "--page") && i + 1 < argc) page = argv[++i];
    if (!std::strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
    if (!std::strcmp(argv[i], "--preview-root") && i + 1 < argc) preview_roots.emplace_back(argv[++i]);
  }

  fw::Context ctx;
  ctx.identifier = "com.sorvanti.testhost";
  ctx.product_name = "Sorvanti Test Host";
  ctx.version = "9.8.7";
  fw::WindowConfig win;
  win.title = title;
  win.width = 800;
  win.height = 600;
  win.url = page;
  ctx.windows.push_back(win);
  ctx.assets = fw::fixture_page();
  auto grant = [](std::optional<int> scope = std::nullopt) { return std::vector<fw::Grant>{fw::Grant{true, {"*"}, {"*"}, scope}}; };
  ctx.permissions.allowed["plugin:app|version"] = grant();
  ctx.permissions.allowed["plugin:event|emit"] = grant();
  ctx.permissions.allowed["plugin:event|listen"] = grant();
  ctx.permissions.allowed["plugin:fs|read_file"] = grant(1);
  ctx.permissions.scopes[1] = fw::Scope{{fw::json{{"path", "$HOME/**"}}}, {}};
  ctx.permissions.allowed["plugin:asset|convert"] = grant();
  ctx.permissions.allowed["plugin:dialog|open"] = grant();
  ctx.asset_protocol_scope = {"$PREVIEW/**"};
  fw::set_preview_folders([preview_roots](const std::filesystem::path&) { return preview_roots; });

  fw::Builder builder;
  builder.plugin(fw::plugins::fs());
  builder.plugin(fw::plugins::dialog());
  if (single_instance) {
    builder.plugin(fw::plugins::single_instance([](fw::AppHandle& app, const std::vector<std::string>& args,
                                                   const std::string& cwd) {
      fw::json j{{"args", args}, {"cwd", cwd}};
      std::printf("second launch %s\n", j.dump().c_str());
      std::fflush(stdout);
      app.focus_window("main");
    }));
  }
  builder.invoke_handler([](fw::AppHandle& app, fw::Invocation& call) {
    const fw::json* args = std::get_if<fw::json>(&call.payload);
    if (call.command == "test_echo") {
      call.responder.resolve(args ? *args : fw::json());
      return true;
    }
    if (call.command == "test_sleep") {
      // Holds the command thread (calls behind it wait their turn).
      std::this_thread::sleep_for(std::chrono::milliseconds(args ? args->value("ms", 0) : 0));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "test_fail") {
      call.responder.reject("it failed on purpose");
      return true;
    }
    if (call.command == "test_emit") {
      std::string event = args ? args->value("event", "test-event") : "test-event";
      int count = args ? args->value("count", 1) : 1;
      std::size_t size = args ? args->value("size", std::size_t{0}) : 0;
      bool answer_after = args ? args->value("answer_after", false) : false;
      bool latest = args ? args->value("latest", false) : false;
      int every_ms = args ? args->value("every_ms", 0) : 0;
      auto handle = app.shared_from_this();
      auto later = std::make_shared<fw::Responder>();
      if (answer_after) *later = std::move(call.responder);
      else call.responder.resolve(nullptr);
      boost::asio::co_spawn(app.executor(), emit_events(handle, event, count, size, latest, every_ms, later),
                            boost::asio::detached);
      return true;
    }
    if (call.command == "test_exit") {
      int code = args ? args->value("code", 0) : 0;
      int after_ms = args ? args->value("answer_after_ms", 0) : 0;
      app.exit(code);
      boost::asio::co_spawn(app.executor(), answer_later(std::make_shared<fw::Responder>(std::move(call.responder)), after_ms),
                            boost::asio::detached);
      return true;
    }
    return false;
  });
  // The child's handle lives on the application's executor: it goes before the application does.
  auto child = std::make_shared<std::optional<sv::process::Spawned>>();
  if (spawn_child) {
    builder.setup([child](fw::AppHandle& app) -> sv::Status {
      auto sp = sv::process::spawn(app.executor(), sv::process::Command{"sleep", {"600"}, {}, {}, {}, false});
      if (!sp) return sv::err(sp.error());
      *child = std::move(sp).value();
      std::printf("child %d\n", static_cast<int>((*child)->child->pid()));
      std::fflush(stdout);
      return {};
    });
  }
  if (fail_setup) {
    builder.setup([](fw::AppHandle&) -> sv::Status { return sv::err("setup failed on purpose"); });
  }
  builder.options(options);
  auto mode = fw::run_mode_from_args(argc, argv);
  auto app = builder.build(std::move(ctx), mode);
  if (!app) {
    std::fprintf(stderr, "error while running the test host: %s\n", app.error().c_str());
    return 1;
  }
  if (print_events) {
    (*app)->handle()->subscribe_events([](const std::string& name, const fw::json& payload) {
      std::printf("event %s %s\n", name.c_str(), payload.dump().c_str());
      std::fflush(stdout);
    });
  }
  int status = (*app)->run();
  child->reset();
  return status;
}
