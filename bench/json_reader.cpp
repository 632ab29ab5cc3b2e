// Throughput of the strict JSON reader beside nlohmann's own parser on the same input: one large
// store-like file, and many small protocol frames (the hot path of streamed updates). Prints
// MB/s for both and the ratio (how many times slower the strict reader is).
//
//   bench_json_reader [store MB] [frames]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string chat_text(std::size_t i) {
  std::string t = "Line " + std::to_string(i) + " of the answer: \"quoted\", a path C:\\\\x\\\\y, ";
  t += "caf\u00e9 \u4e2d\u6587, and a tab\there.\n";
  return t;
}

// A store with sessions, each with messages and tool calls, about `bytes` long.
std::string store_text(std::size_t bytes) {
  json sessions = json::array();
  std::size_t size = 0;
  for (std::size_t s = 0; size < bytes; ++s) {
    json messages = json::array();
    for (std::size_t m = 0; m < 40; ++m) {
      json msg = {{"id", "msg-" + std::to_string(s) + "-" + std::to_string(m)},
                  {"role", m % 2 ? "assistant" : "user"},
                  {"timestamp", 1765000000000ULL + m},
                  {"content", json::array({{{"type", "text"}, {"text", chat_text(m)}}})}};
      if (m % 5 == 4) {
        msg["toolCalls"] = json::array({{{"id", "call-" + std::to_string(m)},
                                         {"name", "read_file"},
                                         {"status", "completed"},
                                         {"input", {{"path", "/home/u/p/src/main.cpp"}, {"line", 12}}},
                                         {"durationMs", 12.5}}});
      }
      messages.push_back(std::move(msg));
    }
    json session = {{"id", "session-" + std::to_string(s)},
                    {"title", "Session " + std::to_string(s)},
                    {"createdAt", 1765000000000ULL + s},
                    {"pinned", s % 7 == 0},
                    {"workspace", nullptr},
                    {"messages", std::move(messages)}};
    size += session.dump().size();
    sessions.push_back(std::move(session));
  }
  return json{{"version", 3}, {"sessions", std::move(sessions)}}.dump(2);
}

// session/update notifications as the agent streams them.
std::vector<std::string> frames(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    json f = {{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", "3f2a9c1e-52b4-4c1a-9e7d-0a1b2c3d4e5f"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", chat_text(i)}}}}}}}};
    out.push_back(f.dump());
  }
  return out;
}

// Runs `fn` over the inputs until at least half a second has passed; returns MB/s.
template <class Fn>
double throughput(const std::vector<std::string>& inputs, Fn&& fn) {
  std::size_t bytes = 0;
  for (const auto& s : inputs) bytes += s.size();
  std::size_t rounds = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    for (const auto& s : inputs) fn(s);
    ++rounds;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(500));
  double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes * rounds) / seconds / 1e6;
}

void compare(const char* name, const std::vector<std::string>& inputs) {
  std::size_t checksum = 0;
  double strict = throughput(inputs, [&](const std::string& s) {
    auto r = sv::jsonkit::parse_text(s);
    if (!r) {
      std::fprintf(stderr, "strict reader refused the input: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    checksum += r->value.size();
  });
  double library = throughput(inputs, [&](const std::string& s) {
    checksum += json::parse(s).size();
  });
  std::printf("%-14s strict %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2f  (%zu)\n", name, strict,
              library, library / strict, checksum % 10);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t store_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
  std::size_t frame_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::vector<std::string> store{store_text(store_mb * 1000 * 1000)};
  compare("store file", store);
  compare("small frames", frames(frame_count));
  return 0;
}
