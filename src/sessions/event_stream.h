// A session's event-stream task: it receives the agent's messages from the session's client,
// hands each to the session's translator (velka/translator.h), sends the events that answers,
// and does the waiting work around it: permission requests the client no longer holds expire,
// a turn end writes the calendar, closes the scheduler's run and tells the turn-end observers;
// a lost connection marks the session not connected.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "acp/client.h"
#include "engine/instance.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

class VelkaManager;

// Why a turn failed when the connection to its agent was lost during it (the agent ended).
inline constexpr std::string_view kAgentEndedText = "The agent ended before the answer was complete";

// A session's client behind its asynchronous lock: whoever sends on it holds the lock for the
// whole operation.
using ClientSlot = SharedVelkaClient;

// The stop handle of an event-stream task: a stopped task handles no further message, and its
// wait for the next one is cancelled, so the task ends (and lets go of its client) even though
// the client's message queue stays open.
struct EventTask {
  boost::asio::any_io_executor strand;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<boost::asio::cancellation_signal> cancel;
  void stop();
};

// Starts the task on a strand of the application's runtime. `new_session`: the session was just
// created (only its log lines differ). The manager outlives the task.
std::shared_ptr<EventTask> start_event_stream(std::shared_ptr<fw::AppHandle> app, VelkaManager& manager,
                                              const std::string& session_id, const std::string& directory,
                                              acp::MessageReceiver receiver, std::shared_ptr<ClientSlot> client,
                                              bool new_session);

}  // namespace sorvanti::velka
