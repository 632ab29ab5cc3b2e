// A session store of a given size, as a heavy user's would look: sessions of twenty messages,
// user prompts, assistant answers with reasoning and long text (quotes, new lines, non-ASCII),
// tool calls with their state, a todo list per session and some permission requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "sessions/store.h"

namespace bench_support {

// Repeats numbered lines until there are at least `size` bytes, then cuts back. The text depends
// only on `seed` and `size`, so every run gives the same bytes; the result may be up to three
// bytes short, and `size` 0 gives an empty string.
inline std::string answer_text(int seed, std::size_t size) {
  std::string t;
  for (int line = 0; t.size() < size; ++line) {
    t += "Line " + std::to_string(seed + line) + " of the answer: \"quoted\" text, a path /home/u/p/src/main.cpp, ";
    t += "caf\u00e9 \u4e2d\u6587 \u2014 and a tab\there.\n";
  }
  // This cuts at a byte count, which can fall inside a multi-byte UTF-8 character. The next two
  // steps drop the trailing continuation bytes and then their lead byte, so the text ends on a
  // whole character. Cut between the two bytes of é (C3 A9), only C3 is popped; cut just after it,
  // both go, although the character was complete.
  t.resize(size);
  while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
  if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
  return t;
}

// The store's state, about `bytes` long once written.
inline sorvanti::velka::StoreState generate_store_state(std::uint64_t bytes) {
  using namespace sorvanti::velka;
  StoreState s;
  std::uint64_t size = 0;
  const std::uint64_t t0 = 1765000000000ULL;
  // `size` is a running estimate, flat amounts per record plus the text lengths, and is tested
  // only between sessions. Sessions are therefore always whole and the last one may overshoot;
  // `bytes` 0 gives an empty state. One session counts for about 66,600 bytes, so 50 MB takes
  // roughly 750 of them.
  for (int si = 0; size < bytes; ++si) {
    SessionRecord r;
    // bench/store.cpp finds records by these ids ("session-0", "msg-0-1") and skips a session it
    // cannot find, so a new format must be changed there too.
    r.id = "session-" + std::to_string(si);
    r.title = "Session " + std::to_string(si) + " about the parser";
    r.directory = "/home/u/work/project-" + std::to_string(si % 12);
    r.created_at = t0 + si * 1000;
    r.updated_at = r.created_at + 900;
    r.status = "idle";
    r.model_id = "velka-pro";
    s.sessions.push_back(r);
    size += 300;
    for (int mi = 0; mi < 20; ++mi) {
      MessageRecord m;
      m.id = "msg-" + std::to_string(si) + "-" + std::to_string(mi);
      m.session_id = r.id;
      m.role = mi % 2 ? "assistant" : "user";
      m.created_at = r.created_at + mi;
      if (mi % 2) {
        m.completed_at = m.created_at + 20;
        m.tokens = MessageTokens{1200, 800, 64, MessageTokenCache{10, 0}};
        m.path = MessagePath{r.directory, r.directory};
      }
      // Copied, not moved: the parts built below still read `m.id` and `m.created_at`.
      s.messages.push_back(m);
      size += 700;
      auto part = [&](const std::string& suffix, const std::string& type) {
        PartRecord p;
        p.id = m.id + "-" + suffix;
        p.message_id = m.id;
        p.session_id = r.id;
        p.type = type;
        p.updated_at = m.created_at + 5;
        return p;
      };
      if (mi % 2 == 0) {
        PartRecord p = part("prompt", "text");
        p.text = answer_text(mi, 200);
        // Counted before the move on the next line, which leaves `p.text` unspecified.
        size += 450 + p.text->size();
        s.parts.push_back(std::move(p));
        continue;
      }
      PartRecord thought = part("thought", "reasoning");
      thought.text = answer_text(mi + 1, 600);
      thought.agent_id = "main_agent";
      size += 500 + thought.text->size();
      s.parts.push_back(std::move(thought));
      // Only odd `mi` get this far, so the tool calls fall on messages 1, 7, 13 and 19: four per
      // session.
      if (mi % 3 == 1) {
        PartRecord tool = part("tool", "tool");
        tool.agent_id = "main_agent";
        tool.state = nlohmann::json{{"input", {{"path", r.directory + "/src/main.cpp"}, {"line", 12}}},
                                    {"output", answer_text(mi + 2, 400)},
                                    {"status", "completed"},
                                    {"title", "Read main.cpp"}};
        size += 1100;
        s.parts.push_back(std::move(tool));
      }
      PartRecord text = part("text", "text");
      text.text = answer_text(mi + 3, 2500);
      text.agent_id = "main_agent";
      size += 500 + text.text->size();
      s.parts.push_back(std::move(text));
    }
    TodoRecord todo;
    todo.session_id = r.id;
    todo.updated_at = r.updated_at;
    for (int i = 0; i < 3; ++i)
      todo.items.push_back({{"content", "Step " + std::to_string(i)}, {"id", std::to_string(i)}, {"status", "pending"}});
    s.todos.push_back(std::move(todo));
    size += 400;
    if (si % 5 == 0) {
      PermissionRecord p;
      p.id = "perm-" + std::to_string(si);
      p.session_id = r.id;
      p.tool = "edit";
      p.title = "Edit main.cpp";
      p.options.push_back({"proceed_once", "Allow once", std::nullopt, std::nullopt});
      p.status = "replied";
      p.created_at = r.created_at + 3;
      s.permissions.push_back(std::move(p));
      size += 500;
    }
  }
  return s;
}

// Writes velka-store.json of about `bytes` into `data_dir` (created); answers its real size.
inline std::uint64_t write_generated_store(const std::filesystem::path& data_dir, std::uint64_t bytes) {
  std::filesystem::create_directories(data_dir);
  const std::string text = sorvanti::velka::serialize_store_state(generate_store_state(bytes));
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the function returns.
  std::ofstream(data_dir / "velka-store.json", std::ios::binary) << text;
  return text.size();
}

}  // namespace bench_support
