// Agent sessions: the rows of this area.
#include <boost/asio/awaitable.hpp>

#include "commands/areas.h"
#include "commands/records.h"
#include "velka/instance.h"

namespace sorvanti::commands {
namespace {

using Text = std::string;
using Values = std::vector<json>;

struct SessionIdRequest {
  Text session_id;
  static auto fields() { return std::tuple{arg("sessionId", &SessionIdRequest::session_id)}; }
};

struct ConnectRequest {
  VelkaConnectRequest input;
  static auto fields() { return std::tuple{arg("input", &ConnectRequest::input)}; }
};

struct PromptRequest {
  std::optional<Text> session_id;
  Text text;
  std::optional<Values> files;
  static auto fields() {
    return std::tuple{arg("sessionId", &PromptRequest::session_id), arg("text", &PromptRequest::text),
                      arg("files", &PromptRequest::files)};
  }
};

struct PermissionRespondRequest {
  Text request_id;
  Text option_id;
  static auto fields() {
    return std::tuple{arg("requestId", &PermissionRespondRequest::request_id),
                      arg("optionId", &PermissionRespondRequest::option_id)};
  }
};

struct QuestionRespondRequest {
  Text session_id;
  Text question_id;
  Values answers;
  static auto fields() {
    return std::tuple{arg("sessionId", &QuestionRespondRequest::session_id),
                      arg("questionId", &QuestionRespondRequest::question_id),
                      arg("answers", &QuestionRespondRequest::answers)};
  }
};

struct ConfigGetRequest {
  Text session_id;
  Text key;
  static auto fields() {
    return std::tuple{arg("sessionId", &ConfigGetRequest::session_id), arg("key", &ConfigGetRequest::key)};
  }
};

struct WorkspaceConfigGetRequest {
  std::shared_ptr<velka::VelkaInstanceManager> registry;
  Text workspace_id;
  Text key;
  static auto fields() {
    return std::tuple{arg("instanceMgr", &WorkspaceConfigGetRequest::registry),
                      arg("workspaceId", &WorkspaceConfigGetRequest::workspace_id),
                      arg("key", &WorkspaceConfigGetRequest::key)};
  }
};

struct ConfigSetArgs {
  ConfigSetRequest input;
  static auto fields() { return std::tuple{arg("input", &ConfigSetArgs::input)}; }
};

struct SessionCreateArgs {
  SessionCreateRequest input;
  static auto fields() { return std::tuple{arg("input", &SessionCreateArgs::input)}; }
};

struct SessionUpdateRequest {
  Text session_id;
  std::optional<Text> title;
  static auto fields() {
    return std::tuple{arg("sessionId", &SessionUpdateRequest::session_id),
                      arg("title", &SessionUpdateRequest::title)};
  }
};

}  // namespace

std::vector<CommandRow> sessions_rows() {
  using R = Runs;
  return {
      pending<ConnectRequest>("velka_connect", R::Task),
      pending<NoRequest>("velka_disconnect", R::Task),
      pending<PromptRequest>("velka_prompt", R::Task),
      pending<SessionIdRequest>("velka_interrupt", R::Task),
      pending<PermissionRespondRequest>("velka_permission_respond", R::Task),
      pending<QuestionRespondRequest>("velka_question_respond", R::Task),
      pending<NoRequest>("velka_permission_list", R::Task),
      pending<ConfigGetRequest>("velka_config_get", R::Task),
      pending<WorkspaceConfigGetRequest>("velka_workspace_config_get", R::Task),
      pending<ConfigSetArgs>("velka_config_set", R::Task),
      pending<NoRequest>("velka_session_list", R::Task),
      pending<SessionIdRequest>("velka_session_get", R::Task),
      pending<SessionCreateArgs>("velka_session_create", R::Task),
      pending<SessionUpdateRequest>("velka_session_update", R::Task),
      pending<SessionIdRequest>("velka_session_messages", R::Task),
      pending<SessionIdRequest>("velka_session_todo", R::Task),
  };
}

}  // namespace sorvanti::commands
