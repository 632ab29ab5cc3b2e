// The records of the session store and their JSON forms: the file's pretty layout, the values
// the session commands answer with, and the strict reader of the file. One field list per record
// (records.cpp) gives all three.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace sorvanti::velka {

using json = nlohmann::json;

struct SessionRecord {
  std::string id;
  std::optional<std::string> title;
  std::string directory;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string status;
  std::optional<std::string> model_id;
  std::optional<std::string> mode_id;
  // The agent server the session lives on, when it is a server the user named (a remote
  // workspace's); none for a session of the engine's own agent. A session is connected only at
  // its own server: another one does not know it.
  std::optional<std::string> base_url;
  // The id the agent knows the session by, when the session is kept under another: an agent that
  // numbers its sessions from the start in every process gives a new session the id of one its
  // earlier processes made, and the new session then gets an id of ours. None: the agent knows
  // the session by its own id.
  std::optional<std::string> agent_session_id;
  bool operator==(const SessionRecord&) const = default;
};

struct MessagePath {
  std::string cwd;
  std::string root;
  bool operator==(const MessagePath&) const = default;
};

struct MessageTokenCache {
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  bool operator==(const MessageTokenCache&) const = default;
};

struct MessageTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::optional<MessageTokenCache> cache;
  bool operator==(const MessageTokens&) const = default;
};

struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string role;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> parent_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> mode;
  std::optional<std::string> agent;
  std::optional<MessagePath> path;
  std::optional<double> cost;
  std::optional<MessageTokens> tokens;
  std::optional<json> metadata;
  bool operator==(const MessageRecord&) const = default;
};

struct PartRecord {
  std::string id;
  std::string message_id;
  std::string session_id;
  std::string type;
  std::optional<std::string> text;
  std::optional<json> state;
  std::optional<json> payload;
  std::uint64_t updated_at = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> sub_agent_id;
  std::optional<std::string> task_id;
  bool operator==(const PartRecord&) const = default;
};

struct TodoRecord {
  std::string session_id;
  std::vector<json> items;
  std::uint64_t updated_at = 0;
  bool operator==(const TodoRecord&) const = default;
};

struct StoredPermissionOption {
  std::string option_id;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::map<std::string, json>> metadata;
  bool operator==(const StoredPermissionOption&) const = default;
};

struct PermissionRecord {
  std::string id;
  std::string session_id;
  std::optional<std::string> tool;
  std::optional<std::string> title;
  std::vector<StoredPermissionOption> options;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<json> metadata;
  bool operator==(const PermissionRecord&) const = default;
};

// The five lists, in file order.
struct StoreState {
  std::vector<SessionRecord> sessions;
  std::vector<MessageRecord> messages;
  std::vector<PartRecord> parts;
  std::vector<TodoRecord> todos;
  std::vector<PermissionRecord> permissions;
  bool operator==(const StoreState&) const = default;
};

// The status words the session Parts write.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kPermissionPending = "pending";
inline constexpr std::string_view kPermissionReplied = "replied";
// A pending request that no agent connection holds any more (the agent went away, the request
// timed out, or the program restarted): it can no longer be answered.
inline constexpr std::string_view kPermissionExpired = "expired";

// ---- writing ---------------------------------------------------------------------------------

// Appends one record in the file's layout: its opening brace without indentation, its members
// at `indent` + 2 spaces, its closing brace at `indent` spaces.
void write_pretty(std::string& out, const SessionRecord& r, int indent);
void write_pretty(std::string& out, const MessageRecord& r, int indent);
void write_pretty(std::string& out, const PartRecord& r, int indent);
void write_pretty(std::string& out, const TodoRecord& r, int indent);
void write_pretty(std::string& out, const PermissionRecord& r, int indent);

// The same records as values that keep their key order, for command answers.
nlohmann::ordered_json to_answer(const SessionRecord& r);
nlohmann::ordered_json to_answer(const MessageRecord& r);
nlohmann::ordered_json to_answer(const PartRecord& r);
nlohmann::ordered_json to_answer(const PermissionRecord& r);

// The keys of those values, in written order (a part's keys left out when none included).
std::vector<std::string> record_keys(const SessionRecord*);
std::vector<std::string> record_keys(const MessageRecord*);
std::vector<std::string> record_keys(const PartRecord*);
std::vector<std::string> record_keys(const PermissionRecord*);

// A JSON text (sv::append_json_string): escapes only the quotation mark, the backslash and
// control characters; invalid UTF-8 is replaced, so the file stays readable.
void write_string(std::string& out, std::string_view s);

// ---- reading ---------------------------------------------------------------------------------

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, SessionRecord& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, MessagePath& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, MessageTokenCache& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, MessageTokens& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, MessageRecord& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, PartRecord& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, TodoRecord& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, StoredPermissionOption& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, PermissionRecord& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, StoreState& out);

// Reading text straight into records, with no tree in between: the store's load and the
// journal's replay. They take only the plain form the store writes (an object per record with
// its own keys, each at most once, of the right types, and nothing else) and answer false for
// anything else, valid or not; the strict reader above then gives the answer and its message.
// What they accept, they read exactly as the strict reader does. `progress`, when given, is told
// after each record how many bytes of the text are behind it.
bool read_store_text(std::string_view text, StoreState& out,
                     const std::function<void(std::size_t)>& progress = {});
bool read_record_text(std::string_view text, SessionRecord& out);
bool read_record_text(std::string_view text, MessageRecord& out);
bool read_record_text(std::string_view text, PartRecord& out);
bool read_record_text(std::string_view text, TodoRecord& out);
bool read_record_text(std::string_view text, PermissionRecord& out);

}  // namespace sorvanti::velka
