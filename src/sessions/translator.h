// The translator: the agent's messages of one session in, the changes to its stored messages,
// parts, todos and permissions and the interface events out. No sockets and no waiting: the
// session's event-stream task (velka/event_stream.h) feeds it and does the waiting work around
// it (expiring permissions, the calendar, the run file, turn-end observers).
//
// Each message of the agent belongs to the current assistant message of the turn (made on the
// first piece, "msg-<ms>-<n>"). Text and reasoning chunks of one agent accumulate into one part
// while that agent's pieces keep the same kind; each tool call has one part, updated in place; a
// task tool call's part names its sub-agent (`subAgentId`) by the agent key the sub-agent's own
// parts carry, from the sub-agent's first piece on (until then by the tool call's id);
// a question is a part of its own; a plan replaces the session's todo list; a permission
// request becomes a pending record. An error or the task's finish ends the turn.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/message.h"
#include "sessions/records.h"
#include "sessions/session_events.h"

namespace sorvanti::velka {

class StoreChange;
class VelkaStore;

// The per-session translation state.
struct StreamState {
  std::optional<std::string> current_message_id;
  std::uint64_t id_counter = 0;
  std::map<std::string, std::string> last_part_types;
  std::map<std::string, std::string> current_part_ids;
  std::map<std::string, std::pair<std::string, std::string>> tool_parts;
  std::map<std::string, std::string> task_parent_agents;
  // A task's sub-agent: the task tool calls of the turn whose sub-agent has not spoken yet (in
  // the order they came), and once it has, the agent key its parts carry, both ways.
  std::vector<std::string> untied_tasks;
  std::map<std::string, std::string> task_sub_agents;  // task tool call id -> agent key
  std::map<std::string, std::string> sub_agent_tasks;  // agent key -> task tool call id
};

// Where a piece of the agent's stream goes: its message, its part, its agent.
struct PartIds {
  std::string message_id;
  std::string part_id;
  std::string agent;
  std::optional<std::string> sub_agent;
};

// The tokens of a new message: every count 0, the cache counts too.
MessageTokens zero_tokens();

// The one builder of a new part: its identity, its kind and its time (and with `ids`, its agent
// and sub-agent); the caller adds its text, state or payload.
PartRecord new_part(const std::string& session_id, const std::string& message_id, const std::string& part_id,
                    const std::string& type, std::uint64_t time);
PartRecord new_part(const PartIds& ids, const std::string& session_id, const std::string& type,
                    std::uint64_t time);
// The part `ids` names, stored (its time set to `time`) or added new from `new_part`.
PartRecord& stored_part(StoreChange& s, const PartIds& ids, const std::string& session_id,
                        const std::string& type, std::uint64_t time);

// The agent key of a message's agent id: "main_agent" without one, else the text between the
// first and the second "-".
std::string agent_key(const std::optional<std::string>& agent_id);

// The todo items of a plan ("todo-<plan time>-<index>").
std::vector<nlohmann::json> todo_items(const std::vector<acp::PlanEntry>& entries, std::uint64_t plan_time);
// The permission object of a permission:asked event.
nlohmann::json permission_object(const acp::PermissionRequest& p, const std::string& session_id);
// The state of a new question part: {answers: [], currentStep: 0, questions, status: "active"}.
nlohmann::json question_state(const std::vector<acp::Question>& questions);

// What one message changed beyond the store.
struct Translation {
  std::vector<SessionEvent> events;             // to send, in order
  std::optional<std::string> permission_id;     // a permission record was added
  bool turn_ended = false;                      // an error or the task's finish
  bool failed = false;                          // the turn ended with the agent's error
};

class Translator {
 public:
  Translator(std::shared_ptr<VelkaStore> store, std::string session_id, std::string directory);

  // Stores what `msg` changes and answers the events to send. `now`: the time of the message
  // (milliseconds since the epoch), used for its records and its new ids. One caller at a time
  // (the session's event-stream task).
  Translation translate(const acp::Message& msg, std::uint64_t now);

  const StreamState& state() const { return state_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& directory() const { return directory_; }

 private:
  std::string next_stream_id(std::uint64_t now);
  PartIds compute_ids(const acp::Message& msg, const std::string& part_type, std::uint64_t now);
  // A sub-agent's first piece ties its agent key to the task that started it: the open task
  // its identity names, else the earliest open task without a sub-agent. The task's part then
  // names that key, and is sent again.
  void tie_sub_agent(Translation& out, const acp::Message& msg, std::uint64_t now);
  void chunk(Translation& out, const PartIds& ids, const std::string& part_type, const std::string& text,
             std::uint64_t now);
  void tool_call(Translation& out, const PartIds& ids, const acp::ToolCall& call, std::uint64_t now);
  void plan(Translation& out, const acp::Plan& plan, std::uint64_t now);
  void questions(Translation& out, const PartIds& ids, const acp::AskUserQuestions& q, std::uint64_t now);
  void permission(Translation& out, const acp::PermissionRequest& p, std::uint64_t now);
  // `failure`: why the turn failed (the agent's error text, or that the agent ended); stored as
  // a part of type "error" of the turn's answer when a turn was running.
  void turn_end(Translation& out, bool error, std::uint64_t now, const std::string* failure = nullptr);

  std::shared_ptr<VelkaStore> store_;
  std::string session_id_;
  std::string directory_;
  StreamState state_;
};

}  // namespace sorvanti::velka
