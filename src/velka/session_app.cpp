#include "velka/session_app.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvanti/framework/app.h"
#include "velka/event_logger.h"
#include "velka/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;

namespace {
asio::awaitable<void> run_job(std::shared_ptr<std::function<void()>> job) {
  (*job)();
  co_return;
}
}  // namespace

std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app) { return app.try_state<VelkaStore>(); }

std::filesystem::path data_dir_of(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  return dir ? *dir : std::filesystem::path();
}

asio::awaitable<void> on_blocking(fw::AppHandle& app, std::function<void()> fn) {
  // A job cannot be stopped halfway, so a stop of the waiter (a stopped event stream) is not
  // handed on to it: a job that was cancelled while it ran throws on the pool's thread once it
  // ends, which ends the program. The waiter goes on when the job is done.
  return asio::co_spawn(app.blocking_pool(), run_job(std::make_shared<std::function<void()>>(std::move(fn))),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<std::string> log_calendar_event(std::shared_ptr<fw::AppHandle> app, std::string session_id,
                                                std::string directory, std::string status,
                                                std::optional<std::string> prompt) {
  std::string error;
  const auto data_dir = data_dir_of(*app);
  co_await on_blocking(*app, [&] {
    auto st = log_session_event(data_dir, session_id, directory, status, prompt);
    if (!st) error = st.error();
  });
  co_return error;
}

}  // namespace sorvanti::velka
