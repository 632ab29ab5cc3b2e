// The process plugin: exit and restart of the program.
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "sorvanti/framework/plugins.h"

namespace fw::plugins {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  std::vector<std::string> commands() const override { return {"exit", "restart"}; }
  void init(AppHandle&) override { (void)program_path(); }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    if (command == "exit") {
      int code = 0;
      if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
        const json& c = args["code"];
        if (!c.is_number_integer() || c.get<std::int64_t>() < INT32_MIN || c.get<std::int64_t>() > INT32_MAX) {
          r.reject("invalid args `code` for command `exit`: expected i32");
          return;
        }
        code = static_cast<int>(c.get<std::int64_t>());
      }
      r.resolve(nullptr);
      app.exit(code);
      return;
    }
    if (command == "restart") {
      // Start a new copy with the same arguments, then end this one. The new copy, started
      // while this one still holds the single-instance lock, waits for nothing: it hands over
      // only if this copy is still running, so end first and let the child find the lock free.
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> args_v;
      for (std::size_t s = 0; s < all.size();) {
        auto e = all.find('\0', s);
        if (e == std::string::npos) e = all.size();
        args_v.push_back(all.substr(s, e - s));
        s = e + 1;
      }
      // The program file by its path, not this process's own image: after an update the path
      // holds the new program.
      const std::string program = program_path().empty() ? std::string("/proc/self/exe") : program_path().string();
      r.resolve(nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        // The new copy gets none of this copy's descriptors (sockets, pipes, the lock).
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // The child waits for its parent to end so that the new copy finds the lock free.
        pid_t parent = ::getppid();
        while (::getppid() == parent) ::usleep(50 * 1000);
        std::vector<char*> argv;
        for (auto& a : args_v) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      }
      app.exit(0);
      return;
    }
    r.reject(fmt::format("Command plugin:process|{} not found", command));
  }
};

}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<ProcessPlugin>(); }

}  // namespace fw::plugins
