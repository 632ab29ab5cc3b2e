// The program's own set-up and command dispatcher on the framework's fixture page, started by
// bench_framework_bridge. Besides every command of the program it answers bench_now at once,
// on the thread the call arrived on (what the transport alone costs), and bench_later at once
// from the runtime (what leaving the calling thread and coming back costs); in the window,
// bench_deferred answers on the window's thread once its main loop has turned (what a reply that
// does not come back at once costs, without any thread hop).
//
//   bench_bridge_host [--serve] [--page PATH]
//
// Prints every event sent to the page as "event <name> <payload>".
#include <glib.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "lib/app.h"
#include "sorvanti/framework/app.h"

namespace sorvanti::bench {
fw::Assets fixture_page();  // generated from tests/framework/page
}

int main(int argc, char** argv) {
  std::string page = "index.html";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--page") && i + 1 < argc) page = argv[++i];
  }
  fw::Context ctx;
  ctx.identifier = "com.sorvanti.benchhost";
  ctx.product_name = "Sorvanti Bench Host";
  ctx.version = "0.0.0";
  fw::WindowConfig win;
  win.title = ctx.product_name;
  win.width = 800;
  win.height = 600;
  win.url = page;
  ctx.windows.push_back(win);
  ctx.assets = sorvanti::bench::fixture_page();
  for (const char* cmd : {"plugin:app|version", "plugin:event|emit", "plugin:event|listen"}) {
    ctx.permissions.allowed[cmd] = {fw::Grant{true, {"*"}, {"*"}, std::nullopt}};
  }

  sv::logging::LogOptions log_options;
  log_options.console = false;  // standard output carries the events
  fw::Builder builder;
  builder.setup([log_options](fw::AppHandle& app) { return sorvanti::app_setup(app, log_options); });
  builder.invoke_handler([](fw::AppHandle& app, fw::Invocation& call) {
    if (call.command == "bench_now") {
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "bench_deferred") {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            std::unique_ptr<fw::Responder> r(static_cast<fw::Responder*>(p));
            r->resolve(nullptr);
            return G_SOURCE_REMOVE;
          },
          new fw::Responder(std::move(call.responder)), nullptr);
      return true;
    }
    if (call.command == "bench_later") {
      boost::asio::post(app.executor(), [r = std::move(call.responder)]() mutable { r.resolve(nullptr); });
      return true;
    }
    return sorvanti::commands::invoke_handler(app, call);
  });
  builder.direct_commands([](std::string_view command) {
    return command == "bench_now" || command == "bench_later" || command == "bench_deferred" ||
           sorvanti::commands::is_task_command(command);
  });
  auto app = builder.build(std::move(ctx), fw::run_mode_from_args(argc, argv));
  if (!app) {
    std::fprintf(stderr, "cannot build the bench host: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->handle()->subscribe_events([](const std::string& name, const fw::json& payload) {
    std::printf("event %s %s\n", name.c_str(), payload.dump().c_str());
    std::fflush(stdout);
  });
  return (*app)->run();
}
