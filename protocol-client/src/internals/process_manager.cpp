/*
 * Launches the CLI as a child process on a local port and gives back the WebSocket address to
 * reach it. start_process looks up the program, picks a port and spawns the child; a failure in
 * one of these steps ends it before a child handle is stored. It then probes the port until a
 * connection succeeds or the ready window closes, while drain runs beside it as a detached
 * coroutine on the child's events. start_process sets child_ and port_ and stop_process clears
 * them, so a start that timed out is still ended through stop_process.
 */
#include "internals/process_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "sorvanti/log.h"
#include "sorvanti/own_strand.h"

namespace acp::internals {
namespace {
constexpr std::string_view kLogTarget = "velka::internals::process_manager";
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kProbeGap = std::chrono::milliseconds(100);
constexpr auto kProbeTimeout = std::chrono::milliseconds(200);
constexpr auto kStopWait = std::chrono::seconds(5);

// An empty variable counts as unset. Otherwise an empty HOME would hide USERPROFILE and turn the
// install folders into paths relative to the working directory.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Reads and drops the child's output so that it never stalls on a full pipe.
asio::awaitable<void> drain(std::shared_ptr<sv::process::EventChannel> events) {
  for (;;) {
    auto got = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    // A failed receive, such as one on a closed channel, is what ends this loop; a Terminated
    // event is logged and reading goes on.
    if (std::get<0>(got)) co_return;
    const sv::process::Event& event = std::get<1>(got);
    if (event.kind == sv::process::Event::Kind::Terminated) {
      SV_LIB_DEBUG("Velka process ended (code {}, signal {})", event.code.value_or(-1),
                   event.signal.value_or(0));
    } else if (event.kind != sv::process::Event::Kind::Error) {
      SV_LIB_TRACE("velka: {}", event.line);
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> find_velka_cli() {
  if (auto p = sv::process::which("velka")) return p;
  auto home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  if (!home) return std::nullopt;
  const std::filesystem::path base(*home);
  for (const char* rel : {".npm-global/bin/velka", ".local/bin/velka", "node_modules/.bin/velka",
                          ".yarn/bin/velka"}) {
    std::error_code ec;
    auto candidate = base / rel;
    // The overload with an error code does not throw, so a folder that cannot be read counts as no
    // match and the next one is tried.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> find_free_port(std::uint16_t start) {
  asio::io_context io;
  for (unsigned i = 0; i < 100; ++i) {
    auto port = static_cast<std::uint16_t>(start + i);
    boost::system::error_code ec;
    // A fresh acceptor for each try, so one that failed halfway leaves nothing open for the next
    // port.
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    acceptor.bind(ep, ec);
    if (ec) continue;
    acceptor.listen(128, ec);
    if (ec) continue;
    // Released before returning, because the child has to bind this port itself.
    acceptor.close(ec);
    return port;
  }
  return std::nullopt;
}

ProcessManager::ProcessManager(std::uint16_t start_port, bool stream,
                               std::chrono::milliseconds ready_window)
    : start_port_(start_port), stream_(stream), ready_window_(ready_window) {}

ProcessManager::~ProcessManager() = default;

asio::awaitable<VResult<std::string>> ProcessManager::start_process() {
  auto cli = find_velka_cli();
  if (!cli)
    co_return sv::err(VelkaError::not_installed(
        "Velka CLI not found. Install with:\n  npm install -g @velka-ai/velka-cli@latest"));
  auto port = find_free_port(start_port_);
  if (!port)
    co_return sv::err(VelkaError::port_not_available(fmt::format(
        "No available port found in range {}-{}", start_port_, unsigned(start_port_) + 100)));
  SV_LIB_INFO("Starting Velka process on port {} with stream={}", *port, stream_);
  sv::process::Command cmd;
  cmd.program = cli->string();
  cmd.args = {"--experimental-acp", "--port", std::to_string(*port)};
  if (stream_) {
    SV_LIB_INFO("Adding --stream argument to Velka process");
    cmd.args.push_back("--stream");
  } else {
    SV_LIB_INFO("NOT adding --stream argument (stream=false)");
  }
  auto ex = co_await asio::this_coro::executor;
  auto spawned = sv::process::spawn(ex, cmd);
  if (!spawned)
    co_return sv::err(VelkaError::process_start(fmt::format("Failed to start velka: {}", spawned.error())));
  // Stored before the readiness wait, so stop_process can kill the child even when the wait below
  // ends in an error.
  child_ = spawned->child;
  port_ = *port;
  // The empty completion handler drops an exception from drain; logging trouble does not reach the
  // start.
  asio::co_spawn(ex, drain(spawned->events), [](std::exception_ptr) {});

  const auto started = std::chrono::steady_clock::now();
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), *port);
  for (;;) {
    // The window is tested between probes, so a probe begun just before it closes still counts if
    // it connects. A window of zero fails without probing.
    if (std::chrono::steady_clock::now() - started >= ready_window_)
      co_return sv::err(VelkaError::process_start(
          fmt::format("Velka process did not become ready on port {}", *port)));
    if (co_await sv::on_own_strand(ex, sv::connects_within(ep, kProbeTimeout))) break;
    asio::steady_timer gap(ex, kProbeGap);
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  SV_LIB_DEBUG("Port {} is ready", *port);
  SV_LIB_INFO("Velka process ready on port {}", *port);
  co_return fmt::format("ws://localhost:{}/acp", *port);
}

asio::awaitable<void> ProcessManager::stop_process() {
  if (child_) {
    SV_LIB_INFO("Stopping Velka process");
    (void)child_->kill();
    auto ex = co_await asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    // Polls every 20 ms for at most kStopWait, then lets go of the handle even if the child is
    // still running.
    while (child_->running() && std::chrono::steady_clock::now() < until) {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    child_.reset();
  }
  // Outside the branch, so the port is forgotten also when no child is held.
  port_.reset();
}

}  // namespace acp::internals
