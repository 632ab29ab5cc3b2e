// End-to-end throughput of the protocol client: session/update notifications from the fake
// agent, through the WebSocket, the message handler and the message queue, into Message values,
// beside a floor: the same turn read by a bare WebSocket that only tells the updates from the
// other frames. The floor and the client run in turns (paired rounds); the medians and the
// median of the per-round ratios are printed, with the process's memory after the runs.
//
//   build-bench/bench/bench_protocol_updates [count] [size] [rounds] [client threads]
//
// The client runs on a pool of as many threads as the machine has cores (as the program's
// runtime does) unless `client threads` says otherwise; the context switches per update of this
// process's threads are printed for both (the floor reads on one thread).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "acp/client.h"
#include "support.h"


namespace {

namespace asio = boost::asio;

using bench_support::Agent;
using bench_support::start_agent;
using bench_support::status_kib;

// The floor: one turn over a bare WebSocket (initialize, session/new, session/prompt), counting
// the session/update frames until the prompt's answer. Updates per second, or -1.
double bare_socket_rate(int port, long count, long size) {
  namespace websocket = boost::beast::websocket;
  using json = nlohmann::json;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return -1;
  ws.handshake("127.0.0.1:" + std::to_string(port), "/acp", ec);
  if (ec) return -1;
  ws.text(true);
  boost::beast::flat_buffer buf;
  constexpr std::string_view kUpdate = "\"method\":\"session/update\"";
  // Sends a request and reads up to its answer; counts the updates met on the way.
  auto call = [&](int id, const std::string& method, json params, long& updates) -> std::optional<json> {
    ws.write(asio::buffer(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump()),
             ec);
    if (ec) return std::nullopt;
    for (;;) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) return std::nullopt;
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (text.substr(0, 64).find(kUpdate) != std::string_view::npos) {
        ++updates;
        continue;
      }
      auto frame = json::parse(text, nullptr, false);
      if (frame.is_object() && frame.contains("id") && frame["id"] == id && !frame.contains("method")) return frame;
    }
  };
  long ignored = 0;
  if (!call(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}, ignored)) return -1;
  auto created = call(2, "session/new", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}, ignored);
  if (!created || !(*created)["result"].contains("sessionId")) return -1;
  std::string text = "scenario:flood count=" + std::to_string(count) + " size=" + std::to_string(size);
  long updates = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto answered = call(3, "session/prompt",
                       {{"sessionId", (*created)["result"]["sessionId"]},
                        {"prompt", json::array({{{"type", "text"}, {"text", text}}})}},
                       updates);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ws.close(websocket::close_code::normal, ec);
  if (!answered || updates != count) return -1;
  return updates / s;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 100000;
  const long size = argc > 2 ? std::stol(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::max(2u, std::thread::hardware_concurrency());
  Agent agent;
  if (!start_agent(agent)) {
    std::fprintf(stderr, "cannot start the fake agent (node tests/fake-agent/bin/velka.js)\n");
    return 1;
  }
  const long rss_start = status_kib("VmRSS:");
  std::printf("load average at the start: %s\n", bench_support::load_average().c_str());

  struct Figures {
    bool ok = false;
    std::string error;
    long updates = 0;
    double seconds = 0;
  };
  // One turn through a new client.
  auto client_turn = [&]() -> Figures {
    asio::thread_pool pool(threads);
    auto options = acp::default_options();
    options.url = "ws://127.0.0.1:" + std::to_string(agent.port) + "/acp";
    options.log_level = acp::LogLevel::Warn;
    std::shared_ptr<acp::VelkaClient> client = acp::new_client(options);
    auto receiver = std::make_shared<acp::MessageReceiver>(std::move(client->take_message_receiver()).value());
    auto run = [](std::shared_ptr<acp::VelkaClient> client, std::shared_ptr<acp::MessageReceiver> receiver,
                  std::string text) -> asio::awaitable<Figures> {
      Figures f;
      if (auto r = co_await client->connect(); !r) {
        f.error = r.error().display();
        co_return f;
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (auto sent = co_await client->send_message(text); !sent) {
        f.error = sent.error().display();
        co_return f;
      }
      for (;;) {
        auto m = co_await receiver->recv();
        if (!m) break;
        if (std::holds_alternative<acp::Assistant>(*m)) ++f.updates;
        if (std::holds_alternative<acp::Error>(*m)) {
          f.error = std::get<acp::Error>(*m).message;
          break;
        }
        if (std::holds_alternative<acp::TaskFinish>(*m)) break;
      }
      f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      f.ok = f.error.empty();
      (void)co_await client->disconnect();
      co_return f;
    };
    auto fut = asio::co_spawn(
        pool, run(client, receiver, "scenario:flood count=" + std::to_string(count) + " size=" + std::to_string(size)),
        asio::use_future);
    Figures f = fut.get();
    pool.join();
    return f;
  };

  // Every thread of this process, those of the pools already ended included.
  auto switches = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
  };
  std::vector<double> ours, floor, ratios, ours_switches, floor_switches;
  for (int r = 0; r < rounds; ++r) {
    long s0 = switches();
    double bare = bare_socket_rate(agent.port, count, size);
    long s1 = switches();
    Figures f = client_turn();
    long s2 = switches();
    floor_switches.push_back(static_cast<double>(s1 - s0) / count);
    ours_switches.push_back(static_cast<double>(s2 - s1) / count);
    if (!f.ok || bare <= 0) {
      std::fprintf(stderr, "round %d failed: %s\n", r + 1, f.ok ? "the bare socket's turn" : f.error.c_str());
      return 1;
    }
    double rate = f.updates / f.seconds;
    std::printf("round %d: client %.0f updates/s, floor %.0f updates/s\n", r + 1, rate, bare);
    ours.push_back(rate);
    floor.push_back(bare);
    ratios.push_back(rate / bare);
  }
  std::printf("session/update notifications: %ld of %ld bytes each per turn, %d paired rounds\n", count, size, rounds);
  std::printf("protocol client: %.0f updates/s, floor (bare WebSocket) %.0f updates/s, ratio %.2f (medians)\n",
              bench_support::median(ours), bench_support::median(floor), bench_support::median(ratios));
  std::printf("context switches per update: client %.2f (a pool of %u threads), floor %.2f (medians)\n",
              bench_support::median(ours_switches), threads, bench_support::median(floor_switches));
  std::printf("memory: RSS %ld KiB at start, %ld KiB after the runs (peak %ld KiB)\n", rss_start,
              status_kib("VmRSS:"), status_kib("VmHWM:"));
  std::printf("load average at the end: %s\n", bench_support::load_average().c_str());
  return 0;
}
