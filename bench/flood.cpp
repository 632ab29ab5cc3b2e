// The flood: an agent that streams 1,000,000 chunks of 64 bytes (64 MB of text) into one turn of
// the program (`sorvanti --serve` of this build, called over its loopback bridge as the page
// calls it, with a page's event stream read beside it). Prints the program's resident memory
// before the turn, at its peak, once the turn has ended and after the session's connection is
// closed (velka_disconnect, the agent gone), each as growth over the start, beside the floor:
// the text the store must hold (the chunks' own bytes), and their ratio. Also the event traffic
// the page's stream carried: frames, bytes and the largest frame, beside the chunks the agent
// sent (a part's chunks go out as about one event per frame, so the frames stay far fewer), the
// time until the stream has carried the whole text (the events' pieces added up), and whether the
// program cut the stream. `pace` makes the reader take at most that many KiB a second, as a
// browser's page that is busy laying out the text does (0: as fast as it can).
//
//   build-bench/bench/bench_flood [chunks] [size] [pace]       (default: 1000000 64 0)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Program : bench_support::ServedProgram {
  explicit Program(const fs::path& root) : ServedProgram(root.string()) {}
  json call(const std::string& cmd, const json& args) const {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    auto req = bench_support::invoke_request(port, token, cmd, args.dump());
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.body_limit(boost::none);
    http::read(sock, buf, res);
    return json::parse(res.get().body(), nullptr, false);
  }
  // Resident memory once it has stopped moving (three samples 300 ms apart within 1 MiB).
  long settled_rss_kib() const {
    long a = status_kib("VmRSS:"), b = -1, c = -1;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c = b;
      b = a;
      a = status_kib("VmRSS:");
      if (c >= 0 && std::max({a, b, c}) - std::min({a, b, c}) <= 1024) break;
    }
    return a;
  }
};

// The page's event stream, read and dropped on a thread of its own; counts the frames.
struct Events {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  std::thread reader;
  std::atomic<long> frames{0};
  std::atomic<long long> bytes{0};
  std::atomic<long> largest{0};
  std::atomic<bool> idle{false};
  std::atomic<bool> cut{false};
  std::atomic<long long> text{0};        // the pieces of text the part events carried
  std::atomic<long long> whole_at_ms{-1}; // when they made up `want` bytes, from `t0`
  long long want = 0;
  long pace_kib = 0;
  Clock::time_point t0 = Clock::now();
  Events(unsigned short port, const std::string& token, long long want_bytes, long pace) : want(want_bytes), pace_kib(pace) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/__events?token=" + token);
    reader = std::thread([this] {
      const auto started = Clock::now();
      for (;;) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) {
          if (!idle) cut = true;
          return;
        }
        ++frames;
        bytes += static_cast<long long>(buf.size());
        if (static_cast<long>(buf.size()) > largest) largest = static_cast<long>(buf.size());
        const std::string frame = beast::buffers_to_string(buf.data());
        if (frame.find("session:status") != std::string::npos && frame.find("\"idle\"") != std::string::npos)
          idle = true;
        if (frame.find("message:part:updated") != std::string::npos) {
          auto j = json::parse(frame, nullptr, false);
          auto delta = j.is_object() ? j["payload"]["properties"].value("delta", json()) : json();
          if (delta.is_string()) text += static_cast<long long>(delta.get_ref<const std::string&>().size());
          if (text >= want && whole_at_ms < 0)
            whole_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        }
        if (pace_kib > 0) {
          // Behind the pace's clock: wait until the bytes read so far are due.
          auto due = started + std::chrono::microseconds(bytes * 1000000 / (pace_kib * 1024));
          std::this_thread::sleep_until(due);
        }
      }
    });
  }
  ~Events() {
    beast::error_code ec;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
  }
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const long chunks = argc > 1 ? std::stol(argv[1]) : 1000000;
  const long size = argc > 2 ? std::stol(argv[2]) : 64;
  const long pace = argc > 3 ? std::stol(argv[3]) : 0;
  std::printf("load average before: %s\n", bench_support::load_average().c_str());
  bench_support::Agent agent;
  if (!bench_support::start_agent(agent)) {
    std::fprintf(stderr, "cannot start the fake agent (node tests/fake-agent/bin/velka.js)\n");
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("sorvanti-bench-flood-" + std::to_string(::getpid()));
  fs::create_directories(root / "workspace");
  long start = 0, peak = 0, ended = 0, closed = 0;
  long frames = 0;
  long long frame_bytes = 0;
  long largest_frame = 0;
  double seconds = 0;
  double whole_seconds = -1;
  bool cut = false;
  {
    Program program(root);
    Events events(program.port, program.token, static_cast<long long>(chunks) * size, pace);
    const std::string url = "ws://127.0.0.1:" + std::to_string(agent.port) + "/acp";
    auto created = program.call("velka_session_create",
                                {{"input", {{"directory", (root / "workspace").string()}, {"baseUrl", url}}}});
    if (created.value("ok", false) != true) {
      std::fprintf(stderr, "session create failed: %s\n", created.dump().c_str());
      return 1;
    }
    const std::string id = created["value"]["id"];
    start = program.settled_rss_kib();
    const auto t0 = Clock::now();
    events.t0 = t0;
    auto prompted = program.call(
        "velka_prompt", {{"sessionId", id},
                         {"text", "scenario:flood count=" + std::to_string(chunks) + " size=" + std::to_string(size)},
                         {"files", nullptr}});
    if (prompted.value("ok", false) != true) {
      std::fprintf(stderr, "prompt failed: %s\n", prompted.dump().c_str());
      return 1;
    }
    while (!events.idle && !events.cut && Clock::now() - t0 < std::chrono::minutes(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The turn has ended; the text may still be on its way to a reader that is paced.
    while (events.whole_at_ms < 0 && !events.cut && Clock::now() - t0 < std::chrono::minutes(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    whole_seconds = static_cast<double>(events.whole_at_ms.load()) / 1000.0;
    cut = events.cut;
    frames = events.frames;
    frame_bytes = events.bytes;
    largest_frame = events.largest;
    peak = program.status_kib("VmHWM:");
    ended = program.settled_rss_kib();
    (void)program.call("velka_disconnect", json::object());
    ::kill(agent.pid, SIGKILL);
    closed = program.settled_rss_kib();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  const double text_mib = static_cast<double>(chunks) * static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("flood: %ld chunks of %ld bytes in %.1f s (%ld event frames read)\n", chunks, size, seconds, frames);
  std::printf("event stream: %ld frames (%.1f per second), %.1f MiB, the largest %.1f KiB; chunks sent by the agent: %ld\n",
              frames, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0,
              static_cast<double>(frame_bytes) / (1024.0 * 1024.0), static_cast<double>(largest_frame) / 1024.0, chunks);
  std::printf("reader pace: %s; the stream's text whole after %.1f s%s; stream cut by the program: %s\n",
              pace > 0 ? (std::to_string(pace) + " KiB/s").c_str() : "as fast as it can", whole_seconds,
              whole_seconds < 0 ? " (never)" : "", cut ? "yes" : "no");
  std::printf("resident at start %.0f MiB; peak %.0f MiB, after the turn %.0f MiB, after disconnect %.0f MiB\n",
              mib(start), mib(peak), mib(ended), mib(closed));
  std::printf("growth: peak %.0f MiB, after the turn %.0f MiB, after disconnect %.0f MiB; floor (the text the store holds): %.0f MiB\n",
              mib(peak - start), mib(ended - start), mib(closed - start), text_mib);
  std::printf("ratio to the floor: peak %.2f, after the turn %.2f, after disconnect %.2f\n",
              mib(peak - start) / text_mib, mib(ended - start) / text_mib, mib(closed - start) / text_mib);
  std::printf("load average after: %s\n", bench_support::load_average().c_str());
  return 0;
}
