// The scheduler: the rows of this area.
#include <boost/asio/awaitable.hpp>

#include "commands/areas.h"
#include "commands/records.h"

namespace sorvanti::commands {
namespace {

using Text = std::string;

struct CreateRequest {
  CreateTaskInput input;
  static auto fields() { return std::tuple{arg("input", &CreateRequest::input)}; }
};

struct TaskIdRequest {
  Text task_id;
  static auto fields() { return std::tuple{arg("taskId", &TaskIdRequest::task_id)}; }
};

struct UpdateRequest {
  Text task_id;
  UpdateTaskInput updates;
  static auto fields() {
    return std::tuple{arg("taskId", &UpdateRequest::task_id), arg("updates", &UpdateRequest::updates)};
  }
};

struct ListInstancesRequest {
  std::optional<Text> task_id;
  static auto fields() { return std::tuple{arg("taskId", &ListInstancesRequest::task_id)}; }
};

struct InstanceIdRequest {
  Text instance_id;
  static auto fields() { return std::tuple{arg("instanceId", &InstanceIdRequest::instance_id)}; }
};

}  // namespace

std::vector<CommandRow> scheduler_rows() {
  using R = Runs;
  return {
      pending<CreateRequest>("scheduler_create", R::Task),
      pending<NoRequest>("scheduler_list", R::Task),
      pending<TaskIdRequest>("scheduler_get", R::Task),
      pending<UpdateRequest>("scheduler_update", R::Task),
      pending<TaskIdRequest>("scheduler_delete", R::Task),
      pending<TaskIdRequest>("scheduler_mark_read", R::Task),
      pending<TaskIdRequest>("scheduler_manual_trigger", R::Task),
      pending<ListInstancesRequest>("scheduler_list_instances", R::Task),
      pending<InstanceIdRequest>("scheduler_get_instance", R::Task),
      pending<InstanceIdRequest>("scheduler_stop_instance", R::Task),
  };
}

}  // namespace sorvanti::commands
