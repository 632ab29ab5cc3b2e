// The answer keys each command row names (printed into commands.json for the page's command map)
// against the answers the commands really give: called through the dispatcher where the command
// needs nothing but its folders, and for the others from their writers with every value set,
// which must give the same keys as the row (no key left out when it has a value, none added).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/engine.h"
#include "commands/engine_workspaces.h"
#include "agent_config/outside_tool.h"
#include "sorvanti/framework/plugins.h"
#include "ipc_fixture.h"
#include "scheduler/records.h"
#include "test_support.h"
#include "sorvanti/json_writer.h"
#include "sessions/event_logger.h"
#include "sessions/manager.h"
#include "sessions/records.h"
#include "sessions/store.h"
#include "workspace/settings.h"

namespace {

using namespace ipc_test;
namespace cmd = sorvanti::commands;
using ojson = nlohmann::ordered_json;

// The keys the command's row names; none when it names none.
std::vector<std::string> row_keys(std::string_view name) {
  for (const auto& row : cmd::command_table()) {
    // A row without a key function gives an empty list, the same result as an unknown name; the
    // first test therefore also checks that the list is not empty.
    if (row.name == name) return row.answer_keys ? row.answer_keys() : std::vector<std::string>{};
  }
  // Marks the test as failed but goes on, since a function that returns a value cannot use the
  // ASSERT forms.
  ADD_FAILURE() << "no command " << name;
  return {};
}

// The keys of a written answer, as the page receives it (the text keeps the written order).
std::vector<std::string> answer_keys(const Answer& a) {
  // nlohmann::json sorts object keys, so the text is parsed into the ordered type to keep them as
  // written.
  ojson v = ojson::parse(a.text);
  // A list is judged by its first record alone. An empty list gives no keys, and so fails against
  // a row that names some instead of passing unnoticed.
  if (v.is_array()) {
    if (v.empty()) return {};
    v = v[0];
  }
  return cmd::keys_in(v);
}

TEST_F(IpcApp, AnswersCarryTheKeysTheirRowsName) {
  const fs::path project = root_ / "project";
  const fs::path workspace = root_ / "w";
  fs::create_directories(workspace);
  // The source folder for the import_skill call further down, which in turn gives
  // list_local_skills something to list.
  test_support::write_file(root_ / "skill" / "SKILL.md", "---\nname: s\ndescription: d\n---\n");
  // Makes sure log_list_files has a file to list, so that there is a record whose keys can be
  // compared.
  test_support::write_file(logs_dir() / "sorvanti-1.log", "a line\n");
  const json tmpl = {{"id", "t1"}, {"title", "T"}, {"description", "D"}, {"prompt", "P"}, {"createdAt", 1}};
  // In order: later calls read what earlier ones made. Every answer here is a record or a list
  // with at least one record.
  struct Call {
    std::string name;
    json args;
  };
  // Writers stand before their readers: workspace_template_write before workspace_template_list,
  // import_skill before list_local_skills. Moving a list call ahead of its writer could leave it
  // with an empty array and no keys.
  const std::vector<Call> calls = {
      {"engine_install", json::object()},
      {"log_list_files", json::object()},
      {"workspace_bootstrap", json::object()},
      {"workspace_create", {{"folderPath", workspace.string()}, {"name", "W"}, {"preset", "minimal"}}},
      {"workspace_add_authorized_root", {{"workspacePath", workspace.string()}, {"folderPath", "/data"}}},
      // With a profile: the settings leave the key out when there is none.
      {"workspace_kestrova_write",
       {{"workspacePath", workspace.string()},
        {"config",
         {{"version", 1},
          {"authorizedRoots", {workspace.string()}},
          {"userProfile",
           {{"userId", "u"}, {"userName", "U"}, {"email", "u@example.com"}, {"avatar", ""}, {"methodId", "m"}}}}}}},
      {"workspace_kestrova_read", {{"workspacePath", workspace.string()}}},
      {"workspace_template_write", {{"workspacePath", workspace.string()}, {"template", tmpl}}},
      {"workspace_template_list", {{"workspacePath", workspace.string()}}},
      {"global_template_write", {{"template", tmpl}}},
      {"global_template_list", json::object()},
      {"import_skill", {{"projectDir", project.string()}, {"sourceDir", (root_ / "skill").string()}, {"overwrite", false}}},
      {"list_local_skills", {{"projectDir", project.string()}}},
      {"read_kestrova_config", {{"scope", "project"}, {"projectDir", project.string()}}},
      {"updater_environment", json::object()},
      {"reset_dovuduvo_cache", json::object()},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto a = call(c.name, c.args);
    // Stops the whole test at the first refused call, since later ones may read what this one
    // should have made.
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(answer_keys(a), row_keys(c.name)) << a.text;
    // Without this, a row that names no keys and an answer without keys would compare equal and
    // prove nothing.
    EXPECT_FALSE(row_keys(c.name).empty());
  }
}

// Fills the structs by hand and passes them to the writers, so no running application is needed. A
// member left empty could drop its key from the written record, so a new optional member needs a
// value here too.
TEST(AnswerKeys, RecordsWithEveryValueSetHaveTheKeysTheirRowsName) {
  // Values are given by position here, so a member inserted in the middle of one of these structs
  // shifts all that follow it.
  cmd::EngineStatus status{true, "ws-1", "127.0.0.1", 4096, 1234, 2, "remote"};
  cmd::EngineDoctorReport doctor{true, true, "/usr/bin/velka", "1.2.3", true, {"a note"}, 0, "usage", "warning"};
  sorvanti::velka::VelkaConnectResult connected{true, "s-1", "/work"};
  sorvanti::velka::SessionRecord session{"s-1", "Title", "/work", 1, 2, "idle", "model", "mode",
                                         "ws://127.0.0.1:4096/acp", "sess-1"};
  sorvanti::velka::StoredPermissionOption option;
  option.option_id = "allow";
  option.label = "Allow";
  option.description = "Once";
  option.metadata = std::map<std::string, json>{{"kind", "allow_once"}};
  sorvanti::velka::PermissionRecord permission{"p-1", "s-1", "edit", "Edit a file", {option}, "pending", 3,
                                               json{{"k", 1}}};
  sorvanti::scheduler::ScheduledTask task;
  task.weekdays = std::vector<std::int32_t>{1};
  task.day_of_month = 3;
  task.last_run_at = 4;
  task.next_run_at = 5;
  task.latest_session_id = "s-1";
  sorvanti::scheduler::TaskInstance run;
  run.session_id = "s-1";
  run.completed_at = 6;
  run.error_message = "failed";
  sorvanti::velka::CalendarEvent event{1, "e", "s-1", "/work", "W", "session", "completed", 2, "t", "i",
                                       "cron", "Task", "Title", 3, 4, 1};
  // This writer produces text rather than a JSON value, so the event is parsed back in the table
  // below. Taking the text moves from the writer, which makes it good for one row.
  sv::JsonWriter event_text;
  sorvanti::velka::write_answer(event_text, event);
  sorvanti::workspace::WorkspaceKestrovaConfig settings;
  settings.workspace = sorvanti::workspace::WorkspaceKestrovaWorkspace{"W", 7, "minimal"};
  settings.authorized_roots = {"/work"};
  settings.user_profile = sorvanti::workspace::UserProfile{"u", "User", "u@example.com", "a.png", "m"};

  struct Case {
    std::string command;
    ojson written;
  };
  // The list command velka_permission_list stands here with a single record, just as the call test
  // looks at the first element only. updater_environment appears twice, with and without its
  // second argument, because both forms must give the same keys.
  const std::vector<Case> cases = {
      {"engine_workspace_start", cmd::serialize_engine_status(status)},
      {"engine_doctor", cmd::serialize_doctor_report(doctor)},
      {"velka_connect", sorvanti::velka::serialize_velka_connect_result(connected)},
      {"velka_store_save_state", ojson(sorvanti::velka::save_state_payload("/data", std::string("disk full")))},
      {"velka_store_set_aside",
       ojson(sorvanti::velka::set_aside_answer(
           "/data", sorvanti::velka::SetAsideHistory{{"velka-store.json.journal-2.damaged"}, 5, {"s-1"}, 3},
           [](const std::string&) { return sorvanti::velka::SessionName{true, "Title"}; }))},
      {"velka_session_get", sorvanti::velka::to_answer(session)},
      {"velka_permission_list", sorvanti::velka::to_answer(permission)},
      {"calendar_query_events", ojson::parse(std::move(event_text).take())},
      {"scheduler_get", sorvanti::scheduler::to_json(task)},
      {"scheduler_get_instance", sorvanti::scheduler::to_json(run)},
      {"workspace_kestrova_read", settings.to_json()},
      {"updater_environment", fw::updater_environment("/opt/sorvanti/bin/sorvanti", std::string("busy"))},
      {"updater_environment", fw::updater_environment("/Volumes/Sorvanti/Sorvanti.app/Contents/MacOS/sorvanti")},
      {"reset_dovuduvo_cache", sorvanti::agent_config::cache_reset_answer({{"/a"}, {"/b"}, {"/c: failed"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The record is printed on a mismatch because the trace holds only the command name, which two
    // rows share.
    EXPECT_EQ(cmd::keys_in(c.written), row_keys(c.command)) << c.written.dump();
  }
}

}  // namespace
