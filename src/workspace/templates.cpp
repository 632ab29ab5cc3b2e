/*
 * Stores prompt templates as text files with a quoted front matter block, one folder per template,
 * and lists, writes and deletes them for a workspace or for the user's home. Writes go through
 * prepare_for_write, which cleans the id before it becomes a folder name, then
 * render_template_file. Listing passes each file through parse_template_file, which undoes that
 * rendering but also accepts looser hand-written values. The two sides must change together, or
 * written templates stop being listed. Nothing is cached: every call works from the disk.
 */
#include "workspace/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "sorvanti/record_fields.h"
#include "sorvanti/text.h"
#include "sorvanti/clock.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/utf8.h"
#include "workspace/fsops.h"
#include "workspace/workspace_log.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

namespace {

using namespace sv::jsonkit::fields;

// The template's keys, for its reader and its writer.
const auto kTemplateFields = std::tuple{
    required("id", &WorkspaceTemplate::id), required("title", &WorkspaceTemplate::title),
    required("description", &WorkspaceTemplate::description),
    required("prompt", &WorkspaceTemplate::prompt), defaulted("createdAt", &WorkspaceTemplate::created_at)};

}  // namespace

nlohmann::ordered_json WorkspaceTemplate::to_json() const {
  return sv::jsonkit::write_record(kTemplateFields, *this);
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceTemplate& out) {
  return sv::jsonkit::read_record("WorkspaceTemplate", kTemplateFields, ctx, v, out);
}

sv::Result<WorkspaceTemplate, std::string> workspace_template_from_value(const nlohmann::json& value) {
  return sv::jsonkit::from_value<WorkspaceTemplate>(value);
}

// Unwanted characters are dropped, not refused: "my.tpl/1" becomes "mytpl1". The result has no
// dots or separators, so it names a single folder, but different inputs can end up as the same id.
// An id with nothing left gives none.
std::optional<std::string> sanitize_template_id(std::string_view id) {
  std::string out;
  for (char c : sv::text::trim_unicode(id)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The reader works line by line, so a raw line feed would cut the value short; escaping keeps it
// on one line. Quotes and backslashes are escaped so that unquote_exact can tell them from the
// closing quote and from escapes.
std::string quote_template_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Trailing white space of the prompt is replaced by one line feed. The reader trims both ends, so
// leading white space does not survive a round trip either.
std::string render_template_file(const WorkspaceTemplate& tmpl) {
  return fmt::format("---\nid: {}\ntitle: {}\ndescription: {}\ncreatedAt: {}\n---\n\n{}\n",
                     quote_template_value(tmpl.id), quote_template_value(tmpl.title),
                     quote_template_value(tmpl.description), tmpl.created_at,
                     sv::text::trim_unicode_end(tmpl.prompt));
}


namespace {

// Undoes quote_template_value: the value must be one double-quoted string with only the
// writer's five escapes inside (a backslash before any other character stays as written).
std::optional<std::string> unquote_exact(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      // The closing quote must be the last character: "a" b is refused here and left to
      // strip_loose.
      if (i + 1 != v.size()) return std::nullopt;
      return out;
    }
    // Both characters of an escape are consumed together, so an escaped backslash followed by n
    // reads as a backslash and an n, not as a line feed. The continue statements belong to the for
    // loop, not the switch.
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      switch (n) {
        case 't': out += '\t'; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case '"': out += '"'; ++i; continue;
        case '\\': out += '\\'; ++i; continue;
        default: break;
      }
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// A hand-written value: every leading and trailing double quote, then single quote, removed.
std::string_view strip_loose(std::string_view v) {
  // The order matters: '"x"' loses only its single quotes, because the pass for double quotes has
  // already gone by when they become the outer ones.
  for (char q : {'"', '\''}) {
    while (!v.empty() && v.front() == q) v.remove_prefix(1);
    while (!v.empty() && v.back() == q) v.remove_suffix(1);
  }
  return v;
}

std::string front_matter_value(std::string_view raw) {
  std::string_view v = trim_unicode(raw);
  if (auto exact = unquote_exact(v)) return *exact;
  return std::string(strip_loose(v));
}

// An unsigned decimal with an optional "+"; 0 for anything else or a number past 64 bits.
std::uint64_t parse_created_at(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n at 1844674407370955161, a digit
    // 5 just reaches the 64-bit maximum, while for 6 the limit drops to 1844674407370955160 and
    // the answer is 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// The lines are views into text, which must outlive them; parse_template_file also relies on this
// to work out offsets. A CR is cut only before a line feed, and a final line feed adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return lines;
}

// HOME wins over USERPROFILE; a variable that is set but blank is passed over as if unset.
std::optional<std::string> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && !is_blank(v)) return std::string(v);
  }
  return std::nullopt;
}

// The trimmed workspace path of a template write or delete: an existing folder named by an
// absolute path, so that a template never lands relative to the program's working folder.
sv::Result<fs::path> existing_workspace(std::string_view given) {
  std::string trimmed(trim_unicode(given));
  if (trimmed.empty()) return sv::err("workspacePath is required");
  fs::path path(trimmed);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_directory(path, ec)) {
    return sv::err(fmt::format("workspacePath must be an absolute path of an existing folder: {}", trimmed));
  }
  return path;
}

sv::Status create_folder(const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) {
    return sv::err(fmt::format("Failed to create {}: {}", dir.string(), made.error()));
  }
  return {};
}

sv::Status delete_file(const fs::path& p) {
  std::error_code ec;
  // Removing a file that is already gone sets no error, so it counts as success.
  fs::remove(p, ec);
  if (ec) return sv::err(fmt::format("Failed to delete {}: {}", p.string(), os_error_text(ec)));
  return {};
}

// Removes the candidates that exist, in order, then the template folder when it is empty.
// Answers the path to report: the first candidate, or the last file removed.
sv::Result<fs::path> remove_template_files(const fs::path& folder, const std::vector<fs::path>& candidates) {
  // The list must not be empty. If none of the files exists, this first path is still reported and
  // the deletion succeeds. An error part way leaves the earlier candidates removed.
  fs::path reported = candidates.front();
  for (const auto& candidate : candidates) {
    if (!exists_here(candidate)) continue;
    SV_TRY(delete_file(candidate));
    reported = candidate;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a folder that is itself a link is left in place. A
  // missing folder also skips this step.
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    fs::directory_iterator it(folder, ec);
    if (ec) return sv::err(fmt::format("Failed to read {}: {}", folder.string(), os_error_text(ec)));
    // Equal to the end iterator means no entries; any other file the user keeps in the folder
    // preserves it.
    if (it == fs::directory_iterator()) {
      fs::remove(folder, ec);
      if (ec) return sv::err(fmt::format("Failed to remove {}: {}", folder.string(), os_error_text(ec)));
    }
  }
  return reported;
}

// The checks and the time stamp shared by both writes; the id is sanitised in place.
sv::Status prepare_for_write(WorkspaceTemplate& tmpl) {
  // The id is replaced before the content check, so a refused template may already be changed.
  // Both callers work on their own copy.
  auto id = sanitize_template_id(tmpl.id);
  if (!id) return sv::err("template.id is required");
  tmpl.id = *id;
  SV_TRY(check_template_content(tmpl));
  return {};
}

}  // namespace

// Gives none unless there is a front matter block with a non-empty id and title, followed by a
// prompt that is not blank. A missing description is accepted and stays empty.
std::optional<WorkspaceTemplate> parse_template_file(std::string_view text) {
  // A template is text: a file with bytes that are not UTF-8 is no template (and could not be
  // answered as JSON).
  if (!sv::utf8::valid_utf8(text)) return std::nullopt;
  auto lines = split_lines(text);
  if (lines.empty() || trim_unicode(lines[0]) != "---") return std::nullopt;
  std::size_t close = 1;
  while (close < lines.size() && trim_unicode(lines[close]) != "---") ++close;
  // Refuses a block that is never closed, and one with no lines between the two markers.
  if (close >= lines.size() || close == 1) return std::nullopt;

  WorkspaceTemplate t;
  for (std::size_t i = 1; i < close; ++i) {
    std::string_view line = lines[i];
    // Only the first colon separates, so "title: a: b" has the value "a: b". Lines without a colon
    // and unknown keys are ignored, and a repeated key takes its last value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_unicode(line.substr(0, colon));
    std::string value = front_matter_value(line.substr(colon + 1));
    if (key == "id") {
      t.id = std::move(value);
    } else if (key == "title") {
      t.title = std::move(value);
    } else if (key == "description") {
      t.description = std::move(value);
    } else if (key == "createdAt") {
      t.created_at = parse_created_at(value);
    }
  }
  if (t.id.empty() || t.title.empty()) return std::nullopt;

  // The prompt is the text after the closing line as it stands, so that its own line breaks
  // (CR LF included) come back as written. Only a file whose front matter ends its lines with
  // CR LF (one saved by a Windows editor) has its prompt's CR LF read as line feeds.
  std::size_t fence_end = static_cast<std::size_t>(lines[close].data() - text.data()) + lines[close].size();
  // fence_end is the offset just past the closing line's view. split_lines has cut any CR before
  // the line feed off that view, so the CR, if there was one, is the byte found here.
  bool windows_lines = fence_end < text.size() && text[fence_end] == '\r';
  std::size_t body = text.find('\n', fence_end);
  std::string prompt = body == std::string_view::npos ? std::string() : std::string(text.substr(body + 1));
  if (windows_lines) {
    std::string lf;
    lf.reserve(prompt.size());
    for (std::size_t i = 0; i < prompt.size(); ++i) {
      // Only a CR directly before a line feed is dropped; a lone CR stays in the prompt.
      if (prompt[i] == '\r' && i + 1 < prompt.size() && prompt[i + 1] == '\n') continue;
      lf += prompt[i];
    }
    prompt = std::move(lf);
  }
  t.prompt = std::string(trim_unicode(prompt));
  if (t.prompt.empty()) return std::nullopt;
  // 0 stands for a missing or unreadable createdAt. The current time is filled in for this result
  // only and is not written back to the file.
  if (t.created_at == 0) t.created_at = sv::now_millis();
  return t;
}

nlohmann::ordered_json serialize_template_list(const std::vector<WorkspaceTemplate>& templates) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : templates) list.push_back(t.to_json());
  return list;
}

fs::path workspace_templates_dir(const fs::path& workspace) { return workspace / ".velka" / "commands"; }

sv::Result<fs::path> global_templates_dir() {
  auto home = home_dir();
  if (!home) return sv::err("Could not determine home directory");
  return fs::path(*home) / ".velka" / "commands";
}

sv::Result<std::vector<WorkspaceTemplate>> list_templates(const fs::path& commands_dir) {
  std::vector<WorkspaceTemplate> out;
  std::error_code ec;
  (void)fs::status(commands_dir, ec);
  // A folder whose status cannot be had gives an empty list, as for a workspace that never stored
  // a template; failing to open it below is an error.
  if (ec) return out;
  fs::directory_iterator it(commands_dir, ec);
  if (ec) return sv::err(fmt::format("Failed to read {}: {}", commands_dir.string(), os_error_text(ec)));
  // The system's listing order is arbitrary; names make equal times list the same every time.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // rfind from position 0 looks at the first character only, so this skips names that start with
    // a dot.
    if (p.filename().native().rfind('.', 0) == 0) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    // The path is copied, because p refers to the iterator's current entry, which changes on
    // increment.
    folders.push_back(p);
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    // The first name that reads and parses wins, and a broken file falls through to the next, so a
    // folder yields at most one template. All three names are read in the same front matter form,
    // and the id comes from the file, not from the folder's name.
    for (const char* name : {"template.yml", "template.yaml", "template.json"}) {
      auto text = sv::fsutil::read_file(folder / name);
      if (!text) continue;
      if (auto t = parse_template_file(*text)) {
        out.push_back(std::move(*t));
        break;
      }
    }
  }
  // Newest first. The sort must be stable to keep the name order for equal times: folders a (100),
  // b (200) and c (200) list as b, c, a.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkspaceTemplate& a, const WorkspaceTemplate& b) { return a.created_at > b.created_at; });
  return out;
}

sv::Status check_template_content(const WorkspaceTemplate& tmpl) {
  if (tmpl.title.empty()) return sv::err("template.title is required");
  // The prompt is tested for white space as well, because the reader trims it and would then find
  // no template. A title of spaces passes, since quoting preserves it.
  if (is_blank(tmpl.prompt)) return sv::err("template.prompt is required");
  return {};
}

// tmpl.id becomes a path component as it stands, so it must already have gone through
// sanitize_template_id, as prepare_for_write does for both callers.
sv::Result<fs::path> write_template_file(const fs::path& commands_dir, const WorkspaceTemplate& tmpl) {
  fs::path folder = commands_dir / tmpl.id;
  SV_TRY(create_folder(folder));
  // This is the name list_templates tries first, so the new file takes precedence over a
  // template.yaml or template.json beside it.
  fs::path file = folder / "template.yml";
  SV_TRY(write_text_file(file, render_template_file(tmpl)));
  return file;
}

// ---- the template commands' work --------------------------------------------------------------

sv::Result<std::vector<WorkspaceTemplate>> list_workspace_templates(std::string_view workspace_path) {
  std::string root(trim_unicode(workspace_path));
  // Unlike writes and deletes, listing does not ask for an absolute path or an existing folder.
  if (root.empty()) return sv::err("workspacePath is required");
  log_workspace("template list request", {{"workspace_path", root}});
  auto list = list_templates(workspace_templates_dir(root));
  if (!list) return list;
  log_workspace("template list complete", {{"count", std::to_string(list->size())}});
  return list;
}

sv::Result<std::string> write_workspace_template(std::string_view workspace_path, WorkspaceTemplate tmpl) {
  auto root = SV_TRY(existing_workspace(workspace_path));
  log_workspace("template write request", {{"workspace_path", root.string()}, {"template_id", tmpl.id}});
  SV_TRY(prepare_for_write(tmpl));
  fs::path commands = workspace_templates_dir(root);
  SV_TRY(create_folder(commands));
  // A time given by the caller is kept, so rewriting a template with its createdAt leaves its
  // place in the list unchanged.
  if (tmpl.created_at == 0) tmpl.created_at = sv::now_millis();
  // The new file first, so that a failed write leaves the older files in place.
  auto file = SV_TRY(write_template_file(commands, tmpl));
  // These lie directly in the commands folder, such as plan.json for the id "plan", not in the
  // template's own folder. An error here fails the call although the new file is already written.
  for (const char* ext : {".json", ".yml", ".yaml"}) {
    fs::path legacy = commands / (tmpl.id + ext);
    if (exists_here(legacy)) SV_TRY(delete_file(legacy));
  }
  log_workspace("template write complete", {{"file_path", file.string()}});
  return fmt::format("Wrote {}", file.string());
}

sv::Result<std::string> delete_workspace_template(std::string_view workspace_path, std::string_view template_id) {
  auto root = SV_TRY(existing_workspace(workspace_path));
  // The same cleaning as on writing, so the id given at creation leads back to the same folder.
  auto id = sanitize_template_id(template_id);
  if (!id) return sv::err("templateId is required");
  fs::path commands = workspace_templates_dir(root);
  fs::path folder = commands / *id;
  // The template's own folder comes first, then the files beside it. If only plan.yml exists
  // directly in the commands folder, that path is the one reported.
  auto reported = SV_TRY(remove_template_files(
      folder, {folder / "template.yml", folder / "template.yaml", commands / (*id + ".json"),
               commands / (*id + ".yml"), commands / (*id + ".yaml")}));
  return fmt::format("Deleted {}", reported.string());
}

sv::Result<std::vector<WorkspaceTemplate>> list_global_templates() {
  log_workspace("global template list request");
  auto dir = SV_TRY(global_templates_dir());
  auto list = list_templates(dir);
  if (!list) return list;
  log_workspace("global template list complete", {{"count", std::to_string(list->size())}});
  return list;
}

sv::Result<std::string> write_global_template(WorkspaceTemplate tmpl) {
  log_workspace("global template write request", {{"template_id", tmpl.id}});
  // The template is checked before the home folder is looked up, so a refused one creates nothing
  // on disk.
  SV_TRY(prepare_for_write(tmpl));
  auto dir = SV_TRY(global_templates_dir());
  SV_TRY(create_folder(dir));
  if (tmpl.created_at == 0) tmpl.created_at = sv::now_millis();
  auto file = SV_TRY(write_template_file(dir, tmpl));
  log_workspace("global template write complete", {{"file_path", file.string()}});
  return fmt::format("Wrote {}", file.string());
}

sv::Result<std::string> delete_global_template(std::string_view template_id) {
  log_workspace("global template delete request", {{"template_id", std::string(template_id)}});
  auto id = sanitize_template_id(template_id);
  if (!id) return sv::err("templateId is required");
  auto dir = SV_TRY(global_templates_dir());
  fs::path folder = dir / *id;
  // The candidates are the three names list_templates reads in a template's folder, so none of
  // them can bring the template back in the next listing.
  auto reported =
      SV_TRY(remove_template_files(folder, {folder / "template.yml", folder / "template.yaml", folder / "template.json"}));
  log_workspace("global template delete complete", {{"file_path", reported.string()}});
  return fmt::format("Deleted {}", reported.string());
}

}  // namespace sorvanti::workspace
