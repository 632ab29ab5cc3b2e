// A session driven over the dispatcher as the page drives it, against the fake agent: creation,
// streamed parts, todos, permissions, questions, interrupt, reconnection after a restart and the
// calendar.
#include "session_fixture.h"

#include "https_server.h"

#include <map>
#include <set>

#include "sorvanti/clock.h"

namespace sessions_test {
namespace {

std::vector<json> parts_of(const json& messages, const std::string& role) {
  std::vector<json> out;
  for (const auto& m : messages)
    if (m["info"]["role"] == role)
      for (const auto& part : m["parts"]) out.push_back(part);
  return out;
}

std::string all_text(const json& messages) {
  std::string s;
  for (const auto& part : parts_of(messages, "assistant"))
    if (part["type"] == "text") s += part["text"].get<std::string>();
  return s;
}

using Flow = SessionTest;

TEST_F(Flow, CreateAndStreamAPromptIntoPartsEventsAndTheStore) {
  const std::string id = create_session("My session");
  ASSERT_FALSE(id.empty());
  auto got = p().call("velka_session_get", {{"sessionId", id}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value["title"], "My session");
  EXPECT_EQ(got.value["status"], "idle");
  EXPECT_EQ(got.value["modelId"], nullptr);
  // The answer keeps the record's key order.
  EXPECT_TRUE(got.text.starts_with(R"({"id":")" + id + R"(","title":"My session","directory":")")) << got.text;

  auto a = prompt(id, "stream");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, nullptr);
  ASSERT_TRUE(p().wait_idle(id));

  auto statuses = p().events("session:status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().payload,
            json({{"directory", workspace_.string()}, {"sessionId", id}, {"status", {{"type", "running"}}},
                  {"type", "session:status"}}));
  EXPECT_EQ(statuses.front().payload.dump(),
            R"({"directory":")" + workspace_.string() + R"(","sessionId":")" + id +
                R"(","status":{"type":"running"},"type":"session:status"})");

  // The chunks of a part that come within a frame of each other go out as one event.
  auto parts = p().events("message:part:updated");
  ASSERT_GE(parts.size(), 3u);
  // The user's own part comes first: its text, no delta, no agent ids.
  const json& user = parts[0].payload;
  EXPECT_EQ(user["properties"]["delta"], nullptr);
  EXPECT_EQ(user["properties"]["part"]["text"], "stream");
  EXPECT_FALSE(user["properties"]["part"].contains("agentId"));
  EXPECT_TRUE(user["properties"]["part"]["id"].get<std::string>().ends_with("-user"));
  // Streamed chunks: text and delta both hold the chunks; one part per run, whose deltas
  // joined are its whole text.
  std::set<std::string> reasoning_ids, text_ids;
  std::string reasoning_text, answer_text;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const json& part = parts[i].payload["properties"]["part"];
    EXPECT_EQ(part["text"], parts[i].payload["properties"]["delta"]);
    EXPECT_EQ(part["agentId"], "main_agent");
    (part["type"] == "reasoning" ? reasoning_ids : text_ids).insert(part["id"].get<std::string>());
    (part["type"] == "reasoning" ? reasoning_text : answer_text) += part["text"].get<std::string>();
  }
  EXPECT_EQ(reasoning_ids.size(), 1u);
  EXPECT_EQ(text_ids.size(), 1u);
  EXPECT_EQ(reasoning_text, "Let me look at the question. A short answer will do.");
  EXPECT_EQ(answer_text, "Here is a ");

  json m = messages(id);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["info"]["role"], "user");
  EXPECT_EQ(m[1]["info"]["role"], "assistant");
  EXPECT_TRUE(m[1]["info"]["completedAt"].is_number());
  EXPECT_TRUE(m[1]["info"]["id"].get<std::string>().ends_with("-1"));
  auto assistant = parts_of(m, "assistant");
  ASSERT_EQ(assistant.size(), 2u);
  EXPECT_EQ(assistant[0]["type"], "reasoning");
  EXPECT_EQ(assistant[0]["text"], "Let me look at the question. A short answer will do.");
  EXPECT_TRUE(assistant[0]["id"].get<std::string>().ends_with("-2"));
  EXPECT_EQ(assistant[1]["type"], "text");
  EXPECT_EQ(assistant[1]["text"], "Here is a ");
  EXPECT_EQ(p().call("velka_session_get", {{"sessionId", id}}).value["status"], "idle");

  // The turn end wrote the file at once.
  ASSERT_TRUE(wait_until([&] { return read_file(p().store_file()).find("Here is a ") != std::string::npos; }));

  // The calendar row of the turn.
  auto rows = p().call("calendar_query_events",
                       {{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50}, {"workspacePaths", nullptr}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  ASSERT_EQ(rows.value.size(), 1u);
  const json& row = rows.value[0];
  EXPECT_EQ(row["sessionId"], id);
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["eventType"], "session:status");
  EXPECT_EQ(row["sessionTitle"], "stream");
  EXPECT_EQ(row["workspaceName"], "workspace");
  EXPECT_EQ(row["taskId"], nullptr);
  EXPECT_EQ(row["eventId"], id + ":" + std::to_string(row["timestamp"].get<std::int64_t>()));
  EXPECT_EQ(row["duration"], row["completedAt"].get<std::int64_t>() - row["startedAt"].get<std::int64_t>());
  auto other = p().call("calendar_query_events",
                        {{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50},
                         {"workspacePaths", {"/elsewhere"}}});
  ASSERT_TRUE(other.ok);
  EXPECT_TRUE(other.value.empty());
}

TEST_F(Flow, PlansBecomeTodosAndToolCallsBecomeToolParts) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "plan").ok);
  ASSERT_TRUE(p().wait_idle(id));
  auto todos = p().events("todo:updated");
  ASSERT_EQ(todos.size(), 3u);
  const json& first = todos[0].payload;
  EXPECT_EQ(first["sessionId"], id);
  ASSERT_EQ(first["properties"]["todos"].size(), 3u);
  const json& item = first["properties"]["todos"][0];
  EXPECT_EQ(item["content"], "Read the build files");
  EXPECT_EQ(item["status"], "inprogress");
  EXPECT_EQ(item["priority"], "high");
  EXPECT_TRUE(item["id"].get<std::string>().starts_with("todo-"));
  EXPECT_TRUE(item["id"].get<std::string>().ends_with("-0"));
  auto stored = p().call("velka_session_todo", {{"sessionId", id}});
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.value, todos.back().payload["properties"]["todos"]);
  for (const auto& t : stored.value) EXPECT_EQ(t["status"], "completed");

  p().clear_events();
  ASSERT_TRUE(prompt(id, "tools").ok);
  ASSERT_TRUE(p().wait_idle(id));
  auto tools = parts_of(messages(id), "assistant");
  std::vector<json> tool_parts;
  for (const auto& part : tools)
    if (part["type"] == "tool") tool_parts.push_back(part);
  ASSERT_EQ(tool_parts.size(), 3u);
  EXPECT_EQ(tool_parts[0]["payload"]["callID"], "call-1");
  EXPECT_EQ(tool_parts[0]["payload"]["tool"], "read_file");
  EXPECT_EQ(tool_parts[0]["state"], tool_parts[0]["payload"]["state"]);
  EXPECT_EQ(tool_parts[2]["payload"]["tool"], "run_shell_command");
  EXPECT_EQ(tool_parts[2]["state"]["status"], "failed");
  EXPECT_EQ(tool_parts[0]["text"], nullptr);
}

TEST_F(Flow, APermissionAllowedAndOneDeniedBothLetTheAgentGoOn) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "permission").ok);
  auto asked = p().wait_event("permission:asked", [](const json&) { return true; });
  ASSERT_TRUE(asked);
  const json& perm = asked->payload["properties"]["permission"];
  EXPECT_FALSE(asked->payload.contains("sessionId"));
  EXPECT_EQ(perm["sessionId"], id);
  EXPECT_EQ(perm["id"], 1001);
  EXPECT_EQ(perm["tool"], "execute");
  EXPECT_EQ(perm["options"][0], json({{"description", "Run this command now"}, {"kind", "allow_once"},
                                      {"label", "Allow once"}, {"optionId", "proceed_once"}}));
  auto list = p().call("velka_permission_list");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["id"], "1001");
  // The stored options keep their kinds, which the page matches its three answers by.
  ASSERT_EQ(list.value[0]["options"].size(), 3u);
  EXPECT_EQ(list.value[0]["options"][1]["metadata"], json({{"kind", "allow_always"}}));
  EXPECT_EQ(list.value[0]["options"][2]["metadata"], json({{"kind", "reject_once"}}));
  EXPECT_EQ(list.value[0]["status"], "pending");

  auto r = p().call("velka_permission_respond", {{"requestId", "1001"}, {"optionId", "proceed_once"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_NE(all_text(messages(id)).find("Permission outcome: proceed_once"), std::string::npos);
  EXPECT_EQ(p().call("velka_permission_list").value[0]["status"], "replied");
  // A second reply finds nothing pending.
  auto again = p().call("velka_permission_respond", {{"requestId", "1001"}, {"optionId", "proceed_once"}});
  EXPECT_FALSE(again.ok);

  // A denial: the page sends an option the request does not offer; the request's own
  // rejecting option goes to the agent.
  p().clear_events();
  ASSERT_TRUE(prompt(id, "permission").ok);
  ASSERT_TRUE(p().wait_event("permission:asked", [](const json&) { return true; }));
  auto deny = p().call("velka_permission_respond", {{"requestId", "1002"}, {"optionId", "reject"}});
  ASSERT_TRUE(deny.ok) << deny.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_NE(all_text(messages(id)).find("Permission outcome: cancel"), std::string::npos);

  // Without a rejecting option the request is answered as cancelled.
  p().clear_events();
  ASSERT_TRUE(prompt(id, "scenario:permission no_reject=1").ok);
  ASSERT_TRUE(p().wait_event("permission:asked", [](const json&) { return true; }));
  deny = p().call("velka_permission_respond", {{"requestId", "1003"}, {"optionId", "reject"}, {"sessionId", id}});
  ASSERT_TRUE(deny.ok) << deny.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_NE(all_text(messages(id)).find("Permission outcome: cancelled"), std::string::npos);
  auto answers = agent_->records("answer");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back()["result"], json({{"outcome", {{"outcome", "cancelled"}}}}));
  for (const auto& rec : p().call("velka_permission_list").value) EXPECT_EQ(rec["status"], "replied");
}

TEST_F(Flow, AQuestionIsAnsweredAndARefusedAnswerLeavesItPending) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "questions").ok);
  auto ev = p().wait_event("message:part:updated",
                           [](const json& e) { return e["properties"]["part"]["type"] == "question"; });
  ASSERT_TRUE(ev);
  const json& part = ev->payload["properties"]["part"];
  EXPECT_EQ(part["state"]["status"], "active");
  EXPECT_EQ(part["state"]["answers"], json::array());
  EXPECT_EQ(part["state"]["currentStep"], 0);
  const std::string qid = part["id"];

  // An answer set that leaves out a question is refused by the client; the question stays.
  json partial = {{{"questionIndex", 0}, {"selectedOptions", {"Release"}}, {"customInput", nullptr}}};
  auto refused = p().call("velka_question_respond", {{"sessionId", id}, {"questionId", qid}, {"answers", partial}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "validation error: Missing answer for question: Checks");

  // A question of this id in another session is not found.
  auto wrong = p().call("velka_question_respond", {{"sessionId", "other-session"}, {"questionId", qid}, {"answers", partial}});
  EXPECT_EQ(wrong.value, "Question part " + qid + " not found");

  json full = {{{"questionIndex", 0}, {"selectedOptions", {"Release", "Debug"}}},
               {{"questionIndex", 1}, {"selectedOptions", {"Lint"}}, {"customInput", "  Fuzzing "}}};
  auto ok = p().call("velka_question_respond", {{"sessionId", id}, {"questionId", qid}, {"answers", full}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_NE(all_text(messages(id)).find(R"(Answers: {"Build type":"Release","Checks":["Lint","Fuzzing"]})"),
            std::string::npos)
      << all_text(messages(id));
  json stored;
  for (const auto& pp : parts_of(messages(id), "assistant"))
    if (pp["id"] == qid) stored = pp;
  EXPECT_EQ(stored["state"]["status"], "completed");
  EXPECT_EQ(stored["state"]["answers"][1]["customInput"], "  Fuzzing ");
}

TEST_F(Flow, InterruptEndsAHangingTurn) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "hang").ok);
  ASSERT_TRUE(p().wait_event("message:part:updated",
                             [](const json& e) { return e["properties"]["part"]["type"] == "text" &&
                                                        e["properties"]["delta"] != nullptr; }));
  auto r = p().call("velka_interrupt", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_EQ(agent_->requests("session/cancel", 1).size(), 1u);
  auto missing = p().call("velka_interrupt", {{"sessionId", "nope"}});
  EXPECT_EQ(missing.value, "Session nope not found");
}

// A disconnected session's event task ends although its client's queue stays open: it lets go
// of the client and of the application, and the permission request its connection left pending
// is marked expired.
TEST_F(Flow, DisconnectEndsTheSessionsEventTask) {
  const long before = p().handle().use_count();
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "permission").ok);
  ASSERT_TRUE(p().wait_event("permission:asked", [](const json&) { return true; }));
  EXPECT_GT(p().handle().use_count(), before);
  auto d = p().call("velka_disconnect");
  ASSERT_TRUE(d.ok) << d.value.dump();
  EXPECT_TRUE(wait_until([&] {
    auto list = p().call("velka_permission_list").value;
    return list.size() == 1 && list[0]["status"] == "expired";
  })) << p().call("velka_permission_list").value.dump();
  EXPECT_TRUE(wait_until([&] { return p().handle().use_count() <= before; })) << p().handle().use_count();
}

// An agent that takes cancel only as a notification, as the standard protocol has it.
class StrictCancelFlow : public SessionTest {
  // Its refusal of the request form comes late, as from a remote agent.
  std::string scenario() const override { return "session/cancel=strict,reply_delay=200"; }
};

// Stop while the agent waits on a permission: the agent must see the cancel before the
// cancelled answer to its permission request, so the turn ends as cancelled instead of
// reading the answer as a refusal and running on.
TEST_F(StrictCancelFlow, StopWhileAPermissionWaitsEndsTheTurnCancelled) {
  const std::string id = create_session();
  ASSERT_TRUE(prompt(id, "permission").ok);
  ASSERT_TRUE(p().wait_event("permission:asked", [](const json&) { return true; }));
  auto r = p().call("velka_interrupt", {{"sessionId", id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(wait_until([&] { return !agent_->records("cancel_done").empty(); }))
      << "the agent did not end the turn as cancelled";
  ASSERT_TRUE(p().wait_idle(id));
  // The cancel found the permission still open: the answer came after it.
  auto waiting = agent_->records("cancel_waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["permissions"], 1);
  EXPECT_EQ(all_text(messages(id)).find("Permission outcome"), std::string::npos);
  auto answers = agent_->records("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], json({{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(agent_->requests("session/cancel", 1).size(), 2u);  // the request, then the notification
}

// A remote agent behind TLS: the session connects over wss:// when the agent's certificate
// chains to an authority the program trusts (OpenSSL's SSL_CERT_FILE names the one made for the
// test; it is read at the first secure connection of the process), and a certificate nobody
// vouches for is refused with the TLS verdict.
TEST_F(Flow, ASessionStreamsOverASecureAddress) {
  test_support::TempDir certs;
  ASSERT_TRUE(test_support::make_test_certificates(certs.path()));
  ASSERT_TRUE(test_support::make_self_signed_certificate(certs.path(), "untrusted"));
  test_support::EnvVar trust("SSL_CERT_FILE", (certs.path() / "ca.pem").string());
  auto secure_agent = [&](const std::string& name) {
    return std::make_unique<test_support::FakeAgent>(
        "", std::map<std::string, std::string>{{"FAKE_AGENT_TLS_CERT", (certs.path() / (name + ".pem")).string()},
                                               {"FAKE_AGENT_TLS_KEY", (certs.path() / (name + ".key")).string()}});
  };
  auto create = [&](int port) {
    json input = {{"directory", workspace_.string()},
                  {"baseUrl", "wss://localhost:" + std::to_string(port) + "/acp"}};
    return p().call("velka_session_create", {{"input", input}});
  };

  auto agent = secure_agent("server");
  auto created = create(agent->port());
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  ASSERT_TRUE(prompt(id, "stream").ok);
  ASSERT_TRUE(p().wait_idle(id));
  EXPECT_NE(all_text(messages(id)).find("Here is a "), std::string::npos) << messages(id).dump();
  auto connects = agent->records("connect");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0]["host"], "localhost:" + std::to_string(agent->port()));
  EXPECT_TRUE(agent->records("tls_error").empty());

  auto untrusted = secure_agent("untrusted");
  auto refused = create(untrusted->port());
  ASSERT_FALSE(refused.ok);
  const std::string text = refused.value.is_string() ? refused.value.get<std::string>() : refused.value.dump();
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  EXPECT_TRUE(wait_until([&] { return !untrusted->records("tls_error").empty(); }));
  EXPECT_TRUE(untrusted->records("connect").empty());
}

TEST_F(Flow, ASessionIsConnectedAgainAfterARestartOfTheProgram) {
  const std::string id = create_session("Kept");
  ASSERT_TRUE(prompt(id, "echo").ok);
  ASSERT_TRUE(p().wait_idle(id));
  restart_program();
  // Not live before velka_connect.
  EXPECT_EQ(prompt(id, "again").value, "Session " + id + " not found");
  json input = {{"url", agent_->url()}, {"directory", workspace_.string()}, {"sessionId", id}};
  auto c = p().call("velka_connect", {{"input", input}});
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_EQ(c.text, R"({"connected":true,"sessionId":")" + id + R"(","directory":")" +
                                workspace_.string() + R"("})");
  ASSERT_TRUE(prompt(id, "echo").ok);
  ASSERT_TRUE(p().wait_idle(id));
  json m = messages(id);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(p().call("velka_session_get", {{"sessionId", id}}).value["title"], "Kept");
  EXPECT_EQ(agent_->records("turn").size(), 2u);

  auto d = p().call("velka_disconnect");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.text, R"({"connected":false,"sessionId":null,"directory":null})");
  EXPECT_EQ(prompt(id, "x").value, "Session " + id + " not found");
}

// An agent started afresh (its sessions forgotten, its numbering from the start again) issues ids
// that sessions made with its predecessor still have in the store. The new task gets an id of its
// own; the earlier session keeps its record and history; the list names each session once, also
// as read back from the disk.
TEST_F(Flow, ANewSessionNeverTakesTheIdOfAStoredOneFromAnAgentStartedAfresh) {
  const std::string home = create_session("🏠 Workspace Home");
  ASSERT_FALSE(home.empty());
  ASSERT_TRUE(prompt(home, "echo").ok);
  ASSERT_TRUE(p().wait_idle(home));
  agent_.reset();
  start_agent();
  const std::string made = create_session();
  ASSERT_FALSE(made.empty());
  // The fresh agent did hand out the stored session's id again.
  bool reissued = false;
  for (const auto& r : agent_->records("send"))
    if (r.value("text", "").find(R"("sessionId":")" + home + '"') != std::string::npos) reissued = true;
  ASSERT_TRUE(reissued) << "the fake agent no longer numbers a fresh process's sessions from the start";
  EXPECT_NE(made, home);

  {
    auto list = p().call("velka_session_list");
    ASSERT_TRUE(list.ok) << list.value.dump();
    std::map<std::string, std::vector<json>> titles;
    for (const auto& r : list.value) titles[r["id"].get<std::string>()].push_back(r["title"]);
    for (const auto& [id, named] : titles) EXPECT_EQ(named.size(), 1u) << id << ": " << json(named).dump();
    ASSERT_EQ(titles.count(home), 1u);
    ASSERT_EQ(titles.count(made), 1u);
    EXPECT_EQ(titles[home].front(), "🏠 Workspace Home");
    EXPECT_TRUE(titles[made].front().is_null());
    EXPECT_EQ(messages(home).size(), 2u);
    EXPECT_EQ(messages(made).size(), 0u);
  }
  // The new session is the live one under its id: a prompt reaches it at the fresh agent.
  ASSERT_TRUE(prompt(made, "echo").ok);
  ASSERT_TRUE(p().wait_idle(made));
  EXPECT_EQ(messages(made).size(), 2u);
  EXPECT_EQ(messages(home).size(), 2u);
  restart_program();
  auto list = p().call("velka_session_list");
  std::set<std::string> ids;
  for (const auto& r : list.value) EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second) << list.text;
  EXPECT_EQ(ids, (std::set<std::string>{home, made}));
  EXPECT_EQ(p().call("velka_session_get", {{"sessionId", home}}).value["title"], "🏠 Workspace Home");
}

TEST_F(Flow, ConfigurationIsReadAndSwitched) {
  const std::string id = create_session();
  auto mode = p().call("velka_config_get", {{"sessionId", id}, {"key", "mode"}});
  ASSERT_TRUE(mode.ok);
  EXPECT_EQ(mode.value, "default");
  auto set = p().call("velka_config_set", {{"input", {{"sessionId", id}, {"key", "mode"}, {"value", "plan"}}}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(p().call("velka_config_get", {{"sessionId", id}, {"key", "mode"}}).value, "plan");
  EXPECT_EQ(p().call("velka_config_get", {{"sessionId", id}, {"key", "model"}}).value, "velka-pro");
  EXPECT_EQ(p().call("velka_config_get", {{"sessionId", id}, {"key", "nope"}}).value,
            "validation error: Unknown config key: nope");
  EXPECT_EQ(p().call("velka_config_set", {{"input", {{"sessionId", "x"}, {"key", "mode"}, {"value", "plan"}}}}).value,
            "No session found for id: x");
  EXPECT_EQ(p().call("velka_workspace_config_get", {{"workspaceId", "ws-1"}, {"key", "models"}}).value,
            "Workspace ws-1 not found or not started");
  auto upd = p().call("velka_session_update", {{"sessionId", id}, {"title", "Renamed"}});
  ASSERT_TRUE(upd.ok);
  EXPECT_EQ(upd.value["title"], "Renamed");
  EXPECT_EQ(p().call("velka_session_update", {{"sessionId", "x"}, {"title", nullptr}}).value, "Session not found");
  auto list = p().call("velka_session_list");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["title"], "Renamed");
}

}  // namespace
}  // namespace sessions_test
