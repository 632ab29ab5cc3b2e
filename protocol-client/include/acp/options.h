// Settings of one agent protocol client.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/log.h"
#include "acp/protocol.h"  // session option records

namespace acp {

using LogLevel = sv::log::Level;

// Details sent with the "authenticate" request.
struct AuthMethodInfo {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model_name;
};

inline constexpr const char* kDefaultUrl = "ws://localhost:8090/acp";
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::uint16_t kDefaultProcessStartPort = 8090;
inline constexpr std::uint64_t kDefaultFileMaxSize = 10 * 1024 * 1024;

struct VelkaOptions {
  std::optional<std::string> url;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> session_id;
  // Bounds every wait for a reply, and the WebSocket handshake and the wait for "//ready" too
  // when it is shorter than connect_timeout.
  std::optional<std::chrono::milliseconds> timeout;
  bool auto_start_process = false;
  bool stream = false;
  std::optional<std::uint16_t> process_start_port;
  std::optional<bool> file_access;
  std::optional<std::vector<std::filesystem::path>> file_allowed_dirs;
  std::optional<bool> file_read_only;
  // Largest file the agent may read and largest file attachment of a prompt.
  std::optional<std::uint64_t> file_max_size;
  std::optional<LogLevel> log_level;
  std::optional<std::vector<SessionMcpServer>> mcp_servers;
  std::optional<std::map<SessionHookEvent, std::vector<SessionHookMatcher>>> hooks;
  std::optional<std::vector<SessionCommand>> commands;
  std::optional<std::vector<SessionSubAgent>> agents;
  std::optional<SessionSettings> session_settings;
  std::optional<std::string> auth_method_id = std::string("velka");
  // Where the client's blocking file work runs (prompt attachments, the agent's file reads and
  // writes): the application's blocking pool. Empty: the executor of the calling task.
  boost::asio::any_io_executor blocking_executor;
  std::optional<AuthMethodInfo> auth_method_info;

  // Fixed waits of connecting; tests shorten them.
  std::chrono::milliseconds connect_retry_delay{3'000};  // gap between connection attempts
  int connect_attempts = 5;
  // The WebSocket handshake and the agent's "//ready" line: neither asks the agent for any work,
  // so a server that took the connection and says nothing within this bound is not an agent that
  // answers, and is not waited for as long as a reply (a handshake that timed out is not tried
  // again either). Its answer to "initialize" is a reply like any other.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds probe_timeout{2'000};        // probe before starting the agent
  std::chrono::milliseconds process_ready_window{5'000};  // the agent started by the client

  std::chrono::milliseconds effective_timeout() const { return timeout.value_or(kDefaultTimeout); }
  std::chrono::milliseconds effective_connect_timeout() const {
    return std::min(effective_timeout(), connect_timeout);
  }
  std::string effective_url() const { return url.value_or(kDefaultUrl); }
  // The cwd option, else the process's current folder, else ".".
  std::filesystem::path base_dir() const;
  std::uint64_t effective_file_max_size() const { return file_max_size.value_or(kDefaultFileMaxSize); }
};

// The defaults above, with cwd set to the process's current folder ("." when unreadable).
VelkaOptions default_options();

// The process's current folder, "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

}  // namespace acp
