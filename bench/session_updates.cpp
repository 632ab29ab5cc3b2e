// End-to-end throughput of a session: session/update notifications from the fake agent, through
// the protocol client, the session manager's translation into stored parts, the session store and
// the "message:part:updated" event, with an empty store and with a store of about 50 MB. The
// floor is the protocol client alone (agent -> client -> Message values), measured in the same
// run. Prints updates per second, the ratios, and the resident memory at both store sizes.
//
//   build-bench/bench/bench_session_updates [count] [store-megabytes]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "acp/client.h"
#include "commands/dispatcher.h"
#include "lib/app.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/logging.h"
#include "sessions/manager.h"
#include "sessions/store.h"
#include "support.h"


namespace {

namespace asio = boost::asio;

using bench_support::Agent;
using bench_support::start_agent;
using bench_support::status_kib;


namespace fs = std::filesystem;
using json = nlohmann::json;

// One flood turn through a bare client; answers agent updates per second (-1 on failure).
asio::awaitable<double> flood_turn(std::shared_ptr<acp::VelkaClient> client,
                                   std::shared_ptr<acp::MessageReceiver> receiver, std::string text) {
  auto connected = co_await client->connect();
  if (!connected) co_return -1.0;
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = co_await client->send_message(text);
  if (!sent) co_return -1.0;
  long n = 0;
  for (;;) {
    auto m = co_await receiver->recv();
    if (!m) break;
    if (std::holds_alternative<acp::Assistant>(*m)) ++n;
    if (std::holds_alternative<acp::TaskFinish>(*m) || std::holds_alternative<acp::Error>(*m)) break;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)co_await client->disconnect();
  co_return n / s;
}

// The protocol client alone: the floor of the whole road.
double client_floor(int port, long count) {
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  auto options = acp::default_options();
  options.url = "ws://127.0.0.1:" + std::to_string(port) + "/acp";
  options.log_level = acp::LogLevel::Warn;
  std::shared_ptr<acp::VelkaClient> client = acp::new_client(options);
  auto receiver = std::make_shared<acp::MessageReceiver>(std::move(client->take_message_receiver()).value());
  auto fut = asio::co_spawn(
      pool, flood_turn(client, receiver, "scenario:flood count=" + std::to_string(count) + " size=64"),
      asio::use_future);
  double r = fut.get();
  pool.join();
  return r;
}

// A store file of about `megabytes` MB: sessions with messages and long text parts.
void write_big_store(const fs::path& data_dir, long megabytes) {
  using namespace sorvanti::velka;
  StoreState s;
  const std::string text(1800, 'w');
  std::size_t bytes = 0;
  for (int si = 0; bytes < static_cast<std::size_t>(megabytes) * 1000 * 1000; ++si) {
    SessionRecord r;
    r.id = "old-session-" + std::to_string(si);
    r.directory = "/work/old";
    r.status = "idle";
    s.sessions.push_back(r);
    for (int mi = 0; mi < 20; ++mi) {
      MessageRecord m;
      m.id = "msg-" + std::to_string(si) + "-" + std::to_string(mi);
      m.session_id = r.id;
      m.role = mi % 2 ? "assistant" : "user";
      m.tokens = MessageTokens{0, 0, 0, MessageTokenCache{}};
      s.messages.push_back(m);
      PartRecord p;
      p.id = m.id + "-part";
      p.message_id = m.id;
      p.session_id = r.id;
      p.type = "text";
      p.text = text;
      p.agent_id = "main_agent";
      s.parts.push_back(p);
      bytes += text.size() + 900;
    }
  }
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "velka-store.json", std::ios::binary) << serialize_store_state(s);
}

struct Figures {
  double per_second = -1;
  long updates = 0;
  long rss_kib = 0;
  std::uintmax_t file_bytes = 0;
};

// The program (headless, its own setup and dispatcher) against a data folder; one session,
// one flood turn; counts the part events until the session goes idle.
Figures run_program(const fs::path& root, int port, long count) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directories(root / "home");
  Figures f;
  sv::logging::LogOptions log;
  log.console = false;
  log.read_environment = false;
  log.filter = "warn";
  fw::Builder b;
  b.setup([log](fw::AppHandle& app) { return sorvanti::app_setup(app, log); });
  b.invoke_handler(sorvanti::commands::invoke_handler);
  auto built = b.build(fw::Context{}, fw::RunMode::Headless);
  if (!built.ok()) return f;
  auto app = std::move(*built);
  auto handle = app->handle();
  std::mutex m;
  std::condition_variable cv;
  long parts = 0;
  bool idle = false;
  std::string session_id;
  auto sink = handle->subscribe_events([&](const std::string& name, const json& payload) {
    std::lock_guard lock(m);
    if (name == "message:part:updated") ++parts;
    if (name == "session:status" && payload["status"]["type"] == "idle") {
      idle = true;
      cv.notify_all();
    }
  });
  auto running = std::async(std::launch::async, [&] { return app->run(); });
  while (!handle->try_state<sorvanti::velka::VelkaManager>()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto call = [&](const std::string& cmd, json args) {
    auto p = std::make_shared<std::promise<json>>();
    auto fut = p->get_future();
    app->dispatch(fw::Invocation{cmd, std::move(args), fw::Responder([p](bool ok, fw::Answer v) {
                                   p->set_value(ok ? json::parse(v.dump()) : json{{"error", v}});
                                 })});
    return fut.get();
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/acp";
  fs::create_directories(root / "workspace");
  auto created = call("velka_session_create",
                      {{"input", {{"directory", (root / "workspace").string()}, {"baseUrl", url}}}});
  if (!created.contains("id")) {
    std::fprintf(stderr, "session create failed: %s\n", created.dump().c_str());
  } else {
    session_id = created["id"];
    const auto t0 = std::chrono::steady_clock::now();
    call("velka_prompt", {{"sessionId", session_id},
                          {"text", "scenario:flood count=" + std::to_string(count) + " size=64"}});
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::minutes(5), [&] { return idle; });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.updates = parts - 1;  // the user's own part is not an update of the agent
    f.per_second = f.updates / s;
  }
  f.rss_kib = status_kib("VmRSS:");
  handle->unsubscribe_events(sink);
  handle->exit(0);
  running.get();
  if (auto store = handle->try_state<sorvanti::velka::VelkaStore>()) store->close();
  std::error_code ec;
  f.file_bytes = fs::file_size(root / "data" / "com.sorvanti.desktop" / "velka-store.json", ec);
  handle.reset();
  app.reset();
  sv::logging::shutdown_logging();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 100000;
  const long megabytes = argc > 2 ? std::stol(argv[2]) : 50;
  Agent agent;
  if (!start_agent(agent)) {
    std::fprintf(stderr, "cannot start the fake agent (node tests/fake-agent/bin/velka.js)\n");
    return 1;
  }
  const fs::path base = fs::temp_directory_path() / ("sorvanti-bench-" + std::to_string(::getpid()));
  // Logging is set up first, as in the program: a protocol client that finds no log subscriber
  // installs its own console sink, which would then take every line of the program's runs.
  sv::logging::LogOptions log;
  log.console = false;
  log.read_environment = false;
  log.filter = "warn";
  if (!sv::logging::init_logging(base / "floor", log)) {
    std::fprintf(stderr, "cannot set up logging in %s\n", (base / "floor").c_str());
    return 1;
  }
  const double floor = client_floor(agent.port, count);
  sv::logging::shutdown_logging();
  const Figures empty = run_program(base / "empty", agent.port, count);
  write_big_store(base / "big" / "data" / "com.sorvanti.desktop", megabytes);
  ::malloc_trim(0);  // what building the file left in this process is not the program's
  const Figures big = run_program(base / "big", agent.port, count);
  std::error_code ec;
  fs::remove_all(base, ec);
  if (floor <= 0 || empty.per_second <= 0 || big.per_second <= 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("updates per run: %ld of 64 bytes each\n", count);
  std::printf("floor (protocol client alone): %.0f updates/s\n", floor);
  std::printf("empty store: %.0f updates/s (%.2f of the floor), RSS %ld KiB, file %ju bytes\n",
              empty.per_second, empty.per_second / floor, empty.rss_kib, empty.file_bytes);
  std::printf("%ld MB store: %.0f updates/s (%.2f of the floor), RSS %ld KiB, file %ju bytes\n", megabytes,
              big.per_second, big.per_second / floor, big.rss_kib, big.file_bytes);
  std::printf("large store / empty store: %.2f\n", big.per_second / empty.per_second);
  return 0;
}
