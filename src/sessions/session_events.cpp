/*
 * Builds the JSON events for the interface, thins out streamed text and sends the result. A
 * builder's event can pass through PartEventCoalescer, which holds text chunks and joins those of
 * one part, and then goes to send_event. Both stages ask chunk_key whether an event may be joined,
 * so a change to the payload's shape must keep the builders, chunk_key and the joining in step.
 */
#include "sessions/session_events.h"

#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "sessions/log_text.h"

namespace sorvanti::velka {

using json = nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";
}  // namespace

SessionEvent status_event(const std::string& session_id, const std::string& directory, std::string_view status) {
  json p = json::object();
  p["type"] = kStatusEvent;
  p["directory"] = directory;
  p["sessionId"] = session_id;
  json s = json::object();
  s["type"] = status;
  p["status"] = std::move(s);
  return {std::string(kStatusEvent), std::move(p)};
}

// A missing text or delta is written as null, while a missing agent id leaves its key out.
SessionEvent part_updated_event(const PartEvent& e) {
  json part = json::object();
  part["id"] = e.part_id;
  part["messageId"] = e.message_id;
  part["sessionId"] = e.session_id;
  part["type"] = e.part_type;
  part["text"] = e.text ? json(*e.text) : json(nullptr);
  if (e.agent_id) part["agentId"] = *e.agent_id;
  if (e.sub_agent_id) part["subAgentId"] = *e.sub_agent_id;
  // Merged last, so a member of `extra` replaces one of the same name set above, `text` and `id`
  // included. An `extra` that is not an object is ignored.
  if (e.extra && e.extra->is_object()) {
    for (auto it = e.extra->begin(); it != e.extra->end(); ++it) part[it.key()] = it.value();
  }
  json props = json::object();
  props["part"] = std::move(part);
  props["delta"] = e.delta ? json(*e.delta) : json(nullptr);
  json payload = json::object();
  payload["type"] = kPartUpdatedEvent;
  payload["directory"] = e.directory;
  payload["sessionId"] = e.session_id;
  payload["properties"] = std::move(props);
  return {std::string(kPartUpdatedEvent), std::move(payload)};
}

// Carries neither `text` nor `delta`, so chunk_key answers nothing for it and it is never joined
// with streamed chunks.
SessionEvent stored_part_event(const PartRecord& part) {
  json part_json = json::object();
  part_json["id"] = part.id;
  part_json["messageId"] = part.message_id;
  part_json["sessionId"] = part.session_id;
  part_json["type"] = part.type;
  part_json["state"] = part.state ? *part.state : json(nullptr);
  part_json["payload"] = part.payload ? *part.payload : json(nullptr);
  part_json["updatedAt"] = part.updated_at;
  json props = json::object();
  props["part"] = std::move(part_json);
  json payload = json::object();
  payload["type"] = kPartUpdatedEvent;
  payload["directory"] = "";
  payload["sessionId"] = part.session_id;
  payload["properties"] = std::move(props);
  return {std::string(kPartUpdatedEvent), std::move(payload)};
}

SessionEvent todo_updated_event(const std::string& session_id, const std::string& directory,
                                const std::vector<json>& items) {
  json payload = json::object();
  payload["type"] = kTodoUpdatedEvent;
  payload["directory"] = directory;
  payload["sessionId"] = session_id;
  json props = json::object();
  props["todos"] = json(items);
  payload["properties"] = std::move(props);
  return {std::string(kTodoUpdatedEvent), std::move(payload)};
}

// Unlike the other events here, this one has no sessionId at the top level.
SessionEvent permission_asked_event(const std::string& directory, json permission) {
  json payload = json::object();
  payload["type"] = kPermissionAskedEvent;
  payload["directory"] = directory;
  json props = json::object();
  props["permission"] = std::move(permission);
  payload["properties"] = std::move(props);
  return {std::string(kPermissionAskedEvent), std::move(payload)};
}

namespace {

// The part a streamed chunk's event belongs to, or nothing for an event that may not wait: only
// a text or reasoning part's update whose delta is a non-empty text, the same as its text.
std::optional<std::string> chunk_key(const SessionEvent& e) {
  if (e.name != kPartUpdatedEvent || !e.payload.is_object()) return std::nullopt;
  auto props = e.payload.find("properties");
  if (props == e.payload.end() || !props->is_object()) return std::nullopt;
  auto delta = props->find("delta");
  auto part = props->find("part");
  if (delta == props->end() || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return std::nullopt;
  if (part == props->end() || !part->is_object()) return std::nullopt;
  auto text = part->find("text");
  auto type = part->find("type");
  auto id = part->find("id");
  auto message = part->find("messageId");
  auto session = part->find("sessionId");
  // Joining appends to both `text` and `delta`, which is right only while both hold just the
  // chunk. With a running text, "Hello" followed by "Hello you" would become "HelloHello you".
  if (text == part->end() || *text != *delta) return std::nullopt;
  if (type == part->end() || (*type != "text" && *type != "reasoning")) return std::nullopt;
  // Checked before the key is built, because get_ref throws on a value that is not a string.
  for (auto it : {id, message, session}) {
    if (it == part->end() || !it->is_string()) return std::nullopt;
  }
  // Gives for example "s1\nm1\np1\ntext". The type is part of the key, so text and reasoning under
  // one part id stay apart.
  std::string key = session->get<std::string>();
  key += '\n';
  key += message->get_ref<const std::string&>();
  key += '\n';
  key += id->get_ref<const std::string&>();
  key += '\n';
  key += type->get_ref<const std::string&>();
  return key;
}

}  // namespace

// Runs no timer: a chunk that waits leaves only through a later add() or a take(), so the caller
// must call take() once the frame is over.
std::vector<SessionEvent> PartEventCoalescer::add(SessionEvent event, Clock::time_point now) {
  std::vector<SessionEvent> out;
  auto key = chunk_key(event);
  if (!key) {
    out = take();
    out.push_back(std::move(event));
    return out;
  }
  // Tested before joining, so a late chunk starts a new frame. With a 16 ms frame begun at 100, a
  // chunk at 115 joins and one at 116 sends the waiting events first.
  if (!waiting_.empty() && now - since_ >= frame_) out = take();
  // Set only by the first chunk to wait. Later chunks do not move it, so a steady stream cannot
  // put off the sending.
  if (waiting_.empty()) since_ = now;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != *key) continue;
    // chunk_key has already proved that these members exist and are strings.
    const std::string& chunk = event.payload["properties"]["delta"].get_ref<const std::string&>();
    json& props = waiting_[i].payload["properties"];
    // Both grow by the same chunk, so the joined event still passes chunk_key in send_event. Its
    // other members stay those of the first chunk.
    props["delta"].get_ref<std::string&>() += chunk;
    props["part"]["text"].get_ref<std::string&>() += chunk;
    return out;
  }
  // keys_[i] names the part of waiting_[i], so the two lists must grow and be emptied together.
  keys_.push_back(std::move(*key));
  waiting_.push_back(std::move(event));
  return out;
}

std::vector<SessionEvent> PartEventCoalescer::take() {
  std::vector<SessionEvent> out = std::move(waiting_);
  waiting_.clear();
  keys_.clear();
  return out;
}

// Only part updates are guarded by the try below; an exception from sending any other event
// reaches the caller.
void send_event(fw::AppHandle& app, const SessionEvent& event) {
  if (event.name != kPartUpdatedEvent) {
    app.emit(event.name, event.payload);
    return;
  }
  if (sv::log::enabled(sv::log::Level::Debug, kLogTarget)) {
    const auto& payload = event.payload;
    // Reading a missing key of a const json is undefined, so a part update must carry
    // `properties`, `part` and the ids read here. `text` and `delta` are tested with contains()
    // first, since a stored part has neither.
    const auto& part = payload["properties"]["part"];
    auto text_of = [&](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    // Invalid UTF-8 is replaced in the dump, which would otherwise throw here, outside the try.
    SV_DEBUG("Emitting part update event event_type=message:part:updated session_id={} message_id={} "
             "part_id={} part_type={} has_text={} has_delta={} event_json={}",
             text_of(payload["sessionId"]), text_of(part["messageId"]), text_of(part["id"]),
             text_of(part["type"]), part.contains("text") && !part["text"].is_null(),
             payload["properties"].contains("delta") && !payload["properties"]["delta"].is_null(),
             clip_for_log(payload.dump(-1, ' ', false, json::error_handler_t::replace), 2000));
  }
  try {
    // A streamed piece of a part's text: a page that reads slowly gets the pieces that wait for
    // it joined into one event instead of one event behind the other.
    if (auto key = chunk_key(event)) {
      // The pointers name the same two members that PartEventCoalescer::add extends.
      fw::LatestOf latest{std::move(*key), {json::json_pointer("/properties/delta"), json::json_pointer("/properties/part/text")}};
      app.emit_latest(event.name, event.payload, latest);
    } else {
      app.emit(event.name, event.payload);
    }
  } catch (const std::exception& ex) {
    SV_ERROR("Failed to emit message:part:updated event error={}", ex.what());
  }
}

// Goes straight to send_event, past any coalescer, so chunks still waiting in one must be taken
// and sent first to keep their place before the status.
void emit_status(fw::AppHandle& app, const std::string& session_id, const std::string& directory,
                 std::string_view status) {
  send_event(app, status_event(session_id, directory, status));
}

}  // namespace sorvanti::velka
