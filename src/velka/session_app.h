// What the session rooms take from the application: the store, the data folder, the blocking
// pool, and the calendar row of a turn's start or end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

class VelkaStore;

std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app);
// The application data folder; empty when it cannot be resolved.
std::filesystem::path data_dir_of(fw::AppHandle& app);

// Runs `fn` on the application's blocking pool; the caller awaits it. Not a coroutine: the job
// travels into the pool's coroutine behind a shared_ptr (g++ 12 destroys a std::function passed
// by value into a coroutine twice).
boost::asio::awaitable<void> on_blocking(fw::AppHandle& app, std::function<void()> fn);

// Writes the session's calendar row for `status` (running, with the prompt; or idle) on the
// blocking pool. Answers the failure's text, empty when it was written.
boost::asio::awaitable<std::string> log_calendar_event(std::shared_ptr<fw::AppHandle> app, std::string session_id,
                                                       std::string directory, std::string status,
                                                       std::optional<std::string> prompt);

}  // namespace sorvanti::velka
