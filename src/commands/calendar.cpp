// The calendar: the rows of this area.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "commands/areas.h"

namespace sorvanti::commands {
namespace {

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

}  // namespace

std::vector<CommandRow> calendar_rows() {
  return {pending<QueryEventsRequest>("calendar_query_events", Runs::Task)};
}

}  // namespace sorvanti::commands
