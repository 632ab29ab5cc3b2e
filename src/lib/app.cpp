#include "lib/app.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/manager.h"
#include "commands/dispatcher.h"
#include "commands/reset.h"
#include "context/context.h"
#include "sorvanti/framework/plugins.h"
#include "database/connection.h"
#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "skills/download.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "engine/instance.h"
#include "sessions/manager.h"
#include "sessions/store.h"
#include "workspace/preview_scope.h"
#include "workspace/registry.h"
#include "workspace/settings.h"

namespace sorvanti {

namespace {

constexpr std::string_view kLogTarget = "sorvanti::lib::app";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Status of a start-up that ends before the event loop runs.
constexpr int kAbortStatus = 101;

// Test hook: when SORVANTI_TEST_MARKET_FILE names a JSON file {"listUrl", "allowedHosts",
// "caFile"}, the skills market's list and downloads go to that address and hosts and trust that
// certificate authority (browser tests run a market of their own over HTTPS). Without the
// variable the market is the maker's. A file that cannot be read stops nothing: it is logged.
void apply_market_test_settings() {
  const char* file = std::getenv("SORVANTI_TEST_MARKET_FILE");
  if (file == nullptr || *file == '\0') return;
  auto text = sv::fsutil::read_file(file);
  if (!text) {
    SV_WARN("market test settings not read from {}: {}", file, text.error());
    return;
  }
  auto parsed = sv::jsonkit::parse_text(*text);
  if (!parsed || !parsed->value.is_object()) {
    SV_WARN("market test settings in {} are no JSON object", file);
    return;
  }
  const auto& v = parsed->value;
  auto settings = skills::download_settings();
  if (v.contains("listUrl") && v["listUrl"].is_string()) settings.market_list_url = v["listUrl"].get<std::string>();
  if (v.contains("allowedHosts") && v["allowedHosts"].is_array()) {
    settings.allowed_hosts.clear();
    for (const auto& h : v["allowedHosts"]) {
      if (h.is_string()) settings.allowed_hosts.push_back(h.get<std::string>());
    }
  }
  if (v.contains("caFile") && v["caFile"].is_string()) settings.ca_file = v["caFile"].get<std::string>();
  skills::set_download_settings(std::move(settings));
  SV_INFO("the skills market of {} is used", file);
}

fw::Context make_context() {
  return context::generate_context();
}

struct ContextJob {
  std::optional<fw::Context> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = make_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack, as deep asset tables need.
// Answers the exit status to stop with when it cannot.
std::optional<int> build_context(std::optional<fw::Context>& out) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return kAbortStatus;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
    return kAbortStatus;
  }
  out = std::move(job.context);
  return std::nullopt;
}

// An update replaces the program only when no turn runs, and after every agent, the scheduler
// and the session store have come to rest.
sv::Status before_update_install(fw::AppHandle& app) {
  return commands::stop_all_work(app, commands::kInstallRefusal);
}

fw::RunMode mode_from_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--serve") return fw::RunMode::Serve;
  }
  return fw::RunMode::Window;
}

}  // namespace

std::vector<std::unique_ptr<fw::Plugin>> program_plugins() {
  // In this order: dialog, file system, opener, shell, single instance (with focus_main_window),
  // process, updater; then resources (what the updater hands the page) and path (the page's path
  // texts, and the home folder it puts in place of "~").
  std::vector<std::unique_ptr<fw::Plugin>> plugins;
  plugins.push_back(fw::plugins::dialog());
  plugins.push_back(fw::plugins::fs());
  plugins.push_back(fw::plugins::opener());
  plugins.push_back(fw::plugins::shell());
  plugins.push_back(fw::plugins::single_instance(&focus_main_window));
  plugins.push_back(fw::plugins::process());
  plugins.push_back(fw::plugins::updater(&before_update_install));
  plugins.push_back(fw::plugins::resources());
  plugins.push_back(fw::plugins::path());
  return plugins;
}

int app_run(int argc, char** argv) {
  fw::Builder builder;
  for (auto& plugin : program_plugins()) builder.plugin(std::move(plugin));
  builder.setup([](fw::AppHandle& app) { return app_setup(app); });
  builder.invoke_handler(&commands::invoke_handler);
  // Task commands go straight to the runtime; only UI commands take turns on the command thread.
  builder.direct_commands(&commands::is_task_command);
  // The opener's scopes reach the registered local workspaces and their authorised folders.
  fw::set_workspace_folders([](const std::filesystem::path& app_data) {
    // As written: the scope checks compare both these and their real paths.
    std::vector<std::filesystem::path> folders;
    if (auto list = workspace::list_workspaces(app_data)) {
      for (const auto& w : list->workspaces) {
        if (w.is_remote() || w.path.empty()) continue;
        folders.emplace_back(w.path);
        if (auto settings = workspace::read_workspace_settings(w.path)) {
          for (const auto& root : settings->authorized_roots) folders.emplace_back(root);
        }
      }
    }
    return folders;
  });
  // What a preview may show (the asset protocol, the page's file reads): the active local
  // workspace and its authorised folders.
  fw::set_preview_folders([](const std::filesystem::path& app_data) {
    std::vector<std::filesystem::path> folders;
    if (auto given = workspace::active_preview_folders(app_data)) {
      for (const auto& f : *given) folders.emplace_back(f);
    }
    return folders;
  });

  std::optional<fw::Context> context;
  if (auto status = build_context(context)) return *status;

  auto app = builder.build(std::move(*context), mode_from_args(argc, argv));
  if (!app) {
    std::fprintf(stderr, "error while running Velka: %s\n", app.error().c_str());
    sv::logging::flush_logs();
    return kAbortStatus;
  }
  int status = (*app)->run();
  // The window closed or the program was asked to stop: the session store's latest state goes
  // to its file before the program ends.
  auto store = (*app)->handle()->try_state<velka::VelkaStore>();
  if (store) store->close();
  // The application's end (its agents stopped, its threads joined) before the last lines.
  app->reset();
  // What the sessions' ends wrote meanwhile goes into the file too: no journal is left.
  if (store) store->close();
  // Lines still queued (a failed setup's among them) reach the file before the process ends.
  sv::logging::flush_logs();
  return status;
}

sv::Status app_setup(fw::AppHandle& app) { return app_setup(app, sv::logging::LogOptions{}); }

sv::Status app_setup(fw::AppHandle& app, const sv::logging::LogOptions& log_options) {
  // 1. Logging.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return sv::err("Failed to initialize logging: " + data_dir.error());
  if (auto st = sv::logging::init_logging(*data_dir, log_options); !st) {
    return sv::err("Failed to initialize logging: " + st.error());
  }

  // 2. Start-up lines.
  SV_INFO("Logging system initialized successfully");
  SV_INFO("Global log level set to: {}", sv::log::level_name(sv::logging::global_log_level()));
  SV_DEBUG("Debug logging is enabled");
  SV_INFO("Velka application started");

  // 3. The database, opened once so that its file and schema exist.
  if (auto db = db::open_database(*data_dir); !db) {
    SV_ERROR("Failed to initialize calendar database: {}", db.error());
  } else {
    SV_INFO("Calendar database initialized successfully");
  }

  // 4. The session store. A large one is read in the background; the commands that need it wait
  // for it. When that read fails, the program stops as a failed start-up does.
  auto store = velka::open_store(app);
  if (!store) {
    SV_ERROR("Failed to load VelkaStore: {}", store.error());
    sv::logging::flush_logs();
    return sv::err(std::move(store).error());
  }
  (*store)->when_loaded(
      [weak = std::weak_ptr<velka::VelkaStore>(*store), handle = app.weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        if (auto loaded = s->wait_loaded(); !loaded) {
          SV_ERROR("Failed to load VelkaStore: {}", loaded.error());
          sv::logging::flush_logs();
          if (auto a = handle.lock()) a->exit(1);
          return;
        }
        if (auto n = velka::expire_stale_permissions(*s); n > 0) {
          SV_INFO("{} permission requests of an earlier run can no longer be answered", n);
        }
      });

  // The page hears when saving the sessions starts to fail (a full disk) and when it works again.
  (*store)->on_save_outcome([handle = app.weak_from_this(), folder = *data_dir](const velka::SaveOutcome& o) {
    if (auto a = handle.lock()) a->emit(velka::kStoreSaveEvent, velka::save_state_payload(folder, o.error));
  });

  // 5. Managed state.
  auto sessions = std::make_shared<velka::VelkaManager>(sv::logging::global_log_level());
  auto instances = std::make_shared<velka::VelkaInstanceManager>();
  app.manage<velka::VelkaStore>(std::move(store).value());
  app.manage<velka::VelkaManager>(sessions);
  app.manage<velka::VelkaInstanceManager>(instances);
  app.manage<auth::AuthManager>(std::make_shared<auth::AuthManager>(
      std::make_shared<auth::AuthCache>(), instances));

  apply_market_test_settings();

  // 6. The scheduler comes up beside the interface; its runs are read ahead, so that the first
  // listing of a task's runs answers from memory.
  scheduler::start_scheduler_engine(app.weak_from_this().lock());
  boost::asio::post(app.blocking_pool(), [handle = app.weak_from_this()] {
    if (auto a = handle.lock()) scheduler::read_runs_ahead(*a);
  });

  SV_INFO("Application setup completed");
  return {};
}

void focus_main_window(fw::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  (void)app.focus_window("main");
}

}  // namespace sorvanti
