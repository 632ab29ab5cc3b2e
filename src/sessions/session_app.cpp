/*
 * Connects the session code to the application handle. It finds the store and the data folder
 * there, and hands the two disk writes, the store's flush and the calendar row, to the blocking
 * pool as self-contained jobs. Results come back as values: the flush gives a status, the calendar
 * write a text that is empty on success.
 */
#include "sessions/session_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvanti/blocking.h"
#include "sorvanti/framework/app.h"
#include "sessions/event_logger.h"
#include "sessions/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;

std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app) { return app.try_state<VelkaStore>(); }

std::filesystem::path data_dir_of(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  return dir ? *dir : std::filesystem::path();
}

// The job holds its own shared_ptr, so the store lives until the flush has run even if the caller
// lets go of it.
asio::awaitable<sv::Status> flush_on_blocking(fw::AppHandle& app, std::shared_ptr<VelkaStore> store) {
  return sv::run_blocking(app.blocking_pool().get_executor(), [store = std::move(store)] { return store->flush(); });
}

namespace {

// A plain function, like flush_on_blocking. The strings are moved into the job because it may run
// after this call has returned.
asio::awaitable<sv::Status> write_calendar_row(fw::AppHandle& app, std::filesystem::path data_dir,
                                               std::string session_id, std::string directory, std::string status,
                                               std::optional<std::string> prompt) {
  return sv::run_blocking(app.blocking_pool().get_executor(),
                          [data_dir = std::move(data_dir), session_id = std::move(session_id),
                           directory = std::move(directory), status = std::move(status), prompt = std::move(prompt)] {
                            return log_session_event(data_dir, session_id, directory, status, prompt);
                          });
}

}  // namespace

asio::awaitable<std::string> log_calendar_event(std::shared_ptr<fw::AppHandle> app, std::string session_id,
                                                std::string directory, std::string status,
                                                std::optional<std::string> prompt) {
  // `app` is held by value in the coroutine's frame, which keeps the handle alive across this
  // wait.
  sv::Status written = co_await write_calendar_row(*app, data_dir_of(*app), std::move(session_id),
                                                   std::move(directory), std::move(status), std::move(prompt));
  co_return written ? std::string() : written.error();
}

}  // namespace sorvanti::velka
