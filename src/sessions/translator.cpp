/*
 * Translates the agent's messages, one at a time, into changes of the session store and events for
 * the interface. For each message, translate first ties a new sub-agent to the task that started
 * it, then works out message, agent and part ids, and hands over to the method for that kind of
 * message, which writes the store before it adds its event. The ids come from state_, which lasts
 * for a turn, so messages must be passed in the order they arrive. turn_end closes the answer and
 * clears that state, all but the id counter.
 */
#include "sessions/translator.h"

#include <fmt/format.h>

#include <algorithm>

#include "sorvanti/log.h"
#include "sessions/log_text.h"
#include "sessions/store.h"
#include "sessions/tool_texts.h"

namespace sorvanti::velka {

using json = nlohmann::json;
using acp::Message;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";

// Safe to repeat for each message of a turn: the record is added the first time only, so
// created_at stays the time of the first content, from which turn_end reckons the duration.
void ensure_assistant_message(StoreChange& s, const std::string& message_id, const std::string& session_id,
                              std::uint64_t time) {
  if (s.find_message(session_id, message_id)) return;
  MessageRecord m;
  m.id = message_id;
  m.session_id = session_id;
  m.role = "assistant";
  m.created_at = time;
  m.tokens = zero_tokens();
  s.add_message(std::move(m));
}

}  // namespace

MessageTokens zero_tokens() {
  MessageTokens t;
  t.cache = MessageTokenCache{};
  return t;
}

// ---- parts ---------------------------------------------------------------------------------------

PartRecord new_part(const std::string& session_id, const std::string& message_id, const std::string& part_id,
                    const std::string& type, std::uint64_t time) {
  PartRecord p;
  p.id = part_id;
  p.message_id = message_id;
  p.session_id = session_id;
  p.type = type;
  p.updated_at = time;
  return p;
}

// Adds the agent ids to the plain part; sub_agent is filled by compute_ids for calls of the "task"
// tool only.
PartRecord new_part(const PartIds& ids, const std::string& session_id, const std::string& type, std::uint64_t time) {
  PartRecord p = new_part(session_id, ids.message_id, ids.part_id, type, time);
  p.agent_id = ids.agent;
  p.sub_agent_id = ids.sub_agent;
  return p;
}

// Finds the part by session and part id, or adds it. A part that exists gets a new updated_at and
// nothing else: its type and agent ids stay as they were, and the caller sets the content. Use the
// reference only inside the update that supplied the StoreChange.
PartRecord& stored_part(StoreChange& s, const PartIds& ids, const std::string& session_id, const std::string& type,
                        std::uint64_t time) {
  if (auto* p = s.part(session_id, ids.part_id)) {
    p->updated_at = time;
    return *p;
  }
  s.add_part(new_part(ids, session_id, type, time));
  // Looked up again because the caller must change the record in the store, not the temporary just
  // handed over.
  return *s.part(session_id, ids.part_id);
}

// Takes what stands between the first and second hyphen, or all after the first when there is no
// second: "x-7-y" and "x-7" both give "7". No id, or one without a hyphen, counts as the main
// agent. The maps in state_ are keyed by this result, not by the raw id.
std::string agent_key(const std::optional<std::string>& agent_id) {
  if (!agent_id) return "main_agent";
  auto first = agent_id->find('-');
  if (first == std::string::npos) return "main_agent";
  auto second = agent_id->find('-', first + 1);
  return agent_id->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// ---- records of plans, questions and permissions --------------------------------------------------

std::vector<json> todo_items(const std::vector<acp::PlanEntry>& entries, std::uint64_t plan_time) {
  using St = acp::PlanEntryStatus;
  using Pr = acp::PlanEntryPriority;
  std::vector<json> items;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    json item = json::object();
    item["content"] = e.content;
    item["id"] = fmt::format("todo-{}-{}", plan_time, i);
    // Any priority other than high or low becomes "medium", and below any status other than in
    // progress or completed becomes "pending".
    item["priority"] = e.priority == Pr::High ? "high" : e.priority == Pr::Low ? "low" : "medium";
    item["status"] = e.status == St::InProgress ? "inprogress" : e.status == St::Completed ? "completed" : "pending";
    items.push_back(std::move(item));
  }
  return items;
}

json permission_object(const acp::PermissionRequest& p, const std::string& session_id) {
  json options = json::array();
  for (const auto& o : p.options) {
    json opt = json::object();
    opt["optionId"] = o.option_id;
    opt["label"] = o.label ? json(*o.label) : json(nullptr);
    opt["description"] = o.description ? json(*o.description) : json(nullptr);
    // Unlike label and description, which become null when absent, the kind is left out
    // altogether.
    if (o.kind) opt["kind"] = *o.kind;
    options.push_back(std::move(opt));
  }
  json perm = json::object();
  // The request's id goes out in its own form here, while the stored record uses the key that
  // acp::id_key makes of it.
  perm["id"] = p.request_id;
  perm["options"] = std::move(options);
  perm["sessionId"] = session_id;
  perm["title"] = p.tool_call.title ? json(*p.tool_call.title) : json(nullptr);
  perm["tool"] = p.tool_call.type ? json(*p.tool_call.type) : json(nullptr);
  return perm;
}

// Builds the state a question starts with: no answers, the first step, and status "active". The
// same object is stored in the part and sent in its event.
json question_state(const std::vector<acp::Question>& questions) {
  json qs = json::array();
  for (const auto& q : questions) {
    json options = json::array();
    for (const auto& o : q.options) {
      json opt = json::object();
      opt["description"] = o.description ? json(*o.description) : json(nullptr);
      opt["label"] = o.label;
      options.push_back(std::move(opt));
    }
    json entry = json::object();
    entry["header"] = q.header;
    entry["multiSelect"] = q.multi_select;
    entry["options"] = std::move(options);
    entry["question"] = q.question;
    qs.push_back(std::move(entry));
  }
  json state = json::object();
  state["answers"] = json::array();
  state["currentStep"] = 0;
  state["questions"] = std::move(qs);
  state["status"] = "active";
  return state;
}

// ---- the translator --------------------------------------------------------------------------------

Translator::Translator(std::shared_ptr<VelkaStore> store, std::string session_id, std::string directory)
    : store_(std::move(store)), session_id_(std::move(session_id)), directory_(std::move(directory)) {}

// Messages and parts share this counter and the "msg-" prefix. With a fresh counter at time 1000,
// a message gets "msg-1000-1" and its first part "msg-1000-2". Since turn_end leaves the counter
// alone, ids made in the same millisecond by this translator still differ, even across turns.
std::string Translator::next_stream_id(std::uint64_t now) {
  ++state_.id_counter;
  return fmt::format("msg-{}-{}", now, state_.id_counter);
}

// Not a plain lookup: it opens the turn's message when there is none and records new parts and
// tasks in state_, so call it once per part to be written. Text and reasoning go on in the agent's
// current part while the type stays the same; a tool call finds its part by call id; a question
// gets a new part each time.
PartIds Translator::compute_ids(const Message& msg, const std::string& part_type, std::uint64_t now) {
  auto& st = state_;
  PartIds ids;
  if (!st.current_message_id) {
    st.current_message_id = next_stream_id(now);
    SV_DEBUG("Created new message_id part_type={} message_id={}", part_type, *st.current_message_id);
  }
  ids.message_id = *st.current_message_id;
  std::optional<std::string> agent_id;
  const acp::ToolCall* tool = std::get_if<acp::ToolCall>(&msg);
  if (auto* a = std::get_if<acp::Assistant>(&msg)) agent_id = a->agent_id;
  if (tool) agent_id = tool->agent_id;
  ids.agent = agent_key(agent_id);
  if (part_type == "tool" && tool && tool->tool_name && *tool->tool_name == "task") {
    st.task_parent_agents[tool->id] = ids.agent;
    SV_DEBUG("Task tool call: creating new sub-agent agent_id={} sub_agent_id={}", ids.agent, tool->id);
    // Until its sub-agent is known, a task goes by its own call id; once tie_sub_agent has matched
    // them, later updates of the call carry the agent's key.
    if (auto tied = st.task_sub_agents.find(tool->id); tied != st.task_sub_agents.end()) {
      ids.sub_agent = tied->second;
    } else {
      ids.sub_agent = tool->id;
      // A call comes again with each change of status, so it is queued once only; a second entry
      // could tie another agent to the same task.
      if (std::find(st.untied_tasks.begin(), st.untied_tasks.end(), tool->id) == st.untied_tasks.end()) {
        st.untied_tasks.push_back(tool->id);
      }
    }
  }
  bool reuse = false;
  if (part_type == "text" || part_type == "reasoning") {
    auto lt = st.last_part_types.find(ids.agent);
    auto cp = st.current_part_ids.find(ids.agent);
    // Kept per agent, so agents that stream in turns don't break up each other's text. For one
    // agent, text, text, a new tool call, text gives parts A, A, T, B: the tool call changes the
    // last type, so the text after it starts afresh.
    if (lt != st.last_part_types.end() && lt->second == part_type && cp != st.current_part_ids.end()) {
      ids.part_id = cp->second;
      reuse = true;
    }
  } else if (part_type == "tool" && tool) {
    // An update of a known call reuses its part and leaves last_part_types alone, so text
    // streaming meanwhile is not split by it.
    if (auto it = st.tool_parts.find(tool->id); it != st.tool_parts.end()) {
      ids.part_id = it->second.second;
      reuse = true;
    }
  }
  if (!reuse) {
    ids.part_id = next_stream_id(now);
    SV_DEBUG("Created new part_id agent_id={} part_type={} part_id={} need_new_part=true", ids.agent,
             part_type, ids.part_id);
    if (part_type == "text" || part_type == "reasoning") {
      st.last_part_types[ids.agent] = part_type;
      st.current_part_ids[ids.agent] = ids.part_id;
    } else if (part_type == "tool" && tool) {
      // Kept as message id, then part id; tie_sub_agent reads the second to find the task's part.
      st.tool_parts[tool->id] = {ids.message_id, ids.part_id};
      st.last_part_types[ids.agent] = "tool";
    }
  }
  return ids;
}

// Matches a sub-agent, at its first message, with the task call that started it, then updates that
// task's part and announces it. Only assistant chunks and tool calls carry an agent id; other
// messages leave both pointers null and return at once.
void Translator::tie_sub_agent(Translation& out, const Message& msg, std::uint64_t now) {
  const std::optional<std::string>* agent_id = nullptr;
  const std::optional<acp::AgentInfo>* info = nullptr;
  if (auto* a = std::get_if<acp::Assistant>(&msg)) {
    agent_id = &a->agent_id;
    info = &a->agent_info;
  } else if (auto* t = std::get_if<acp::ToolCall>(&msg)) {
    agent_id = &t->agent_id;
    info = &t->agent_info;
  }
  if (agent_id == nullptr || !*agent_id) return;
  auto& st = state_;
  const std::string agent = agent_key(*agent_id);
  // The main agent belongs to no task, an agent is tied once per turn, and without a waiting task
  // there is nothing to tie.
  if (agent == agent_key(std::nullopt) || st.sub_agent_tasks.contains(agent) || st.untied_tasks.empty()) return;
  // The longest waiting task is the default; a task id in the agent's info wins if that task is
  // still waiting. With t1 and t2 queued, an agent naming t2 gets t2, and one naming none gets t1.
  auto task = st.untied_tasks.begin();
  if (*info && (*info)->task_id) {
    auto named = std::find(st.untied_tasks.begin(), st.untied_tasks.end(), *(*info)->task_id);
    if (named != st.untied_tasks.end()) task = named;
  }
  // Copied before the erase, which invalidates the iterator it is read through.
  const std::string task_id = *task;
  st.untied_tasks.erase(task);
  // Both directions are kept: compute_ids looks up the agent by task, and the check above looks up
  // the agent itself.
  st.task_sub_agents[task_id] = agent;
  st.sub_agent_tasks[agent] = task_id;
  SV_DEBUG("Sub-agent tied to its task agent_id={} task_call_id={}", agent, task_id);
  auto where = st.tool_parts.find(task_id);
  if (where == st.tool_parts.end()) return;
  // Filled only if the part is found in the store, so no event goes out for a part that isn't
  // there. The record is read inside the update, where the pointer to it may be used.
  std::optional<PartEvent> e;
  store_->update([&](StoreChange& s) {
    PartRecord* p = s.part(session_id_, where->second.second);
    if (!p) return;
    p->sub_agent_id = agent;
    p->updated_at = now;
    e.emplace();
    e->session_id = session_id_;
    e->directory = directory_;
    e->message_id = p->message_id;
    e->part_id = p->id;
    e->part_type = p->type;
    e->extra = p->payload;
    e->agent_id = p->agent_id;
    e->sub_agent_id = agent;
  });
  if (e) out.events.push_back(part_updated_event(*e));
}

// Adds a streamed piece to its part. The message is ensured first, since the part refers to it by
// id.
void Translator::chunk(Translation& out, const PartIds& ids, const std::string& part_type, const std::string& text,
                       std::uint64_t now) {
  store_->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, session_id_, now);
    if (s.append_part_text(session_id_, ids.part_id, text, now)) return;  // only the new text is written
    // Taken when the append was refused: the part is created if need be and the text set or
    // extended on the record itself.
    PartRecord& p = stored_part(s, ids, session_id_, part_type, now);
    if (p.text) p.text->append(text);
    else p.text = text;
  });
  PartEvent e;
  e.session_id = session_id_;
  e.directory = directory_;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = part_type;
  // Both fields hold just the new piece, not the text gathered so far in the store.
  e.text = text;
  e.delta = text;
  e.agent_id = ids.agent;
  e.sub_agent_id = ids.sub_agent;
  out.events.push_back(part_updated_event(e));
}

// Handles the first sight of a call and each later update alike: state and payload are built anew
// from the message and replace what the part held, so nothing of an earlier update is merged in.
void Translator::tool_call(Translation& out, const PartIds& ids, const acp::ToolCall& call, std::uint64_t now) {
  SV_INFO("🔍 ToolCall fields - id: '{}', label: '{}', status: {}", call.id, clip_for_log(call.label),
          tool_status_debug(call.status));
  // With the replace handler, bytes that are not valid UTF-8 are substituted; the default handler
  // would throw, and a log line would stop the call from being stored.
  SV_INFO("   tool_name: {}, args: {}", or_none(call.tool_name),
          call.args ? clip_for_log(call.args->dump(-1, ' ', false, json::error_handler_t::replace))
                    : std::string("None"));
  auto text = tool_title_and_output(call);
  SV_INFO("🎯 Extracted - label: '{}', output: {}", clip_for_log(text.title),
          text.output ? fmt::format("Some(\"{}...\")", clip_for_log(first_chars(*text.output, 50)))
                      : std::string("None"));
  json state = tool_state(call, text);
  json payload = tool_payload(call, state);
  const std::string word = tool_status_word(call.status);
  SV_INFO("🔧 Tool call event - tool: {}, status: {}, directory: '{}', sessionId: '{}', partId: '{}'",
          call.tool_name.value_or("unknown"), word.empty() ? "unknown" : word, directory_, session_id_,
          ids.part_id);
  store_->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, session_id_, now);
    PartRecord& p = stored_part(s, ids, session_id_, "tool", now);
    // Copied, as the event below still needs the payload and takes it by move once the update is
    // done.
    p.payload = payload;
    p.state = state;
  });
  PartEvent e;
  e.session_id = session_id_;
  e.directory = directory_;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = "tool";
  e.extra = std::move(payload);
  e.agent_id = ids.agent;
  e.sub_agent_id = ids.sub_agent;
  out.events.push_back(part_updated_event(e));
}

// A plan replaces the session's whole to-do list, and an empty plan empties it. It belongs to the
// session and not to an answer, so no message or part is made.
void Translator::plan(Translation& out, const acp::Plan& plan, std::uint64_t now) {
  auto items = todo_items(plan.entries, now);
  store_->update([&](StoreChange& s) {
    if (auto* t = s.todo(session_id_)) {
      t->items = items;
      t->updated_at = now;
      return;
    }
    TodoRecord t;
    t.session_id = session_id_;
    t.items = items;
    t.updated_at = now;
    s.add_todo(std::move(t));
  });
  out.events.push_back(todo_updated_event(session_id_, directory_, items));
}

// Stores the questions as a part of the current answer. The state goes into the record's state
// field, while the event carries the same object under "state" in its extra data.
void Translator::questions(Translation& out, const PartIds& ids, const acp::AskUserQuestions& q, std::uint64_t now) {
  SV_INFO("📋 Received AskUserQuestions message session_id={} questions_count={}", session_id_, q.questions.size());
  SV_DEBUG("Generated IDs for AskUserQuestions session_id={} message_id={} part_id={} part_type=question",
           session_id_, ids.message_id, ids.part_id);
  json state = question_state(q.questions);
  store_->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, session_id_, now);
    stored_part(s, ids, session_id_, "question", now).state = state;
  });
  SV_INFO("💾 Stored question part to database session_id={} message_id={} part_id={}", session_id_,
          ids.message_id, ids.part_id);
  PartEvent e;
  e.session_id = session_id_;
  e.directory = directory_;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = "question";
  json extra = json::object();
  extra["state"] = std::move(state);
  e.extra = std::move(extra);
  e.agent_id = ids.agent;
  out.events.push_back(part_updated_event(e));
}

// Stores the request as pending and announces it; like a plan, it opens no message.
void Translator::permission(Translation& out, const acp::PermissionRequest& p, std::uint64_t now) {
  PermissionRecord r;
  r.id = acp::id_key(p.request_id);
  r.session_id = session_id_;
  r.tool = p.tool_call.type;
  r.title = p.tool_call.title;
  // The option's kind (allow_once, reject_once, ...) is kept so that the page answers with the
  // option the request itself offers for "once", "always" or a denial.
  for (const auto& o : p.options) {
    std::optional<std::map<std::string, json>> meta;
    if (o.kind) meta = std::map<std::string, json>{{"kind", json(*o.kind)}};
    r.options.push_back({o.option_id, o.label, o.description, std::move(meta)});
  }
  r.status = std::string(kPermissionPending);
  r.created_at = now;
  // Must be read before the record is moved into the store below. The event is built from the
  // request itself, so it doesn't depend on the moved record.
  out.permission_id = r.id;
  store_->update([&](StoreChange& s) { s.add_permission(std::move(r)); });
  out.events.push_back(permission_asked_event(directory_, permission_object(p, session_id_)));
}

// Ends the turn for both a finish and an error: adds the failure's part if one is due, sets the
// session idle, completes the message, clears the stream state, then sends the events. The error
// part's event goes before the idle status, so a listener has the reason when the session stops.
void Translator::turn_end(Translation& out, bool error, std::uint64_t now, const std::string* failure) {
  if (error) SV_WARN("Error message received, setting session to idle session_id={}", session_id_);
  // A copy, because the state is reset further down and a failure may need a message id that
  // state_ doesn't hold.
  std::optional<std::string> message_id = state_.current_message_id;
  std::optional<PartIds> failure_ids;
  store_->update([&](StoreChange& s) {
    // A failed turn keeps what was streamed and says why it ended, in a part of its answer (a
    // message of its own when nothing came). An error outside a turn (the agent ended between
    // turns) belongs to no answer.
    const auto* running = s.session(session_id_);
    // This reads the session's status before it is set to idle below; the other way round, a
    // failure that comes before any answer would not be recorded. With no current message and a
    // session not running, no part is made, but the idle event still goes out.
    if (error && failure && (message_id || (running && running->status == kStatusRunning))) {
      if (!message_id) message_id = next_stream_id(now);
      PartIds ids;
      ids.message_id = *message_id;
      ids.part_id = next_stream_id(now);
      ids.agent = agent_key(std::nullopt);
      ensure_assistant_message(s, ids.message_id, session_id_, now);
      stored_part(s, ids, session_id_, "error", now).text = *failure;
      failure_ids = std::move(ids);
    }
    if (auto* session = s.session(session_id_)) {
      session->status = std::string(kStatusIdle);
      session->updated_at = now;
    }
    if (message_id) {
      // A completion time already set is kept. A message just made for the failure is completed
      // here too, with a duration of 0.
      if (auto* m = s.message(session_id_, *message_id); m && !m->completed_at) {
        m->completed_at = now;
        // The times are unsigned: created at 500 and ended at 400 gives 0 instead of wrapping
        // round to a huge number.
        const auto duration = now >= m->created_at ? now - m->created_at : 0;
        if (error) SV_INFO("⚠️ Error: Set message {} completedAt to {} (duration: {}ms)", *message_id, now, duration);
        else SV_INFO("✅ TaskFinish: Set message {} completedAt to {} (duration: {}ms)", *message_id, now, duration);
      }
    }
  });
  // An error clears the state in any case, a finish only when a message was open. What remained
  // would put the next turn's chunks into this turn's message and parts.
  if (error || state_.current_message_id) {
    state_.current_message_id.reset();
    state_.last_part_types.clear();
    state_.current_part_ids.clear();
    state_.tool_parts.clear();
    state_.task_parent_agents.clear();
    state_.untied_tasks.clear();
    state_.task_sub_agents.clear();
    state_.sub_agent_tasks.clear();
    if (error) SV_DEBUG("Error: Reset StreamState for next conversation turn session_id={}", session_id_);
    else SV_DEBUG("TaskFinish: Reset StreamState for next conversation turn (cleared all agent mappings) session_id={}", session_id_);
  }
  if (failure_ids) {
    PartEvent e;
    e.session_id = session_id_;
    e.directory = directory_;
    e.message_id = failure_ids->message_id;
    e.part_id = failure_ids->part_id;
    e.part_type = "error";
    // failure can't be null here, since failure_ids is set only where it was checked.
    e.text = *failure;
    e.agent_id = failure_ids->agent;
    out.events.push_back(part_updated_event(e));
  }
  SV_INFO("💡 Emitting session:status event ({}) - sessionId: {}, directory: '{}', status: {{ type: idle }}",
          error ? "Error" : "TaskFinish", session_id_, directory_);
  out.events.push_back(status_event(session_id_, directory_, kStatusIdle));
  out.turn_ended = true;
  out.failed = error;
}

// Entry point for each message. Plans, permission requests, errors and finishes have an empty
// part_type and so draw no ids, which keeps them from opening a message.
Translation Translator::translate(const Message& msg, std::uint64_t now) {
  Translation out;
  std::string part_type;
  if (std::holds_alternative<acp::ToolCall>(msg)) part_type = "tool";
  // Reasoning comes first when a chunk has both; an assistant message with neither writes no part.
  if (auto* a = std::get_if<acp::Assistant>(&msg)) part_type = a->chunk.thought ? "reasoning" : a->chunk.text ? "text" : "";
  if (std::holds_alternative<acp::AskUserQuestions>(msg)) part_type = "question";
  // Has to run before compute_ids, which queues a new task call: a sub-agent whose first message
  // starts a task could otherwise be tied to its own task. It also puts the event for the tie
  // ahead of the message's own.
  tie_sub_agent(out, msg, now);
  PartIds ids;
  if (!part_type.empty()) ids = compute_ids(msg, part_type, now);
  if (auto* a = std::get_if<acp::Assistant>(&msg)) {
    // A chunk carries its text or its reasoning; a message with both stores each in its part.
    if (a->chunk.text) {
      // With both present, ids belongs to the reasoning, so the text draws its own. On a fresh
      // counter at time 1000 the message is "msg-1000-1", the reasoning "msg-1000-2" and the text
      // "msg-1000-3", though the text is stored and sent first.
      PartIds text_ids = part_type == "text" ? ids : compute_ids(msg, "text", now);
      chunk(out, text_ids, "text", *a->chunk.text, now);
    }
    if (a->chunk.thought) chunk(out, ids, "reasoning", *a->chunk.thought, now);
  } else if (auto* t = std::get_if<acp::ToolCall>(&msg)) {
    tool_call(out, ids, *t, now);
  } else if (auto* p = std::get_if<acp::Plan>(&msg)) {
    plan(out, *p, now);
  } else if (auto* q = std::get_if<acp::AskUserQuestions>(&msg)) {
    questions(out, ids, *q, now);
  } else if (auto* pr = std::get_if<acp::PermissionRequest>(&msg)) {
    permission(out, *pr, now);
  } else if (auto* e = std::get_if<acp::Error>(&msg)) {
    // The pointer refers into msg and is used only during the call.
    turn_end(out, true, now, &e->message);
  } else if (std::holds_alternative<acp::TaskFinish>(msg)) {
    turn_end(out, false, now);
  }
  return out;
}

}  // namespace sorvanti::velka
