// The shell plugin: programs started with their output as line events, and kill. Nothing goes
// through a shell. Events go out as "shell-event" {pid, event, payload} with event "Stdout",
// "Stderr" (payload: the line), "Error" (the text) or "Terminated" ({code, signal}).
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/process.h"

namespace fw::plugins {
namespace {

// Starts allowed programs for a page, relays their output as events and kills them on request. A
// spawn checks the command scope, builds the command, records the child by pid and starts a
// coroutine that forwards its events until it terminates. This map is shared by the plugin and
// those coroutines through a shared pointer, and its mutex guards each access. A pid is therefore
// killable from the moment it is recorded until its coroutine removes it.
struct Children {
  std::mutex mu;
  std::map<pid_t, std::shared_ptr<sv::process::Child>> by_pid;
};

// An entry must match both the name and the sidecar flag, which counts as false when absent: an
// entry for "git" alone does not allow a sidecar "git". Malformed entries are skipped, and an
// empty list allows nothing.
bool program_allowed(const std::string& program, bool sidecar, const CommandScope& scope) {
  for (const auto& e : scope.allow) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    if (e["name"].get<std::string>() == program && e.value("sidecar", false) == sidecar) return true;
  }
  return false;
}

class Shell final : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  std::vector<std::string> commands() const override { return {"spawn", "kill"}; }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    handle_scoped(app, command, args, CommandScope{}, std::move(r));
  }
  void handle_scoped(AppHandle& app, const std::string& command, const json& args, const CommandScope& scope,
                     Responder r) override {
    if (command == "spawn") {
      if (!args.is_object() || !args.contains("program") || !args["program"].is_string()) {
        return r.reject("invalid args `program` for command `spawn`");
      }
      std::string program = args["program"].get<std::string>();
      bool sidecar = args.value("sidecar", false);
      if (!program_allowed(program, sidecar, scope)) {
        return r.reject(fmt::format("Scoped command {} not found", program));
      }
      // The scope was checked against the name as given. For a sidecar only the last path
      // component is then used, so "bin/tool" runs "tool" from the resources folder and cannot
      // point outside it.
      sv::process::Command cmd;
      // A sidecar ships beside the executable.
      cmd.program = sidecar ? (app.paths().resources / std::filesystem::path(program).filename()).string() : program;
      if (args.contains("args") && args["args"].is_array()) {
        for (const auto& a : args["args"]) if (a.is_string()) cmd.args.push_back(a.get<std::string>());
      }
      const json opts = args.value("options", json::object());
      if (opts.is_object()) {
        if (opts.contains("cwd") && opts["cwd"].is_string()) cmd.cwd = opts["cwd"].get<std::string>();
        if (opts.contains("env") && opts["env"].is_object()) {
          for (auto it = opts["env"].begin(); it != opts["env"].end(); ++it) {
            if (it.value().is_string()) cmd.env[it.key()] = it.value().get<std::string>();
          }
        }
      }
      auto sp = sv::process::spawn(app.executor(), cmd);
      if (!sp) return r.reject(sp.error());
      pid_t pid = sp->child->pid();
      {
        // The child is recorded before the coroutine starts, so the removal at the coroutine's end
        // cannot run ahead of the insertion.
        std::lock_guard l(children_->mu);
        children_->by_pid[pid] = sp->child;
      }
      auto handle = app.shared_from_this();
      auto events = sp->events;
      // The coroutine holds its own reference to the map, so it can still remove its entry if the
      // plugin is destroyed first.
      auto children = children_;
      boost::asio::co_spawn(app.executor(), [handle, events, children, pid]() -> boost::asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          sv::process::Event ev = co_await events->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) break;
          json out{{"pid", pid}};
          switch (ev.kind) {
            case sv::process::Event::Kind::Stdout: out["event"] = "Stdout"; out["payload"] = ev.line; break;
            case sv::process::Event::Kind::Stderr: out["event"] = "Stderr"; out["payload"] = ev.line; break;
            case sv::process::Event::Kind::Error: out["event"] = "Error"; out["payload"] = ev.line; break;
            case sv::process::Event::Kind::Terminated:
              out["event"] = "Terminated";
              // An unset code or signal becomes null: a program that ends with code 3 and no
              // signal gives {"code": 3, "signal": null}.
              out["payload"] = json{{"code", ev.code ? json(*ev.code) : json()}, {"signal", ev.signal ? json(*ev.signal) : json()}};
              break;
          }
          handle->emit("shell-event", out);
          if (ev.kind == sv::process::Event::Kind::Terminated) break;
        }
        // Reached after Terminated or a receive error. From here on a kill for this pid is
        // rejected.
        std::lock_guard l(children->mu);
        children->by_pid.erase(pid);
      }, boost::asio::detached);
      return r.resolve(pid);
    }
    if (command == "kill") {
      pid_t pid = args.is_object() ? args.value("pid", 0) : 0;
      // The pointer is copied under the lock and used after it is released, so the child object
      // stays alive even if its coroutine removes the entry meanwhile.
      std::shared_ptr<sv::process::Child> child;
      {
        std::lock_guard l(children_->mu);
        if (auto it = children_->by_pid.find(pid); it != children_->by_pid.end()) child = it->second;
      }
      // Only children this plugin started can be killed.
      if (!child) return r.reject(fmt::format("no process {} was started here", pid));
      auto st = child->kill();
      return st ? r.resolve(nullptr) : r.reject(st.error());
    }
    r.reject(fmt::format("Command plugin:shell|{} not found", command));
  }

 private:
  std::shared_ptr<Children> children_ = std::make_shared<Children>();
};

}  // namespace

std::unique_ptr<Plugin> shell() { return std::make_unique<Shell>(); }

}  // namespace fw::plugins
