/*
 * Holds the session data in memory, with hash indexes beside it, and keeps one JSON file in step
 * from a background thread. StoreChange marks the records it touches, and changed_locked raises a
 * generation number. The writer then rebuilds the texts of the marked records, joins them with the
 * cached texts of the rest and writes the file. mutex_ guards the data and the counters,
 * write_mutex_ the cached texts; code that needs both takes write_mutex_ first. Queries such as
 * sessions() return copies made under mutex_. Loading reads the file back, and close writes what
 * is still pending.
 */
#include "velka/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "sorvanti/framework/app.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::store";

// These positions index kListKeys and the five-wide arrays below, and kListKeys sets the order of
// the lists in the file, so the two must change together.
constexpr std::size_t kSessions = 0, kMessages = 1, kParts = 2, kTodos = 3, kPermissions = 4;
constexpr std::array<std::string_view, 5> kListKeys = {"sessions", "messages", "parts", "todos",
                                                       "permissions"};

// The NUL keeps apart pairs that would otherwise run together: (a, bc) and (ab, c) would both give
// abc. This relies on ids that hold no NUL themselves.
std::string scoped_key(std::string_view session_id, std::string_view id) {
  std::string k;
  k.reserve(session_id.size() + id.size() + 1);
  k.append(session_id);
  k += '\0';
  k.append(id);
  return k;
}


// Indent 4 is where a record sits in the file, below the top object and its list. The first line
// comes without its spaces; join_lists adds them.
template <class Record>
std::string fragment(const Record& r) {
  std::string out;
  write_pretty(out, r, 4);
  return out;
}

}  // namespace

// ---- the file format -------------------------------------------------------------------------

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, StoreState& out) {
  sv::jsonkit::RecordReader r("StoreState");
  // These keys must match kListKeys, or a list that was written is not found again on loading.
  r.defaulted("sessions", out.sessions)
      .defaulted("messages", out.messages)
      .defaulted("parts", out.parts)
      .defaulted("todos", out.todos)
      .defaulted("permissions", out.permissions);
  return r.read(ctx, v);
}

namespace {

// Joins the five lists of record texts (each written at indentation 4) into the file.
template <class Lists>
void join_lists(std::string& out, const Lists& lists) {
  // The lists may hold strings or string views, so serialize_store_state and write_snapshot share
  // this frame and give the same layout.
  out += '{';
  for (std::size_t l = 0; l < 5; ++l) {
    out += l == 0 ? "\n  " : ",\n  ";
    write_string(out, kListKeys[l]);
    out += ": ";
    const auto& list = lists[l];
    if (list.empty()) {
      out += "[]";
      continue;
    }
    out += '[';
    bool first = true;
    for (const auto& text : list) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      out += text;
    }
    out += "\n  ]";
  }
  out += "\n}";
}

}  // namespace

std::string serialize_store_state(const StoreState& state) {
  std::array<std::vector<std::string>, 5> lists;
  for (const auto& r : state.sessions) lists[kSessions].push_back(fragment(r));
  for (const auto& r : state.messages) lists[kMessages].push_back(fragment(r));
  for (const auto& r : state.parts) lists[kParts].push_back(fragment(r));
  for (const auto& r : state.todos) lists[kTodos].push_back(fragment(r));
  for (const auto& r : state.permissions) lists[kPermissions].push_back(fragment(r));
  std::string out;
  join_lists(out, lists);
  return out;
}

sv::Result<StoreState> parse_store_state(std::string_view text) {
  return sv::jsonkit::from_text<StoreState>(text);
}

// ---- the state with its indexes ----------------------------------------------------------------

struct StoreChange::Data {
  // StoreChange appends records and does not remove or reorder them, so the indexes can hold
  // positions; pointers would break as soon as a vector grew.
  StoreState state;
  // First record by id (sessions), by session and id (messages, parts), by session (todos).
  std::unordered_map<std::string, std::size_t> session_at, message_at, part_at, todo_at;
  // Every record of a session, in list order.
  std::unordered_map<std::string, std::vector<std::size_t>> messages_of, parts_of;
  // Every permission record by id, and by session and id, in list order.
  std::unordered_map<std::string, std::vector<std::size_t>> permissions_by_id, permissions_by_key;
  // Counted once, when a session is indexed. Code that changes a record through
  // StoreChange::session must leave its id and directory alone, or the indexes no longer match.
  std::unordered_map<std::string, std::size_t> sessions_in_dir;

  // Records changed since the last write, by list.
  std::array<std::vector<std::size_t>, 5> dirty;
  std::array<std::vector<std::uint8_t>, 5> dirty_flag;
  // The serialised text of each record as last written (guarded by the write lock).
  std::array<std::vector<std::string>, 5> texts;

  // Marking position 7 on an empty list grows the flags to 8 and queues 7; further calls return
  // early until refresh_texts clears the flag. A part changed a hundred times between two writes
  // is thus serialised once.
  void mark(std::size_t list, std::size_t index) {
    auto& flags = dirty_flag[list];
    if (flags.size() <= index) flags.resize(index + 1, 0);
    if (flags[index]) return;
    flags[index] = 1;
    dirty[list].push_back(index);
  }

  // emplace keeps the first entry, so of two records with the same id the later one is stored and
  // counted but not found by id.
  void index_session(std::size_t i) {
    const auto& r = state.sessions[i];
    session_at.emplace(r.id, i);
    sessions_in_dir[r.directory] += 1;
  }
  void index_message(std::size_t i) {
    const auto& r = state.messages[i];
    message_at.emplace(scoped_key(r.session_id, r.id), i);
    messages_of[r.session_id].push_back(i);
  }
  void index_part(std::size_t i) {
    const auto& r = state.parts[i];
    part_at.emplace(scoped_key(r.session_id, r.id), i);
    parts_of[r.session_id].push_back(i);
  }
  void index_todo(std::size_t i) { todo_at.emplace(state.todos[i].session_id, i); }
  // Here a repeated id keeps all its positions, in both maps, and the caller chooses among them.
  void index_permission(std::size_t i) {
    const auto& r = state.permissions[i];
    permissions_by_id[r.id].push_back(i);
    permissions_by_key[scoped_key(r.session_id, r.id)].push_back(i);
  }

  // Needs empty indexes: a second run would double the directory counts and the position lists.
  // Going up from 0 makes the first record win.
  void build_indexes() {
    for (std::size_t i = 0; i < state.sessions.size(); ++i) index_session(i);
    for (std::size_t i = 0; i < state.messages.size(); ++i) index_message(i);
    for (std::size_t i = 0; i < state.parts.size(); ++i) index_part(i);
    for (std::size_t i = 0; i < state.todos.size(); ++i) index_todo(i);
    for (std::size_t i = 0; i < state.permissions.size(); ++i) index_permission(i);
  }

  // Brings the record texts up to date (the store lock and the write lock held).
  void refresh_texts() {
    auto refresh = [&](std::size_t list, const auto& records) {
      auto& texts_of = texts[list];
      // Appended records have no text slot yet. They were marked when added, so the loop below
      // fills the new slots.
      if (texts_of.size() < records.size()) texts_of.resize(records.size());
      for (std::size_t i : dirty[list]) {
        if (i < records.size()) texts_of[i] = fragment(records[i]);
      }
      // The flags are found through the queue, so they are cleared before it. The cost follows the
      // number of changed records, not the length of the list.
      for (std::size_t i : dirty[list]) dirty_flag[list][i] = 0;
      dirty[list].clear();
    };
    refresh(kSessions, state.sessions);
    refresh(kMessages, state.messages);
    refresh(kParts, state.parts);
    refresh(kTodos, state.todos);
    refresh(kPermissions, state.permissions);
  }
};

const StoreState& StoreChange::state() const { return d_.state; }

// The record is marked on look-up, since a change made through the pointer cannot be noticed here;
// use state() just to read. The pointer holds until the next add_session, which may move the
// records. An unknown id gives nullptr and marks nothing.
SessionRecord* StoreChange::session(std::string_view id) {
  auto it = d_.session_at.find(std::string(id));
  if (it == d_.session_at.end()) return nullptr;
  d_.mark(kSessions, it->second);
  return &d_.state.sessions[it->second];
}

// A repeated id is not refused. The record must be in the vector before it is indexed, because
// index_session reads it by position.
void StoreChange::add_session(SessionRecord r) {
  d_.state.sessions.push_back(std::move(r));
  std::size_t i = d_.state.sessions.size() - 1;
  d_.index_session(i);
  d_.mark(kSessions, i);
}

MessageRecord* StoreChange::message(std::string_view session_id, std::string_view id) {
  auto it = d_.message_at.find(scoped_key(session_id, id));
  if (it == d_.message_at.end()) return nullptr;
  d_.mark(kMessages, it->second);
  return &d_.state.messages[it->second];
}

void StoreChange::add_message(MessageRecord r) {
  d_.state.messages.push_back(std::move(r));
  std::size_t i = d_.state.messages.size() - 1;
  d_.index_message(i);
  d_.mark(kMessages, i);
}

// The message id is not part of the key, so a part id has to be unique within its session, not
// just within its message.
PartRecord* StoreChange::part(std::string_view session_id, std::string_view id) {
  auto it = d_.part_at.find(scoped_key(session_id, id));
  if (it == d_.part_at.end()) return nullptr;
  d_.mark(kParts, it->second);
  return &d_.state.parts[it->second];
}

void StoreChange::add_part(PartRecord r) {
  d_.state.parts.push_back(std::move(r));
  std::size_t i = d_.state.parts.size() - 1;
  d_.index_part(i);
  d_.mark(kParts, i);
}

TodoRecord* StoreChange::todo(std::string_view session_id) {
  auto it = d_.todo_at.find(std::string(session_id));
  if (it == d_.todo_at.end()) return nullptr;
  d_.mark(kTodos, it->second);
  return &d_.state.todos[it->second];
}

void StoreChange::add_todo(TodoRecord r) {
  d_.state.todos.push_back(std::move(r));
  std::size_t i = d_.state.todos.size() - 1;
  d_.index_todo(i);
  d_.mark(kTodos, i);
}

// Returns a copy of the positions and marks nothing, so the result stays usable while permissions
// are added. permission_at does the marking.
std::vector<std::size_t> StoreChange::permissions_with_id(std::string_view id) const {
  auto it = d_.permissions_by_id.find(std::string(id));
  return it == d_.permissions_by_id.end() ? std::vector<std::size_t>{} : it->second;
}

std::vector<std::size_t> StoreChange::permissions_of(std::string_view session_id,
                                                     std::string_view id) const {
  auto it = d_.permissions_by_key.find(scoped_key(session_id, id));
  return it == d_.permissions_by_key.end() ? std::vector<std::size_t>{} : it->second;
}

PermissionRecord* StoreChange::permission_at(std::size_t index) {
  // Without this test, mark would grow the flags for a record that does not exist.
  if (index >= d_.state.permissions.size()) return nullptr;
  d_.mark(kPermissions, index);
  return &d_.state.permissions[index];
}

void StoreChange::add_permission(PermissionRecord r) {
  d_.state.permissions.push_back(std::move(r));
  std::size_t i = d_.state.permissions.size() - 1;
  d_.index_permission(i);
  d_.mark(kPermissions, i);
}

// ---- the store -------------------------------------------------------------------------------

VelkaStore::VelkaStore(fs::path path, StoreState state, std::chrono::milliseconds write_interval)
    : path_(std::move(path)), interval_(write_interval), data_(std::make_unique<StoreChange::Data>()) {
  data_->state = std::move(state);
  data_->build_indexes();
  // The texts of the loaded records, so that the first write costs no more than the others.
  auto fill = [&](std::size_t list, const auto& records) {
    auto& texts = data_->texts[list];
    texts.reserve(records.size());
    for (const auto& r : records) texts.push_back(fragment(r));
  };
  fill(kSessions, data_->state.sessions);
  fill(kMessages, data_->state.messages);
  fill(kParts, data_->state.parts);
  fill(kTodos, data_->state.todos);
  fill(kPermissions, data_->state.permissions);
  // Started last, because the loop uses the members at once; up to here no other thread can reach
  // the store, so no lock is needed.
  writer_ = std::thread([this] { writer_loop(); });
}

// Destroying a std::thread that is still joinable ends the program, so the join in close has to
// happen on this path too.
VelkaStore::~VelkaStore() { close(); }

const StoreState& VelkaStore::state_locked() const { return data_->state; }

// Needs mutex_ held. Marking a record does not wake the writer; this does.
void VelkaStore::changed_locked() {
  ++change_gen_;
  wake_.notify_one();
}

// Cuts the writer's wait short but neither waits for the file nor reports an error, as flush does.
// If the writer has already attempted the current generation, it goes on sleeping.
void VelkaStore::request_flush() {
  std::lock_guard lock(mutex_);
  urgent_gen_ = change_gen_;
  wake_.notify_one();
}

sv::Status VelkaStore::write_snapshot(std::unique_lock<std::mutex>& lock) {
  // Called with the write lock and the store lock held; releases the store lock while the file
  // is written and takes it again before answering.
  data_->refresh_texts();
  // Read under the same lock as the texts, so number and content match. If change 8 arrives while
  // generation 7 is being written, written_gen_ becomes 7 and 8 stays pending.
  const std::uint64_t gen = change_gen_;
  std::array<const std::vector<std::string>*, 5> lists{};
  std::array<std::size_t, 5> counts{};
  for (std::size_t l = 0; l < 5; ++l) {
    lists[l] = &data_->texts[l];
    counts[l] = data_->texts[l].size();
  }
  lock.unlock();

  // Only this writer touches the texts (the write lock), and records are only ever appended,
  // so the first `counts` texts stay as they are while the file is written.
  std::string out;
  // A hint for the allocation: 8 covers the comma, line break and four spaces between records, and
  // a low guess costs just a regrowth.
  std::size_t size = 64;
  for (std::size_t l = 0; l < 5; ++l)
    for (std::size_t i = 0; i < counts[l]; ++i) size += (*lists[l])[i].size() + 8;
  out.reserve(size);
  {
    std::array<std::vector<std::string_view>, 5> views;
    for (std::size_t l = 0; l < 5; ++l) {
      views[l].reserve(counts[l]);
      for (std::size_t i = 0; i < counts[l]; ++i) views[l].push_back((*lists[l])[i]);
    }
    join_lists(out, views);
  }
  auto st = sv::fsutil::atomic_write(path_, out);

  lock.lock();
  if (st) {
    if (gen > written_gen_) written_gen_ = gen;
    if (failures_ > 0) {
      SV_INFO("Session store written again after {} failed attempts: {}", failures_,
              path_.string());
    }
    failures_ = 0;
    last_error_.reset();
  } else {
    // refresh_texts has already cleared the marks, but the new texts stay cached, so the next
    // write includes them. The first failure of a run is logged and the rest are counted: three
    // failures and a success leave one error and one line naming 3.
    std::string text = fmt::format("Failed to write {}: {}", path_.string(), st.error());
    if (failures_ == 0) SV_ERROR("Failed to save the session store: {}", text);
    ++failures_;
    last_error_ = text;
    // A failed write is retried with the next change or flush; the state stays in memory.
    written_.notify_all();
    return sv::err(std::move(text));
  }
  written_.notify_all();
  return {};
}

void VelkaStore::writer_loop() {
  std::unique_lock lock(mutex_);
  // Set one interval back, so that the first change is written without delay.
  auto last_write = std::chrono::steady_clock::now() - interval_;
  std::uint64_t attempted_gen = 0;  // the update the last attempt (failed or not) held
  while (true) {
    // A failed attempt also moves attempted_gen on, so the loop sleeps until the next change and
    // does not spin on a full disk.
    wake_.wait(lock, [&] { return stopping_ || change_gen_ > attempted_gen; });
    if (stopping_) break;
    // With an interval of 500 ms and a write that ended at 0, a change at 100 waits until 500 and
    // takes later ones along; a flush request at 200 ends the wait there. After a quiet spell due
    // is already past, and the change is written at once.
    if (urgent_gen_ <= attempted_gen) {
      // Gather changes for the rest of the interval unless a flush is asked for.
      auto due = last_write + interval_;
      wake_.wait_until(lock, due, [&] { return stopping_ || urgent_gen_ > attempted_gen; });
      if (stopping_) break;
    }
    attempted_gen = change_gen_;
    // write_mutex_ must be taken first, as flush does; waiting for it with mutex_ held could
    // deadlock. A change that slips in here is part of the snapshot and also causes one more
    // write.
    lock.unlock();
    {
      std::lock_guard write_lock(write_mutex_);
      lock.lock();
      (void)write_snapshot(lock);
    }
    // Measured from the end of the write, so a slow disk still leaves a full interval before the
    // next ordinary one.
    last_write = std::chrono::steady_clock::now();
  }
}

// Writes on the caller's thread even when nothing has changed, after waiting for any write in
// progress. The status is that of this write.
sv::Status VelkaStore::flush() {
  std::lock_guard write_lock(write_mutex_);
  std::unique_lock lock(mutex_);
  return write_snapshot(lock);
}

void VelkaStore::close() {
  {
    std::lock_guard lock(mutex_);
    // The destructor calls close again after an explicit call, and the join and last write must
    // not be repeated.
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined with mutex_ free, since the writer needs it to see stopping_ and leave its wait.
  if (writer_.joinable()) writer_.join();
  bool pending;
  {
    std::lock_guard lock(mutex_);
    // The writer stops without a last write, so late changes and those of a failed write are still
    // pending. The lock ends with this block because flush takes mutex_ itself.
    pending = change_gen_ > written_gen_;
  }
  if (pending) (void)flush();
}

// Counts failures in a row, not in total: a successful write sets it back to zero.
std::uint64_t VelkaStore::failed_writes() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::vector<SessionRecord> VelkaStore::sessions() const {
  std::lock_guard lock(mutex_);
  return data_->state.sessions;
}

std::optional<SessionRecord> VelkaStore::session(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = data_->session_at.find(std::string(id));
  if (it == data_->session_at.end()) return std::nullopt;
  return data_->state.sessions[it->second];
}

std::vector<MessageWithParts> VelkaStore::messages_with_parts(std::string_view session_id) const {
  // Just the copying is done under the lock; sorting and grouping work on the copies and do not
  // hold up other threads.
  std::vector<MessageRecord> messages;
  std::vector<PartRecord> parts;
  {
    std::lock_guard lock(mutex_);
    const std::string key(session_id);
    if (auto it = data_->messages_of.find(key); it != data_->messages_of.end()) {
      messages.reserve(it->second.size());
      for (std::size_t i : it->second) messages.push_back(data_->state.messages[i]);
    }
    if (auto it = data_->parts_of.find(key); it != data_->parts_of.end()) {
      parts.reserve(it->second.size());
      for (std::size_t i : it->second) parts.push_back(data_->state.parts[i]);
    }
  }
  // A stable sort keeps messages with equal created_at in list order.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MessageRecord& a, const MessageRecord& b) { return a.created_at < b.created_at; });
  std::unordered_map<std::string, std::vector<PartRecord>> groups;
  // Each group keeps its parts in list order. Parts whose message_id matches no message of the
  // session are not returned.
  for (auto& p : parts) groups[p.message_id].push_back(std::move(p));
  std::vector<MessageWithParts> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    MessageWithParts mp;
    // If two messages share an id, the first after sorting gets the parts and the other an empty
    // list.
    if (auto it = groups.find(m.id); it != groups.end()) {
      mp.parts = std::move(it->second);
      groups.erase(it);  // a group is given out once
    }
    mp.info = std::move(m);
    out.push_back(std::move(mp));
  }
  return out;
}

std::vector<json> VelkaStore::todo_items(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = data_->todo_at.find(std::string(session_id));
  if (it == data_->todo_at.end()) return {};
  return data_->state.todos[it->second].items;
}

std::vector<PermissionRecord> VelkaStore::permissions() const {
  std::lock_guard lock(mutex_);
  return data_->state.permissions;
}

// Directories are compared as plain text: /a and /a/ are counted apart.
std::size_t VelkaStore::count_sessions_in(std::string_view directory) const {
  std::lock_guard lock(mutex_);
  auto it = data_->sessions_in_dir.find(std::string(directory));
  return it == data_->sessions_in_dir.end() ? 0 : it->second;
}

StoreState clone_store_state(const VelkaStore& store) {
  std::lock_guard lock(store.mutex_);
  return store.data_->state;
}

// ---- loading ---------------------------------------------------------------------------------

namespace {

// The file's text, which must be UTF-8.
sv::Result<std::string> read_whole(const fs::path& path) {
  auto text = sv::fsutil::read_file(path);
  if (!text) return text;
  if (!sv::utf8::valid_utf8(*text)) return sv::err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Temporary files of a write that a crash interrupted.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  // The prefix is longer than the store's file name, so the store file itself cannot match.
  const std::string prefix = "." + std::string(kStoreFileName) + ".tmp-";
  // With error codes, a missing or unreadable folder ends the loop without throwing. Removal has
  // its own code, so one file that cannot be removed does not stop the sweep.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

sv::Result<std::shared_ptr<VelkaStore>> load_store(const fs::path& app_data_dir,
                                                   std::chrono::milliseconds write_interval) {
  fs::path path = app_data_dir / kStoreFileName;
  std::error_code ec;
  if (!fs::exists(app_data_dir, ec)) {
    auto created = sv::fsutil::create_private_dirs(app_data_dir);
    if (!created) {
      return sv::err(fmt::format("Failed to create {}: {}", app_data_dir.string(), created.error()));
    }
  }
  // Done before the store exists, so its writer cannot have a temporary file in use yet.
  remove_stale_temporaries(app_data_dir);
  if (!fs::exists(path, ec)) {
    return std::make_shared<VelkaStore>(path, StoreState{}, write_interval);
  }
  auto text = read_whole(path);
  if (!text) return sv::err(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  auto state = parse_store_state(*text);
  // A file that does not parse is an error, not an empty store, whose first write would replace
  // its content.
  if (!state) return sv::err(fmt::format("Failed to parse {}: {}", path.string(), state.error()));
  // The constructor serialises the records again for its cache, so the raw text is freed first to
  // avoid holding both.
  text->clear();
  text->shrink_to_fit();
  return std::make_shared<VelkaStore>(path, std::move(state).value(), write_interval);
}

sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return load_store(*dir);
}

}  // namespace sorvanti::velka
