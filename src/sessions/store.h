// The session store: what the application keeps about agent sessions between runs, held in
// memory and on disk as velka-store.json in the application data folder plus a journal beside it.
//
// Changes are made in memory under one lock (`update`). One writer thread appends the records a
// change touched to the journal (velka-store.json.journal-<n>, one checked entry per record, or
// only the new text of a part that `append_part_text` grew) at
// most every few hundred milliseconds while changes keep coming, at once when asked
// (`request_flush`), synchronously for callers that must wait for the disk or report a failed
// write (`flush`). The journal is folded into velka-store.json (the whole file, written aside and
// renamed over it) when the program has been idle a moment, when the journal has grown past a
// share of the file, and at close; a fold takes the lock only for a slice of records at a time,
// so changes go on meanwhile. Loading reads the file, then replays the journal's segments in
// order. A torn end of the last segment (what a crash leaves) is passed over and cut off. Damage
// before a segment's end (a sound entry or a later segment follows it) is logged as an error; as
// entries name list positions, the rest of that segment cannot apply. The later segments' entries
// that stand on their own (whole records, and text grown on a part a whole entry wrote since) are
// replayed; what the load holds is folded into the file at once (or, without room for it, what
// the damaged and later segments changed goes into the journal), and only then, once the notice
// of what is set aside is on disk (velka-store.json.set-aside, kept for the user to be told
// across restarts until dismissed: `set_aside`), are that segment and every later one renamed
// aside (velka-store.json.journal-<n>.damaged), never replayed again nor removed. Until the
// notice can be written they stay, for a restart to read again, and nothing is written (what is
// written after such a load rests on them being set aside). A fold is started only when
// the file system has room for the file and some to spare; without it, its changes stay in the
// journal and it is tried again later (sessions/store_journal.h: the journal).
//
// A large store is read in the background (`open_store`): the store exists at once, and whatever
// touches its records waits until they are read (`ready_for_use` waits without holding a thread).
// A store whose load failed holds nothing and never writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvanti/result.h"
#include "sessions/records.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

namespace journal {
struct Disk;  // sessions/store_journal.h
}

inline constexpr std::string_view kStoreFileName = "velka-store.json";
inline constexpr std::chrono::milliseconds kStoreWriteInterval{300};
// How long the store must be without changes before the journal is folded into the file, which it
// is then only when the journal has grown to 1/kStoreIdleFoldShare of the file (or the file is
// new): a store of any size writes about what changed, not itself, at each change.
inline constexpr std::chrono::milliseconds kStoreFoldWhenIdle{2000};
inline constexpr std::uint64_t kStoreIdleFoldShare = 8;
// After a failed write (a full disk) the writer tries again this often until one succeeds. The
// writer's first attempt, at start, checks that the folder takes a write when there is nothing to
// write, so that a full disk is told before the first change.
inline constexpr std::chrono::milliseconds kStoreRetryAfterFailure{1000};
// A fold that failed (no room for the whole file) is tried again once the store is still, this
// long after the failure at the soonest (twice as long after each further failure, up to
// kStoreFoldRetryAtMost), and only while the folder's file system shows room for the file.
// Meanwhile the changes go on into the journal.
inline constexpr std::chrono::milliseconds kStoreFoldRetryAfter{1000};
inline constexpr std::chrono::milliseconds kStoreFoldRetryAtMost{60'000};
// A fold starts only when the file system has room for the new file (a bound of its size: the
// file as last written or read, and what the journal's entries since can add to it) with this
// much to spare, and stops when a write would leave less: the other writers in the data folder
// (the calendar's database, the logs, the journal itself) keep their room while the store cannot
// be folded.
inline constexpr std::uint64_t kStoreFoldRoomMargin = 1u << 20;
// A file (with its journal) smaller than this is read before `open_store` answers: it takes a few
// milliseconds, and a damaged one stops start-up before anything runs.
inline constexpr std::uint64_t kStoreLoadAtOnceBelow = 4u << 20;

// The file's bytes for a state.
std::string serialize_store_state(const StoreState& state);
// Reads the file's text (the error is the reader's message with line and column).
sv::Result<StoreState> parse_store_state(std::string_view text);

// What is on disk in `app_data_dir`: velka-store.json with its journal replayed (nothing is
// written). Errors as load_store's "Failed to read {}: {}" and "Failed to parse {}: {}".
sv::Result<StoreState> read_store_state(const std::filesystem::path& app_data_dir);

// What the store's writes come to: `error` set when they have started to fail (the failure's
// text), none when one succeeds again.
struct SaveOutcome {
  std::optional<std::string> error;
};

// The event that tells the page how the store's writes fare, and its payload (also the answer of
// the command that asks): {error: the failure's text or null, folder: the data folder}.
inline constexpr std::string_view kStoreSaveEvent = "store:save";
json save_state_payload(const std::filesystem::path& folder, const std::optional<std::string>& error);

// For tests: every write of every session store in this process fails with this error number
// (ENOSPC for a full disk), or only the writes of folds (a disk with room for the journal's
// entries but not for the whole file), or those of folds and of the set-aside notice (room for
// the journal's entries and not a page more); 0 ends it.
enum class StoreWriteFault { every_write, folds, folds_and_notice };
void set_store_write_fault_for_tests(int error_number, StoreWriteFault where = StoreWriteFault::every_write);

// What a load set aside of a damaged journal, for the user to be told until dismissed (kept
// beside the store, across restarts).
struct SetAsideHistory {
  std::vector<std::string> files;     // the names the segments were given, in the data folder
  std::uint64_t since = 0;            // the newest change read before the damage (Unix ms; 0: none)
  std::vector<std::string> sessions;  // sessions whose history may be incomplete, in the order met
  std::size_t replayed = 0;           // entries of the later segments that were replayed
};

// A message and its parts, as velka_session_messages answers them.
struct MessageWithParts {
  MessageRecord info;
  std::vector<PartRecord> parts;
};

// What a change sees: the lists, read-only, and the operations that change them. Each lookup
// that hands out a record to change marks that record for the next write. Lookups take the
// first record in list order, as every caller of the store does; message and part lookups are
// scoped by session.
class StoreChange {
 public:
  const StoreState& state() const;

  SessionRecord* session(std::string_view id);
  // Appends a session; false (nothing added) when a session of that id is already there: the
  // list holds each session once.
  bool add_session(SessionRecord r);
  MessageRecord* message(std::string_view session_id, std::string_view id);
  void add_message(MessageRecord r);
  PartRecord* part(std::string_view session_id, std::string_view id);
  // Appends to the text of a part that has one and sets its updatedAt; the next write puts only
  // the appended text on disk. False (and nothing changed) when there is no such part or it has no
  // text yet.
  bool append_part_text(std::string_view session_id, std::string_view id, std::string_view text,
                        std::uint64_t updated_at);
  void add_part(PartRecord r);
  // A message, read only (not written again for being looked at).
  const MessageRecord* find_message(std::string_view session_id, std::string_view id) const;
  TodoRecord* todo(std::string_view session_id);
  void add_todo(TodoRecord r);
  // Positions of the permission records with this id (of one session, or of any), in order.
  std::vector<std::size_t> permissions_with_id(std::string_view id) const;
  std::vector<std::size_t> permissions_of(std::string_view session_id, std::string_view id) const;
  PermissionRecord* permission_at(std::size_t index);
  void add_permission(PermissionRecord r);

 private:
  friend class VelkaStore;
  struct Data;
  explicit StoreChange(Data& d) : d_(d) {}
  Data& d_;
};

class VelkaStore {
 public:
  // A store over `path` (velka-store.json) that starts from `state` with no journal.
  VelkaStore(std::filesystem::path path, StoreState state,
             std::chrono::milliseconds write_interval = kStoreWriteInterval);
  ~VelkaStore();  // writes what is not written yet
  VelkaStore(const VelkaStore&) = delete;
  VelkaStore& operator=(const VelkaStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs `change` under the store's lock and schedules a write. The change must not wait on
  // anything and must not call the store.
  template <class F>
  auto update(F&& change) -> decltype(change(std::declval<StoreChange&>())) {
    using R = decltype(change(std::declval<StoreChange&>()));
    std::unique_lock lock(mutex_);
    wait_loaded(lock);
    StoreChange c(*data_);
    if constexpr (std::is_void_v<R>) {
      change(c);
      changed_locked();
    } else {
      R result = change(c);
      changed_locked();
      return result;
    }
  }

  // Reads under the lock; `read` must copy what it keeps.
  template <class F>
  auto read(F&& read) const -> decltype(read(std::declval<const StoreState&>())) {
    std::unique_lock lock(mutex_);
    wait_loaded(lock);
    return read(state_locked());
  }

  // ---- loading ----
  // Whether the records are still being read.
  bool loading() const;
  // Blocks until the load has ended; answers its failure ("Failed to read {}: {}" or "Failed to
  // parse {}: {}").
  sv::Status wait_loaded() const;
  // Runs `fn` once the load has ended, successful or not: at once on this thread when it has,
  // otherwise on the loading thread. `fn` may use the store.
  void when_loaded(std::function<void()> fn);

  // Asks the writer to write the latest state now, without waiting.
  void request_flush();
  // Puts every change made so far on disk now and answers the outcome: "Failed to write {}: {}"
  // (the path and the system's text). Blocks the calling thread until the disk has it.
  sv::Status flush();
  // Writes what is not written yet, folds the journal into the file and stops the writer. Later
  // changes are written only by `flush` (to the journal) until close is called again, which folds
  // them too; the destructor closes once more.
  void close();

  // ---- the reading commands' selections ----
  std::vector<SessionRecord> sessions() const;
  std::optional<SessionRecord> session(std::string_view id) const;
  std::vector<MessageWithParts> messages_with_parts(std::string_view session_id) const;
  std::vector<json> todo_items(std::string_view session_id) const;
  std::vector<PermissionRecord> permissions() const;
  // The number of sessions whose directory is `directory`.
  std::size_t count_sessions_in(std::string_view directory) const;

  // How many writes have failed since the last successful one (for tests and the log).
  std::uint64_t failed_writes() const;
  // The last write's failure while no write has succeeded since ("Failed to write {}: {}").
  std::optional<std::string> save_error() const;
  // Called (on the writing thread, no lock of the store held) when writes start to fail and when
  // one succeeds again; at once with the present failure, if any. One listener; a later call
  // replaces it.
  void on_save_outcome(std::function<void(const SaveOutcome&)> listener);
  // Bytes written to the folder (journal entries and folds) since the store was made.
  std::uint64_t bytes_written() const;

  // What the load set aside of a damaged journal, until `dismiss_set_aside` (the user has been
  // told); none when nothing was.
  std::optional<SetAsideHistory> set_aside() const;
  void dismiss_set_aside();

 private:
  friend StoreState clone_store_state(const VelkaStore& store);
  friend class StoreChange;
  friend sv::Result<std::shared_ptr<VelkaStore>> open_store(const std::filesystem::path&,
                                                             std::chrono::milliseconds, std::uint64_t);
  VelkaStore(std::filesystem::path path, StoreState state, std::chrono::milliseconds write_interval,
             journal::Disk disk);
  struct Loading {};
  // A store whose records a thread of its own reads from `path`'s folder.
  VelkaStore(std::filesystem::path path, std::chrono::milliseconds write_interval, Loading);
  void load_in_background();
  void install(sv::Result<StoreState> state, journal::Disk disk);
  // Waits until the load has ended (the store's lock held by `lock`).
  void wait_loaded(std::unique_lock<std::mutex>& lock) const {
    if (loading_) loaded_.wait(lock, [this] { return !loading_; });
  }
  std::unique_lock<std::mutex> lock_loaded() const {
    std::unique_lock lock(mutex_);
    wait_loaded(lock);
    return lock;
  }
  const StoreState& state_locked() const;
  void changed_locked();
  void writer_loop();
  // Puts the changed records into the journal (or the whole store into the file, after a failed
  // journal write), and folds when the journal has outgrown its share. Answers the outcome.
  sv::Status persist();
  // Writes the whole store into velka-store.json and drops the journal segments it holds.
  sv::Status fold();
  sv::Status fold_locked();  // fold_mutex_ held
  sv::Status append_journal(const std::string& lines);
  // Once what a load replayed of damaged segments is written (in the file or in a later segment)
  // and the notice is on disk (`keep_notice`), renames them aside (the journal lock held).
  void set_aside_damaged();
  // Writes the notice of what this load sets aside beside the store, once; fails while it cannot
  // be written (the journal lock held, the store's lock not).
  sv::Status keep_notice();
  // Whether the folder's file system has room for `bytes` and kStoreFoldRoomMargin more; the
  // error says what is free when not.
  sv::Status fold_room(std::uint64_t bytes) const;
  std::optional<SaveOutcome> note_outcome(const sv::Status& st, std::uint64_t gen);
  void tell(std::optional<SaveOutcome> outcome);
  bool fold_due() const;
  bool idle_fold_due() const;
  // Whether a fold may be tried now: none failed, or the wait after one is over and the folder's
  // file system shows room for the file (the journal lock held).
  bool fold_may_run() const;

  std::filesystem::path path_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;  // over the state; never held across a suspension point
  std::unique_ptr<StoreChange::Data> data_;

  // The writer (its own thread). Guarded by mutex_.
  std::condition_variable wake_;
  std::uint64_t change_gen_ = 0;    // counts updates
  std::uint64_t written_gen_ = 0;   // the update the last finished write held
  std::uint64_t urgent_gen_ = 0;    // write at once up to this update
  std::optional<std::string> last_error_;
  std::uint64_t failures_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread writer_;

  // The journal. Guarded by journal_mutex_ (taken before mutex_, never the other way).
  std::mutex journal_mutex_;
  int journal_fd_ = -1;                    // the segment being appended to, opened on first use
  std::uint64_t next_segment_ = 1;         // number of the next segment to open
  std::vector<std::uint64_t> segments_;    // live segments (not yet folded), in order
  std::uint64_t journal_bytes_ = 0;        // bytes in the live segments
  std::uint64_t file_bytes_ = 0;           // size of velka-store.json as last written or read
  std::uint64_t journal_growth_ = 0;       // what the live segments' entries can add to the file
  bool needs_fold_ = false;                // a segment could not be cut back: the next write is a fold
  bool fold_wanted_ = false;               // what the load read must go into the file when it can
  bool fold_failed_ = false;               // the last fold failed; the journal holds its changes
  std::chrono::steady_clock::time_point fold_retry_at_{};
  std::chrono::milliseconds fold_backoff_{kStoreFoldRetryAfter};
  // Until a write succeeds, an attempt with nothing to write checks that the folder takes one
  // (at start, and again after that check failed).
  bool check_folder_ = true;
  // Segments a load found damaged (and the later ones), with their `.damaged` names: renamed once
  // what was replayed of them is written, by a fold or as the first entries of a later segment
  // (which `unwritten_` holds until then, before anything else).
  std::vector<std::pair<std::uint64_t, std::string>> to_set_aside_;
  bool notice_kept_ = false;    // the notice of `to_set_aside_` is on disk
  bool notice_failed_ = false;  // writing it failed (told once in the log)
  std::uint64_t segment_bytes_ = 0;        // bytes in the segment being appended to
  std::string unwritten_;                  // entries of a failed append, written first next time
  std::mutex fold_mutex_;                  // one fold at a time

  std::atomic<std::uint64_t> bytes_written_{0};
  std::mutex listener_mutex_;
  std::function<void(const SaveOutcome&)> listener_;

  // The load. Guarded by mutex_; its file (journal::write_notice) is written and removed under
  // notice_mutex_ (taken before mutex_), so that a dismissal is never undone by a fold.
  std::optional<SetAsideHistory> set_aside_;
  std::mutex notice_mutex_;
  bool loading_ = false;
  std::optional<std::string> load_error_;  // the load failed: nothing is ever written
  mutable std::condition_variable loaded_;
  std::vector<std::function<void()>> on_loaded_;
  std::thread loader_;
};

// Loads the store from velka-store.json in the application data folder (created when missing).
// A missing file gives an empty store. Errors: "Failed to resolve app data dir: {}",
// "Failed to create {}: {}", "Failed to read {}: {}", "Failed to parse {}: {}".
sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app);
sv::Result<std::shared_ptr<VelkaStore>> load_store(
    const std::filesystem::path& app_data_dir,
    std::chrono::milliseconds write_interval = kStoreWriteInterval);

// As load_store, but a file of `load_at_once_below` bytes or more (with its journal) is read in
// the background: the store answers at once, and its load's failure comes later, through
// `when_loaded` and `wait_loaded`.
sv::Result<std::shared_ptr<VelkaStore>> open_store(fw::AppHandle& app);
sv::Result<std::shared_ptr<VelkaStore>> open_store(
    const std::filesystem::path& app_data_dir,
    std::chrono::milliseconds write_interval = kStoreWriteInterval,
    std::uint64_t load_at_once_below = kStoreLoadAtOnceBelow);

// Waits, without holding a thread, until the store's records are read; answers the load's
// failure. A task command waits for it before it runs when one of its arguments is the store.
boost::asio::awaitable<sv::Status> ready_for_use(std::shared_ptr<VelkaStore> store);

// A session as the set-aside notice names it: whether the store has its record (none when its
// start was lost with the damage) and its title.
struct SessionName {
  bool known = false;
  std::optional<std::string> title;
};

// What a load set aside, as the page is told it: {files: the names in the data folder (empty
// when nothing was set aside), folder: the data folder, sessions: [{id, title, lost}] whose history
// may be incomplete (`name_of` gives a session's title, and `lost` is true when the store has no
// record of it), since: the time of the last change read before the damage, or null}.
json set_aside_answer(const std::filesystem::path& folder, const std::optional<SetAsideHistory>& aside,
                      const std::function<SessionName(const std::string&)>& name_of);

// A complete, independent copy of the state.
StoreState clone_store_state(const VelkaStore& store);

}  // namespace sorvanti::velka
