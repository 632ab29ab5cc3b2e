// The session subsystem's mended faults, each shown over the dispatcher against the fake agent.
#include "session_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "sorvanti/clock.h"
#include "sessions/runs_file.h"

namespace sessions_test {
namespace {

using Faults = SessionTest;

std::string text_of(const json& messages) {
  std::string s;
  for (const auto& m : messages)
    for (const auto& part : m["parts"])
      if (part["type"] == "text" && m["info"]["role"] == "assistant") s += part["text"].get<std::string>();
  return s;
}

// How many agents the record shows started in server mode.
std::size_t engine_test_starts(const fs::path& record) {
  std::size_t n = 0;
  std::istringstream in(read_file(record));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "start" && j["args"].value("acp", false)) ++n;
  }
  return n;
}

json permission_records(Program& p) { return p.call("velka_permission_list").value; }

TEST_F(Faults, PermissionRepliesAreRoutedBySessionAndRequestId) {
  const std::string a = create_session();
  const std::string b = create_session();
  ASSERT_TRUE(prompt(a, "permission").ok);
  ASSERT_TRUE(prompt(b, "permission").ok);
  ASSERT_TRUE(wait_until([&] { return permission_records(p()).size() == 2; }));
  // Both connections numbered their first request 1001.
  auto recs = permission_records(p());
  EXPECT_EQ(recs[0]["id"], "1001");
  EXPECT_EQ(recs[1]["id"], "1001");

  auto r = p().call("velka_permission_respond", {{"requestId", "1001"}, {"optionId", "proceed_once"}, {"sessionId", b}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(p().wait_idle(b));
  EXPECT_NE(text_of(messages(b)).find("Permission outcome: proceed_once"), std::string::npos);
  for (const auto& rec : permission_records(p()))
    EXPECT_EQ(rec["status"], rec["sessionId"] == b ? "replied" : "pending");

  // Without a session id the record whose connection still holds the request is answered.
  r = p().call("velka_permission_respond", {{"requestId", "1001"}, {"optionId", "proceed_always"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(p().wait_idle(a));
  EXPECT_NE(text_of(messages(a)).find("Permission outcome: proceed_always"), std::string::npos);
  for (const auto& rec : permission_records(p())) EXPECT_EQ(rec["status"], "replied");
  EXPECT_EQ(p().call("velka_permission_respond", {{"requestId", "77"}, {"optionId", "x"}}).value,
            "Permission request 77 not found");
}

TEST_F(Faults, RequestsThatNoLongerExistAreMarkedExpired) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "permission").ok);
  ASSERT_TRUE(wait_until([&] { return permission_records(p()).size() == 1; }));
  // The program restarts: nobody holds the request any more.
  restart_program();
  EXPECT_EQ(permission_records(p())[0]["status"], "expired");

  // The agent goes away while a request waits: the record expires with its connection.
  json input = {{"url", agent_->url()}, {"directory", workspace_.string()}, {"sessionId", id}};
  ASSERT_TRUE(p().call("velka_connect", {{"input", input}}).ok);
  ASSERT_TRUE(prompt(id, "permission").ok);
  ASSERT_TRUE(wait_until([&] { return permission_records(p()).size() == 2; }));
  EXPECT_EQ(permission_records(p())[1]["status"], "pending");
  agent_->kill();
  ASSERT_TRUE(wait_until([&] { return permission_records(p())[1]["status"] == "expired"; }));
  // The session needs a new connection now.
  EXPECT_EQ(prompt(id, "echo").value, "Session " + id + " not connected");
}

TEST_F(Faults, APromptThatCannotBeSentReturnsTheSessionToIdle) {
  const std::string id = "offline-session";
  auto store = p().store();
  store->update([&](sorvanti::velka::StoreChange& c) {
    sorvanti::velka::SessionRecord r;
    r.id = id;
    r.directory = workspace_.string();
    r.status = "idle";
    c.add_session(r);
  });
  // A live entry whose client never connected: the send fails after the turn was recorded.
  sorvanti::velka::SessionEntry entry;
  entry.client = std::make_shared<sorvanti::velka::ClientSlot>(acp::new_client(acp::default_options()));
  entry.directory = workspace_.string();
  p().manager()->insert(id, entry);
  auto a = prompt(id, "hello");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "connection error: not connected");
  auto statuses = p().events("session:status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload["status"]["type"], "running");
  EXPECT_EQ(statuses[1].payload["status"]["type"], "idle");
  EXPECT_EQ(p().call("velka_session_get", {{"sessionId", id}}).value["status"], "idle");
  auto rows = p().call("calendar_query_events", {{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50}});
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["status"], "completed");
}

// The part of a part event of the session, or null.
json part_of(const json& payload, const std::string& session_id) {
  if (payload.value("sessionId", "") != session_id) return nullptr;
  return payload.value("/properties/part"_json_pointer, json(nullptr));
}

// Whether a part event of the session carries `needle` in its part.
bool part_event_has(Program& p, const std::string& session_id, const std::string& needle) {
  for (const auto& e : p.events("message:part:updated"))
    if (part_of(e.payload, session_id).dump().find(needle) != std::string::npos) return true;
  return false;
}

// The engine's own agent of the workspace, found through VELKA_BIN_PATH (no `velka` on PATH),
// its starts written to `record`. Held for a test's length.
struct EngineAgentEnv {
  explicit EngineAgentEnv(fs::path at) : record(std::move(at)) {}
  test_support::DefaultPortRangeLock range;
  fs::path record;
  test_support::EnvVar bin{"VELKA_BIN_PATH", test_support::fake_agent_entry().string()};
  test_support::EnvVar rec{"FAKE_AGENT_RECORD", record.string()};
  test_support::EnvVar scenario{"FAKE_AGENT_SCENARIO", std::nullopt};
};

// Starts the workspace's agent through the engine (its answer holds the pid and the port).
Answer start_engine_agent(Program& p, const fs::path& workspace) {
  return p.call("engine_workspace_start",
                {{"request", {{"workspaceId", "ws-1"}, {"workspacePath", workspace.string()}, {"mode", "local"}}}},
                std::chrono::seconds(60));
}

TEST_F(Faults, TheWorkspaceAgentKilledMidTurnFailsTheTurnAndTheNextPromptStartsItAgain) {
  const EngineAgentEnv env(tmp_.path() / "engine-agent.jsonl");
  const fs::path& record = env.record;
  auto started = start_engine_agent(p(), workspace_);
  ASSERT_TRUE(started.ok) << started.text;
  const pid_t first_pid = started.value["pid"].get<pid_t>();
  const std::string first_url = fmt::format("ws://127.0.0.1:{}/acp", started.value["port"].get<int>());
  auto created = p().call("velka_session_create",
                          {{"input", {{"directory", workspace_.string()}, {"baseUrl", first_url}, {"workspaceId", "ws-1"}}}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string id = created.value["id"].get<std::string>();

  ASSERT_TRUE(prompt(id, "scenario:slow count=400 interval=50").ok);
  ASSERT_TRUE(wait_until([&] { return part_event_has(p(), id, "chunk 2 "); }));
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);

  // The turn ends failed, with why, and the page hears that the workspace's agent ended.
  auto failure = p().wait_event("message:part:updated", [&](const json& e) {
    const json part = part_of(e, id);
    return part.is_object() && part.value("type", "") == "error";
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->payload["properties"]["part"]["text"], "The agent ended before the answer was complete");
  EXPECT_TRUE(p().wait_idle(id));
  auto ended = p().wait_event("session:status", [&](const json& e) { return e.value("type", "") == "server.disconnected"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["directory"], workspace_.string());
  // What was streamed is kept beside the reason, in the same answer.
  const json stored = messages(id);
  ASSERT_FALSE(stored.empty());
  const json& answer = stored.back();
  EXPECT_EQ(answer["info"]["role"], "assistant");
  EXPECT_NE(text_of(stored).find("chunk 1 chunk 2 "), std::string::npos);
  ASSERT_FALSE(answer["parts"].empty());
  EXPECT_EQ(answer["parts"].back()["type"], "error");

  // The next prompt of the session starts the agent again through the engine and is answered.
  auto next = prompt(id, "after the crash");
  ASSERT_TRUE(next.ok) << next.text;
  EXPECT_TRUE(wait_until([&] { return text_of(messages(id)).find("You said: after the crash") != std::string::npos; }));
  auto info = p().call("engine_workspace_info", {{"workspaceId", "ws-1"}});
  ASSERT_TRUE(info.ok) << info.text;
  EXPECT_EQ(info.value["running"], true);
  EXPECT_NE(info.value["pid"].get<pid_t>(), first_pid);

  // Killed between turns: a new session asked for at the old address (the page's, from before)
  // gets the workspace's agent started again.
  const pid_t second_pid = info.value["pid"].get<pid_t>();
  ASSERT_EQ(::kill(second_pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    return p().call("engine_workspace_info", {{"workspaceId", "ws-1"}}).value["running"] == false;
  }));
  auto fresh = p().call("velka_session_create",
                        {{"input", {{"directory", workspace_.string()}, {"baseUrl", first_url}, {"workspaceId", "ws-1"}}}},
                        std::chrono::seconds(60));
  ASSERT_TRUE(fresh.ok) << fresh.text;
  const std::string fresh_id = fresh.value["id"].get<std::string>();
  ASSERT_TRUE(prompt(fresh_id, "first of a new task").ok);
  EXPECT_TRUE(wait_until([&] { return text_of(messages(fresh_id)).find("You said: first of a new task") != std::string::npos; }));
  EXPECT_GE(engine_test_starts(record), 3u);
}

TEST_F(Faults, APromptWaitsForAConnectOfItsSessionAlreadyUnderWay) {
  // The workspace's own agent. Once it ends, the page connects the session again; the agent's
  // next start waits for a file, so that this connect is still starting it when a prompt comes.
  const EngineAgentEnv env(tmp_.path() / "engine-agent.jsonl");
  const fs::path& record = env.record;
  const fs::path go = tmp_.path() / "go";
  auto started = start_engine_agent(p(), workspace_);
  ASSERT_TRUE(started.ok) << started.text;
  const std::string url = fmt::format("ws://127.0.0.1:{}/acp", started.value["port"].get<int>());
  auto created = p().call("velka_session_create",
                          {{"input", {{"directory", workspace_.string()}, {"baseUrl", url}, {"workspaceId", "ws-1"}}}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string id = created.value["id"].get<std::string>();
  ASSERT_TRUE(prompt(id, "before").ok);
  ASSERT_TRUE(p().wait_idle(id));

  write_file(workspace_ / ".fake-agent", "ready_after_file=" + go.string() + "\n");
  ASSERT_EQ(::kill(started.value["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(p().wait_event("session:status", [&](const json& e) { return e.value("type", "") == "server.disconnected"; }));
  json input = {{"url", url}, {"directory", workspace_.string()}, {"sessionId", id}, {"workspaceId", "ws-1"}};
  auto connect_once = [&] {
    return std::async(std::launch::async, [&] { return p().call("velka_connect", {{"input", input}}, std::chrono::seconds(120)); });
  };
  auto connect = connect_once();
  // The agent's end and the end of the session's stream are heard apart: until the stream's end is
  // handled, a connect finds the session still connected and answers at once. It is asked again
  // until one starts the agent (on a machine loaded with the whole suite, as long as the calls
  // that start one).
  ASSERT_TRUE(wait_until([&] {
    if (engine_test_starts(record) >= 2) return true;
    if (connect.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto early = connect.get();
      EXPECT_TRUE(early.ok) << early.text;
      connect = connect_once();
    }
    return false;
  }, std::chrono::seconds(60)));
  auto sent = std::async(std::launch::async, [&] { return p().call("velka_prompt", {{"sessionId", id}, {"text", "after the crash"}, {"files", nullptr}}, std::chrono::seconds(120)); });
  // The prompt waits for the connect rather than being refused while the agent starts (a second
  // is only how long it is given to reach the program before the agent may start).
  (void)sent.wait_for(std::chrono::seconds(1));
  write_file(go, "");
  auto connected = connect.get();
  ASSERT_TRUE(connected.ok) << connected.text;
  auto answered = sent.get();
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_TRUE(wait_until([&] { return text_of(messages(id)).find("You said: after the crash") != std::string::npos; }));
}

TEST_F(Faults, AttachmentsAreCheckedBeforeAnythingIsStored) {
  const std::string id = create_session();
  fs::create_directories(workspace_ / "folder");
  write_file(workspace_ / "big.png", std::string(10 * 1024 * 1024 + 1, 'x'));
  write_file(workspace_ / "pic.png", "PNGDATA");
  fs::create_symlink(workspace_ / "pic.png", workspace_ / "link.png");
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"folder", "not a regular file"}, Case{"big.png", "more than the limit of 10485760 bytes"},
                        Case{"missing.txt", "No such file"}}) {
    auto a = prompt(id, "echo", json::array({{{"type", "path"}, {"path", c.path}}}));
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("io error: ")) << a.value;
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
  }
  EXPECT_TRUE(messages(id).empty());
  EXPECT_TRUE(p().events("session:status").empty());

  // A link to a regular file is read through the link; every kind reaches the agent in order.
  json files = json::array({{{"type", "path"}, {"path", "link.png"}},
                            {{"type", "selection"}, {"data", "int x;"}, {"uri", "/a.c"}, {"line", {{"start", 12}, {"end", 20}}}},
                            {{"type", "audio"}, {"data", "QUJD"}, {"mimeType", "audio/wav"}},
                            {{"type", "path"}, {"path", "folder/../pic.png"}}});
  write_file(workspace_ / "notes.txt", "n");
  files.push_back({{"type", "path"}, {"path", "notes.txt"}});
  auto a = prompt(id, "echo", files);
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  auto sent = agent_->requests("session/prompt", 1);
  ASSERT_EQ(sent.size(), 1u);
  const json& blocks = sent[0]["params"]["prompt"];
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[1], json({{"data", "UE5HREFUQQ=="}, {"mimeType", "image/png"}, {"type", "image"}}));
  EXPECT_NE(blocks[2]["text"].get<std::string>().find("\"line\": 12"), std::string::npos);
  EXPECT_EQ(blocks[3]["type"], "audio");
  EXPECT_EQ(blocks[5]["type"], "resource_link");
  EXPECT_EQ(blocks[5]["name"], "notes.txt");
  EXPECT_EQ(blocks[5]["uri"], "file://" + (workspace_ / "notes.txt").string());
}

TEST_F(Faults, OnlyARunStillRunningIsCompletedByATurnEnd) {
  const std::string id = create_session();
  const fs::path runs = p().data_dir() / "scheduler" / "task_instances.json";
  auto run = [&](const std::string& status) {
    return nlohmann::ordered_json::parse(R"({"id":"run-1","taskId":"task-1","instanceName":"2026-12-13 - Nightly",)"
                       R"("configSnapshot":{"name":"Nightly","workspaceId":"ws-1","workspacePath":"/w",)"
                       R"("workspaceName":"w","userPrompt":"p","cronExpression":"0 0 1 * * *"},)"
                       R"("status":")" + status + R"(","sessionId":")" + id + R"(","startedAt":5,)"
                       R"("retryNumber":0,"triggerType":"cron"})");
  };
  write_file(runs, "[" + run("running").dump() + "]");
  ASSERT_TRUE(prompt(id, "echo").ok);
  ASSERT_TRUE(p().wait_idle(id));
  ASSERT_TRUE(wait_until([&] { return json::parse(read_file(runs))[0]["status"] == "success"; }));
  json done = json::parse(read_file(runs))[0];
  EXPECT_TRUE(done["completedAt"].is_number());
  // The file keeps the scheduler's layout and key order.
  EXPECT_EQ(read_file(runs).substr(0, 14), "[\n  {\n    \"id\"");
  std::vector<std::string> keys;
  const auto written = nlohmann::ordered_json::parse(read_file(runs))[0];
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[6], "startedAt");
  EXPECT_EQ(keys[7], "completedAt");
  auto rows = p().call("calendar_query_events", {{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50}});
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["triggerType"], "Cron");
  EXPECT_EQ(rows.value[0]["taskName"], "2026-12-13 - Nightly");
  EXPECT_EQ(rows.value[0]["instanceId"], "run-1");

  // A run the user stopped keeps its outcome when the session's next turn ends.
  auto stopped = run("failed");
  stopped["errorMessage"] = "Manually stopped by user";
  write_file(runs, "[" + stopped.dump() + "]");
  p().clear_events();
  ASSERT_TRUE(prompt(id, "echo").ok);
  ASSERT_TRUE(p().wait_idle(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(json::parse(read_file(runs))[0]["status"], "failed");
}

TEST_F(Faults, ConcurrentConnectsOfOneSessionAreSerialised) {
  const std::string id = create_session();
  restart_program();
  json input = {{"url", agent_->url()}, {"directory", workspace_.string()}, {"sessionId", id}};
  auto first = std::async(std::launch::async, [&] { return p().call("velka_connect", {{"input", input}}); });
  auto second = std::async(std::launch::async, [&] { return p().call("velka_connect", {{"input", input}}); });
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  std::size_t loads = 0;
  for (const auto& rec : agent_->records("recv"))
    if (rec["text"].get<std::string>().find("\"session/load\"") != std::string::npos) ++loads;
  EXPECT_EQ(loads, 1u);
  ASSERT_TRUE(prompt(id, "echo").ok);
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_EQ(messages(id).size(), 2u);  // one listener: the turn is stored once
}

// An address on this machine where nothing answers: a port held bound but not listening, so a
// connection there is refused and no other program takes the port while the test runs.
class DeadAddress {
 public:
  DeadAddress() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no port to hold";
    }
    url_ = fmt::format("ws://127.0.0.1:{}/acp", ntohs(addr.sin_port));
  }
  ~DeadAddress() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// A session lives on the server that made it: a connect naming another server is not answered
// with that session, the session's record names its server (so that the page opens a server's
// own sessions there), and a named server where nothing answers is said to be unreachable,
// also right after a restart, when no session is connected yet (no agent is started elsewhere
// in its place).
TEST_F(Faults, ASessionIsConnectedOnlyAtItsOwnServerAndAnUnreachableServerIsNamed) {
  DeadAddress dead;
  const std::string id = create_session();
  const std::string folder = workspace_.string();
  auto connect_at = [&](const std::string& url) {
    json input = {{"url", url}, {"directory", folder}, {"sessionId", id}};
    return p().call("velka_connect", {{"input", input}}, std::chrono::seconds(120));
  };
  auto listed = p().call("velka_session_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].value("baseUrl", ""), agent_->url());

  auto other = connect_at(dead.url());
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, fmt::format("Session {} belongs to the agent server at {}, not to {}", id, agent_->url(), dead.url()));
  auto own = connect_at(agent_->url());
  ASSERT_TRUE(own.ok) << own.text;
  EXPECT_EQ(own.value["sessionId"], id);

  const std::string refused = fmt::format("Cannot reach the agent server at {}: connection error: failed to connect: Connection refused", dead.url());
  restart_program();
  auto after_restart = connect_at(dead.url());
  EXPECT_FALSE(after_restart.ok);
  EXPECT_EQ(after_restart.value, refused);
  json create = {{"directory", folder}, {"baseUrl", dead.url()}};
  auto created = p().call("velka_session_create", {{"input", create}}, std::chrono::seconds(120));
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.value, refused);
  // Nothing was made or moved: the one session is still the first server's.
  listed = p().call("velka_session_list");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].value("baseUrl", ""), agent_->url());
  EXPECT_TRUE(connect_at(agent_->url()).ok);
}

// A port where a server takes connections (the kernel completes them for the backlog) and never
// reads or writes a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no port to listen on";
    }
    url_ = fmt::format("ws://127.0.0.1:{}/acp", ntohs(addr.sin_port));
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// A named server that takes the connection and then says nothing, neither the WebSocket upgrade
// nor the agent's ready line, is refused once its connect bound has passed (not after every
// attempt's full reply time-out), and the refusal names it as one where nothing answers does.
TEST_F(Faults, AServerThatTakesTheConnectionAndNeverAnswersIsNamedWithinSeconds) {
  SilentServer silent;
  test_support::FakeAgent mute("ready_frame=never");
  // The attempts and the 30 s reply time-out as the program has them, a short bound, and a long
  // gap that a second attempt would show.
  p().manager()->set_client_tuning([](acp::VelkaOptions& o) {
    o.connect_timeout = std::chrono::seconds(1);
    o.connect_retry_delay = std::chrono::seconds(20);
  });
  const std::string folder = workspace_.string();
  struct Case {
    std::string url;
    std::string reason;
  };
  for (const auto& k : std::vector<Case>{{silent.url(), "timeout error: connect timeout after 1s"},
                                         {mute.url(), "timeout error: //ready timeout after 1s"}}) {
    SCOPED_TRACE(k.url);
    const std::string refused = fmt::format("Cannot reach the agent server at {}: {}", k.url, k.reason);
    const json create = {{"directory", folder}, {"baseUrl", k.url}};
    const json connect = {{"url", k.url}, {"directory", folder}, {"sessionId", "sess-elsewhere"}};
    for (const auto& [command, args] : {std::pair{"velka_session_create", json{{"input", create}}},
                                        std::pair{"velka_connect", json{{"input", connect}}}}) {
      SCOPED_TRACE(command);
      const auto started = std::chrono::steady_clock::now();
      auto a = p().call(command, args, std::chrono::seconds(120));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, refused);
    }
  }
  EXPECT_TRUE(p().call("velka_session_list").value.empty());
}

// A local workspace's sessions go to the agent the engine started for that workspace and to
// nothing else at its port; a server named by its address (here one on this machine, for the
// folder of the running local workspace) gets its sessions or none. The engine hands out ports
// from one range, so a stopped agent's port can be another program's agent's a moment later.
TEST_F(Faults, ASessionReachesOnlyTheAgentItBelongsTo) {
  const EngineAgentEnv env(tmp_.path() / "engine-agent.jsonl");
  const std::string folder = workspace_.string();
  auto started = start_engine_agent(p(), workspace_);
  ASSERT_TRUE(started.ok) << started.text;
  const int old_port = started.value["port"].get<int>();
  const std::string old_url = fmt::format("ws://127.0.0.1:{}/acp", old_port);
  json local = {{"directory", folder}, {"baseUrl", old_url}, {"workspaceId", "ws-1"}};
  auto made = p().call("velka_session_create", {{"input", local}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string mine = made.value["id"].get<std::string>();
  EXPECT_FALSE(made.value.contains("baseUrl") && !made.value["baseUrl"].is_null());

  // The workspace's agent is stopped, and another program's agent takes its port.
  ASSERT_TRUE(p().call("engine_workspace_stop", {{"workspaceId", "ws-1"}}).ok);
  ASSERT_TRUE(wait_until([&] {
    auto e = p().manager()->entry(mine);
    return e && !e->connected;
  }));
  std::unique_ptr<test_support::FakeAgent> other;
  ASSERT_TRUE(wait_until([&] {
    try {
      other = std::make_unique<test_support::FakeAgent>("", std::map<std::string, std::string>{}, old_port);
    } catch (const std::exception&) {
    }
    return other != nullptr;
  }, std::chrono::seconds(60))) << "port " << old_port << " did not come free";

  // A new task, a prompt and a connect of the workspace say that its agent is not running, at
  // once, and none of them reaches the agent now at the old port.
  const std::string not_running(sorvanti::velka::kAgentNotRunningText);
  const auto asked = std::chrono::steady_clock::now();
  auto new_task = p().call("velka_session_create", {{"input", local}});
  EXPECT_FALSE(new_task.ok);
  EXPECT_EQ(new_task.value, not_running);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  auto sent = prompt(mine, "private words from A");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.value, fmt::format("Session {} not connected: {}", mine, not_running));
  json connect = {{"url", old_url}, {"directory", folder}, {"sessionId", mine}, {"workspaceId", "ws-1"}};
  auto opened = p().call("velka_connect", {{"input", connect}});
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.value, not_running);
  EXPECT_TRUE(other->records("recv").empty()) << read_file(other->record_path());

  // Started again, at another port, the workspace's agent is its sessions' again.
  auto again = start_engine_agent(p(), workspace_);
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_NE(again.value["port"].get<int>(), old_port);
  ASSERT_TRUE(prompt(mine, "back at my own agent").ok);
  EXPECT_TRUE(wait_until([&] { return text_of(messages(mine)).find("You said: back at my own agent") != std::string::npos; }));

  // A connected session of the workspace's agent, asked for at a server by its address, is not
  // that server's.
  DeadAddress dead;
  json at_dead = {{"url", dead.url()}, {"directory", folder}, {"sessionId", mine}};
  auto elsewhere = p().call("velka_connect", {{"input", at_dead}});
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_EQ(elsewhere.value, fmt::format("Session {} belongs to the agent of the workspace in {}, not to the agent "
                                         "server at {}", mine, folder, dead.url()));

  // A named server on this machine for the same folder gets its session, and keeps it.
  auto named = p().call("velka_session_create", {{"input", {{"directory", folder}, {"baseUrl", agent_->url()}}}});
  ASSERT_TRUE(named.ok) << named.text;
  const std::string theirs = named.value["id"].get<std::string>();
  EXPECT_EQ(named.value.value("baseUrl", ""), agent_->url());
  const auto asked_there = agent_->requests("session/new");
  ASSERT_FALSE(asked_there.empty());
  for (const auto& r : asked_there) EXPECT_EQ(r["params"]["cwd"], folder);
  // Where nothing listens, it is refused with its address.
  const std::string refused = fmt::format(
      "Cannot reach the agent server at {}: connection error: failed to connect: Connection refused", dead.url());
  auto at_nothing = p().call("velka_session_create", {{"input", {{"directory", folder}, {"baseUrl", dead.url()}}}},
                             std::chrono::seconds(120));
  EXPECT_FALSE(at_nothing.ok);
  EXPECT_EQ(at_nothing.value, refused);
  // Its server gone, its next prompt is refused there, not answered by the workspace's agent.
  agent_->kill();
  ASSERT_TRUE(wait_until([&] {
    auto e = p().manager()->entry(theirs);
    return e && !e->connected;
  }));
  auto moved = p().call("velka_prompt", {{"sessionId", theirs}, {"text", "only for the named server"}, {"files", nullptr}},
                        std::chrono::seconds(120));
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.value, fmt::format("Session {} not connected", theirs));
  EXPECT_EQ(read_file(env.record).find("only for the named server"), std::string::npos);
}

TEST_F(Faults, LogLinesClipPromptsAndNeverShowMcpEnvironmentValues) {
  json input = {{"directory", workspace_.string()},
                {"baseUrl", agent_->url()},
                {"title", std::string(3000, 't')},
                {"mcpServers", {{{"name", "db"}, {"command", "db-mcp"}, {"args", json::array()},
                                 {"env", {{{"name", "TOKEN"}, {"value", "SECRET-VALUE-123"}}}}}}}};
  auto created = p().call("velka_session_create", {{"input", input}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  ASSERT_TRUE(prompt(id, std::string(5000, 'p')).ok);
  ASSERT_TRUE(p().wait_idle(id));
  ASSERT_TRUE(sv::logging::flush_logs());
  const std::string log = read_file(p().data_dir() / "logs" / "sorvanti.log");
  EXPECT_EQ(log.find("SECRET-VALUE-123"), std::string::npos);
  auto line_at = [&](std::size_t at) {
    if (at == std::string::npos) return std::string();
    auto b = log.rfind('\n', at);
    return log.substr(b == std::string::npos ? 0 : b, 300);
  };
  EXPECT_EQ(line_at(log.find(std::string(1000, 't'))), "");
  EXPECT_EQ(line_at(log.find(std::string(1000, 'p'))), "");
  EXPECT_NE(log.find("Logged session start"), std::string::npos);
}

}  // namespace
}  // namespace sessions_test
