#include "velka/session_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvanti/blocking.h"
#include "sorvanti/framework/app.h"
#include "velka/event_logger.h"
#include "velka/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;

std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app) { return app.try_state<VelkaStore>(); }

std::filesystem::path data_dir_of(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  return dir ? *dir : std::filesystem::path();
}

asio::awaitable<void> on_blocking(fw::AppHandle& app, std::function<void()> fn) {
  return sv::run_blocking(app.blocking_pool().get_executor(), std::move(fn));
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
