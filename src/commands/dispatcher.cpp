#include "commands/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>

#include "commands/areas.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"

namespace sorvanti::commands {

namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::dispatcher";
namespace asio = boost::asio;

std::vector<CommandRow> join_areas() {
  std::vector<CommandRow> table;
  for (auto rows : {engine_rows(), auth_rows(), calendar_rows(), sessions_rows(), workspace_rows(),
                    skills_rows(), logs_rows(), scheduler_rows()}) {
    table.insert(table.end(), rows.begin(), rows.end());
  }
  return table;
}

const std::unordered_map<std::string_view, const CommandRow*>& index_by_name() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandRow*>();
    for (const auto& row : command_table()) m->emplace(row.name, &row);
    return m;
  }();
  return *index;
}

// Whether every text and key of the value is UTF-8 (a JSON text answer is written valid).
bool writable(const nlohmann::ordered_json& v) {
  if (fw::is_json_text_answer(v)) return true;
  if (v.is_string()) return sv::utf8::valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& item : v)
      if (!writable(item)) return false;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!sv::utf8::valid_utf8(it.key()) || !writable(it.value())) return false;
  }
  return true;
}

void answer(fw::Responder& responder, Outcome outcome) {
  if (!outcome) {
    responder.reject(json(std::move(outcome).error()));
    return;
  }
  // A value that cannot be written as JSON (text that is not UTF-8) fails with the writer's
  // message instead. The value is only checked; the writer runs for the message alone.
  if (!writable(*outcome)) {
    try {
      (void)outcome->dump();
    } catch (const nlohmann::ordered_json::exception& e) {
      responder.reject(json(std::string(e.what())));
      return;
    }
  }
  responder.resolve(std::move(*outcome));
}

asio::awaitable<void> run_task(const CommandRow* row, std::shared_ptr<fw::AppHandle> app, Args args,
                               fw::Responder responder) {
  Outcome outcome = sv::err(std::string());
  try {
    outcome = co_await row->task(app, std::move(args));
  } catch (const std::exception& e) {
    SV_ERROR("command {} failed: {}", row->name, e.what());
    outcome = sv::err(fmt::format("Command {} failed: {}", row->name, e.what()));
  }
  answer(responder, std::move(outcome));
  // The answer is out. A task that never had to wait (most of them) would now have co_spawn
  // post its end once more, and the pool wake a second, idle thread for that step alone; a
  // continuation on this thread, which ends the task here after this step, costs no wake.
  // That last step holds nothing: when the program ends before it runs, it is dropped with the
  // runtime, and must not hold the application (which owns the runtime) alive for good.
  app.reset();
  responder = fw::Responder();
  co_await asio::defer(asio::use_awaitable);
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = join_areas();
  return table;
}

std::string not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available in this build", command);
}

std::vector<std::string> keys_in(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  if (!record.is_object()) return keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

bool is_task_command(std::string_view command) {
  const auto& index = index_by_name();
  auto it = index.find(command);
  return it != index.end() && it->second->runs == Runs::Task;
}

bool invoke_handler(fw::AppHandle& app, fw::Invocation& call) {
  const auto& index = index_by_name();
  auto it = index.find(call.command);
  if (it == index.end()) return false;
  const CommandRow* row = it->second;
  Args args(call.command, std::move(call.payload));
  if (row->runs == Runs::Ui) {
    Outcome outcome = sv::err(std::string());
    try {
      outcome = row->ui(app, args);
    } catch (const std::exception& e) {
      SV_ERROR("command {} failed: {}", row->name, e.what());
      outcome = sv::err(fmt::format("Command {} failed: {}", row->name, e.what()));
    }
    answer(call.responder, std::move(outcome));
    return true;
  }
  // The task starts on a runtime thread, where co_spawn runs its first step at once.
  auto task = std::make_shared<asio::awaitable<void>>(
      run_task(row, app.shared_from_this(), std::move(args), std::move(call.responder)));
  app.start_on_runtime([exec = app.executor(), task] { asio::co_spawn(exec, std::move(*task), asio::detached); });
  return true;
}

}  // namespace sorvanti::commands
