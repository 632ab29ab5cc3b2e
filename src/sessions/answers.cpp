/*
 * Carries a user's answers to permission requests and questions back to the agent's client and
 * records them in the store. Both handlers look up the stored record, find a connected session,
 * hold the client's lock during the call, and mark the record as answered only once the client has
 * accepted. Store access stays inside short callbacks that hand out copies, so nothing borrowed
 * from the store is held across a co_await. Separate helpers build the answers to send and to
 * store, and expire permission requests left pending.
 */
#include "sessions/answers.h"

#include <fmt/format.h>

#include <algorithm>

#include "sorvanti/clock.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "sessions/log_text.h"
#include "sessions/manager.h"
#include "sessions/session_app.h"
#include "sessions/session_events.h"
#include "sessions/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
using json = nlohmann::json;
using acp::VelkaError;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";
}  // namespace

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, QuestionAnswerInput& out) {
  sv::jsonkit::RecordReader r("QuestionAnswerInput");
  // The selectedOptions key is required even when the answer is free text only; the caller then
  // sends an empty list.
  r.required("questionIndex", out.question_index)
      .required("selectedOptions", out.selected_options)
      .optional("customInput", out.custom_input);
  return r.read(ctx, v);
}

// Builds the map sent to the client, from a question's header to its answer: an array for a
// multi-select question, a single string otherwise. Questions without an entry in the answers are
// left out, not refused. Since the header is the key, a later answer under the same header
// replaces the earlier one.
sv::Result<std::map<std::string, json>> question_answers(const std::optional<json>& state,
                                                         const std::vector<QuestionAnswerInput>& answers) {
  if (!state) return sv::err("Part state is missing");
  if (!state->is_object() || !state->contains("questions")) return sv::err("Questions field is missing in state");
  // The check for the key has to come first, because operator[] on a const json must not be given
  // a missing key.
  const json& qs = (*state)["questions"];
  struct StoredQuestion {
    std::string header;
    bool multi = false;
  };
  std::vector<StoredQuestion> questions;
  if (!qs.is_array()) {
    return sv::err(fmt::format("Failed to parse questions: {}", sv::jsonkit::invalid_type(qs, "a sequence").text()));
  }
  // Every stored question is parsed, even those not answered, and one malformed question refuses
  // the whole call. None may be skipped, because an answer names its question by position in this
  // list.
  for (const auto& q : qs) {
    StoredQuestion sq;
    sv::jsonkit::Ctx ctx;
    sv::jsonkit::RecordReader r("StoredQuestion");
    r.required("header", sq.header).required("multiSelect", sq.multi);
    if (auto e = r.read(ctx, q)) return sv::err(fmt::format("Failed to parse questions: {}", e->text()));
    questions.push_back(std::move(sq));
  }
  std::map<std::string, json> answer_map;
  for (const auto& a : answers) {
    // Indexes count from zero: with two questions, 0 and 1 are valid and 2 is refused.
    if (a.question_index >= questions.size()) {
      return sv::err(fmt::format("Invalid question index: {}", a.question_index));
    }
    const auto& q = questions[a.question_index];
    std::optional<std::string> custom;
    // Free text made of blanks alone counts as no text, and other text is sent trimmed, so " blue
    // " becomes "blue".
    if (a.custom_input) {
      auto t = sv::text::trim_unicode(*a.custom_input);
      if (!t.empty()) custom = std::string(t);
    }
    // Free text is added after the chosen options: "A" and "B" with the text "C" give ["A", "B",
    // "C"].
    if (q.multi) {
      json arr = json::array();
      for (const auto& o : a.selected_options) arr.push_back(o);
      if (custom) arr.push_back(*custom);
      if (arr.empty()) return sv::err(fmt::format("Empty answer for question: {}", q.header));
      answer_map[q.header] = std::move(arr);
    } else {
      // For a single choice the free text wins over a selected option, so "A" with the text "C"
      // gives "C". Without text only the first selected option is sent.
      if (custom) answer_map[q.header] = *custom;
      else if (!a.selected_options.empty()) answer_map[q.header] = a.selected_options.front();
      else return sv::err(fmt::format("Empty answer for question: {}", q.header));
    }
  }
  return answer_map;
}

// Keeps the answers as the user gave them, with untrimmed text and all selected options, unlike
// the map sent to the client. The customInput key is present in each entry, as null when there was
// no text.
json stored_answers(const std::vector<QuestionAnswerInput>& answers) {
  json stored = json::array();
  for (const auto& a : answers) {
    json o = json::object();
    o["customInput"] = a.custom_input ? json(*a.custom_input) : json(nullptr);
    o["questionIndex"] = a.question_index;
    o["selectedOptions"] = a.selected_options;
    stored.push_back(std::move(o));
  }
  return stored;
}

std::size_t expire_stale_permissions(VelkaStore& store) {
  // Looking first avoids an update when nothing is pending. The update tests each record again and
  // counts for itself, so the answer is the number of records it really changed.
  bool any = store.read([](const StoreState& s) {
    return std::any_of(s.permissions.begin(), s.permissions.end(),
                       [](const PermissionRecord& r) { return r.status == kPermissionPending; });
  });
  if (!any) return 0;
  return store.update([](StoreChange& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.state().permissions.size(); ++i) {
      if (s.state().permissions[i].status != kPermissionPending) continue;
      s.permission_at(i)->status = std::string(kPermissionExpired);
      ++n;
    }
    return n;
  });
}

// ---- permissions -------------------------------------------------------------------------------------

asio::awaitable<sv::Status> VelkaManager::permission_respond(std::shared_ptr<fw::AppHandle> app,
                                                             std::string request_id, std::string option_id,
                                                             std::optional<std::string> session_hint) {
  auto store = store_of(*app);
  if (!store) co_return sv::err(fmt::format("Permission request {} not found", request_id));
  // The candidates: records with this id (of the named session), pending ones first, newest
  // first within each kind, since request ids repeat across connections.
  struct Candidate {
    std::size_t index;
    std::string session_id;
    bool pending;
  };
  // The lookup goes through update because the index searches are called on StoreChange; it
  // changes nothing. Each candidate carries its own copy of the session id, as the list is used
  // across the awaits below.
  std::vector<Candidate> candidates = store->update([&](StoreChange& s) {
    std::vector<Candidate> out;
    auto idx = session_hint ? s.permissions_of(*session_hint, request_id) : s.permissions_with_id(request_id);
    for (auto i : idx) {
      const auto& r = s.state().permissions[i];
      out.push_back({i, r.session_id, r.status == kPermissionPending});
    }
    return out;
  });
  if (candidates.empty()) co_return sv::err(fmt::format("Permission request {} not found", request_id));
  // For example, pending records at 0 and 3 and a replied one at 2 are tried in the order 3, 0, 2.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.pending != b.pending) return a.pending;
    return a.index > b.index;
  });
  // Pick the record whose session is connected and whose client still holds the request.
  std::optional<Candidate> chosen;
  std::shared_ptr<ClientSlot> slot;
  std::optional<std::vector<acp::PermissionOption>> offered;
  // Keeps the reason of the first candidate that failed, which after sorting is the likeliest one.
  // The list is not empty here, so a reason is set whenever nothing gets chosen.
  std::string first_refusal;
  for (const auto& c : candidates) {
    auto found = entry(c.session_id);
    if (!found) {
      if (first_refusal.empty()) first_refusal = fmt::format("Session {} not found", c.session_id);
      continue;
    }
    if (!found->connected) {
      if (first_refusal.empty()) first_refusal = fmt::format("Session {} not connected", c.session_id);
      continue;
    }
    // This shared_ptr keeps the slot alive while the coroutine is suspended, even if the session
    // is dropped meanwhile.
    std::shared_ptr<ClientSlot> s = found->client;
    // The client decides whether a request is still open, not the stored status, so a record that
    // is no longer pending can be chosen too.
    auto options = co_await s->client->pending_permission(request_id);
    if (!options) {
      if (first_refusal.empty()) first_refusal = VelkaError::validation("No pending permission request").display();
      continue;
    }
    chosen = c;
    slot = s;
    offered = std::move(options);
    break;
  }
  if (!chosen) {
    // No connection holds any of these requests any more: their prompts go away.
    store->update([&](StoreChange& s) {
      // Records that were already replied to or expired keep their status.
      for (const auto& c : candidates) {
        if (!c.pending) continue;
        if (auto* r = s.permission_at(c.index)) r->status = std::string(kPermissionExpired);
      }
    });
    co_return sv::err(first_refusal);
  }
  SV_INFO("Responding to permission request session_id={} request_id={} option_id={}", chosen->session_id,
          request_id, option_id);
  // An option the request does not offer (the interface sends "reject" for a denial) is
  // answered with the request's own rejecting option, else as cancelled.
  std::optional<std::string> send_option = option_id;
  bool offered_id = std::any_of(offered->begin(), offered->end(),
                                [&](const acp::PermissionOption& o) { return o.option_id == option_id; });
  if (!offered_id) {
    send_option.reset();
    for (const auto& o : *offered) {
      // This tests for a prefix, so kinds such as "reject_once" and "reject_always" both match,
      // and the first one in the offered order is taken. With no match send_option stays empty,
      // which leads to the cancelled answer below.
      if (o.kind && o.kind->rfind("reject", 0) == 0) {
        send_option = o.option_id;
        break;
      }
    }
    SV_INFO("Option {} is not offered by request {}; answering {}", option_id, request_id,
            send_option ? *send_option : std::string("cancelled"));
  }
  acp::VResult<void> r;
  {
    // The lock lasts for this block only: it covers the await of the client's call and is released
    // before the store is touched.
    auto guard = co_await slot->mutex.lock();
    if (send_option) r = co_await slot->client->respond_to_permission(request_id, *send_option);
    else r = co_await slot->client->respond_to_permission_cancelled(request_id);
  }
  // On failure the record keeps its status, so a pending request can be answered again.
  if (!r) {
    SV_ERROR("Failed to respond to permission session_id={} error={}", chosen->session_id, r.error().display());
    co_return sv::err(r.error().display());
  }
  store->update([&](StoreChange& s) {
    if (auto* rec = s.permission_at(chosen->index)) rec->status = std::string(kPermissionReplied);
  });
  co_return sv::Status{};
}

// ---- questions ---------------------------------------------------------------------------------------

asio::awaitable<sv::Status> VelkaManager::question_respond(std::shared_ptr<fw::AppHandle> app,
                                                           std::string session_id, std::string question_id,
                                                           std::vector<QuestionAnswerInput> answers) {
  auto store = store_of(*app);
  // A copy of the part is taken out, because the pointer belongs to the store and awaits follow.
  // An unavailable store, an unknown part and a part of another type all end in the same "not
  // found" answer.
  std::optional<PartRecord> part;
  if (store) {
    part = store->update([&](StoreChange& s) -> std::optional<PartRecord> {
      const auto* p = s.part(session_id, question_id);
      if (!p || p->type != "question") return std::nullopt;
      return *p;
    });
  }
  if (!part) co_return sv::err(fmt::format("Question part {} not found", question_id));
  // The answers are checked before the session is looked up, so invalid ones are refused with
  // nothing sent.
  auto answer_map = question_answers(part->state, answers);
  if (!answer_map) co_return sv::err(answer_map.error());
  {
    json m(*answer_map);
    // The replace handler matters: by default dump throws on invalid UTF-8, and a log line would
    // then end the request.
    SV_INFO("📤 Preparing to send answers to SDK session_id={} question_id={} answers_count={} sdk_answers={}", session_id,
            question_id, answers.size(), clip_for_log(m.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  auto found = entry(session_id);
  if (!found) co_return sv::err(fmt::format("Session {} not found", session_id));
  if (!found->connected) {
    SV_ERROR("Session not connected session_id={}", session_id);
    co_return sv::err(fmt::format("Session {} not connected", session_id));
  }
  SV_DEBUG("Got client from manager session_id={}", session_id);
  std::shared_ptr<ClientSlot> slot = found->client;
  acp::VResult<void> r;
  {
    auto guard = co_await slot->mutex.lock();
    SV_INFO("🔐 Acquired client lock, calling respond_to_ask_user_questions session_id={}", session_id);
    r = co_await slot->client->respond_to_ask_user_questions(*answer_map);
  }
  if (!r) {
    SV_ERROR("❌ Failed to respond to questions session_id={} question_id={} error={} error_debug={}", session_id,
             question_id, r.error().display(), r.error().debug());
    co_return sv::err(r.error().display());
  }
  SV_INFO("✅ Successfully sent answers to SDK session_id={} question_id={}", session_id, question_id);
  const auto time = sv::now_millis();
  json stored = stored_answers(answers);
  // The part is looked up again, since it may have changed or gone while the client was answering.
  // If it is gone or has no state, no event is sent, yet the call still succeeds because the
  // client has the answers.
  auto updated = store->update([&](StoreChange& s) -> std::optional<PartRecord> {
    auto* p = s.part(session_id, question_id);
    if (!p || !p->state) return std::nullopt;
    if (p->state->is_object()) {
      (*p->state)["status"] = "completed";
      (*p->state)["answers"] = stored;
    }
    // The time moves even when the state is not an object and so was left as it is.
    p->updated_at = time;
    return *p;
  });
  if (updated) send_event(*app, stored_part_event(*updated));
  co_return sv::Status{};
}

}  // namespace sorvanti::velka
