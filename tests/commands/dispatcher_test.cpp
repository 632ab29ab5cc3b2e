/*
 * Checks the command table and the dispatcher from three sides: which names exist and where they
 * run, what a caller is told when arguments or state are missing, and how request records are read
 * from JSON. The tests on IpcApp work with a running application from the fixture, while the
 * others use the table or the argument reader directly. The two name lists at the top are kept by
 * hand and must change together with the table. Refusal texts that many commands share are built
 * by small helpers, so their wording sits in one place.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "commands/records.h"
#include "ipc_fixture.h"
#include "workspace/templates.h"

namespace {

using namespace ipc_test;
using sorvanti::commands::Args;

// The full set of names, compared with the table in both directions, so adding or removing a
// command means editing this list. Another test walks it and sends a call to each name.
const std::vector<std::string> kAllCommands = {
    "auth_is_authorized", "calendar_query_events", "engine_doctor", "engine_install",
    "engine_workspace_start", "engine_workspace_stop", "engine_workspace_info",
    "engine_workspace_list_all", "velka_connect", "velka_disconnect", "velka_prompt",
    "velka_interrupt", "velka_permission_respond", "velka_question_respond",
    "velka_permission_list", "velka_config_get", "velka_workspace_config_get", "velka_config_set",
    "velka_session_list", "velka_session_get", "velka_session_create", "velka_session_update",
    "velka_session_messages", "velka_session_todo", "velka_store_save_state", "velka_store_set_aside",
    "velka_store_set_aside_dismiss", "workspace_bootstrap", "workspace_set_active",
    "workspace_create", "workspace_create_remote", "workspace_update_remote", "workspace_forget",
    "workspace_add_authorized_root", "workspace_template_list", "workspace_template_write",
    "workspace_template_delete", "global_template_list", "global_template_write",
    "global_template_delete", "workspace_kestrova_read", "workspace_kestrova_write",
    "opkg_install", "import_skill", "install_skill_template", "install_market_skill",
    "fetch_market_skills", "list_local_skills", "uninstall_skill", "read_kestrova_config", "write_kestrova_config",
    "updater_environment", "reset_kestrova_state", "reset_dovuduvo_cache", "velka_mcp_auth",
    "get_user_profile", "log_list_files", "log_read_file", "log_clear", "log_write_frontend",
    "log_get_path", "scheduler_create", "scheduler_list", "scheduler_get", "scheduler_update",
    "scheduler_delete", "scheduler_mark_read", "scheduler_manual_trigger",
    "scheduler_list_instances", "scheduler_get_instance", "scheduler_stop_instance"};

// The names that must run as tasks. A command left out here is thereby claimed not to be one, so a
// new task command has to be entered in both lists.
const std::set<std::string> kTaskCommands = {
    "auth_is_authorized", "fetch_market_skills", "calendar_query_events", "engine_doctor", "engine_workspace_start",
    "engine_workspace_stop", "engine_workspace_info", "engine_workspace_list_all",
    "velka_connect", "velka_disconnect", "velka_prompt", "velka_interrupt",
    "velka_permission_respond", "velka_question_respond", "velka_permission_list",
    "velka_config_get", "velka_workspace_config_get", "velka_config_set", "velka_session_list",
    "velka_session_get", "velka_session_create", "velka_session_update", "velka_session_messages",
    "velka_session_todo", "velka_store_save_state", "velka_store_set_aside", "velka_store_set_aside_dismiss",
    "install_market_skill", "get_user_profile", "log_write_frontend",
    "scheduler_create", "scheduler_list", "scheduler_get", "scheduler_update", "scheduler_delete",
    "scheduler_mark_read", "scheduler_manual_trigger", "scheduler_list_instances",
    "scheduler_get_instance", "scheduler_stop_instance"};

// The outer form of an argument refusal: key "text", command "velka_prompt" and inner text "X"
// give "invalid args `text` for command `velka_prompt`: X".
std::string wrap(const std::string& key, const std::string& command, const std::string& inner) {
  return "invalid args `" + key + "` for command `" + command + "`: " + inner;
}
// Names the key and the command twice, in the outer form and in the inner sentence: "invalid args
// `text` for command `velka_prompt`: command velka_prompt missing required key text".
std::string missing(const std::string& key, const std::string& command) {
  return wrap(key, command, "command " + command + " missing required key " + key);
}
// Lacks the "invalid args" form, because here the caller's arguments are not at fault: the command
// asked for state that the application does not hold. Where a command reads its arguments first,
// this answer also shows that they were accepted.
std::string unmanaged(const std::string& field, const std::string& command) {
  return "state not managed for field `" + field + "` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

TEST(CommandTable, HoldsEveryCommandOnceOnItsThread) {
  std::set<std::string> names;
  for (const auto& row : sorvanti::commands::command_table()) {
    // insert answers false in second for a name already seen. This is the only place where a
    // duplicate row shows up, since the set compared at the end holds a name once however often it
    // was inserted.
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    bool task = kTaskCommands.count(std::string(row.name)) > 0;
    // The row and the lookup by name are held against the same list, so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(row.runs == sorvanti::commands::Runs::Task, task) << row.name;
    EXPECT_EQ(sorvanti::commands::is_task_command(row.name), task) << row.name;
  }
  // Names outside the table, the empty one included, must count as not being task commands.
  for (std::string name : {"nope", "", "plugin:app|version"}) {
    EXPECT_FALSE(sorvanti::commands::is_task_command(name)) << name;
  }
  EXPECT_EQ(names, std::set<std::string>(kAllCommands.begin(), kAllCommands.end()));
}

TEST_F(IpcApp, EveryNameReachesItsCommandAndOtherNamesAreUnknown) {
  for (const auto& name : kAllCommands) {
    // Arguments that every command refuses or ignores, so that nothing slow or outside runs.
    auto a = call(name, json{{"preferSidecar", 1}});
    // A refusal for some other reason still proves that the name was found, and so does a success;
    // only the "not found" text means that the call went nowhere.
    if (!a.ok) {
      EXPECT_NE(a.value, "Command " + name + " not found") << name;
    }
  }
  // Matching is exact: a trailing space, a capital letter or a bare prefix must not reach a
  // command. The name comes back unchanged in the answer, so the empty one gives "Command  not
  // found" with two spaces.
  for (std::string name : {"engine_install ", "Engine_install", "log_", "plugin_x", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + name + " not found");
  }
}

// The first thing that fails decides the answer, and the order belongs to the command.
// velka_prompt without arguments complains about text before the unmanaged manager, while
// engine_workspace_start complains about instanceMgr although its request is missing too. A bytes
// payload fails at sessionId, even though that key may be left out of a JSON payload.
TEST_F(IpcApp, ArgumentRefusals) {
  // Null is not the same for all keys. For velka_prompt, null sessionId and files pass like absent
  // ones, but null text is a wrong type. For velka_config_set a null value is accepted, while a
  // missing one is refused. A template may leave createdAt out, yet null there is an error.
  struct Case {
    std::string command;
    // Holds either JSON or raw bytes, since a call can arrive in both forms.
    sorvanti::commands::Payload payload;
    // The full text. Number limits show up in two forms: timeHour 24 fits i32 and meets the
    // command's own 0 to 23 rule, so its message is not wrapped, while 4294967296 is above the i32
    // maximum of 2147483647 and already fails in the reader, with the wrapped form.
    std::string expected;
  } cases[] = {
      {"velka_prompt", json::object(), missing("text", "velka_prompt")},
      {"velka_prompt", json{{"text", "hi"}}, unmanaged("manager", "velka_prompt")},
      {"velka_prompt", json{{"text", "hi"}, {"sessionId", nullptr}, {"files", nullptr}}, unmanaged("manager", "velka_prompt")},
      {"velka_prompt", json{{"text", 5}}, wrap("text", "velka_prompt", "invalid type: integer `5`, expected a string")},
      {"velka_prompt", json{{"text", nullptr}}, wrap("text", "velka_prompt", "invalid type: null, expected a string")},
      {"velka_prompt", json{{"sessionId", 1}, {"text", "x"}},
       wrap("sessionId", "velka_prompt", "invalid type: integer `1`, expected a string")},
      {"velka_prompt", json{{"text", "x"}, {"files", "f"}},
       wrap("files", "velka_prompt", "invalid type: string \"f\", expected a sequence")},
      {"velka_prompt", std::vector<std::uint8_t>{1, 2},
       wrap("sessionId", "velka_prompt",
            "command velka_prompt expected a value for key sessionId but the IPC call used a bytes payload")},
      {"velka_prompt", json::array({"x"}), missing("text", "velka_prompt")},
      {"import_skill", json{{"projectDir", "/p"}, {"sourceDir", "/s"}}, missing("overwrite", "import_skill")},
      {"import_skill", json{{"projectDir", "/p"}, {"sourceDir", "/s"}, {"overwrite", "yes"}},
       wrap("overwrite", "import_skill", "invalid type: string \"yes\", expected a boolean")},
      {"velka_session_update", json{{"sessionId", "s"}, {"title", nullptr}}, unmanaged("store", "velka_session_update")},
      {"scheduler_list_instances", json{{"taskId", 5}},
       wrap("taskId", "scheduler_list_instances", "invalid type: integer `5`, expected a string")},
      {"engine_doctor", json{{"preferSidecar", 1}},
       wrap("preferSidecar", "engine_doctor", "invalid type: integer `1`, expected a boolean")},
      {"calendar_query_events", json{{"startTimestamp", 1.5}, {"endTimestamp", 2}},
       wrap("startTimestamp", "calendar_query_events", "invalid type: floating point `1.5`, expected i64")},
      {"calendar_query_events", json{{"startTimestamp", 1}, {"endTimestamp", 18446744073709551615u}},
       wrap("endTimestamp", "calendar_query_events", "invalid value: integer `18446744073709551615`, expected i64")},
      {"calendar_query_events", json{{"startTimestamp", 1}, {"endTimestamp", 2}, {"workspacePaths", {"a", 1}}},
       wrap("workspacePaths", "calendar_query_events", "invalid type: integer `1`, expected a string")},
      {"engine_workspace_start", json::object(),
       "state not managed for field `instanceMgr` on command `engine_workspace_start`. You must call "
       "`.manage()` before using this command"},
      {"velka_config_set", json{{"input", {{"sessionId", "s"}, {"key", "k"}, {"value", nullptr}}}},
       unmanaged("manager", "velka_config_set")},
      {"velka_config_set", json{{"input", {{"sessionId", "s"}, {"key", "k"}}}},
       wrap("input", "velka_config_set", "missing field `value`")},
      {"velka_config_set", json{{"input", "s"}},
       wrap("input", "velka_config_set", "invalid type: string \"s\", expected struct ConfigSetRequest")},
      {"scheduler_create",
       json{{"input", {{"name", "n"}, {"workspaceId", "w"}, {"workspacePath", "/p"}, {"workspaceName", "W"},
                       {"userPrompt", "u"}, {"frequency", "daily"}, {"timeHour", 24}, {"timeMinute", 0},
                       {"retryEnabled", false}, {"retryCount", 0}}}},
       "timeHour must be between 0 and 23, got 24"},
      {"scheduler_create",
       json{{"input", {{"name", "n"}, {"workspaceId", "w"}, {"workspacePath", "/p"}, {"workspaceName", "W"},
                       {"userPrompt", "u"}, {"frequency", "daily"}, {"timeHour", 9}, {"timeMinute", 0},
                       {"retryCount", 0}}}},
       wrap("input", "scheduler_create", "missing field `retryEnabled`")},
      {"scheduler_create",
       json{{"input", {{"name", "n"}, {"workspaceId", "w"}, {"workspacePath", "/p"}, {"workspaceName", "W"},
                       {"userPrompt", "u"}, {"frequency", "yearly"}, {"timeHour", 9}, {"timeMinute", 0},
                       {"retryEnabled", true}, {"retryCount", 0}}}},
       wrap("input", "scheduler_create", "unknown variant `yearly`, expected one of `daily`, `weekly`, `monthly`")},
      {"scheduler_create",
       json{{"input", {{"name", "n"}, {"workspaceId", "w"}, {"workspacePath", "/p"}, {"workspaceName", "W"},
                       {"userPrompt", "u"}, {"frequency", "daily"}, {"timeHour", 4294967296}, {"timeMinute", 0},
                       {"retryEnabled", true}, {"retryCount", 0}}}},
       wrap("input", "scheduler_create", "invalid value: integer `4294967296`, expected i32")},
      {"scheduler_update", json{{"taskId", "t"}, {"updates", {{"status", "done"}}}},
       wrap("updates", "scheduler_update", "unknown variant `done`, expected one of `active`, `paused`, `failed`")},
      {"scheduler_update", json{{"updates", json::object()}}, missing("taskId", "scheduler_update")},
      {"log_read_file", json{{"request", {{"filename", "a"}, {"offset", -1}}}},
       wrap("request", "log_read_file", "invalid value: integer `-1`, expected u64")},
      {"log_read_file", json{{"request", {"a", 1}}},
       wrap("request", "log_read_file", "invalid length 2, expected struct LogReadRequest with 3 elements")},
      {"log_write_frontend", json{{"request", {{"level", "info"}}}},
       wrap("request", "log_write_frontend", "missing field `message`")},
      {"workspace_template_write", json{{"workspacePath", "/w"}, {"template", {{"id", "a"}, {"title", "t"}, {"description", ""}, {"prompt", "p"}, {"createdAt", nullptr}}}},
       wrap("template", "workspace_template_write", "invalid type: null, expected u64")},
      {"velka_session_create", json{{"input", {{"directory", "/d"}, {"agents", {{{"agentType", "a"}}}}}}},
       wrap("input", "velka_session_create", "missing field `whenToUse`")},
      {"velka_session_create", json{{"input", {{"directory", "/d"}, {"hooks", {{"Stop", {{{"hooks", nullptr}}}}}}}}},
       wrap("input", "velka_session_create", "invalid type: null, expected a sequence")},
      {"write_kestrova_config", json{{"scope", "global"}, {"projectDir", ""}, {"content", nullptr}},
       wrap("content", "write_kestrova_config", "invalid type: null, expected struct KestrovaConfig")},
  };
  for (auto& c : cases) {
    auto a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.command;
    // Compared whole and not by a fragment, so any change of wording in a reader breaks the rows
    // that quote it.
    EXPECT_EQ(a.value, c.expected) << c.command;
  }
}

// Builds the argument reader by hand, so no application or state is involved. The command name
// given to it serves only the error texts here, which is why a made-up "c" will do.
TEST(RequestRecords, FieldsAndForms) {
  // engine_workspace_start's request without workspacePath.
  auto start = Args("engine_workspace_start", json{{"request", {{"workspaceId", "w"}}}})
                   .get<sorvanti::commands::EngineWorkspaceStartRequest>("request");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), wrap("request", "engine_workspace_start", "missing field `workspacePath`"));

  // Absent and null differ for the last two update fields only.
  auto upd = Args("scheduler_update", json{{"updates", {{"name", nullptr}, {"latestSessionId", nullptr}, {"lastRunAt", 5}}}})
                 .get<sorvanti::commands::UpdateTaskInput>("updates");
  // The result may be read only when it holds a value, so a failed read has to end the test before
  // the lines below use it.
  ASSERT_TRUE(upd) << upd.error();
  // For name, null reads like a key that was left out: the optional stays empty.
  EXPECT_FALSE(upd->name);
  // Here null has a state of its own, distinct from the absent one checked for upd2 below, so the
  // code receiving the update can tell the two apart.
  EXPECT_TRUE(upd->latest_session_id.is_null());
  EXPECT_TRUE(upd->last_run_at.has_value());
  EXPECT_EQ(upd->last_run_at.value, 5);
  auto upd2 = Args("scheduler_update", json{{"updates", json::object()}}).get<sorvanti::commands::UpdateTaskInput>("updates");
  ASSERT_TRUE(upd2);
  EXPECT_TRUE(upd2->latest_session_id.absent());
  EXPECT_TRUE(upd2->last_run_at.absent());

  // The array form in field order reads like the object form; extra keys are ignored.
  auto arr = Args("c", json{{"r", {"w", "/p", "remote", nullptr}}}).get<sorvanti::commands::EngineWorkspaceStartRequest>("r");
  // Position decides the field: "w" is the workspace id, "/p" the path, "remote" the mode, and the
  // closing null fills the fourth place.
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->workspace_path, "/p");
  EXPECT_EQ(arr->mode, "remote");
  auto obj = Args("c", json{{"r", {{"workspaceId", "w"}, {"workspacePath", "/p"}, {"extra", 1}}}})
                 .get<sorvanti::commands::EngineWorkspaceStartRequest>("r");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->mode);
  auto longer = Args("c", json{{"r", {"w", "/p", nullptr, nullptr, 1}}}).get<sorvanti::commands::EngineWorkspaceStartRequest>("r");
  // The record has four places, so the fifth value is refused. Surplus array values are an error,
  // whereas the surplus key "extra" in the object form above was passed over.
  EXPECT_EQ(longer.error(), wrap("r", "c", "invalid length 5, expected fewer elements in array"));

  // A template of four values has createdAt 0.
  auto tmpl = Args("c", json{{"t", {"id", "title", "", "prompt"}}}).get<sorvanti::workspace::WorkspaceTemplate>("t");
  ASSERT_TRUE(tmpl) << tmpl.error();
  EXPECT_EQ(tmpl->created_at, 0u);
  auto short_tmpl = Args("c", json{{"t", {"id", "title", ""}}}).get<sorvanti::workspace::WorkspaceTemplate>("t");
  // Three values stop short of prompt, which is required. The message still says 5 elements,
  // because it counts createdAt although that one may be missing.
  EXPECT_EQ(short_tmpl.error(), wrap("t", "c", "invalid length 3, expected struct WorkspaceTemplate with 5 elements"));

  // Session creation carries the configuration sections.
  auto session = Args("c", json{{"i", {{"directory", "/d"},
                                       {"mcpServers", {{{"name", "m"}}}},
                                       {"hooks", {{"Stop", {{{"matcher", "x"}}}}}},
                                       {"settings", {{"k", 1}}}}}})
                     .get<sorvanti::commands::SessionCreateRequest>("i");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->mcp_servers->at(0).name, "m");
  // The entry gives a matcher and no hooks list, and still reads. Leaving hooks out is allowed,
  // but a null there is refused, as a row in ArgumentRefusals shows.
  EXPECT_EQ(session->hooks->at("Stop").at(0).matcher, "x");
  EXPECT_EQ((*session->settings)["k"], 1);
  // A section that was not sent stays an empty optional and does not turn into an empty list.
  EXPECT_FALSE(session->commands);
}

// Calls the handler directly instead of using the fixture's helper, because its return value is
// part of what is tested.
TEST_F(IpcApp, TaskArgumentErrorsAreAnsweredFromTheTask) {
  auto handle = app_->handle();
  // Shared with the responder, which may be called on another thread and must still find the
  // promise alive if this test has already ended.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  fw::Invocation inv{"velka_prompt", json::object(), fw::Responder([p](bool ok, json v) {
                       // The thread id is taken inside the responder, so it names the thread that
                       // answered and not the one that asked.
                       p->set_value({ok, std::move(v), std::this_thread::get_id(), {}});
                     })};
  // True means only that the name was recognised. The call itself fails, and that arrives later
  // through the responder.
  EXPECT_TRUE(sorvanti::commands::invoke_handler(*handle, inv));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = f.get();
  EXPECT_EQ(a.value, missing("text", "velka_prompt"));
  // Even an argument error has to come from the task's thread, not straight back on the caller's.
  EXPECT_NE(a.thread, std::this_thread::get_id());

  // An unknown name leaves the call unanswered for the framework.
  bool answered = false;
  fw::Invocation unknown{"nope", json::object(), fw::Responder([&](bool, json) { answered = true; })};
  // False hands the call back with its responder unused, leaving the caller to give the answer.
  EXPECT_FALSE(sorvanti::commands::invoke_handler(*handle, unknown));
  EXPECT_FALSE(answered);
  unknown.responder = fw::Responder();
}

TEST_F(IpcApp, TaskCommandsAreAnsweredWhileTheCommandThreadIsBusy) {
  // Hold the command thread: a UI command waits for it, a task command does not.
  auto handle = app_->handle();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  // The job blocks on a shared future, so the command thread stays occupied until release is set
  // further down.
  handle->post_to_command_thread([&holding, released] {
    holding = true;
    released.wait();
  });
  // Waits until the job is really running. Being queued is not enough, as the checks below rely on
  // the thread being held.
  ASSERT_TRUE(test_support::wait_until([&] { return holding.load(); }));

  // The release comes only later in this test, so an answer at this point cannot have passed
  // through the held thread.
  auto task = call("engine_workspace_list_all", json::object());
  EXPECT_FALSE(task.text.empty());  // answered (without the engine set up, with its refusal)

  std::promise<Answer> ui_answer;
  auto ui = ui_answer.get_future();
  // Uses dispatch, which returns without the answer; waiting for it here would block, because the
  // release is still to come. The answer's text field is borrowed to note whether the responder
  // ran on the command thread.
  app_->dispatch(fw::Invocation{"log_get_path", json::object(), fw::Responder([&ui_answer, handle](bool ok, fw::Answer v) {
                                  ui_answer.set_value({ok, json(v), std::this_thread::get_id(),
                                                       handle->on_command_thread() ? "command thread" : ""});
                                })});
  // Running into the timeout is the good outcome here, so the test always spends these 200
  // milliseconds. An answer within them would mean that the command did not wait for its thread.
  EXPECT_EQ(ui.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  // Once the thread is free the queued command must get its turn; the ten seconds are only an
  // upper limit.
  ASSERT_EQ(ui.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = ui.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "command thread");
}

TEST_F(IpcApp, EngineInstallAnswersHowToInstall) {
  // The command takes no arguments, so a null payload is as good as an empty object.
  auto a = call("engine_install", json(nullptr));
  ASSERT_TRUE(a.ok);
  // There are two levels of success: the call is answered normally, while the record inside
  // reports that nothing was installed, with status -1 and the advice in stderr.
  EXPECT_EQ(a.value["ok"], false);
  EXPECT_EQ(a.value["status"], -1);
  EXPECT_EQ(a.value["stdout"], "");
  // Only the variable's name is looked for, so the rest of the advice can be reworded freely.
  EXPECT_NE(a.value["stderr"].get<std::string>().find("VELKA_BIN_PATH"), std::string::npos);
}

}  // namespace
