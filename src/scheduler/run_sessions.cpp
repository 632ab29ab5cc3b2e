// Until the session manager is in the tree a run cannot open its session: it fails there, after
// obtaining its agent instance, and records nothing. run_sessions_sessions.cpp.draft is the real
// form.
#include "scheduler/run_sessions.h"

namespace sorvanti::scheduler {

namespace asio = boost::asio;

asio::awaitable<sv::Result<std::string>> open_run_session(std::shared_ptr<fw::AppHandle>, std::string,
                                                          std::string, std::string) {
  co_return sv::err(std::string("sessions are not available in this build"));
}

asio::awaitable<sv::Status> send_run_prompt(std::shared_ptr<fw::AppHandle>, std::string, std::string) {
  co_return sv::err(std::string("sessions are not available in this build"));
}

asio::awaitable<InterruptOutcome> interrupt_run_session(std::shared_ptr<fw::AppHandle>, std::string) {
  co_return InterruptOutcome{};
}

}  // namespace sorvanti::scheduler
