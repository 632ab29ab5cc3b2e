// The command dispatcher: finds each call from the page by its name among the program's 67
// commands, reads its arguments, runs it on the command thread or as a task on the runtime, and
// answers it exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

// Answers keep the key order they were written in (records answer in declared order).
using Outcome = sv::Result<nlohmann::ordered_json, std::string>;

enum class Runs { Ui, Task };

// A command run at once on the thread that delivered the call.
using UiBody = Outcome (*)(fw::AppHandle& app, const Args& args);
// A command run as a task on the runtime; `app` stays alive while it runs.
using TaskBody = boost::asio::awaitable<Outcome> (*)(std::shared_ptr<fw::AppHandle> app, Args args);

// One argument (or state object) a command not built yet still reads, so that calls are
// refused with the same texts as they will be once it is built.
struct PendingArg {
  std::string_view key;
  sv::Status (*read)(fw::AppHandle& app, const Args& args, std::string_view key);
};

struct CommandRow {
  CommandRow(std::string_view n, Runs r, UiBody body) : name(n), runs(r), ui(body) {}
  CommandRow(std::string_view n, Runs r, TaskBody body) : name(n), runs(r), task(body) {}
  CommandRow(std::string_view n, Runs r, std::vector<PendingArg> args = {})
      : name(n), runs(r), pending(std::move(args)) {}

  std::string_view name;
  Runs runs;
  UiBody ui = nullptr;
  TaskBody task = nullptr;
  std::vector<PendingArg> pending;  // used when neither body is set
};

// All commands, in table order.
const std::vector<CommandRow>& command_table();

// The answer of a command whose subsystem is not part of this build.
std::string not_available_text(std::string_view command);

// Handles one call: false (the call untouched) for a name that is no command; otherwise the call
// is answered here (UI commands) or by the task started here (task commands).
bool invoke_handler(fw::AppHandle& app, fw::Invocation& call);

// engine_install: guided install is not offered on this platform.
Outcome engine_install();

}  // namespace sorvanti::commands
