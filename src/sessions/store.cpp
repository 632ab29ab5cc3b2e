#include "sessions/store.h"

#include "sessions/store_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorvanti/framework/app.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/utf8.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;
using namespace journal;  // the lists' numbers, the entries, the segments

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::store";

std::string scoped_key(std::string_view session_id, std::string_view id) {
  std::string k;
  k.reserve(session_id.size() + id.size() + 1);
  k.append(session_id);
  k += '\0';
  k.append(id);
  return k;
}

template <class Record>
std::string fragment(const Record& r) {
  std::string out;
  write_pretty(out, r, 4);
  return out;
}

std::atomic<int> g_write_fault{0};
std::atomic<StoreWriteFault> g_fault_where{StoreWriteFault::every_write};

sv::Status sys_fail(int e) { return sv::err(sv::sys_error(e)); }

// What a write is for: the journal (or the folder's check), a fold, the set-aside notice.
enum class Written { entries, fold, notice };

// The error the tests set in place of the disk's for a write, or 0.
int test_fault(Written what) {
  const int e = g_write_fault.load();
  if (e == 0) return 0;
  switch (g_fault_where.load()) {
    case StoreWriteFault::every_write: return e;
    case StoreWriteFault::folds: return what == Written::fold ? e : 0;
    case StoreWriteFault::folds_and_notice: return what != Written::entries ? e : 0;
  }
  return 0;
}

// Every write of the store's files, with the fault the tests set in place of the disk's.
sv::Status write_all(int fd, std::string_view data, Written what = Written::entries) {
  if (const int e = test_fault(what); e != 0) return sys_fail(e);
  if (const int e = sv::fsutil::write_all(fd, data); e != 0) return sys_fail(e);
  return {};
}

using sv::fsutil::sync_dir;

// Whether the folder takes a write: a byte written to a file of its own and put on disk (where a
// full disk refuses it), then removed.
sv::Status probe_folder(const fs::path& dir) {
  const fs::path probe = dir / fmt::format(".{}.tmp-probe-{}", kStoreFileName, static_cast<long>(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys_fail(errno);
  sv::Status st = write_all(fd, "\n");
  if (st && ::fdatasync(fd) != 0) st = sys_fail(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return st;
}

}  // namespace

json save_state_payload(const fs::path& folder, const std::optional<std::string>& error) {
  return json{{"error", error ? json(*error) : json(nullptr)}, {"folder", folder.string()}};
}

void set_store_write_fault_for_tests(int error_number, StoreWriteFault where) {
  g_fault_where.store(where);
  g_write_fault.store(error_number);
}
// ---- the file format -------------------------------------------------------------------------

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, StoreState& out) {
  sv::jsonkit::RecordReader r("StoreState");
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
  StoreState state;
  if (read_store_text(text, state)) return state;
  return sv::jsonkit::from_text<StoreState>(text);
}

// ---- the state with its indexes ----------------------------------------------------------------

struct StoreChange::Data {
  StoreState state;
  // First record by id (sessions), by session and id (messages, parts), by session (todos).
  std::unordered_map<std::string, std::size_t> session_at, message_at, part_at, todo_at;
  // Every record of a session, in list order.
  std::unordered_map<std::string, std::vector<std::size_t>> messages_of, parts_of;
  // Every permission record by id, and by session and id, in list order.
  std::unordered_map<std::string, std::vector<std::size_t>> permissions_by_id, permissions_by_key;
  std::unordered_map<std::string, std::size_t> sessions_in_dir;

  // Records changed since the last write, by list: 1 the whole record, 2 a part whose text only
  // grew (from the offset in `tail_from`).
  std::array<std::vector<std::size_t>, 5> dirty;
  std::array<std::vector<std::uint8_t>, 5> dirty_flag;
  std::unordered_map<std::size_t, std::size_t> tail_from;
  void mark(std::size_t list, std::size_t index) {
    auto& flags = dirty_flag[list];
    if (flags.size() <= index) flags.resize(index + 1, 0);
    if (flags[index] == 1) return;
    if (flags[index] == 2) {
      flags[index] = 1;
      tail_from.erase(index);
      return;
    }
    flags[index] = 1;
    dirty[list].push_back(index);
  }
  // The part at `index`, written as it is now but for its text from `offset` on.
  void mark_tail(std::size_t index, std::size_t offset) {
    auto& flags = dirty_flag[kParts];
    if (flags.size() <= index) flags.resize(index + 1, 0);
    if (flags[index] != 0) return;
    flags[index] = 2;
    tail_from.emplace(index, offset);
    dirty[kParts].push_back(index);
  }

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
  void index_permission(std::size_t i) {
    const auto& r = state.permissions[i];
    permissions_by_id[r.id].push_back(i);
    permissions_by_key[scoped_key(r.session_id, r.id)].push_back(i);
  }

  void build_indexes() {
    for (std::size_t i = 0; i < state.sessions.size(); ++i) index_session(i);
    for (std::size_t i = 0; i < state.messages.size(); ++i) index_message(i);
    for (std::size_t i = 0; i < state.parts.size(); ++i) index_part(i);
    for (std::size_t i = 0; i < state.todos.size(); ++i) index_todo(i);
    for (std::size_t i = 0; i < state.permissions.size(); ++i) index_permission(i);
  }

  // The journal lines of the records changed since the last write; forgets the marks.
  std::string take_changes() {
    std::string out;
    auto take = [&](std::size_t list, const auto& records) {
      for (std::size_t i : dirty[list]) {
        if constexpr (std::is_same_v<std::decay_t<decltype(records)>, std::vector<PartRecord>>) {
          if (dirty_flag[list][i] == 2 && i < records.size()) {
            append_tail_entry(out, i, tail_from[i], records[i]);
            dirty_flag[list][i] = 0;
            continue;
          }
        }
        if (i < records.size()) append_entry(out, list, i, records[i]);
        dirty_flag[list][i] = 0;
      }
      dirty[list].clear();
    };
    take(kSessions, state.sessions);
    take(kMessages, state.messages);
    take(kParts, state.parts);
    take(kTodos, state.todos);
    take(kPermissions, state.permissions);
    tail_from.clear();
    return out;
  }

  void forget_changes() {
    for (std::size_t l = 0; l < 5; ++l) {
      for (std::size_t i : dirty[l]) dirty_flag[l][i] = 0;
      dirty[l].clear();
    }
    tail_from.clear();
  }
};

const StoreState& StoreChange::state() const { return d_.state; }

SessionRecord* StoreChange::session(std::string_view id) {
  auto it = d_.session_at.find(std::string(id));
  if (it == d_.session_at.end()) return nullptr;
  d_.mark(kSessions, it->second);
  return &d_.state.sessions[it->second];
}

bool StoreChange::add_session(SessionRecord r) {
  if (d_.session_at.contains(r.id)) return false;
  d_.state.sessions.push_back(std::move(r));
  std::size_t i = d_.state.sessions.size() - 1;
  d_.index_session(i);
  d_.mark(kSessions, i);
  return true;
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

PartRecord* StoreChange::part(std::string_view session_id, std::string_view id) {
  auto it = d_.part_at.find(scoped_key(session_id, id));
  if (it == d_.part_at.end()) return nullptr;
  d_.mark(kParts, it->second);
  return &d_.state.parts[it->second];
}

bool StoreChange::append_part_text(std::string_view session_id, std::string_view id, std::string_view text,
                                   std::uint64_t updated_at) {
  auto it = d_.part_at.find(scoped_key(session_id, id));
  if (it == d_.part_at.end()) return false;
  PartRecord& p = d_.state.parts[it->second];
  if (!p.text) return false;
  d_.mark_tail(it->second, p.text->size());
  p.text->append(text);
  p.updated_at = updated_at;
  return true;
}

const MessageRecord* StoreChange::find_message(std::string_view session_id, std::string_view id) const {
  auto it = d_.message_at.find(scoped_key(session_id, id));
  return it == d_.message_at.end() ? nullptr : &d_.state.messages[it->second];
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
    : VelkaStore(std::move(path), std::move(state), write_interval, journal::Disk{}) {}

VelkaStore::VelkaStore(fs::path path, StoreState state, std::chrono::milliseconds write_interval, journal::Disk disk)
    : path_(std::move(path)), interval_(write_interval), data_(std::make_unique<StoreChange::Data>()) {
  data_->state = std::move(state);
  data_->build_indexes();
  segments_ = std::move(disk.segments);
  next_segment_ = std::max<std::uint64_t>(disk.next_segment, segments_.empty() ? 1 : segments_.back() + 1);
  journal_bytes_ = disk.journal_bytes;
  journal_growth_ = disk.journal_growth;
  file_bytes_ = disk.file_bytes;
  fold_wanted_ = disk.must_fold;
  to_set_aside_ = std::move(disk.to_set_aside);
  unwritten_ = std::move(disk.replayed_entries);
  set_aside_ = std::move(disk.set_aside);
  writer_ = std::thread([this] { writer_loop(); });
}

VelkaStore::VelkaStore(fs::path path, std::chrono::milliseconds write_interval, Loading)
    : path_(std::move(path)), interval_(write_interval), data_(std::make_unique<StoreChange::Data>()) {
  loading_ = true;
  writer_ = std::thread([this] { writer_loop(); });
}

void VelkaStore::load_in_background() {
  loader_ = std::thread([this] {
    journal::Disk disk;
    auto state = read_disk(path_.parent_path(), disk, true);
    const bool must_fold = state && disk.must_fold;
    install(std::move(state), std::move(disk));
    if (must_fold) (void)fold();
  });
}

void VelkaStore::install(sv::Result<StoreState> state, journal::Disk disk) {
  std::unique_ptr<StoreChange::Data> data;
  if (state) {
    data = std::make_unique<StoreChange::Data>();
    data->state = std::move(state).value();
    data->build_indexes();  // before the lock: nothing waits on it meanwhile
  }
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard journal(journal_mutex_);
    std::lock_guard lock(mutex_);
    if (data) {
      data_ = std::move(data);
      segments_ = std::move(disk.segments);
      next_segment_ = std::max<std::uint64_t>(disk.next_segment, segments_.empty() ? 1 : segments_.back() + 1);
      journal_bytes_ = disk.journal_bytes;
      journal_growth_ = disk.journal_growth;
      file_bytes_ = disk.file_bytes;
      fold_wanted_ = disk.must_fold;
      to_set_aside_ = std::move(disk.to_set_aside);
      unwritten_ = std::move(disk.replayed_entries);
      set_aside_ = std::move(disk.set_aside);
    } else {
      load_error_ = state.error();
    }
    loading_ = false;
    waiting.swap(on_loaded_);
    loaded_.notify_all();
    wake_.notify_all();
  }
  for (auto& fn : waiting) fn();
}

bool VelkaStore::loading() const {
  std::lock_guard lock(mutex_);
  return loading_;
}

sv::Status VelkaStore::wait_loaded() const {
  auto lock = lock_loaded();
  if (load_error_) return sv::err(*load_error_);
  return {};
}

void VelkaStore::when_loaded(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (loading_) {
      on_loaded_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

VelkaStore::~VelkaStore() { close(); }

const StoreState& VelkaStore::state_locked() const { return data_->state; }

void VelkaStore::changed_locked() {
  ++change_gen_;
  wake_.notify_one();
}

void VelkaStore::request_flush() {
  auto lock = lock_loaded();
  urgent_gen_ = change_gen_;
  wake_.notify_one();
}

std::optional<SaveOutcome> VelkaStore::note_outcome(const sv::Status& st, std::uint64_t gen) {
  // The store lock held. Answers what the listener must hear (a failure after success, or the
  // reverse), to be told once the lock is given up.
  if (st) {
    if (gen > written_gen_) written_gen_ = gen;
    const bool recovered = failures_ > 0;
    if (recovered) {
      SV_INFO("Session store written again after {} failed attempts: {}", failures_, path_.string());
    }
    failures_ = 0;
    last_error_.reset();
    if (recovered) return SaveOutcome{};
    return std::nullopt;
  }
  const bool first = failures_ == 0;
  if (first) SV_ERROR("Failed to save the session store: {}", st.error());
  ++failures_;
  last_error_ = st.error();
  if (first) return SaveOutcome{st.error()};
  return std::nullopt;
}

void VelkaStore::tell(std::optional<SaveOutcome> outcome) {
  if (!outcome) return;
  std::function<void(const SaveOutcome&)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener(*outcome);
}

void VelkaStore::on_save_outcome(std::function<void(const SaveOutcome&)> listener) {
  std::optional<SaveOutcome> now;
  {
    std::lock_guard lock(mutex_);
    if (last_error_) now = SaveOutcome{*last_error_};
  }
  {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
  }
  tell(now);
}

std::optional<std::string> VelkaStore::save_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::uint64_t VelkaStore::bytes_written() const { return bytes_written_.load(); }

std::optional<SetAsideHistory> VelkaStore::set_aside() const {
  auto lock = lock_loaded();
  return set_aside_;
}

void VelkaStore::dismiss_set_aside() {
  std::lock_guard notice(notice_mutex_);
  {
    auto lock = lock_loaded();
    if (!set_aside_) return;
    set_aside_.reset();
  }
  remove_notice(path_.parent_path());
}

json set_aside_answer(const fs::path& folder, const std::optional<SetAsideHistory>& aside,
                      const std::function<SessionName(const std::string&)>& name_of) {
  json sessions = json::array();
  if (aside) {
    for (const auto& id : aside->sessions) {
      const SessionName name = name_of(id);
      sessions.push_back(json{{"id", id},
                              {"title", name.title ? json(*name.title) : json(nullptr)},
                              {"lost", !name.known}});
    }
  }
  return json{{"files", aside ? json(aside->files) : json::array()},
              {"folder", folder.string()},
              {"sessions", std::move(sessions)},
              {"since", aside && aside->since > 0 ? json(aside->since) : json(nullptr)}};
}

bool VelkaStore::fold_due() const {
  // The journal lock held: past half the file (and a floor, so a small store is not rewritten
  // at every turn).
  return journal_bytes_ > std::max<std::uint64_t>(file_bytes_ / 2, 4u << 20);
}

bool VelkaStore::idle_fold_due() const {
  // The journal lock held. A still store folds only a journal that has grown to a share of the
  // file: what the folds write then stays a small multiple of what changed.
  return needs_fold_ || fold_wanted_ || (!segments_.empty() && journal_bytes_ * kStoreIdleFoldShare >= file_bytes_);
}

bool VelkaStore::fold_may_run() const {
  if (!fold_failed_) return true;  // the fold looks at the room itself, and says when it is short
  if (std::chrono::steady_clock::now() < fold_retry_at_) return false;
  return fold_room(file_bytes_ + journal_growth_).ok();
}

sv::Status VelkaStore::fold_room(std::uint64_t bytes) const {
  // The old file stays until the new one is renamed over it: the new one needs room of its own.
  struct statvfs vfs{};
  if (::statvfs(path_.parent_path().c_str(), &vfs) != 0) return {};  // the write will tell
  const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (room >= bytes + kStoreFoldRoomMargin) return {};
  return sv::err(fmt::format("{} (a file of up to {} bytes, with {} left to spare, where {} are free)",
                             sv::sys_error(ENOSPC), bytes, kStoreFoldRoomMargin, room));
}

sv::Status VelkaStore::append_journal(const std::string& lines) {
  // The journal lock held.
  const fs::path dir = path_.parent_path();
  // After a load that replayed past damage, entries name the positions of what it replayed,
  // which the damaged segments, read again by a restart, would not give: nothing is written
  // until they can be set aside, which waits for their notice.
  if (!to_set_aside_.empty()) {
    if (auto kept = keep_notice(); !kept) return kept;
  }
  if (const int e = test_fault(Written::entries); e != 0) return sys_fail(e);
  if (journal_fd_ < 0) {
    const fs::path seg = dir / segment_name(next_segment_);
    journal_fd_ = ::open(seg.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journal_fd_ < 0) return sys_fail(errno);
    segments_.push_back(next_segment_++);
    segment_bytes_ = 0;
    sync_dir(dir);  // the new segment's name is on disk before anything relies on it
  }
  // A segment removed under us (its folder deleted or replaced) would take the entries with it.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return sys_fail(errno);
  if (!S_ISDIR(st.st_mode)) return sys_fail(ENOTDIR);
  if (::fstat(journal_fd_, &st) != 0) return sys_fail(errno);
  if (st.st_nlink == 0) return sys_fail(ENOENT);
  sv::Status w = write_all(journal_fd_, lines);
  if (w && ::fdatasync(journal_fd_) != 0) w = sys_fail(errno);
  if (!w) {
    // Whatever part of the entries reached the segment goes again: a torn entry before later
    // ones would read as damage at the next load. If the segment cannot be cut back, the next
    // write is a fold.
    if (::ftruncate(journal_fd_, static_cast<off_t>(segment_bytes_)) != 0 || ::fdatasync(journal_fd_) != 0) {
      ::close(journal_fd_);
      journal_fd_ = -1;
      needs_fold_ = true;
    }
    return w;
  }
  segment_bytes_ += lines.size();
  journal_bytes_ += lines.size();
  journal_growth_ += file_growth(lines);
  bytes_written_ += lines.size();
  return {};
}

sv::Status VelkaStore::keep_notice() {
  if (notice_kept_) return {};
  const fs::path dir = path_.parent_path();
  // From the renaming on only the notice tells of the segments, until the user dismisses it.
  std::lock_guard notice(notice_mutex_);
  std::optional<SetAsideHistory> told;
  {
    std::lock_guard lock(mutex_);
    told = set_aside_;
  }
  if (told) {  // none: dismissed already, the user has been told
    const int fault = test_fault(Written::notice);
    sv::Status kept = fault != 0 ? sys_fail(fault) : write_notice(dir, *told);
    if (!kept) {
      if (!notice_failed_) {
        SV_ERROR("Session store: the notice of its damaged journal cannot be kept in {}: {}; until it can, the "
                 "damaged segments stay as they are (a restart reads them again) and changes wait to be saved",
                 dir.string(), kept.error());
      }
      notice_failed_ = true;
      return sv::err(fmt::format("the notice of the damaged journal cannot be written: {}", kept.error()));
    }
    if (notice_failed_) SV_INFO("Session store: the notice of its damaged journal is kept in {} now", dir.string());
  }
  notice_kept_ = true;
  return {};
}

void VelkaStore::set_aside_damaged() {
  if (to_set_aside_.empty()) return;
  if (!keep_notice()) return;  // never renamed before the notice is on disk
  const fs::path dir = path_.parent_path();
  if (auto moved = set_aside_segments(dir, to_set_aside_); !moved) SV_ERROR("Session store: {}", moved.error());
  to_set_aside_.clear();
}

sv::Status VelkaStore::persist() {
  if (auto loaded = wait_loaded(); !loaded) return loaded;
  // One write at a time with the folds: a fold takes the pending changes with it, so a flush that
  // ran beside one would find nothing to write and answer success before (or although) the fold
  // failed to put them on disk.
  std::lock_guard one(fold_mutex_);
  std::unique_lock journal(journal_mutex_);
  if (needs_fold_) {
    // The segment being appended to ends in a torn entry: nothing may follow it but a fold.
    journal.unlock();
    return fold_locked();
  }
  std::unique_lock lock(mutex_);
  const std::uint64_t gen = change_gen_;
  // The entries of a write that failed go first, then what changed since (later entries of the
  // same record replace them when replayed).
  std::string lines = std::move(unwritten_);
  unwritten_.clear();
  lines += data_->take_changes();
  lock.unlock();
  sv::Status st;
  if (!lines.empty()) {
    st = append_journal(lines);
    if (st) {
      set_aside_damaged();
    } else {
      if (!needs_fold_) unwritten_ = std::move(lines);
      st = sv::err(fmt::format("Failed to write {}: {}", path_.string(), st.error()));
    }
  } else if (check_folder_) {
    st = probe_folder(path_.parent_path());
    if (!st) st = sv::err(fmt::format("Failed to write {}: {}", path_.string(), st.error()));
  }
  if (st) check_folder_ = false;
  const bool fold_now = st && fold_due() && fold_may_run();
  journal.unlock();
  lock.lock();
  auto outcome = note_outcome(st, gen);
  lock.unlock();
  tell(std::move(outcome));
  if (fold_now) return fold_locked();
  return st;
}

sv::Status VelkaStore::fold() {
  if (auto loaded = wait_loaded(); !loaded) return loaded;
  std::lock_guard one(fold_mutex_);
  return fold_locked();
}

sv::Status VelkaStore::fold_locked() {
  const fs::path dir = path_.parent_path();
  std::array<std::size_t, 5> counts{};
  std::uint64_t gen = 0;
  std::vector<std::uint64_t> folded;
  std::string pending;
  std::uint64_t need = 0;
  sv::Status st;
  {
    // What is marked now is in the file being written; its entries are kept until the file is in
    // place, for the journal if it cannot be. Later changes are marked again. No journal write
    // runs meanwhile (both hold fold_mutex_), so the segments stay as they are.
    std::lock_guard journal(journal_mutex_);
    // A file that holds what a load replayed of damaged segments is written only once their
    // notice is: the segments stay until then, and a restart would replay them again over it.
    if (!to_set_aside_.empty()) st = keep_notice();
    std::lock_guard lock(mutex_);
    gen = change_gen_;
    pending = std::move(unwritten_);
    unwritten_.clear();
    pending += data_->take_changes();
    const auto& s = data_->state;
    counts = {s.sessions.size(), s.messages.size(), s.parts.size(), s.todos.size(), s.permissions.size()};
    folded = segments_;
    need = file_bytes_ + journal_growth_ + file_growth(pending);
  }
  // Started only with room for the whole file and some to spare.
  if (st) st = fold_room(need);

  static std::atomic<std::uint64_t> folds{0};
  const fs::path tmp =
      dir / fmt::format(".{}.tmp-fold-{}-{}", kStoreFileName, static_cast<long>(::getpid()), ++folds);
  std::uint64_t size = 0;
  int fd = -1;
  if (st) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) st = sys_fail(errno);
  }
  // Each piece goes to disk only while it leaves the room to spare, whatever the bound missed.
  auto write_piece = [&](std::string_view piece) {
    st = fold_room(piece.size());
    if (!st) return;
    st = write_all(fd, piece, Written::fold);
    size += piece.size();
    bytes_written_ += piece.size();
  };
  // Records are written a slice at a time, each slice under the lock, so changes go on between.
  constexpr std::size_t kSlice = 256;
  std::string buf;
  auto put = [&](std::string_view piece) {
    buf += piece;
    if (buf.size() >= (1u << 20) && st) {
      write_piece(buf);
      buf.clear();
    }
  };
  auto put_list = [&](std::size_t l, auto member) {
    put(l == 0 ? "\n  \"" : ",\n  \"");
    put(kListKeys[l]);
    put("\": ");
    if (counts[l] == 0) {
      put("[]");
      return;
    }
    put("[");
    for (std::size_t i = 0; i < counts[l] && st; i += kSlice) {
      std::string slice;
      {
        std::lock_guard lock(mutex_);
        const auto& records = data_->state.*member;
        for (std::size_t k = i; k < std::min(counts[l], i + kSlice); ++k) {
          slice += k == 0 ? "\n    " : ",\n    ";
          write_pretty(slice, records[k], 4);
        }
      }
      put(slice);
    }
    put("\n  ]");
  };
  if (st) {
    put("{");
    put_list(kSessions, &StoreState::sessions);
    put_list(kMessages, &StoreState::messages);
    put_list(kParts, &StoreState::parts);
    put_list(kTodos, &StoreState::todos);
    put_list(kPermissions, &StoreState::permissions);
    put("\n}");
    if (st) write_piece(buf);
  }
  if (fd >= 0) {
    if (st && ::fsync(fd) != 0) st = sys_fail(errno);
    if (::close(fd) != 0 && st) st = sys_fail(errno);
  }
  if (st && ::rename(tmp.c_str(), path_.c_str()) != 0) st = sys_fail(errno);
  if (!st && fd >= 0) ::unlink(tmp.c_str());

  std::unique_lock journal(journal_mutex_);
  if (st) {
    sync_dir(dir);
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    for (std::uint64_t n : folded) {
      std::error_code ec;
      fs::remove(dir / segment_name(n), ec);
    }
    segments_.clear();
    journal_bytes_ = 0;
    journal_growth_ = 0;
    file_bytes_ = size;
    set_aside_damaged();
    needs_fold_ = false;
    fold_wanted_ = false;
    if (fold_failed_) SV_INFO("Session store folded into {} again", path_.string());
    fold_failed_ = false;
    fold_backoff_ = kStoreFoldRetryAfter;
  } else {
    // No room for the whole file (most often): the segments stay, and what the fold took goes
    // into the journal after them, which needs only the bytes of the changes. The fold is tried
    // again later (fold_may_run). Only when the entries cannot be written either is the save
    // failed.
    if (!fold_failed_) {
      SV_WARN("Session store could not be folded into {}: {}; its changes go on into the journal until it can",
              path_.string(), st.error());
    }
    fold_failed_ = true;
    fold_retry_at_ = std::chrono::steady_clock::now() + fold_backoff_;
    fold_backoff_ = std::min(fold_backoff_ * 2, kStoreFoldRetryAtMost);
    const std::string fold_error = st.error();
    if (needs_fold_) {
      unwritten_ = std::move(pending);
      st = sv::err(fmt::format("Failed to write {}: {}", path_.string(), fold_error));
    } else if (!pending.empty()) {
      st = append_journal(pending);
      if (st) {
        set_aside_damaged();
      } else {
        if (!needs_fold_) unwritten_ = std::move(pending);
        st = sv::err(fmt::format("Failed to write {}: {}", path_.string(), st.error()));
      }
    } else {
      st = {};
    }
  }
  journal.unlock();
  std::unique_lock lock(mutex_);
  auto outcome = note_outcome(st, gen);
  lock.unlock();
  tell(std::move(outcome));
  return st;
}

void VelkaStore::writer_loop() {
  std::unique_lock lock(mutex_);
  loaded_.wait(lock, [this] { return !loading_ || stopping_; });
  if (stopping_ || load_error_) return;  // a store that did not load never writes
  auto last_write = std::chrono::steady_clock::now() - interval_;
  std::uint64_t attempted_gen = 0;  // the update the last attempt (failed or not) held
  // One attempt at what has changed so far, without the lock.
  auto write_now = [&] {
    attempted_gen = change_gen_;
    lock.unlock();
    (void)persist();
    lock.lock();
    last_write = std::chrono::steady_clock::now();
  };
  // At once: with nothing to write, the first attempt checks that the folder takes a write, so
  // that a full disk is told when the program starts rather than at the first change.
  write_now();
  while (true) {
    if (change_gen_ == attempted_gen && failures_ > 0) {
      // The last write failed (a full disk): try again every little while until it succeeds.
      wake_.wait_for(lock, kStoreRetryAfterFailure, [&] { return stopping_ || change_gen_ > attempted_gen; });
      if (stopping_) break;
      write_now();
      continue;
    }
    if (change_gen_ == attempted_gen) {
      // Nothing new: once the store has been still for a moment, a journal that has grown to a
      // share of the file goes into it.
      const bool still = !wake_.wait_for(lock, kStoreFoldWhenIdle,
                                         [&] { return stopping_ || change_gen_ > attempted_gen; });
      if (stopping_) break;
      if (still) {
        bool due = false, fold_now = false;
        {
          lock.unlock();
          std::lock_guard journal(journal_mutex_);
          due = idle_fold_due();
          fold_now = due && fold_may_run();
        }
        if (fold_now) {
          (void)fold();
          std::lock_guard journal(journal_mutex_);
          due = idle_fold_due();
        }
        lock.lock();
        // A fold that is still due (it failed, or waits for room) is looked at again after the
        // next still moment; otherwise the writer sleeps until a change.
        if (!due) wake_.wait(lock, [&] { return stopping_ || change_gen_ > attempted_gen; });
        if (stopping_) break;
        continue;
      }
    }
    if (urgent_gen_ <= attempted_gen) {
      // Gather changes for the rest of the interval unless a flush is asked for.
      auto due = last_write + interval_;
      wake_.wait_until(lock, due, [&] { return stopping_ || urgent_gen_ > attempted_gen; });
      if (stopping_) break;
    }
    write_now();
  }
}

sv::Status VelkaStore::flush() { return persist(); }

void VelkaStore::close() {
  // A load under way ends first: what it reads may hold journal entries the fold must keep.
  if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stopping_ = true;
    wake_.notify_all();
    loaded_.notify_all();
  }
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  {
    std::lock_guard lock(mutex_);
    if (load_error_) return;
  }
  // Everything goes into the file; the journal is gone when this succeeds. A change made after an
  // earlier close (the sessions' ends, as the program stops) is folded by this one.
  bool pending;
  {
    std::lock_guard journal(journal_mutex_);
    std::lock_guard lock(mutex_);
    pending = !segments_.empty() || needs_fold_ || fold_wanted_ || change_gen_ > written_gen_;
  }
  if (pending) (void)fold();
  std::lock_guard journal(journal_mutex_);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
}
std::uint64_t VelkaStore::failed_writes() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::vector<SessionRecord> VelkaStore::sessions() const {
  auto lock = lock_loaded();
  return data_->state.sessions;
}

std::optional<SessionRecord> VelkaStore::session(std::string_view id) const {
  auto lock = lock_loaded();
  auto it = data_->session_at.find(std::string(id));
  if (it == data_->session_at.end()) return std::nullopt;
  return data_->state.sessions[it->second];
}

std::vector<MessageWithParts> VelkaStore::messages_with_parts(std::string_view session_id) const {
  std::vector<MessageRecord> messages;
  std::vector<PartRecord> parts;
  {
    auto lock = lock_loaded();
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
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MessageRecord& a, const MessageRecord& b) { return a.created_at < b.created_at; });
  std::unordered_map<std::string, std::vector<PartRecord>> groups;
  for (auto& p : parts) groups[p.message_id].push_back(std::move(p));
  std::vector<MessageWithParts> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    MessageWithParts mp;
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
  auto lock = lock_loaded();
  auto it = data_->todo_at.find(std::string(session_id));
  if (it == data_->todo_at.end()) return {};
  return data_->state.todos[it->second].items;
}

std::vector<PermissionRecord> VelkaStore::permissions() const {
  auto lock = lock_loaded();
  return data_->state.permissions;
}

std::size_t VelkaStore::count_sessions_in(std::string_view directory) const {
  auto lock = lock_loaded();
  auto it = data_->sessions_in_dir.find(std::string(directory));
  return it == data_->sessions_in_dir.end() ? 0 : it->second;
}

StoreState clone_store_state(const VelkaStore& store) {
  auto lock = store.lock_loaded();
  return store.data_->state;
}

// ---- loading ---------------------------------------------------------------------------------

namespace {

// Temporary files of a write that a crash interrupted.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = "." + std::string(kStoreFileName) + ".tmp-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace
sv::Result<StoreState> read_store_state(const fs::path& app_data_dir) {
  journal::Disk disk;
  return read_disk(app_data_dir, disk, false);
}

sv::Result<std::shared_ptr<VelkaStore>> load_store(const fs::path& app_data_dir,
                                                   std::chrono::milliseconds write_interval) {
  return open_store(app_data_dir, write_interval, UINT64_MAX);
}

sv::Result<std::shared_ptr<VelkaStore>> open_store(const fs::path& app_data_dir,
                                                   std::chrono::milliseconds write_interval,
                                                   std::uint64_t load_at_once_below) {
  fs::path path = app_data_dir / kStoreFileName;
  std::error_code ec;
  if (!fs::exists(app_data_dir, ec)) {
    auto created = sv::fsutil::create_private_dirs(app_data_dir);
    if (!created) {
      return sv::err(fmt::format("Failed to create {}: {}", app_data_dir.string(), created.error()));
    }
  }
  remove_stale_temporaries(app_data_dir);
  if (load_at_once_below != UINT64_MAX) {
    std::uint64_t bytes = 0;
    std::error_code size_ec;
    if (auto n = fs::file_size(path, size_ec); !size_ec) bytes += n;
    for (std::uint64_t seg : find_segments(app_data_dir)) {
      if (auto n = fs::file_size(app_data_dir / segment_name(seg), size_ec); !size_ec) bytes += n;
    }
    if (bytes >= load_at_once_below) {
      std::shared_ptr<VelkaStore> store(new VelkaStore(path, write_interval, VelkaStore::Loading{}));
      store->load_in_background();
      return store;
    }
  }
  journal::Disk disk;
  auto state = read_disk(app_data_dir, disk, true);
  if (!state) return sv::err(state.error());
  const bool must_fold = disk.must_fold;
  std::shared_ptr<VelkaStore> store(new VelkaStore(path, std::move(state).value(), write_interval, std::move(disk)));
  // What the damaged segment held before its damage is in the file before anything else is written.
  if (must_fold) (void)store->fold();
  return store;
}

sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return load_store(*dir);
}

sv::Result<std::shared_ptr<VelkaStore>> open_store(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return open_store(*dir);
}

}  // namespace sorvanti::velka
