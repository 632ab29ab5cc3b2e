// The events the sessions send to the interface: their names, their payloads (keys in ascending
// order at every level) and the sending. Payloads are built here and nowhere else.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/records.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

inline constexpr std::string_view kStatusEvent = "session:status";
inline constexpr std::string_view kPartUpdatedEvent = "message:part:updated";
inline constexpr std::string_view kTodoUpdatedEvent = "todo:updated";
inline constexpr std::string_view kPermissionAskedEvent = "permission:asked";

// An event as it goes out: its name and its payload.
struct SessionEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const SessionEvent&) const = default;
};

// session:status: {directory, sessionId, status: {type}, type}.
SessionEvent status_event(const std::string& session_id, const std::string& directory,
                          std::string_view status);

// What a streamed part update carries: the part's identity and text, the members of `extra`
// merged into the part, and the chunk just added (`delta`).
struct PartEvent {
  std::string session_id, directory, message_id, part_id, part_type;
  std::optional<std::string> text, delta;
  std::optional<nlohmann::json> extra;
  std::optional<std::string> agent_id, sub_agent_id;
};
SessionEvent part_updated_event(const PartEvent& e);

// message:part:updated for a stored part as a whole (a question the user answered): the part's
// id, messageId, sessionId, type, state, payload and updatedAt; directory "".
SessionEvent stored_part_event(const PartRecord& part);

// todo:updated: {directory, properties: {todos}, sessionId, type}.
SessionEvent todo_updated_event(const std::string& session_id, const std::string& directory,
                                const std::vector<nlohmann::json>& items);

// permission:asked: {directory, properties: {permission}, type}.
SessionEvent permission_asked_event(const std::string& directory, nlohmann::json permission);

// The streamed text of parts on its way out, held for one frame: the chunks of one part that
// arrive within a frame go out as one event that carries them all (its `delta` and `text` are
// the chunks joined), so the events sent stay at about one per part and frame however finely
// the agent cuts its answer. Any other event sends what waits before itself, so the order of
// events across parts, and the turn's end after its last chunk, are kept.
class PartEventCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFrame = std::chrono::milliseconds(16);

  explicit PartEventCoalescer(Clock::duration frame = kFrame) : frame_(frame) {}

  // Takes the next event; answers the events to send now, in order (none when it waits).
  // What has waited a whole frame by `now` goes out with it.
  std::vector<SessionEvent> add(SessionEvent event, Clock::time_point now);
  // The frame is over: what waits, in the order the parts began to wait.
  std::vector<SessionEvent> take();
  bool waiting() const { return !waiting_.empty(); }

 private:
  Clock::duration frame_;
  Clock::time_point since_{};                 // when the oldest waiting event came
  std::vector<SessionEvent> waiting_;
  std::vector<std::string> keys_;             // the part of each waiting event
};

// Sends the event to every window. A part update is logged at debug level, and a failure to
// send it is logged, not thrown. A streamed piece of text goes out as its part's newest update
// (fw::AppHandle::emit_latest): where an earlier piece still waits for a page, the two become one
// event there.
void send_event(fw::AppHandle& app, const SessionEvent& event);
void emit_status(fw::AppHandle& app, const std::string& session_id, const std::string& directory,
                 std::string_view status);

}  // namespace sorvanti::velka
