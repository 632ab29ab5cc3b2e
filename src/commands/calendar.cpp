// The calendar: the rows of this area.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>

#include "commands/areas.h"
#include "sorvanti/json_writer.h"
#include "sessions/event_logger.h"

namespace sorvanti::commands {
namespace {

namespace asio = boost::asio;
using Events = sv::Result<std::string>;

struct QueryEventsRequest {
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::optional<std::vector<std::string>> workspace_paths;
  static auto fields() {
    return std::tuple{arg("startTimestamp", &QueryEventsRequest::start_timestamp),
                      arg("endTimestamp", &QueryEventsRequest::end_timestamp),
                      arg("workspacePaths", &QueryEventsRequest::workspace_paths)};
  }
};

// SQLite work runs on the blocking pool; the rows are written straight into the buffer the
// answer goes out in.
asio::awaitable<std::optional<Events>> query_on_pool(std::filesystem::path dir, QueryEventsRequest r) {
  co_return velka::query_calendar_answer(dir, r.start_timestamp, r.end_timestamp, r.workspace_paths,
                                         fw::json_text_start());
}

asio::awaitable<Outcome> query_events(std::shared_ptr<fw::AppHandle> app, QueryEventsRequest r) {
  auto dir = app->app_data_dir();
  if (!dir) co_return sv::err(fmt::format("Database init failed: {}", dir.error()));
  std::optional<Events> queried = co_await asio::co_spawn(
      app->blocking_pool(), query_on_pool(*dir, std::move(r)), asio::use_awaitable);
  Events& text = *queried;
  if (!text) co_return sv::err(std::move(text).error());
  co_return fw::json_text_answer(std::move(*text));
}

// The keys of an event as the answer writes it.
std::vector<std::string> event_keys() {
  sv::JsonWriter w;
  velka::write_answer(w, velka::CalendarEvent{});
  return keys_in(nlohmann::ordered_json::parse(std::move(w).take()));
}

}  // namespace

std::vector<CommandRow> calendar_rows() {
  return {built<&query_events>("calendar_query_events").answers(&event_keys)};
}

}  // namespace sorvanti::commands
