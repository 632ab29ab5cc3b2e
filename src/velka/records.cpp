#include "velka/records.h"

#include <charconv>
#include <cmath>

namespace sorvanti::velka {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::RecordReader;
using ordered_json = nlohmann::ordered_json;

// ---- writing ---------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void spaces(std::string& out, int n) { out.append(static_cast<std::size_t>(n), ' '); }

// A JSON value in the file's layout; object keys come in byte order (the value's own order).
void write_value(std::string& out, const json& v, int indent) {
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += first ? "\n" : ",\n";
        first = false;
        spaces(out, indent + 2);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent + 2);
      }
      out += '\n';
      spaces(out, indent);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        out += first ? "\n" : ",\n";
        first = false;
        spaces(out, indent + 2);
        write_value(out, e, indent + 2);
      }
      out += '\n';
      spaces(out, indent);
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::number_unsigned:
      write_uint(out, v.get<std::uint64_t>());
      return;
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

// Members of one record in the file's layout.
class Obj {
 public:
  Obj(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }
  Obj& key(std::string_view k) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    spaces(out_, indent_ + 2);
    write_string(out_, k);
    out_ += ": ";
    return *this;
  }
  Obj& text(std::string_view k, const std::string& v) {
    key(k);
    write_string(out_, v);
    return *this;
  }
  Obj& text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) write_string(out_, *v);
    else out_ += "null";
    return *this;
  }
  // Left out entirely when absent.
  Obj& text_if(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
    return *this;
  }
  Obj& uint(std::string_view k, std::uint64_t v) {
    key(k);
    write_uint(out_, v);
    return *this;
  }
  Obj& uint(std::string_view k, const std::optional<std::uint64_t>& v) {
    key(k);
    if (v) write_uint(out_, *v);
    else out_ += "null";
    return *this;
  }
  Obj& value(std::string_view k, const std::optional<json>& v) {
    key(k);
    if (v) write_value(out_, *v, indent_ + 2);
    else out_ += "null";
    return *this;
  }
  int inner() const { return indent_ + 2; }
  std::string& out() { return out_; }
  void end() {
    if (!first_) {
      out_ += '\n';
      spaces(out_, indent_);
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

void write_pretty(std::string& out, const MessageTokenCache& c, int indent) {
  Obj o(out, indent);
  o.uint("read", c.read).uint("write", c.write);
  o.end();
}

void write_pretty(std::string& out, const MessageTokens& t, int indent) {
  Obj o(out, indent);
  o.uint("input", t.input).uint("output", t.output).uint("reasoning", t.reasoning);
  o.key("cache");
  if (t.cache) write_pretty(out, *t.cache, o.inner());
  else out += "null";
  o.end();
}

void write_pretty(std::string& out, const MessagePath& p, int indent) {
  Obj o(out, indent);
  o.text("cwd", p.cwd).text("root", p.root);
  o.end();
}

void write_pretty(std::string& out, const StoredPermissionOption& p, int indent) {
  Obj o(out, indent);
  o.text("optionId", p.option_id).text("label", p.label).text("description", p.description);
  o.key("metadata");
  if (p.metadata) {
    json m = json::object();
    for (const auto& [k, v] : *p.metadata) m[k] = v;
    write_value(out, m, o.inner());
  } else {
    out += "null";
  }
  o.end();
}

template <class T>
ordered_json answer_of(const T& record) {
  std::string text;
  write_pretty(text, record, 0);
  return ordered_json::parse(text);
}

}  // namespace

void write_pretty(std::string& out, const SessionRecord& r, int indent) {
  Obj o(out, indent);
  o.text("id", r.id)
      .text("title", r.title)
      .text("directory", r.directory)
      .uint("createdAt", r.created_at)
      .uint("updatedAt", r.updated_at)
      .text("status", r.status)
      .text("modelId", r.model_id)
      .text("modeId", r.mode_id);
  o.end();
}

void write_pretty(std::string& out, const MessageRecord& r, int indent) {
  Obj o(out, indent);
  o.text("id", r.id)
      .text("sessionId", r.session_id)
      .text("role", r.role)
      .uint("createdAt", r.created_at)
      .uint("completedAt", r.completed_at)
      .text("parentId", r.parent_id)
      .text("modelId", r.model_id)
      .text("providerId", r.provider_id)
      .text("mode", r.mode)
      .text("agent", r.agent);
  o.key("path");
  if (r.path) write_pretty(out, *r.path, o.inner());
  else out += "null";
  o.key("cost");
  if (r.cost) write_double(out, *r.cost);
  else out += "null";
  o.key("tokens");
  if (r.tokens) write_pretty(out, *r.tokens, o.inner());
  else out += "null";
  o.value("metadata", r.metadata);
  o.end();
}

void write_pretty(std::string& out, const PartRecord& r, int indent) {
  Obj o(out, indent);
  o.text("id", r.id)
      .text("messageId", r.message_id)
      .text("sessionId", r.session_id)
      .text("type", r.type)
      .text("text", r.text)
      .value("state", r.state)
      .value("payload", r.payload)
      .uint("updatedAt", r.updated_at)
      .text_if("agentId", r.agent_id)
      .text_if("subAgentId", r.sub_agent_id)
      .text_if("taskId", r.task_id);
  o.end();
}

void write_pretty(std::string& out, const TodoRecord& r, int indent) {
  Obj o(out, indent);
  o.text("sessionId", r.session_id);
  o.key("items");
  if (r.items.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : r.items) {
      out += first ? "\n" : ",\n";
      first = false;
      spaces(out, o.inner() + 2);
      write_value(out, item, o.inner() + 2);
    }
    out += '\n';
    spaces(out, o.inner());
    out += ']';
  }
  o.uint("updatedAt", r.updated_at);
  o.end();
}

void write_pretty(std::string& out, const PermissionRecord& r, int indent) {
  Obj o(out, indent);
  o.text("id", r.id).text("sessionId", r.session_id).text("tool", r.tool).text("title", r.title);
  o.key("options");
  if (r.options.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& option : r.options) {
      out += first ? "\n" : ",\n";
      first = false;
      spaces(out, o.inner() + 2);
      write_pretty(out, option, o.inner() + 2);
    }
    out += '\n';
    spaces(out, o.inner());
    out += ']';
  }
  o.text("status", r.status).uint("createdAt", r.created_at).value("metadata", r.metadata);
  o.end();
}

std::string to_compact(const SessionRecord& r) { return answer_of(r).dump(); }
std::string to_compact(const MessageRecord& r) { return answer_of(r).dump(); }
std::string to_compact(const PartRecord& r) { return answer_of(r).dump(); }
std::string to_compact(const PermissionRecord& r) { return answer_of(r).dump(); }

ordered_json to_answer(const SessionRecord& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["title"] = r.title ? ordered_json(*r.title) : ordered_json(nullptr);
  o["directory"] = r.directory;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["status"] = r.status;
  o["modelId"] = r.model_id ? ordered_json(*r.model_id) : ordered_json(nullptr);
  o["modeId"] = r.mode_id ? ordered_json(*r.mode_id) : ordered_json(nullptr);
  return o;
}
ordered_json to_answer(const MessageRecord& r) { return answer_of(r); }
ordered_json to_answer(const PartRecord& r) { return answer_of(r); }
ordered_json to_answer(const PermissionRecord& r) { return answer_of(r); }

// ---- reading ---------------------------------------------------------------------------------

Error read_value(Ctx& ctx, const json& v, SessionRecord& out) {
  RecordReader r("SessionRecord");
  r.required("id", out.id)
      .optional("title", out.title)
      .required("directory", out.directory)
      .required("createdAt", out.created_at)
      .required("updatedAt", out.updated_at)
      .required("status", out.status)
      .optional("modelId", out.model_id)
      .optional("modeId", out.mode_id);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, MessagePath& out) {
  RecordReader r("MessagePath");
  r.required("cwd", out.cwd).required("root", out.root);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, MessageTokenCache& out) {
  RecordReader r("MessageTokenCache");
  r.defaulted("read", out.read).defaulted("write", out.write);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, MessageTokens& out) {
  RecordReader r("MessageTokens");
  r.required("input", out.input)
      .required("output", out.output)
      .required("reasoning", out.reasoning)
      .optional("cache", out.cache);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, MessageRecord& out) {
  RecordReader r("MessageRecord");
  r.required("id", out.id)
      .required("sessionId", out.session_id)
      .required("role", out.role)
      .required("createdAt", out.created_at)
      .optional("completedAt", out.completed_at)
      .optional("parentId", out.parent_id)
      .optional("modelId", out.model_id)
      .optional("providerId", out.provider_id)
      .optional("mode", out.mode)
      .optional("agent", out.agent)
      .optional("path", out.path)
      .optional("cost", out.cost)
      .optional("tokens", out.tokens)
      .optional("metadata", out.metadata);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, PartRecord& out) {
  RecordReader r("PartRecord");
  r.required("id", out.id)
      .required("messageId", out.message_id)
      .required("sessionId", out.session_id)
      .required("type", out.type)
      .optional("text", out.text)
      .optional("state", out.state)
      .optional("payload", out.payload)
      .required("updatedAt", out.updated_at)
      .optional("agentId", out.agent_id)
      .optional("subAgentId", out.sub_agent_id)
      .optional("taskId", out.task_id);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, TodoRecord& out) {
  RecordReader r("TodoRecord");
  r.required("sessionId", out.session_id).required("items", out.items).required("updatedAt", out.updated_at);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, StoredPermissionOption& out) {
  RecordReader r("PermissionOption");
  r.required("optionId", out.option_id)
      .optional("label", out.label)
      .optional("description", out.description)
      .optional("metadata", out.metadata);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, PermissionRecord& out) {
  RecordReader r("PermissionRecord");
  r.required("id", out.id)
      .required("sessionId", out.session_id)
      .optional("tool", out.tool)
      .optional("title", out.title)
      .defaulted("options", out.options)
      .defaulted("status", out.status)
      .required("createdAt", out.created_at)
      .optional("metadata", out.metadata);
  return r.read(ctx, v);
}

}  // namespace sorvanti::velka
