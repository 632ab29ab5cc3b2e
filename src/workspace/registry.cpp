/*
 * Keeps the list of workspaces in one JSON file and carries out the commands that change it. A
 * changing command takes the registry lock, trims its arguments and hands edit_locked a lambda;
 * edit_locked loads the state, runs the lambda on that copy, saves it and answers the list.
 * Loading goes from read_state_text to state_of_text, and saving from serialize_workspace_state to
 * write_text_file. Nothing is cached between calls, so each operation starts from what is on disk.
 */
#include "workspace/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "sorvanti/record_fields.h"
#include "sorvanti/utf8.h"
#include "workspace/files.h"
#include "workspace/fsops.h"
#include "workspace/siphash.h"
#include "workspace/text.h"
#include "workspace/workspace_log.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Held for every whole load-edit-save of the registry (and the folder set-up that goes with it).
std::mutex& registry_mutex() {
  // Built on first use, which the language makes safe between threads. The mutex is not recursive:
  // code that already holds it must call edit_locked, because edit_workspace_state would try to
  // lock it again on the same thread.
  static std::mutex m;
  return m;
}

using namespace sv::jsonkit::fields;

// Limits the text to the two known types. is_remote() compares with "remote" alone, so a third
// value would otherwise pass as a local workspace.
sv::jsonkit::Error read_workspace_type(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, std::string& out) {
  return sv::jsonkit::read_variant(ctx, v, {kLocalType, kRemoteType}, out);
}

// One table serves both directions: read_record loads entries with it and write_record produces
// the stored file and the commands' answers. A key added here as required would make existing
// files without it fail to load, so a new key should be optional or defaulted.
const auto kInfoFields = std::tuple{
    required("id", &WorkspaceInfo::id), required("name", &WorkspaceInfo::name),
    required("path", &WorkspaceInfo::path), required("preset", &WorkspaceInfo::preset),
    defaulted("workspaceType", &WorkspaceInfo::workspace_type, &read_workspace_type),
    optional("baseUrl", &WorkspaceInfo::base_url), optional("directory", &WorkspaceInfo::directory),
    optional("displayName", &WorkspaceInfo::display_name)};

// version absent counts as 1 (set before reading).
const auto kStateFields = std::tuple{defaulted("version", &WorkspaceState::version),
                                     required("activeId", &WorkspaceState::active_id),
                                     required("workspaces", &WorkspaceState::workspaces)};

const auto kListFields = std::tuple{required("activeId", &WorkspaceList::active_id),
                                    required("workspaces", &WorkspaceList::workspaces)};

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// A trimmed optional text; blank counts as none.
std::optional<std::string> given_text(const std::optional<std::string>& v) {
  // Absent and blank both end as none, so a caller that must tell them apart has to test the
  // argument itself first, as update_remote_workspace does for the directory.
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

bool has_id(const WorkspaceState& state, std::string_view id) {
  return std::any_of(state.workspaces.begin(), state.workspaces.end(),
                     [&](const WorkspaceInfo& w) { return w.id == id; });
}

// Removes each entry with the id, not just the first, and changes nothing when there is none. The
// order of the others stays, which matters because forget_workspace picks the front entry as the
// next active one.
void remove_id(WorkspaceState& state, std::string_view id) {
  auto& list = state.workspaces;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const WorkspaceInfo& w) { return w.id == id; }),
             list.end());
}

WorkspaceList list_of(const WorkspaceState& state) { return WorkspaceList{state.active_id, state.workspaces}; }

// Load, change, save; the caller holds the lock.
sv::Result<WorkspaceList> edit_locked(const fs::path& dir, const std::function<sv::Status(WorkspaceState&)>& change) {
  // `change` works on this local copy. When it fails, even halfway through its edits, the copy is
  // dropped before the save and the file keeps its old content.
  auto state = SV_TRY(load_workspace_state(dir));
  SV_TRY(change(state));
  SV_TRY(save_workspace_state(dir, state));
  return list_of(state);
}

// ws:// or wss://, ending in "acp".
bool acceptable_base_url(std::string_view url) {
  bool scheme = url.rfind("ws://", 0) == 0 || url.rfind("wss://", 0) == 0;
  bool tail = url.size() >= 3 && url.substr(url.size() - 3) == "acp";
  return scheme && tail;
}

constexpr std::string_view kBadBaseUrl = "baseUrl must start with ws:// or wss:// and end with acp";

}  // namespace

// ---- records -------------------------------------------------------------------------------

ojson WorkspaceInfo::to_json() const { return sv::jsonkit::write_record(kInfoFields, *this); }

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceInfo& out) {
  // Set before reading because an absent key leaves the member as it is, and `out` may hold a
  // value from earlier use.
  out.workspace_type = std::string(kLocalType);
  return sv::jsonkit::read_record("WorkspaceInfo", kInfoFields, ctx, v, out);
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceState& out) {
  out.version = 1;
  return sv::jsonkit::read_record("WorkspaceState", kStateFields, ctx, v, out);
}

// The pointer leads into this list's own vector, so it is valid only while the list lives and its
// entries are not changed.
const WorkspaceInfo* WorkspaceList::find(std::string_view id) const {
  for (const auto& w : workspaces) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// Goes by preset and position, not by folder: a local workspace created with a blank preset also
// has "starter", and the earliest such entry is returned.
const WorkspaceInfo* WorkspaceList::starter() const {
  for (const auto& w : workspaces) {
    if (w.preset == "starter") return &w;
  }
  return nullptr;
}

ojson WorkspaceList::to_json() const { return sv::jsonkit::write_record(kListFields, *this); }

// ---- ids -----------------------------------------------------------------------------------

std::string workspace_id_for_path(std::string_view key_text) {
  // Stored ids depend on these exact bytes, the closing 0xFF included. Any change to the key or
  // the hash would give a registered folder a new id, and creating it again would add a second
  // entry instead of replacing the first.
  std::string bytes(key_text);
  bytes.push_back(static_cast<char>(0xFF));
  // The digest is not padded, so ids vary in length: a digest of 0x0a3f would give "ws-a3f".
  return fmt::format("ws-{:x}", siphash13(bytes));
}

std::string remote_workspace_key(std::string_view base_url, const std::optional<std::string>& directory) {
  std::string key = fmt::format("remote::{}", base_url);
  if (directory) key += fmt::format("::{}", *directory);
  return key;
}

// ---- the file ------------------------------------------------------------------------------

fs::path workspace_state_path(const fs::path& app_data_dir) { return app_data_dir / kRegistryFileName; }

namespace {

// The registry file's text; none when there is no file yet.
sv::Result<std::optional<std::string>> read_state_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<std::string>{};
  return std::optional<std::string>(SV_TRY(read_text_file(file)));
}

// The registry as the file's text gives it (a fresh one when there is no file).
sv::Result<WorkspaceState> state_of_text(const fs::path& file, const std::optional<std::string>& text) {
  // An empty file is not the same as no file: its text is present, so it goes on to the parser and
  // does not become a fresh registry.
  if (!text) {
    WorkspaceState fresh;
    fresh.version = 2;
    fresh.active_id = "starter";
    return fresh;
  }
  // Checked ahead of the parser so that bad bytes are reported as a failure to read and not as a
  // JSON error.
  if (!sv::utf8::valid_utf8(*text)) {
    return sv::err(fmt::format("Failed to read {}: stream did not contain valid UTF-8", file.string()));
  }
  auto state = sv::jsonkit::from_text<WorkspaceState>(*text);
  if (!state) return sv::err(fmt::format("Failed to parse {}: {}", file.string(), state.error()));
  // Raises 1 to 2 but leaves a higher number alone, so a file marked 3 is saved as 3 again.
  state->version = std::max<std::uint8_t>(state->version, 2);
  return state;
}

}  // namespace

sv::Result<WorkspaceState> load_workspace_state(const fs::path& app_data_dir) {
  const fs::path file = workspace_state_path(app_data_dir);
  auto text = SV_TRY(read_state_text(file));
  return state_of_text(file, text);
}

// bootstrap_workspaces compares this text with the stored one byte for byte. It must therefore
// depend on the state alone, and a change to indentation or key order makes the next bootstrap
// rewrite the file.
std::string serialize_workspace_state(const WorkspaceState& state) {
  ojson o = sv::jsonkit::write_record(kStateFields, state);
  // Texts come from JSON arguments and lossily decoded paths, so they are UTF-8.
  return o.dump(2, ' ', false, ojson::error_handler_t::replace);
}

sv::Status save_workspace_state(const fs::path& app_data_dir, const WorkspaceState& state) {
  // The folder comes first because the temporary file is created beside the target. This function
  // takes no lock itself.
  if (auto made = make_private_dirs(app_data_dir); !made) {
    return sv::err(fmt::format("Failed to create {}: {}", app_data_dir.string(), made.error()));
  }
  return write_text_file(workspace_state_path(app_data_dir), serialize_workspace_state(state),
                         /*private_file=*/true);
}

sv::Result<WorkspaceList> edit_workspace_state(const fs::path& app_data_dir,
                                               const std::function<sv::Status(WorkspaceState&)>& change) {
  // The lock is held while `change` runs, so `change` must not call a function here that locks,
  // such as set_active_workspace.
  std::lock_guard lock(registry_mutex());
  return edit_locked(app_data_dir, change);
}

// ---- the starter workspace -----------------------------------------------------------------

fs::path starter_workspace_dir(const fs::path& app_data_dir) { return app_data_dir / "workspaces" / "starter"; }

sv::Result<WorkspaceInfo> ensure_starter_workspace(const fs::path& app_data_dir) {
  const fs::path folder = starter_workspace_dir(app_data_dir);
  // In the data folder: the user's alone.
  if (auto made = make_private_dirs(folder); !made) {
    return sv::err(fmt::format("Failed to create starter workspace: {}", made.error()));
  }
  WorkspaceInfo w;
  w.path = path_text(folder);
  // The id follows from the path alone, so the same data folder gives the same id on each run.
  // That is how bootstrap_workspaces recognises a starter it added earlier.
  w.id = workspace_id_for_path(w.path);
  w.name = "Starter";
  w.preset = "starter";
  return w;
}

namespace {

// The starter's folder made and set up; the caller holds the lock.
sv::Result<WorkspaceInfo> prepare_starter(const fs::path& app_data_dir) {
  auto starter = ensure_starter_workspace(app_data_dir);
  if (!starter) return starter;
  SV_TRY(create_workspace_files(starter->path, starter->preset));
  return starter;
}

}  // namespace

sv::Result<WorkspaceList> bootstrap_workspaces(const fs::path& app_data_dir) {
  std::lock_guard lock(registry_mutex());
  log_workspace("bootstrap");
  const fs::path file = workspace_state_path(app_data_dir);
  // The raw text is kept next to the parsed state because parsing hides differences: a version 1
  // file already reads as version 2 here, and only the text comparison below shows that it needs
  // saving.
  auto stored = SV_TRY(read_state_text(file));
  auto state = SV_TRY(state_of_text(file, stored));
  // Done before the state is edited, so a failed set-up ends the bootstrap with the registry file
  // untouched.
  auto starter = SV_TRY(prepare_starter(app_data_dir));
  // After these two steps active_id names an entry. A fresh registry has no entries and the active
  // id "starter"; the starter is added under its "ws-" id, "starter" matches no entry, and
  // active_id is moved to the new one.
  if (!has_id(state, starter.id)) state.workspaces.push_back(starter);
  if (is_blank(state.active_id) || !has_id(state, state.active_id)) state.active_id = starter.id;
  // Written only when it changed: every start runs a bootstrap, and a disk with no room left
  // must not fail the sign-in check over a registry that needs no change.
  if (!stored || *stored != serialize_workspace_state(state)) SV_TRY(save_workspace_state(app_data_dir, state));
  return list_of(state);
}

// ---- lookups -------------------------------------------------------------------------------

sv::Result<WorkspaceList> list_workspaces(const fs::path& app_data_dir) {
  auto state = SV_TRY(load_workspace_state(app_data_dir));
  return list_of(state);
}

sv::Result<std::optional<WorkspaceInfo>> find_workspace(const fs::path& app_data_dir, std::string_view id) {
  auto list = SV_TRY(list_workspaces(app_data_dir));
  const WorkspaceInfo* w = list.find(id);
  // Answers a copy, since `w` points into `list`, which ends with this function.
  return w ? std::optional<WorkspaceInfo>(*w) : std::nullopt;
}

sv::Result<std::optional<WorkspaceInfo>> active_workspace(const fs::path& app_data_dir) {
  auto list = SV_TRY(list_workspaces(app_data_dir));
  const WorkspaceInfo* w = list.active();
  return w ? std::optional<WorkspaceInfo>(*w) : std::nullopt;
}

// ---- the workspace commands' work ----------------------------------------------------------

sv::Result<WorkspaceList> set_active_workspace(const fs::path& app_data_dir, std::string_view workspace_id) {
  std::lock_guard lock(registry_mutex());
  log_workspace("set_active request", {{"workspace_id", std::string(workspace_id)}});
  const std::string id = trimmed(workspace_id);
  // The id is checked against the state loaded under this same lock, so another command cannot
  // remove the entry between check and save. A registry that fails to load is thus reported before
  // a blank id.
  auto list = edit_locked(app_data_dir, [&](WorkspaceState& state) -> sv::Status {
    if (id.empty()) return sv::err("workspaceId is required");
    if (!has_id(state, id)) return sv::err("Unknown workspaceId");
    state.active_id = id;
    return {};
  });
  if (list) log_workspace("set_active complete", {{"workspace_id", id}});
  return list;
}

sv::Result<WorkspaceList> create_local_workspace(const fs::path& app_data_dir, std::string_view folder_path,
                                                 std::string_view name, std::string_view preset) {
  std::lock_guard lock(registry_mutex());
  log_workspace("create local request");
  const std::string folder = trimmed(folder_path);
  if (folder.empty()) return sv::err("folderPath is required");
  // A relative folder would be made inside whatever folder the program was started from: a "~"
  // that nobody expanded became a folder named "~" in the home folder or the checkout.
  if (!fs::path(folder).is_absolute()) {
    return sv::err(fmt::format("Workspace folder must be an absolute path: {}", folder));
  }
  const std::string label = trimmed(name);
  // The last argument check: up to here nothing has been created, so a refused request leaves no
  // folder behind.
  if (label.empty()) return sv::err("name is required");
  std::string chosen = trimmed(preset);
  if (chosen.empty()) chosen = "starter";
  if (auto made = make_dirs(fs::path(folder)); !made) {
    return sv::err(fmt::format("Failed to create workspace folder: {}", made.error()));
  }
  // The trimmed text is hashed as given, without resolving links or dots, so /w/a and /w/a/ are
  // registered as two workspaces.
  const std::string id = workspace_id_for_path(folder);
  // Set up before registering: if this fails the registry stays as it was, although the folder and
  // files already made remain.
  SV_TRY(create_workspace_files(folder, chosen));
  auto list = edit_locked(app_data_dir, [&](WorkspaceState& state) -> sv::Status {
    // Makes a repeated creation a replacement. With entries A, B, C, creating B again gives A, C,
    // B, and B takes the new name and preset.
    remove_id(state, id);
    WorkspaceInfo w;
    w.id = id;
    w.name = label;
    w.path = folder;
    w.preset = chosen;
    state.workspaces.push_back(std::move(w));
    state.active_id = id;
    return {};
  });
  if (list) log_workspace("create local complete", {{"workspace_id", id}});
  return list;
}

sv::Result<WorkspaceList> create_remote_workspace(const fs::path& app_data_dir, std::string_view base_url,
                                                  const std::optional<std::string>& directory,
                                                  const std::optional<std::string>& display_name) {
  std::lock_guard lock(registry_mutex());
  log_workspace("create remote request");
  const std::string url = trimmed(base_url);
  if (url.empty()) return sv::err("baseUrl is required");
  if (!acceptable_base_url(url)) return sv::err(std::string(kBadBaseUrl));
  const auto dir = given_text(directory);
  const auto shown = given_text(display_name);
  // Built from the trimmed values, so surrounding blanks do not produce a second entry, and a
  // blank directory gives the same id as none.
  const std::string id = workspace_id_for_path(remote_workspace_key(url, dir));
  auto list = edit_locked(app_data_dir, [&](WorkspaceState& state) -> sv::Status {
    remove_id(state, id);
    WorkspaceInfo w;
    w.id = id;
    // The address stands in as the name, while display_name stays none, so an entry without a
    // chosen name can still be told apart.
    w.name = shown.value_or(url);
    // path is a required key in the file, so it holds "" when there is no directory.
    // update_remote_workspace changes path and directory together to keep them equal.
    w.path = dir.value_or("");
    w.preset = "remote";
    w.workspace_type = std::string(kRemoteType);
    w.base_url = url;
    w.directory = dir;
    w.display_name = shown;
    state.workspaces.push_back(std::move(w));
    state.active_id = id;
    return {};
  });
  if (list) log_workspace("create remote complete", {{"workspace_id", id}});
  return list;
}

sv::Result<WorkspaceList> update_remote_workspace(const fs::path& app_data_dir, std::string_view workspace_id,
                                                  const std::optional<std::string>& base_url,
                                                  const std::optional<std::string>& directory,
                                                  const std::optional<std::string>& display_name) {
  std::lock_guard lock(registry_mutex());
  log_workspace("update remote request", {{"workspace_id", std::string(workspace_id)}});
  const std::string id = trimmed(workspace_id);
  // The id is not recomputed when the address or directory changes, so that references to the
  // entry keep working. Afterwards it need not match the hash of the current address: look an
  // entry up by its stored id.
  auto list = edit_locked(app_data_dir, [&](WorkspaceState& state) -> sv::Status {
    if (id.empty()) return sv::err("workspaceId is required");
    auto it = std::find_if(state.workspaces.begin(), state.workspaces.end(),
                           [&](const WorkspaceInfo& w) { return w.id == id; });
    if (it == state.workspaces.end()) return sv::err("Unknown workspaceId");
    if (!it->is_remote()) return sv::err("workspaceId is not remote");
    if (base_url) {
      std::string url = trimmed(*base_url);
      // A blank address counts as not given, because a remote entry cannot do without one.
      if (!url.empty()) {
        if (!acceptable_base_url(url)) return sv::err(std::string(kBadBaseUrl));
        it->base_url = url;
      }
    }
    // Three cases: an absent directory leaves the entry alone, a blank one clears it, and any
    // other text replaces it.
    if (directory) {
      if (auto dir = given_text(directory)) {
        it->directory = *dir;
        it->path = *dir;
      } else {
        it->directory.reset();
        it->path.clear();
      }
    }
    // Unlike the directory, a display name cannot be cleared here: blank and absent both keep the
    // old one.
    if (auto shown = given_text(display_name)) {
      it->display_name = *shown;
      it->name = *shown;
    }
    return {};
  });
  if (list) log_workspace("update remote complete", {{"workspace_id", id}});
  return list;
}

sv::Result<WorkspaceList> forget_workspace(const fs::path& app_data_dir, std::string_view workspace_id) {
  std::lock_guard lock(registry_mutex());
  log_workspace("forget request", {{"workspace_id", std::string(workspace_id)}});
  const std::string id = trimmed(workspace_id);
  auto list = edit_locked(app_data_dir, [&](WorkspaceState& state) -> sv::Status {
    if (id.empty()) return sv::err("workspaceId is required");
    if (!has_id(state, id)) return sv::err("Unknown workspaceId");
    // Removed before a successor is chosen, so front() is an entry that stays. With A, B, C and B
    // active, forgetting B activates A, while forgetting C leaves B active.
    remove_id(state, id);
    if (state.active_id == id) {
      state.active_id = state.workspaces.empty() ? std::string() : state.workspaces.front().id;
    }
    if (state.workspaces.empty()) {
      // Runs inside the edit, under the lock already held. If the starter cannot be set up, the
      // whole edit fails and the forgotten entry is still in the file. Forgetting the starter as
      // the last entry brings it straight back.
      auto starter = SV_TRY(prepare_starter(app_data_dir));
      // The id is copied before the next line moves the entry into the list.
      state.active_id = starter.id;
      state.workspaces.push_back(std::move(starter));
    }
    return {};
  });
  if (list) log_workspace("forget complete");
  return list;
}

}  // namespace sorvanti::workspace
