// The events the sessions send to the interface: their names, their payloads (keys in ascending
// order at every level) and the sending. Payloads are built here and nowhere else.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/records.h"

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

// Sends the event to every window. A part update is logged at debug level, and a failure to
// send it is logged, not thrown.
void send_event(fw::AppHandle& app, const SessionEvent& event);
void emit_status(fw::AppHandle& app, const std::string& session_id, const std::string& directory,
                 std::string_view status);

}  // namespace sorvanti::velka
