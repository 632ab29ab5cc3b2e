// What the session rooms take from the application: the store, the data folder, the blocking
// pool, and the calendar row of a turn's start or end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sorvanti/result.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

class VelkaStore;

std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app);
// The application data folder; empty when it cannot be resolved.
std::filesystem::path data_dir_of(fw::AppHandle& app);

// Writes the store's changes to disk on the application's blocking pool (sv::run_blocking) and
// answers how that went. Not a coroutine: the job is built here, outside every coroutine body.
boost::asio::awaitable<sv::Status> flush_on_blocking(fw::AppHandle& app, std::shared_ptr<VelkaStore> store);

// Writes the session's calendar row for `status` (running, with the prompt; or idle) on the
// blocking pool. Answers the failure's text, empty when it was written.
boost::asio::awaitable<std::string> log_calendar_event(std::shared_ptr<fw::AppHandle> app, std::string session_id,
                                                       std::string directory, std::string status,
                                                       std::optional<std::string> prompt);

}  // namespace sorvanti::velka
