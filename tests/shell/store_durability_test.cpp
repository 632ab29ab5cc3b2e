// What the page has heard about is on disk: the real program (--serve), its session streaming a
// turn from the fake agent, is killed (SIGKILL) right after the turn's idle status reaches the
// page's event stream. Started again on the same data folder, it still knows every session it
// announced and every turn that had ended, user message included.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <mutex>

#include "fake_agent.h"
#include "served_program.h"
#include "test_support.h"
#include "sessions/store.h"

namespace {

using namespace shell_test;
namespace asio = boost::asio;
namespace websocket = beast::websocket;

// The page's event stream, read on a thread of its own.
class Events {
 public:
  Events(int port, const std::string& token) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__events?token=" + token);
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return;
        auto frame = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
      }
    });
  }
  ~Events() {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  bool idle_seen(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (const auto& f : frames_) {
      // Not every status note is a session's: an agent that starts or ends has its own.
      if (f.is_object() && f.value("event", "") == "session:status" &&
          f.value(json::json_pointer("/payload/sessionId"), "") == session_id &&
          f.value(json::json_pointer("/payload/status/type"), "") == "idle")
        return true;
    }
    return false;
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> frames_;
};

// A store with a history (about 24 MB of earlier answers), so that writing it takes a while.
void write_history(const fs::path& data_dir) {
  using namespace sorvanti::velka;
  StoreState state;
  SessionRecord s;
  s.id = "old-session";
  s.directory = "/old";
  s.status = "idle";
  state.sessions.push_back(s);
  const std::string text(8000, 'h');
  for (int i = 0; i < 3000; ++i) {
    PartRecord p;
    p.id = "old-part-" + std::to_string(i);
    p.message_id = "old-message";
    p.session_id = s.id;
    p.type = "text";
    p.text = text;
    state.parts.push_back(std::move(p));
  }
  fs::create_directories(data_dir);
  test_support::write_file(data_dir / "velka-store.json", serialize_store_state(state));
}

TEST(StoreDurability, EveryAnnouncedSessionAndEndedTurnSurvivesAKill) {
  TempDir dir;
  fs::create_directories(dir / "workspace");
  const fs::path data_dir = dir / "data" / "com.sorvanti.desktop";
  write_history(data_dir);
  test_support::FakeAgent agent("lifetime=600000");
  constexpr int kRounds = 6;
  std::vector<std::string> sessions;
  for (int round = 0; round < kRounds; ++round) {
    Program program(dir);
    ASSERT_GT(program.port(), 0) << "the program did not name its address";
    Events events(program.port(), program.token());
    auto created = program.invoke(
        "velka_session_create",
        {{"input", {{"directory", (dir / "workspace").string()}, {"baseUrl", agent.url()}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"]["id"];
    sessions.push_back(id);
    auto prompted = program.invoke(
        "velka_prompt", {{"sessionId", id}, {"text", "scenario:stream chunks=40"}, {"files", nullptr}});
    ASSERT_EQ(prompted["ok"], true) << prompted.dump();
    ASSERT_TRUE(wait_until([&] { return events.idle_seen(id); }, std::chrono::seconds(30))) << "round " << round;
    program.kill_now();
  }

  Program program(dir);
  ASSERT_GT(program.port(), 0) << "the program did not start again";
  for (const auto& id : sessions) {
    auto session = program.invoke("velka_session_get", {{"sessionId", id}});
    ASSERT_EQ(session["ok"], true) << session.dump();
    ASSERT_TRUE(session["value"].is_object()) << "session " << id << " was lost";
    EXPECT_EQ(session["value"]["status"], "idle") << id;
    auto messages = program.invoke("velka_session_messages", {{"sessionId", id}});
    ASSERT_EQ(messages["ok"], true) << messages.dump();
    const auto& list = messages["value"];
    ASSERT_EQ(list.size(), 2u) << "the turn of " << id << " was lost: " << list.dump();
    EXPECT_EQ(list[0]["info"]["role"], "user") << id;
    EXPECT_EQ(list[0]["parts"][0]["text"], "scenario:stream chunks=40") << id;
    EXPECT_EQ(list[1]["info"]["role"], "assistant") << id;
    EXPECT_TRUE(list[1]["info"]["completedAt"].is_number()) << "the turn of " << id << " has no end";
  }
}

// A clean stop with a connected session: the stop ends the session's connection after the store's
// closing fold, and what that end writes must reach the file too. After the program's end the
// file holds everything and no journal segment is left beside it, stop after stop.
TEST(StoreDurability, ACleanStopWithAConnectedSessionLeavesOnlyTheFile) {
  TempDir dir;
  fs::create_directories(dir / "workspace");
  const fs::path data_dir = dir / "data" / "com.sorvanti.desktop";
  test_support::DefaultPortRangeLock port_range;  // the program's agents take ports from the default range
  auto segments = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("velka-store.json.journal-", 0) == 0) out.push_back(name);
    }
    return out;
  };
  constexpr int kRounds = 4;
  std::vector<std::string> sessions;
  for (int round = 0; round < kRounds; ++round) {
    Program program(dir);
    ASSERT_GT(program.port(), 0) << "the program did not name its address";
    Events events(program.port(), program.token());
    // The session's agent is the program's own, which its stop ends.
    auto started = program.invoke(
        "engine_workspace_start",
        {{"request", {{"workspaceId", "ws-stop"}, {"workspacePath", (dir / "workspace").string()}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string own_agent = "ws://127.0.0.1:" + std::to_string(started["value"]["port"].get<int>()) + "/acp";
    auto created = program.invoke(
        "velka_session_create",
        {{"input", {{"directory", (dir / "workspace").string()}, {"baseUrl", own_agent}, {"workspaceId", "ws-stop"}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"]["id"];
    sessions.push_back(id);
    auto prompted = program.invoke(
        "velka_prompt", {{"sessionId", id}, {"text", "scenario:stream chunks=5"}, {"files", nullptr}});
    ASSERT_EQ(prompted["ok"], true) << prompted.dump();
    ASSERT_TRUE(wait_until([&] { return events.idle_seen(id); }, std::chrono::seconds(30))) << "round " << round;
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto status = program.wait_end(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(segments(), std::vector<std::string>{}) << "round " << round;
  }
  auto file = sorvanti::velka::parse_store_state(test_support::read_file(data_dir / "velka-store.json"));
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_EQ(file->sessions.size(), sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(file->sessions[i].id, sessions[i]);
}

}  // namespace
