// What a scheduled run needs of the session manager: a new session at the agent's address, and
// the prompt sent into it (answering once the request is written).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::scheduler {

// Opens a session for `directory` at the engine's agent of the local workspace `workspace_id`
// (now at `base_url`); answers its id.
boost::asio::awaitable<sv::Result<std::string>> open_run_session(std::shared_ptr<fw::AppHandle> app,
                                                                 std::string directory, std::string title,
                                                                 std::string base_url, std::string workspace_id);

// Sends `text` as a prompt into the session.
boost::asio::awaitable<sv::Status> send_run_prompt(std::shared_ptr<fw::AppHandle> app,
                                                   std::string session_id, std::string text);

// Asks the agent to cancel the session's running turn, without waiting for its answer.
struct InterruptOutcome {
  enum class Kind { NotFound, NotConnected, Sent, Failed };
  Kind kind = Kind::NotFound;
  std::string error;  // Failed only
};
boost::asio::awaitable<InterruptOutcome> interrupt_run_session(std::shared_ptr<fw::AppHandle> app,
                                                               std::string session_id);

}  // namespace sorvanti::scheduler
