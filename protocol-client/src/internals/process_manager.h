// Starts the Velka CLI for a client whose local address does not answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sorvanti/process.h"
#include "acp/error.h"

namespace acp::internals {

class ProcessManager {
 public:
  ProcessManager(std::uint16_t start_port, bool stream,
                 std::chrono::milliseconds ready_window = std::chrono::seconds(5));
  ~ProcessManager();

  // Finds the CLI, picks a free port from the start port on, starts the CLI and waits until
  // the port accepts connections. Answers the WebSocket address.
  boost::asio::awaitable<VResult<std::string>> start_process();
  // Kills the started program and waits for its end; failures are ignored.
  boost::asio::awaitable<void> stop_process();

  std::optional<std::uint16_t> port() const { return port_; }
  bool has_child() const { return child_ != nullptr; }
  std::shared_ptr<sv::process::Child> child() const { return child_; }

 private:
  std::uint16_t start_port_;
  bool stream_;
  std::chrono::milliseconds ready_window_;
  std::shared_ptr<sv::process::Child> child_;
  std::optional<std::uint16_t> port_;
};

// The CLI: `velka` on PATH, else the usual per-user install folders under the home folder.
std::optional<std::filesystem::path> find_velka_cli();
// The first port from `start` (100 tried) that can be bound on 127.0.0.1.
std::optional<std::uint16_t> find_free_port(std::uint16_t start);

}  // namespace acp::internals
