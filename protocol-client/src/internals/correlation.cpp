/*
 * Sends numbered JSON-RPC requests and reads the shared receiver until the reply with the same id
 * arrives or the deadline passes. request() registers the id with the turn tracker, sends, waits,
 * and then passes the id to finish_wait(), which makes the tracker forget it later.
 * receive_message() is the one place that takes texts from the receiver, and both waits are loops
 * around it.
 */
#include "internals/correlation.h"

#include <fmt/format.h>

#include "sorvanti/log.h"
#include "acp/protocol.h"

namespace acp::internals {
namespace {
constexpr std::string_view kLogTarget = "velka::internals::protocol";

// Length of a white space character (ASCII or Unicode) at the start of s, 0 if none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  // Unsigned, because a plain char may be signed and would then never equal 0xe2 below.
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  // Covers U+2000 to U+200A, which are e2 80 80 to e2 80 8a in UTF-8.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  // The suffix must be one whole space character, so its length has to equal n. For "a" followed
  // by c2 a0, the last byte alone gives 0 and the last two give 2.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool id_matches(const nlohmann::json& id, std::uint64_t wanted) {
  // Asked first, since is_number_integer() is also true for unsigned values. A string "7" or a
  // float 7.0 does not match 7.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == wanted;
  if (id.is_number_integer()) {
    auto v = id.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == wanted;
  }
  return false;
}

}  // namespace

std::string_view trim_frame(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  // Still a view into the caller's text, so it must not outlive that buffer.
  return text;
}

ProtocolState::ProtocolState(std::shared_ptr<WebSocketTransport> transport,
                             std::shared_ptr<FrameSubscription> receiver,
                             std::chrono::milliseconds timeout, SharedTables tables)
    : transport_(std::move(transport)),
      receiver_(std::move(receiver)),
      timeout_(timeout),
      tables_(std::move(tables)) {}

ProtocolState::~ProtocolState() {
  if (!tables_) return;
  // Releases the ids that finish_wait() was still holding back.
  for (auto id : finished_ids_) tables_->turn.reply_done(nlohmann::json(id));
}

void ProtocolState::finish_wait(std::uint64_t id) {
  if (!tables_) return;
  constexpr std::size_t kKeep = 64;
  std::lock_guard lock(finished_mu_);
  finished_ids_.push_back(id);
  // The 65th finished id pushes out the first, which the tracker forgets only then.
  while (finished_ids_.size() > kKeep) {
    tables_->turn.reply_done(nlohmann::json(finished_ids_.front()));
    finished_ids_.pop_front();
  }
}

awaitable<VResult<void>> ProtocolState::send_request_with_id(std::uint64_t id, std::string method,
                                                             nlohmann::json params) {
  nlohmann::json envelope;
  // A failure to build the envelope becomes a Json error. The send stays outside the try block.
  try {
    envelope = serialize_jsonrpc_request("2.0", nlohmann::json(id), method, std::move(params));
  } catch (const std::exception& e) {
    co_return sv::err(VelkaError::json(e.what()));
  }
  co_return co_await transport_->send_json(envelope);
}

awaitable<VResult<std::uint64_t>> ProtocolState::send_request(std::string method,
                                                              nlohmann::json params) {
  const std::uint64_t id = next_request_id();
  auto sent = co_await send_request_with_id(id, std::move(method), std::move(params));
  if (!sent) co_return sv::err(std::move(sent).error());
  co_return id;
}

awaitable<VResult<std::string>> ProtocolState::receive_message(
    std::chrono::steady_clock::time_point deadline) {
  // Held during the wait too, so one coroutine at a time takes texts.
  auto guard = co_await receiver_lock_.lock();
  for (;;) {
    // Looks at the queue before waiting, so a text already there is returned even after the
    // deadline.
    if (auto f = receiver_->try_next()) co_return std::move(f->text);
    auto r = co_await receiver_->wait_until(deadline);
    if (r == FrameSubscription::WaitResult::Ready) continue;
    if (r == FrameSubscription::WaitResult::Closed)
      co_return sv::err(VelkaError::connection("receive error: channel closed"));
    // The text is empty because both callers replace it with one that names what they waited for.
    co_return sv::err(VelkaError::timeout(""));
  }
}

awaitable<VResult<nlohmann::json>> ProtocolState::wait_for_response(std::uint64_t id,
                                                                    std::string method) {
  // Fixed once, so skipped frames do not extend the wait: with 30 s, strays at 10 s and 20 s still
  // leave the end at 30 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto text = co_await receive_message(deadline);
    if (!text) {
      if (text.error().kind() == VelkaError::Kind::Timeout)
        co_return sv::err(VelkaError::timeout(
            fmt::format("{} timeout after {}", method, duration_debug(timeout_))));
      co_return sv::err(std::move(text).error());
    }
    std::string_view trimmed = trim_frame(*text);
    if (trimmed.starts_with("//")) continue;
    auto value = nlohmann::json::parse(trimmed, nullptr, false);
    if (value.is_discarded()) {
      // A stray line must not cost the caller its reply.
      SV_LIB_WARN("Skipping a frame that is not JSON while waiting for {}: {}", method,
                  truncate_for_log(trimmed));
      continue;
    }
    if (!value.is_object()) continue;
    auto it = value.find("id");
    if (it == value.end() || !id_matches(*it, id)) continue;
    auto response = parse_response_message(value);
    // The id was right but the reply is malformed; waiting on would only run into the time-out.
    if (!response) co_return sv::err(VelkaError::json(response.error()));
    if (auto* ok = std::get_if<ACPResultMessage>(&*response)) co_return std::move(ok->result);
    auto& failed = std::get<ACPErrorMessage>(*response);
    co_return sv::err(VelkaError::protocol_with_code(failed.error.code, failed.error.message));
  }
}

awaitable<VResult<nlohmann::json>> ProtocolState::request(std::string method,
                                                          nlohmann::json params) {
  const std::uint64_t id = next_request_id();
  const nlohmann::json id_value(id);
  // Must come before the send, or a fast reply could reach the message handler while the tracker
  // does not know its id.
  if (tables_) tables_->turn.await_reply(id_value);
  auto sent = co_await send_request_with_id(id, method, std::move(params));
  if (!sent) {
    // Nothing was sent, so no reply can be queued and the id is forgotten at once.
    if (tables_) tables_->turn.reply_done(id_value);
    co_return sv::err(std::move(sent).error());
  }
  auto result = co_await wait_for_response(id, std::move(method));
  // Runs after a failed wait as well, since the reply may still come late.
  finish_wait(id);
  co_return result;
}

awaitable<VResult<void>> ProtocolState::wait_for_ready(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  SV_LIB_INFO("Waiting for //ready signal");
  for (;;) {
    auto text = co_await receive_message(deadline);
    if (!text) {
      if (text.error().kind() == VelkaError::Kind::Timeout)
        co_return sv::err(VelkaError::timeout(
            fmt::format("//ready timeout after {}", duration_debug(bound))));
      co_return sv::err(std::move(text).error());
    }
    if (trim_frame(*text) == "//ready") break;
  }
  SV_LIB_INFO("Received //ready signal");
  co_return VResult<void>{};
}

}  // namespace acp::internals
