// Scheduled runs through the session manager: a new session, its prompt, and its interrupt.
#include "scheduler/run_sessions.h"

#include "sessions/manager.h"

namespace sorvanti::scheduler {

namespace asio = boost::asio;

// The strings are taken by value because the coroutine can be suspended long after the caller's
// own strings are gone; references could dangle by then.
asio::awaitable<sv::Result<std::string>> open_run_session(std::shared_ptr<fw::AppHandle> app,
                                                          std::string directory, std::string title,
                                                          std::string base_url, std::string workspace_id) {
  auto manager = app->try_state<velka::VelkaManager>();
  if (!manager) co_return sv::err(std::string("the session manager is not available"));
  velka::CreateSessionParams params;
  params.directory = std::move(directory);
  params.title = std::move(title);
  params.base_url = std::move(base_url);
  params.workspace_id = std::move(workspace_id);
  SV_CO_TRY(record, co_await manager->create_agent_session(app, std::move(params)));
  co_return record.id;
}

asio::awaitable<sv::Status> send_run_prompt(std::shared_ptr<fw::AppHandle> app, std::string session_id,
                                            std::string text) {
  auto manager = app->try_state<velka::VelkaManager>();
  if (!manager) co_return sv::err(std::string("the session manager is not available"));
  co_return co_await manager->send_prompt(app, std::move(session_id), std::move(text), std::nullopt);
}

asio::awaitable<InterruptOutcome> interrupt_run_session(std::shared_ptr<fw::AppHandle> app,
                                                        std::string session_id) {
  // The outcome starts as NotFound, which is therefore the answer both when there is no session
  // manager and when the manager does not know the session.
  InterruptOutcome out;
  auto manager = app->try_state<velka::VelkaManager>();
  auto entry = manager ? manager->entry(session_id) : std::nullopt;
  if (!entry) co_return out;
  // A known session without a connection is told apart from an unknown one, and no interrupt is
  // attempted for it.
  if (!entry->connected) {
    out.kind = InterruptOutcome::Kind::NotConnected;
    co_return out;
  }
  // The id is moved only here, after the lookup that needed it. The result is tested before its
  // error text is moved out.
  auto sent = co_await manager->interrupt(std::move(session_id));
  out.kind = sent ? InterruptOutcome::Kind::Sent : InterruptOutcome::Kind::Failed;
  if (!sent) out.error = std::move(sent).error();
  co_return out;
}

}  // namespace sorvanti::scheduler
