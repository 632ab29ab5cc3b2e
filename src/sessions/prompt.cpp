// send_prompt and its eight steps (velka/prompt.h lists them).
#include "sessions/prompt.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sorvanti/base64.h"
#include "sorvanti/blocking.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/clock.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "sessions/manager.h"
#include "sessions/session_app.h"
#include "sessions/session_events.h"
#include "sessions/store.h"
#include "sessions/translator.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using acp::VelkaError;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";
}  // namespace

// ---- the reader of an attachment -------------------------------------------------------------------

namespace {

struct SelectionLine {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, SelectionLine& out) {
  sv::jsonkit::RecordReader r("PromptSelectionLine");
  r.required("start", out.start).required("end", out.end);
  return r.read(ctx, v);
}

}  // namespace

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, PromptFileInput& out) {
  using K = PromptFileInput::Kind;
  static const std::vector<std::string_view> kKinds = {"path", "image", "audio", "selection"};
  std::string kind;
  json rest;  // the kind's own fields, as an object or an array
  if (v.is_array()) {
    if (v.empty()) return ctx.at_here(sv::jsonkit::invalid_type(v, "enum PromptFileInput"));
    sv::jsonkit::PathGuard g(ctx, std::size_t{0});
    if (auto e = sv::jsonkit::read_variant(ctx, v[0], kKinds, kind)) return e;
    rest = json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return ctx.at_here(sv::jsonkit::missing_field("type"));
    for (const auto& d : ctx.duplicates_here()) {
      if (d == "type") return ctx.at_here(sv::jsonkit::ErrorInfo{"duplicate field `type`", {}});
    }
    {
      sv::jsonkit::PathGuard g(ctx, std::string_view("type"));
      if (auto e = sv::jsonkit::read_variant(ctx, *it, kKinds, kind)) return e;
    }
    rest = v;
  } else {
    return ctx.at_here(sv::jsonkit::invalid_type(v, "internally tagged enum PromptFileInput"));
  }
  if (kind == "path") {
    out.kind = K::Path;
    sv::jsonkit::RecordReader r("variant PromptFileInput::Path");
    r.required("path", out.path);
    return r.read(ctx, rest);
  }
  if (kind == "image" || kind == "audio") {
    out.kind = kind == "image" ? K::Image : K::Audio;
    sv::jsonkit::RecordReader r(kind == "image" ? "variant PromptFileInput::Image" : "variant PromptFileInput::Audio");
    r.required("data", out.data).required("mimeType", out.mime_type);
    return r.read(ctx, rest);
  }
  out.kind = K::Selection;
  SelectionLine line;
  sv::jsonkit::RecordReader r("variant PromptFileInput::Selection");
  r.required("data", out.data).required("uri", out.uri).required("line", line);
  if (auto e = r.read(ctx, rest)) return e;
  out.line_start = line.start;
  out.line_end = line.end;
  return std::nullopt;
}

// ---- path attachments --------------------------------------------------------------------------------

namespace {

// A path attachment read and checked before anything is stored: an image or audio file becomes
// its data; any other file is passed on as a resource link to its resolved path.
struct CheckedAttachment {
  acp::MessageAttachment attachment;
  std::string error;
};


CheckedAttachment check_path_attachment(const std::string& directory, const std::string& path) {
  CheckedAttachment out;
  fs::path p(path);
  fs::path resolved = p.is_absolute() ? p : fs::path(directory) / p;
  const std::string text = resolved.string();
  auto io = [&](const std::string& detail) {
    return VelkaError::io(fmt::format("{}: {}", text, detail)).display();
  };
  struct ::stat st {};
  if (::stat(text.c_str(), &st) != 0) {  // follows links
    out.error = io(sv::sys_error(errno));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = io("not a regular file");
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    out.error = io(fmt::format("{} bytes, more than the limit of {} bytes", st.st_size, kMaxAttachmentBytes));
    return out;
  }
  auto media = acp::media_for_path(text);
  if (media.kind == acp::AttachmentMedia::Kind::ResourceLink) {
    out.attachment = acp::MessageAttachment::file(text);
    return out;
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) {
    out.error = io(sv::sys_error(errno));
    return out;
  }
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxAttachmentBytes) {
      out.error = io(fmt::format("more than the limit of {} bytes", kMaxAttachmentBytes));
      return out;
    }
  }
  if (in.bad()) {
    out.error = io("read failed");
    return out;
  }
  out.attachment = media.kind == acp::AttachmentMedia::Kind::Image
                       ? acp::MessageAttachment::image(sv::base64_encode(bytes), media.mime_type)
                       : acp::MessageAttachment::audio(sv::base64_encode(bytes), media.mime_type);
  return out;
}

// ---- the steps ---------------------------------------------------------------------------------------

// The user's turn being sent.
struct UserTurn {
  std::string session_id;
  std::string directory;
  std::string text;
  std::uint64_t time = 0;
  std::string message_id;  // "msg-<ms>-user"
  std::string part_id;     // "part-<ms>-user"
};

// 1. The session's directory, when the session is known and connected.
sv::Result<std::string> connected_directory(const VelkaManager& manager, const std::string& session_id) {
  SV_DEBUG("send_prompt - checking session availability session_id={} total_sessions={}", session_id,
           manager.session_count());
  auto entry = manager.entry(session_id);
  if (!entry) {
    std::string ids;
    for (const auto& id : manager.session_ids()) ids += (ids.empty() ? "" : ", ") + id;
    SV_ERROR("Session not found in manager.sessions HashMap session_id={} available_sessions=[{}]", session_id, ids);
    return sv::err(fmt::format("Session {} not found", session_id));
  }
  if (!entry->connected) {
    SV_WARN("Session found but not connected session_id={}", session_id);
    return sv::err(fmt::format("Session {} not connected", session_id));
  }
  return entry->directory;
}

// 2. The attachments (the first failure's text when one fails).
sv::Result<std::vector<acp::MessageAttachment>> read_attachments(const std::string& directory,
                                                                 const std::vector<PromptFileInput>& files) {
  std::vector<acp::MessageAttachment> attachments;
  for (const auto& f : files) {
    using K = PromptFileInput::Kind;
    switch (f.kind) {
      case K::Image: attachments.push_back(acp::MessageAttachment::image(f.data, f.mime_type)); break;
      case K::Audio: attachments.push_back(acp::MessageAttachment::audio(f.data, f.mime_type)); break;
      case K::Selection:
        attachments.push_back(acp::MessageAttachment::selection(f.data, f.uri, f.line_start));
        break;
      case K::Path: {
        auto checked = check_path_attachment(directory, f.path);
        if (!checked.error.empty()) return sv::err(std::move(checked.error));
        attachments.push_back(std::move(checked.attachment));
        break;
      }
    }
  }
  return attachments;
}

// Read on the blocking pool; not a coroutine, so the job is built outside every coroutine body.
asio::awaitable<sv::Result<std::vector<acp::MessageAttachment>>> read_attachments_on_blocking(
    fw::AppHandle& app, std::string directory, std::vector<PromptFileInput> files) {
  return sv::run_blocking(app.blocking_pool().get_executor(),
                          [directory = std::move(directory), files = std::move(files)] {
                            return read_attachments(directory, files);
                          });
}

// 3. The user message and its text part; the session is running.
void store_user_turn(VelkaStore& store, const UserTurn& turn) {
  store.update([&](StoreChange& s) {
    if (auto* r = s.session(turn.session_id)) {
      r->updated_at = turn.time;
      r->status = std::string(kStatusRunning);
    }
    MessageRecord m;
    m.id = turn.message_id;
    m.session_id = turn.session_id;
    m.role = "user";
    m.created_at = turn.time;
    m.tokens = zero_tokens();
    s.add_message(std::move(m));
    PartRecord p = new_part(turn.session_id, turn.message_id, turn.part_id, "text", turn.time);
    p.text = turn.text;
    s.add_part(std::move(p));
  });
}

// 4. The running status.
void announce_running(fw::AppHandle& app, const UserTurn& turn) {
  SV_INFO("💡 Emitting session:status event - sessionId: {}, directory: '{}', status: {{ type: running }}",
          turn.session_id, turn.directory);
  emit_status(app, turn.session_id, turn.directory, kStatusRunning);
}

// 5. The calendar row of the turn.
asio::awaitable<void> log_turn_start(std::shared_ptr<fw::AppHandle> app, const UserTurn& turn) {
  std::string error = co_await log_calendar_event(app, turn.session_id, turn.directory,
                                                  std::string(kStatusRunning), turn.text);
  if (!error.empty()) SV_ERROR("[Manager] Failed to log session start: {}", error);
}

// 6. The user's part, as the interface shows it.
void send_user_part(fw::AppHandle& app, const UserTurn& turn) {
  PartEvent e;
  e.session_id = turn.session_id;
  e.directory = turn.directory;
  e.message_id = turn.message_id;
  e.part_id = turn.part_id;
  e.part_type = "text";
  e.text = turn.text;
  send_event(app, part_updated_event(e));
}

// 7. The prompt to the agent, under the session's client lock (the session may have gone or
// lost its connection since step 1).
asio::awaitable<sv::Status> send_to_agent(const VelkaManager& manager, const UserTurn& turn,
                                          std::vector<acp::MessageAttachment>& attachments) {
  SV_DEBUG("Sending message to Velka CLI session_id={}", turn.session_id);
  auto entry = manager.entry(turn.session_id);
  if (!entry) co_return sv::err(fmt::format("Session {} not found", turn.session_id));
  if (!entry->connected) co_return sv::err(fmt::format("Session {} not connected", turn.session_id));
  std::shared_ptr<ClientSlot> slot = entry->client;
  sv::Status result;
  auto guard = co_await slot->mutex.lock();
  auto sent = co_await slot->client->send_message(turn.text, std::move(attachments));
  if (!sent) {
    SV_ERROR("Failed to send message session_id={} error={}", turn.session_id, sent.error().display());
    result = sv::err(sent.error().display());
  }
  SV_DEBUG("Message send result: {} session_id={}", sent ? std::string("Ok(())") : "Err(" + sent.error().display() + ")",
           turn.session_id);
  co_return result;
}

// 8. Nothing reached the agent: the turn is over before it began.
asio::awaitable<void> end_unsent_turn(std::shared_ptr<fw::AppHandle> app, std::shared_ptr<VelkaStore> store,
                                      const UserTurn& turn) {
  const auto end = sv::now_millis();
  if (store) {
    store->update([&](StoreChange& s) {
      if (auto* r = s.session(turn.session_id)) {
        r->status = std::string(kStatusIdle);
        r->updated_at = end;
      }
    });
    (void)co_await flush_on_blocking(*app, store);  // on disk before the page hears
  }
  emit_status(*app, turn.session_id, turn.directory, kStatusIdle);
  std::string error =
      co_await log_calendar_event(app, turn.session_id, turn.directory, std::string(kStatusIdle), std::nullopt);
  if (!error.empty()) SV_ERROR("[Manager] Failed to log session complete: {}", error);
}

}  // namespace

asio::awaitable<sv::Status> VelkaManager::send_prompt(std::shared_ptr<fw::AppHandle> app,
                                                      std::optional<std::string> session_id_opt,
                                                      std::string text,
                                                      std::optional<std::vector<PromptFileInput>> files) {
  if (!session_id_opt) co_return sv::err(std::string("session_id is required for send_prompt"));
  UserTurn turn;
  turn.session_id = *session_id_opt;
  SV_INFO("send_prompt called session_id={}", turn.session_id);
  // A connect of this session already under way (the page's, once the agent ended) is waited for
  // first: while it starts the agent again the engine has no address to give, and the prompt
  // would be refused as not connected a moment before the session is.
  {
    auto lock = connect_lock(turn.session_id);
    auto held = co_await lock->lock();
  }
  // A session whose connection ended with its agent is connected again first when the agent is
  // the engine's own of its workspace (the engine starts it again if it has to; stopped, it is
  // not running), and only to that one: a session of a named server is never moved elsewhere.
  if (auto known = entry(turn.session_id); known && !known->connected && known->engine) {
    SV_INFO("Session not connected, connecting it again session_id={} workspace_id={}", turn.session_id,
            or_none(known->workspace_id));
    auto again = co_await connect_velka(app, std::nullopt, turn.session_id, known->directory, known->workspace_id);
    if (!again) {
      SV_ERROR("Failed to connect the session again session_id={} error={}", turn.session_id, again.error());
      co_return sv::err(fmt::format("Session {} not connected: {}", turn.session_id, again.error()));
    }
  }
  auto directory = connected_directory(*this, turn.session_id);
  if (!directory) co_return sv::err(directory.error());
  turn.directory = *directory;

  std::vector<acp::MessageAttachment> attachments;
  if (files) {
    auto read = co_await read_attachments_on_blocking(*app, turn.directory, std::move(*files));
    if (!read) {
      SV_ERROR("Failed to send message session_id={} error={}", turn.session_id, read.error());
      co_return sv::err(std::move(read).error());
    }
    attachments = std::move(read).value();
  }

  turn.text = std::move(text);
  turn.time = sv::now_millis();
  turn.message_id = fmt::format("msg-{}-user", turn.time);
  turn.part_id = fmt::format("part-{}-user", turn.time);
  auto store = store_of(*app);
  if (store) store_user_turn(*store, turn);
  announce_running(*app, turn);
  co_await log_turn_start(app, turn);
  send_user_part(*app, turn);

  sv::Status result = co_await send_to_agent(*this, turn, attachments);
  if (!result) co_await end_unsent_turn(app, store, turn);
  co_return result;
}

}  // namespace sorvanti::velka
