/*
 * Finds the agent's CLI on disk, starts it on a free loopback port and waits until it prints its
 * ready line. The search ends at the first hit and keeps notes of what it tried for the error
 * text. A launch finds a port, holds it with a listening socket, builds the command, lets the port
 * go and only then spawns, because the agent has to bind that port itself. A detached task reads
 * the agent's output and shares a one-slot channel and atomic flags with the launch. The process
 * handle enters the caller's table only once the agent is ready.
 */
#include "sorvanti/utf8.h"
#include "engine/velka_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "sorvanti/fsutil.h"
#include "sorvanti/own_strand.h"
#include "sorvanti/text.h"
#include "sorvanti/log.h"

namespace sorvanti::velka {
namespace {

constexpr std::string_view kLogTarget = "sorvanti::velka::velka_cli";

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

// The package index put into PIP_INDEX_URL for the bundled Python, unless the user set one.
constexpr std::string_view kPackageIndex = "https://pypi.org/simple";

// The level is tested here, after the caller has built the message and the fields, so the
// arguments of a log call are evaluated even when its level is off.
void log_fields(sv::log::Level level, std::uint32_t line, std::string_view message,
                std::vector<sv::log::Field> fields) {
  if (sv::log::enabled(level, kLogTarget)) sv::log::write(level, kLogTarget, line, message, fields);
}
// A macro so that __LINE__ gives the line of the call. The level is a bare enumerator name such as
// Warn, and each further argument is a braced pair of name and value.
#define CLI_LOG(level, message, ...) \
  log_fields(::sv::log::Level::level, __LINE__, message, {__VA_ARGS__})

using sv::text::trim;

bool is_valid_utf8(std::string_view s) { return sv::utf8::valid_utf8(s); }

// The test for a regular file comes first because a folder usually carries the execute bit too,
// and access() alone would accept it.
bool is_executable_regular_file(const fs::path& p) {
  return is_regular_entry(p) && ::access(p.c_str(), X_OK) == 0;
}

// A candidate of the search: "velka" must also be executable.
bool candidate_found(const fs::path& p) {
  // A velka.js is handed to node as an argument and needs no execute bit; a plain velka found by
  // the search may be started directly, so it does.
  if (p.filename() == "velka") return is_executable_regular_file(p);
  return is_regular_entry(p);
}

// Copies the value, since the pointer from getenv can be invalidated by a later change of the
// environment. A variable set to nothing gives an empty string, not none, and callers test for
// that themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The npm global prefix as the user configured it (environment, then ~/.npmrc); none when
// npm's built-in default applies (that is /usr/local or /usr, searched anyway).
std::optional<fs::path> npm_global_prefix(const std::optional<fs::path>& home) {
  // The lower-case name is asked first. A blank or relative value does not end the search: the
  // next name is tried, then ~/.npmrc.
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (auto v = env_text(name)) {
      std::string t(trim(*v));
      if (!t.empty() && t.front() == '/') return fs::path(t);
    }
  }
  if (!home) return std::nullopt;
  std::ifstream in(*home / ".npmrc");
  std::string line;
  while (in && std::getline(in, line)) {
    std::string t(trim(line));
    if (t.rfind("prefix", 0) != 0) continue;
    auto eq = t.find('=');
    // Only blanks may stand between the key and the equals sign, so a longer key that merely
    // starts with "prefix" is passed over. For "prefix = ~/.npm-global" the sign is at 7, the text
    // between is one blank, and the value becomes .npm-global under the home folder.
    if (eq == std::string::npos || trim(t.substr(6, eq - 6)) != "") continue;
    std::string value(trim(t.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The "~/" is cut off before joining because no shell expands it here, and the remainder has
    // to be relative to land under the home folder.
    if (value.rfind("~/", 0) == 0) value = (*home / value.substr(2)).string();
    // The first line with an absolute value wins; a line with a relative or empty one is skipped
    // and reading goes on.
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

fs::path executable_dir() {
  std::error_code ec;
  // The link in /proc leads to the running program whatever the current folder is. If it can't be
  // read, the current folder stands in, and the error code overload keeps that from throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locator

bool is_regular_entry(const fs::path& path) {
  // stat follows symbolic links, so a link to a script, as npm puts into its bin folder, counts as
  // a regular file, while a dangling link or an unreadable path gives false.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

fs::path bundled_cli_relative() {
  return fs::path("velka-cli-dist") / "node_modules" / "@velka-ai" / "velka-cli" / "bundle" /
         "velka.js";
}

std::optional<fs::path> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env_text(name)) {
      // The value is tested trimmed but returned as it stands. A blank HOME, or one that isn't
      // valid UTF-8, falls through to USERPROFILE.
      if (!trim(*v).empty() && is_valid_utf8(*v)) return fs::path(*v);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_path(std::string_view file_name) {
  auto path_var = env_text("PATH");
  if (!path_var) return std::nullopt;
  // A view into path_var, which therefore has to live as long as the loop.
  std::string_view rest = *path_var;
  while (true) {
    // When no colon is left, sep is npos and substr takes the whole remainder, so the last entry
    // is still tried before the loop ends. "/a::/b" gives "/a", an empty entry that is skipped,
    // and "/b".
    auto sep = rest.find(':');
    std::string_view entry = rest.substr(0, sep);
    // An empty or relative entry names a folder relative to the current one: a file dropped
    // there must not be taken for the CLI.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(std::string(entry)) / std::string(file_name);
      if (candidate_found(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 1);
  }
  return std::nullopt;
}

// The steps are in order of precedence, and each returns at its first hit. Every miss adds a note,
// so when nothing is found the notes tell the whole search; the path is then left unassigned, and
// in_path is set only by a hit on PATH.
CliLocation locate_agent_cli(const fw::AppHandle* app) {
  CliLocation out;
  auto& notes = out.notes;

  // 1. The copy in the resource folder.
  if (app) {
    fs::path script = app->paths().resources / bundled_cli_relative();
    if (is_regular_entry(script)) {
      notes.push_back(fmt::format("Found in sidecar bundle: {}", script.string()));
      out.path = script;
      return out;
    }
    notes.push_back(fmt::format("Sidecar bundle checked but not found: {}", script.string()));
  } else {
    notes.emplace_back("No AppHandle provided, skipping sidecar check");
  }

  // 2. VELKA_BIN_PATH.
  if (auto v = env_text("VELKA_BIN_PATH"); v && is_valid_utf8(*v)) {
    std::string t(trim(*v));
    if (!t.empty()) {
      fs::path candidate(t);
      if (is_regular_entry(candidate)) {
        notes.push_back(fmt::format("Using VELKA_BIN_PATH: {}", candidate.string()));
        out.path = candidate;
        return out;
      }
      notes.push_back(fmt::format("VELKA_BIN_PATH set but missing: {}", candidate.string()));
    }
  }

  // 3. PATH.
  auto hit = find_in_path("velka.js");
  // The whole of PATH is searched for velka.js before velka is looked for at all, so a velka.js in
  // the last folder wins over a velka in the first.
  if (!hit) hit = find_in_path("velka");
  if (hit) {
    notes.push_back(fmt::format("Found in PATH: {}", hit->string()));
    out.path = *hit;
    out.in_path = true;
    return out;
  }
  notes.emplace_back("Not found on PATH");

  // 4. Fixed install folders.
  std::vector<fs::path> candidates;
  auto home = home_dir();
  if (home) {
    for (const char* rel : {".npm-global/bin/velka.js", ".local/bin/velka.js",
                            "node_modules/.bin/velka.js", ".yarn/bin/velka.js",
                            ".velka/bin/velka.js"}) {
      candidates.push_back(*home / rel);
    }
  }
  std::vector<fs::path> bins;
  // The user's own npm prefix comes ahead of the system folders, so an install there is preferred.
  if (auto prefix = npm_global_prefix(home)) bins.push_back(*prefix / "bin");
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    // Keeps a folder from being tried and noted twice: with the prefix /usr/local, its bin folder
    // is already in the list and only /usr/bin is added.
    if (std::find(bins.begin(), bins.end(), fs::path(dir)) == bins.end()) bins.emplace_back(dir);
  }
  for (const auto& bin : bins) {
    candidates.push_back(bin / "velka.js");
    candidates.push_back(bin / "velka");
  }
  for (const auto& c : candidates) {
    if (candidate_found(c)) {
      notes.push_back(fmt::format("Found at {}", c.string()));
      out.path = c;
      return out;
    }
    notes.push_back(fmt::format("Missing: {}", c.string()));
  }
  return out;
}

std::string cli_not_found_text(const CliLocation& location) {
  std::string notes;
  for (std::size_t i = 0; i < location.notes.size(); ++i) {
    if (i) notes += "\n";
    notes += location.notes[i];
  }
  return fmt::format(
      "Velka CLI not found. Please install via:\n  npm install -g velka-cli\n\nOr set "
      "VELKA_BIN_PATH environment variable.\n\nSearch notes:\n{}",
      notes);
}

// ---------------------------------------------------------------------------------------------
// Launcher

sv::Status CliProcess::kill() const {
  if (!child) return {};
  // Set before the signal is sent: the process can end at once, and the watcher reads this flag to
  // tell a requested stop from an agent that ended by itself. In the other order a wanted stop
  // could be reported as an unexpected end.
  stopping->store(true);
  return child->kill();
}

std::string cli_exit_text(const CliExit& exit) {
  if (exit.signal) return fmt::format("The agent ended (signal {})", *exit.signal);
  if (exit.code) return fmt::format("The agent ended (exit code {})", *exit.code);
  return "The agent ended";
}

// The second test looks at the whole path, not just the file name: an entry without an extension
// still goes through node when a folder above it is called node_modules, while
// /usr/local/bin/velka is run directly.
bool entry_needs_node(const fs::path& entry) {
  return entry.extension() == ".js" || entry.string().find("node_modules") != std::string::npos;
}

// Tries the ports in rising order and returns the first that passes two tests: nothing answers a
// connection, and a listening socket can be opened on it. The port is free again on return, so the
// caller has to reserve it and be ready to find it taken.
asio::awaitable<sv::Result<std::uint16_t>> find_available_port(
    std::uint16_t first, std::uint16_t count, std::chrono::milliseconds probe_timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (std::uint32_t i = 0; i < count; ++i) {
    auto port = static_cast<std::uint16_t>(first + i);
    tcp::endpoint ep(loopback, port);
    // The probe races a connection against a timer, so it runs on a strand of its own, where the
    // two can't run at the same time.
    const bool answered = co_await sv::on_own_strand(ex, sv::connects_within(ep, probe_timeout));
    if (answered) {
      CLI_LOG(Debug, "Port in use (service responding)", {"port", std::to_string(port)});
    } else {
      tcp::acceptor acceptor(ex);
      boost::system::error_code ec;
      acceptor.open(ep.protocol(), ec);
      // Without this, a child process spawned elsewhere in the program at this moment could
      // inherit the socket and keep the port occupied after it is closed here.
      if (!ec) sv::fsutil::set_close_on_exec(acceptor.native_handle());
      // Lets the bind succeed while old connections of an earlier listener linger on the port; a
      // socket that is still listening there makes it fail all the same.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      // Binding alone proves too little: with address reuse on, two sockets may both bind as long
      // as neither listens. Listening brings such a conflict to light.
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        CLI_LOG(Debug, "Port available (bind successful)", {"port", std::to_string(port)});
        boost::system::error_code ignored;
        acceptor.close(ignored);
        CLI_LOG(Info, "Found available port", {"port", std::to_string(port)});
        co_return port;
      }
      CLI_LOG(Debug, "Port in use (bind failed)", {"port", std::to_string(port)},
              {"error", ec.message()});
    }
    CLI_LOG(Debug, "Port in use, trying next", {"port", std::to_string(port)});
  }
  // The last port is computed in 32 bits so that it can't wrap: first 8000 with count 100 reads
  // "8000-8099".
  co_return sv::err(fmt::format("No available port found in range {}-{}", first,
                                static_cast<std::uint32_t>(first) + count - 1));
}

// Returns only the variables set here, not the whole environment. The Python part and the data
// folder part are independent, and a missing one is logged without failing the launch.
std::map<std::string, std::string> build_launch_env(const fw::AppHandle& app,
                                                    const std::string& workspace_id) {
  std::map<std::string, std::string> env;
  const fs::path python_env = app.paths().resources / "resources" / "python-env";
  std::error_code ec;
  if (!fs::exists(python_env, ec)) {
    CLI_LOG(Warn, "Bundled Python not found, using system PATH", {"workspace_id", workspace_id});
  } else {
    const fs::path python_bin = python_env / "bin";
    // The bundled folders go in front so that their programs are found before the user's. An empty
    // PATH is not appended, because a trailing colon would add the current folder to the search.
    std::string path = python_env.string() + ":" + python_bin.string();
    if (auto p = env_text("PATH"); p && !p->empty()) path += ":" + *p;
    env["PATH"] = path;
    env["PYTHONHOME"] = python_env.string();
    // A package index the user chose stays in force.
    auto user_index = env_text("PIP_INDEX_URL");
    // A variable that is set but empty counts as not chosen and gets the default index.
    env["PIP_INDEX_URL"] = user_index && !user_index->empty() ? *user_index : std::string(kPackageIndex);
    CLI_LOG(Info, "Bundled Python environment put on PATH with the package index",
            {"workspace_id", workspace_id}, {"python_bin", python_bin.string()},
            {"python_home", python_env.string()});
  }
  // The application data folder, as the user's data folder would be named.
  const fs::path& data = app.paths().app_data;
  if (!data.empty()) {
    env["VELKA_HOME"] = data.string();
    env["VELKA_CLI_SYSTEM_SETTINGS_PATH"] = (data / "settings.json").string();
    CLI_LOG(Info, "Injected VELKA_HOME and VELKA_CLI_SYSTEM_SETTINGS_PATH",
            {"workspace_id", workspace_id}, {"velka_home", env["VELKA_HOME"]},
            {"settings_path", env["VELKA_CLI_SYSTEM_SETTINGS_PATH"]});
  } else {
    CLI_LOG(Warn, "Failed to get app data directory, VELKA_HOME not set",
            {"workspace_id", workspace_id});
  }
  return env;
}

// Whether a line of the agent's standard error reports that its address is in use (Node.js
// says "listen EADDRINUSE: address already in use 127.0.0.1:<port>").
static bool says_address_in_use(std::string_view line) {
  if (line.find("EADDRINUSE") != std::string_view::npos) return true;
  std::string lower(line);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("address already in use") != std::string::npos;
}

// Runs detached and can outlive the launch, so it takes everything by value and shares ownership
// of the flags and channels. The waiter gets one outcome at most: true for the ready line, false
// for an end before it, or a closed channel when the events stop without either.
asio::awaitable<void> watch_cli_output(std::string workspace_id,
                                       std::shared_ptr<sv::process::EventChannel> events,
                                       std::shared_ptr<ReadyChannel> ready,
                                       std::shared_ptr<std::atomic<bool>> exited,
                                       std::shared_ptr<std::atomic<bool>> port_in_use,
                                       std::shared_ptr<std::atomic<bool>> stopping,
                                       std::shared_ptr<const CliExitNotice> on_exit) {
  bool sent = false;
  using Kind = sv::process::Event::Kind;
  while (true) {
    auto got = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means that the event channel is closed or cancelled, so no further event can
    // be expected.
    if (std::get<0>(got)) break;
    const sv::process::Event& ev = std::get<1>(got);
    if (ev.kind == Kind::Stdout) {
      if (!is_valid_utf8(ev.line)) continue;
      std::string line(trim(ev.line));
      CLI_LOG(Debug, fmt::format("Velka stdout: {}", sv::log::escape_control(line)),
              {"workspace_id", workspace_id});
      // Only the first ready line is passed on. try_send does not wait, so a launch that has
      // already timed out can't hold up the reading of output.
      if (!sent && line.find(kReadyText) != std::string::npos) {
        CLI_LOG(Info, "✅ Detected 'Velka ACP Server running' signal from stdout",
                {"workspace_id", workspace_id});
        sent = true;
        ready->try_send(boost::system::error_code{}, true);
      }
    } else if (ev.kind == Kind::Stderr) {
      if (!is_valid_utf8(ev.line)) continue;
      std::string line(trim(ev.line));
      if (!line.empty())
        CLI_LOG(Warn, fmt::format("Velka stderr: {}", sv::log::escape_control(line)),
                {"workspace_id", workspace_id});
      // The flag is set as the line is read, so a report that arrives before the end event is in
      // place when the launch wakes and checks why the agent ended.
      if (port_in_use && says_address_in_use(line)) port_in_use->store(true);
    } else if (ev.kind == Kind::Error) {
      CLI_LOG(Error, fmt::format("Velka process error: {}", ev.line),
              {"workspace_id", workspace_id});
    } else {
      // Stored before anyone is told, so that whoever wakes because of the end already sees the
      // process as gone.
      exited->store(true);
      CLI_LOG(Error, "Velka process terminated unexpectedly", {"workspace_id", workspace_id},
              {"code", ev.code ? std::to_string(*ev.code) : "none"},
              {"signal", ev.signal ? std::to_string(*ev.signal) : "none"});
      // The variable sent also tells whether the agent was ever ready. An end before that is the
      // launch's failure and goes through the ready channel only; an end after it goes to on_exit,
      // unless a stop was asked for. Both the pointer and the function in it may be empty.
      if (!sent) {
        sent = true;
        ready->try_send(boost::system::error_code{}, false);
      } else if (on_exit && *on_exit && !(stopping && stopping->load())) {
        // An agent that was serving ended by itself: whoever relies on it hears of it now.
        try {
          (*on_exit)(CliExit{ev.code, ev.signal});
        } catch (const std::exception& e) {
          CLI_LOG(Error, fmt::format("Failed to report the end of the Velka process: {}", e.what()),
                  {"workspace_id", workspace_id});
        }
      }
      break;
    }
  }
  // Wakes a launch that is still waiting, which takes the closed channel for an ended agent
  // instead of sitting out its whole time-out.
  if (!sent) ready->close();
}

// The node in the resource folder, or beside the executable when there is no app, goes before one
// on PATH. The command comes back with the program alone, so the entry script a caller adds
// becomes node's first argument.
sv::Result<sv::process::Command> resolve_node_sidecar(const fw::AppHandle* app) {
  const fs::path dir = app ? app->paths().resources : executable_dir();
  const fs::path beside = dir / "node";
  sv::process::Command cmd;
  if (is_executable_regular_file(beside)) {
    cmd.program = beside.string();
    return cmd;
  }
  if (auto found = sv::process::which("node")) {
    cmd.program = found->string();
    return cmd;
  }
  return sv::err(fmt::format("node not found beside the executable ({}) or on PATH",
                             beside.string()));
}

// Makes the same choice as cli_program, but without its logging or its path check, and it accepts
// a null app. Arguments, environment and folder are left to the caller.
sv::Result<sv::process::Command> build_cli_command(const fs::path& entry,
                                                   const fw::AppHandle* app) {
  if (entry_needs_node(entry)) {
    auto node = resolve_node_sidecar(app);
    if (!node) return sv::err(std::move(node).error());
    node->args.push_back(entry.string());
    return std::move(node).value();
  }
  sv::process::Command cmd;
  cmd.program = entry.string();
  return cmd;
}

namespace {

// Starts of one launch, the first included, when each agent ends because its port was taken.
// Programs started together search the same ports from the same first one, and each leaves its
// port free from its reservation until its agent binds it: three starts in a row were seen to
// meet three taken ports.
constexpr int kPortTakenAttempts = 10;

// Whether a listening socket of another program now holds the port (a bind to it fails).
bool port_taken_by_another(std::uint16_t port) {
  // This context is never run: the acceptor needs one to exist, but the calls below are all
  // synchronous.
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  probe.open(ep.protocol(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(ep, ec);
  if (!ec) probe.listen(1, ec);
  // Only this error means that another program has the port. Any other failure gives false, so it
  // does not lead to another start. The probe socket closes when the function returns.
  return ec == asio::error::address_in_use;
}

// The ports a launch searches: [first, first + count).
struct PortSearch {
  // 32 bits wide so that the end of a range reaching the last port, 65536, can be held without
  // wrapping.
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// The search after `port` was lost to another program: the ports above it, while the attempts
// and the range last.
std::optional<PortSearch> search_after(std::uint16_t port, const LaunchOptions& options, int attempt) {
  // With first port 8000 and count 100, losing 8005 on the first attempt gives 8006 with 94 ports
  // left, while losing 8099 gives none. Attempts count from 1, so the tenth gets no successor and
  // a launch makes ten at most.
  const std::uint32_t next = static_cast<std::uint32_t>(port) + 1;
  const std::uint32_t range_end = static_cast<std::uint32_t>(options.first_port) + options.port_count;
  if (attempt >= kPortTakenAttempts || next >= range_end) return std::nullopt;
  return PortSearch{next, range_end - next};
}

// 2. Holds the port with a listening socket of our own until the CLI starts.
boost::system::error_code reserve_port(tcp::acceptor& placeholder, std::uint16_t port) {
  // Each step runs only if the one before it worked, so the code returned is that of the first
  // failure. The caller owns the socket, and leaving its scope early frees the port as well.
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  placeholder.open(ep.protocol(), ec);
  if (!ec) sv::fsutil::set_close_on_exec(placeholder.native_handle());
  if (!ec) placeholder.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) placeholder.bind(ep, ec);
  if (!ec) placeholder.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

void log_port_lost_before_reserve(const std::string& workspace_id, const std::string& port_text) {
  CLI_LOG(Warn, "Port taken by another program before it could be reserved; trying the next free port",
          {"workspace_id", workspace_id}, {"port", port_text});
}

void log_port_reserved(const std::string& workspace_id, const std::string& port_text) {
  CLI_LOG(Info, "Reserved port for Velka instance", {"workspace_id", workspace_id}, {"port", port_text});
}

// 3. The program: the CLI itself, or the node program beside us (or on PATH) running its entry.
sv::Result<sv::process::Command> cli_program(fw::AppHandle& app, const std::string& workspace_id,
                                             const fs::path& cli_path) {
  // Refused here, before anything is spawned, since the path also goes into log fields and
  // arguments as text.
  if (!is_valid_utf8(cli_path.string())) return sv::err("Invalid Velka path");
  sv::process::Command cmd;
  if (!entry_needs_node(cli_path)) {
    cmd.program = cli_path.string();
    return cmd;
  }
  CLI_LOG(Info, "Velka path requires Node.js, will use sidecar node to launch", {"workspace_id", workspace_id});
  auto node = resolve_node_sidecar(&app);
  if (!node) {
    CLI_LOG(Error, fmt::format("❌ Failed to get node sidecar, error details: {}", node.error()),
            {"workspace_id", workspace_id}, {"error", node.error()});
    CLI_LOG(Error, "Expected sidecar location (resource_dir)", {"workspace_id", workspace_id},
            {"resource_dir", app.paths().resources.string()});
    return sv::err(fmt::format("Failed to get node sidecar: {}", node.error()));
  }
  CLI_LOG(Info, "✅ Successfully obtained node sidecar", {"workspace_id", workspace_id});
  cmd = std::move(node).value();
  cmd.args.push_back(cli_path.string());
  return cmd;
}

// 3-5. The whole command: the program, its environment (4), its arguments with the port and its
// working folder (5).
sv::Result<sv::process::Command> launch_command(fw::AppHandle& app, const std::string& workspace_id,
                                                const fs::path& cli_path, const std::string& port_text,
                                                const fs::path& cwd) {
  auto cmd = SV_TRY(cli_program(app, workspace_id, cli_path));
  // Assigns the whole map, so any variable to be added for the launch has to be put in after this
  // line.
  cmd.env = build_launch_env(app, workspace_id);
  // Appended, not assigned: when node is the program, the entry script is already the first
  // argument and has to stay ahead of these. The result then reads node, script, the flags,
  // "--port" and the number, which must directly follow "--port".
  for (const char* a : {"--experimental-acp", "-y", "--stream", "--port"}) cmd.args.emplace_back(a);
  cmd.args.push_back(port_text);
  cmd.cwd = cwd;
  return cmd;
}

// 6. What is about to start, in the log.
void log_before_spawn(const fw::AppHandle& app, const std::string& workspace_id, const sv::process::Command& cmd,
                      const fs::path& cli_path, const std::string& port_text) {
  const bool needs_node = entry_needs_node(cli_path);
  CLI_LOG(Info, "📋 Command details before spawn", {"workspace_id", workspace_id},
          {"needs_node", needs_node ? "true" : "false"}, {"velka_path", cli_path.string()}, {"port", port_text},
          {"cwd", cmd.cwd ? cmd.cwd->string() : std::string()});
  if (needs_node) {
    fs::path beside = app.paths().resources / "node";
    CLI_LOG(Info, "Node.js sidecar check", {"workspace_id", workspace_id},
            {"node_sidecar_exists", is_regular_entry(beside) ? "true" : "false"},
            {"node_sidecar_path", beside.string()});
  }
  CLI_LOG(Debug, "Environment variables configured, attempting spawn...", {"workspace_id", workspace_id},
          {"env_count", std::to_string(cmd.env.size())});
}

// 7. The port goes to the CLI.
void release_port(tcp::acceptor& placeholder, const std::string& workspace_id, const std::string& port_text) {
  // Has to happen before the spawn, since the agent's own bind fails while this socket listens.
  // From here until the agent binds, any program can take the port, which is why the launch can
  // start over.
  boost::system::error_code ignored;
  placeholder.close(ignored);
  CLI_LOG(Debug, "Released port placeholder, port is now available for Velka CLI", {"workspace_id", workspace_id},
          {"port", port_text});
}

// A started CLI: its handle, the ready line's channel and whether it said its port was taken.
struct StartedCli {
  // The channel and the flag are shared pointers because the watching task holds them too and may
  // still use them after the launch has returned.
  CliProcess process;
  std::shared_ptr<ReadyChannel> ready;
  std::shared_ptr<std::atomic<bool>> port_in_use;
};

// "30 seconds", "1 second", "2.5 seconds".
std::string seconds_text(std::chrono::milliseconds d) {
  // The {:g} format drops trailing zeros: 30000 ms gives "30 seconds", 2500 gives "2.5 seconds",
  // and exactly 1000 gives the singular "1 second".
  const double s = static_cast<double>(d.count()) / 1000.0;
  return fmt::format("{:g} {}", s, s == 1.0 ? "second" : "seconds");
}

// 8. Starts it, and a task that watches its output for the ready line and its end.
sv::Result<StartedCli> start_cli(fw::AppHandle& app, const std::string& workspace_id, const sv::process::Command& cmd,
                                 std::chrono::milliseconds ready_timeout,
                                 std::shared_ptr<const CliExitNotice> on_exit) {
  auto spawned = sv::process::spawn(app.executor(), cmd);
  if (!spawned) {
    CLI_LOG(Error, "❌ Command.spawn() failed", {"workspace_id", workspace_id}, {"error", spawned.error()});
    return sv::err(fmt::format("Failed to spawn Velka CLI: {}", spawned.error()));
  }
  CLI_LOG(Info, "✅ Command.spawn() succeeded", {"workspace_id", workspace_id});
  // Room for one message lets the watcher leave its outcome even before the launch has begun to
  // wait; without the slot, a try_send with no receiver would be lost.
  StartedCli started{CliProcess{spawned->child}, std::make_shared<ReadyChannel>(app.executor(), 1),
                     std::make_shared<std::atomic<bool>>(false)};
  CLI_LOG(Info, "Velka CLI process spawned successfully, PID obtained", {"workspace_id", workspace_id},
          {"pid", std::to_string(started.process.pid())});
  // Started before the wait, because only this task turns output into the ready signal. It goes on
  // after the launch succeeds, to log output and notice the agent's end.
  asio::co_spawn(app.executor(),
                 watch_cli_output(workspace_id, spawned->events, started.ready, started.process.exited,
                                  started.port_in_use, started.process.stopping, std::move(on_exit)),
                 asio::detached);
  CLI_LOG(Debug,
          fmt::format("Waiting for 'Velka ACP Server running' signal (timeout: {}s)...",
                      std::chrono::duration_cast<std::chrono::seconds>(ready_timeout).count()),
          {"workspace_id", workspace_id});
  return started;
}

// 9. How the wait for the ready line ended.
enum class ReadyOutcome { Ready, TimedOut, Ended };

asio::awaitable<ReadyOutcome> wait_for_ready(std::shared_ptr<ReadyChannel> ready, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // Whichever finishes first cancels the other. As tuples, errors come back as values: a closed
  // channel would otherwise throw, and the operator would count that as a failure and keep waiting
  // for the timer.
  auto r = co_await (ready->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return ReadyOutcome::TimedOut;
  // The outer get picks the channel's side of the race, the inner ones its error code and its
  // flag. A false flag and a closed channel both count as Ended.
  const bool ok = !std::get<0>(std::get<0>(r)) && std::get<1>(std::get<0>(r));
  co_return ok ? ReadyOutcome::Ready : ReadyOutcome::Ended;
}

// Stops the agent before returning the text, so that a process that was merely slow doesn't run on
// unregistered. The result of the kill is dropped, as the time-out is the error to report.
std::string timed_out(const StartedCli& started, const std::string& workspace_id, std::chrono::milliseconds timeout) {
  const std::string after = seconds_text(timeout);
  CLI_LOG(Error, fmt::format("❌ Velka CLI startup timeout: no ready signal after {}", after),
          {"workspace_id", workspace_id});
  (void)started.process.kill();
  return fmt::format(
      "Velka CLI startup timeout: no 'Velka ACP Server running' signal after {}. Check logs for errors.", after);
}

// The kill is needed even here: Ended also covers an event channel that closed without an end
// event, when the process may still be running.
void log_ended_before_ready(const StartedCli& started, const std::string& workspace_id) {
  CLI_LOG(Error, "❌ Velka CLI process terminated before ACP ready signal", {"workspace_id", workspace_id});
  (void)started.process.kill();
}

void log_port_lost_before_bind(const std::string& workspace_id, const std::string& port_text) {
  CLI_LOG(Warn, "Port taken by another program before the Velka CLI bound it; starting again on the next free port",
          {"workspace_id", workspace_id}, {"port", port_text});
}

// 10. Keeps the handle of a ready CLI in the table; a handle it replaces belongs to no instance
// any more, and its process is stopped.
void keep_handle(ProcessTable& processes, const std::string& workspace_id, const CliProcess& process,
                 const std::string& port_text) {
  const std::string pid = std::to_string(process.pid());
  CLI_LOG(Info, "✅ Velka CLI started successfully (ACP server ready)", {"workspace_id", workspace_id},
          {"port", port_text}, {"pid", pid});
  if (auto old = processes.find(workspace_id); old != processes.end()) {
    // Killing through the handle also sets that process's own stopping flag, so its watcher
    // doesn't report the end as unexpected. This has to come before the assignment below, which
    // drops the old handle.
    if (old->second.alive()) {
      CLI_LOG(Info, "Stopping the replaced Velka CLI process", {"workspace_id", workspace_id},
              {"pid", std::to_string(old->second.pid())});
      (void)old->second.kill();
    }
  }
  processes[workspace_id] = process;
  CLI_LOG(Info, "Shell process handle stored", {"workspace_id", workspace_id}, {"pid", pid});
}

}  // namespace

// The reference parameters have to stay alive until the coroutine ends, as it suspends for each
// port probe and for the ready wait. The table is touched only in the last step, so a failed
// launch leaves it unchanged.
asio::awaitable<sv::Result<LaunchResult>> launch_agent_cli(const std::string& workspace_id,
                                                           const fs::path& cwd,
                                                           fw::AppHandle& app,
                                                           ProcessTable& processes,
                                                           const fs::path& cli_path,
                                                           const LaunchOptions& options,
                                                           std::shared_ptr<const CliExitNotice> on_exit) {
  auto ex = co_await asio::this_coro::executor;
  // Another program can take the port between its release and the agent's bind; the agent then
  // ends at once. Such a start is made again on the next free port, a few times at most.
  PortSearch search{options.first_port, options.port_count};
  // There is no condition because each pass either returns or continues with a search that begins
  // above the lost port, so a lost port isn't tried again. Each pass also gets a fresh
  // placeholder, command and process.
  for (int attempt = 1;; ++attempt) {
    // 1. A free port.
    auto port_r = co_await find_available_port(static_cast<std::uint16_t>(search.first),
                                               static_cast<std::uint16_t>(search.count), options.probe_timeout);
    if (!port_r) co_return sv::err(std::move(port_r).error());
    const std::uint16_t port = *port_r;
    const std::string port_text = std::to_string(port);

    // 2. Held until the CLI starts; taken by another program since the search found it free:
    // the next free port.
    tcp::acceptor placeholder(ex);
    // An error code converts to true when it holds an error. Only a port in use with range and
    // attempts left leads to another pass; any other failure, such as a missing permission, ends
    // the launch.
    if (const auto ec = reserve_port(placeholder, port)) {
      auto next = search_after(port, options, attempt);
      if (ec == asio::error::address_in_use && next) {
        log_port_lost_before_reserve(workspace_id, port_text);
        search = *next;
        continue;
      }
      co_return sv::err(fmt::format("Failed to reserve port {}: {}", port, ec.message()));
    }
    log_port_reserved(workspace_id, port_text);

    // 3-5. The command.
    auto cmd = launch_command(app, workspace_id, cli_path, port_text, cwd);
    // Returning here destroys the placeholder, which frees the reserved port.
    if (!cmd) co_return sv::err(std::move(cmd).error());
    // 6-7. Logged, and the port let go for the CLI to bind.
    log_before_spawn(app, workspace_id, *cmd, cli_path, port_text);
    release_port(placeholder, workspace_id, port_text);

    // 8. Started and watched.
    auto started = start_cli(app, workspace_id, *cmd, options.ready_timeout, on_exit);
    if (!started) co_return sv::err(std::move(started).error());

    // 9. The ready line, the time-out or the CLI's end. An end because the port was taken while
    // the agent started (it said so, or another program still holds it: one that only probed it,
    // or released it since, is gone by now) starts again on the next free port.
    // A race of two operations: on a strand of its own (sorvanti/own_strand.h).
    const ReadyOutcome outcome = co_await sv::on_own_strand(ex, wait_for_ready(started->ready, options.ready_timeout));
    // A time-out is final, unlike an early end: the agent was still running, so a lost port is not
    // assumed and no other one is tried.
    if (outcome == ReadyOutcome::TimedOut) co_return sv::err(timed_out(*started, workspace_id, options.ready_timeout));
    if (outcome == ReadyOutcome::Ended) {
      log_ended_before_ready(*started, workspace_id);
      auto next = search_after(port, options, attempt);
      // next comes first, so no probe is made when no attempt is left. The agent's own message is
      // asked before the probe, because the other program may have let the port go by now; the
      // probe covers an agent that ended without saying why.
      if (next && (started->port_in_use->load() || port_taken_by_another(port))) {
        log_port_lost_before_bind(workspace_id, port_text);
        search = *next;
        continue;
      }
      co_return sv::err("Velka CLI failed to start: process terminated unexpectedly");
    }

    // 10. The handle kept.
    keep_handle(processes, workspace_id, started->process, port_text);
    // Reached only after the ready line, with the handle already in the table, so the returned
    // port and process id belong to an agent that reported itself running.
    co_return LaunchResult{port, static_cast<std::uint32_t>(started->process.pid())};
  }
}

}  // namespace sorvanti::velka
