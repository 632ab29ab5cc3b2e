// The session store: what the application keeps about agent sessions between runs, held in
// memory and in velka-store.json in the application data folder.
//
// Changes are made in memory under one lock (`update`) and reach the file through one writer
// thread, which rewrites the whole file atomically (temporary file, then rename) at most every
// few hundred milliseconds while changes keep coming, at once when asked (`request_flush`, the
// end of a turn), synchronously for callers that must report a failed write (`flush`), and at
// close. Each record keeps its serialised text between writes, so a streamed chunk costs the
// same whatever the size of the store. Records are found through id indexes; reading callers
// copy only what they answer.
#pragma once

#include <array>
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
#include "velka/records.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

inline constexpr std::string_view kStoreFileName = "velka-store.json";
inline constexpr std::chrono::milliseconds kStoreWriteInterval{300};

// The five lists, in file order.
struct StoreState {
  std::vector<SessionRecord> sessions;
  std::vector<MessageRecord> messages;
  std::vector<PartRecord> parts;
  std::vector<TodoRecord> todos;
  std::vector<PermissionRecord> permissions;
  bool operator==(const StoreState&) const = default;
};

// The file's bytes for a state.
std::string serialize_store_state(const StoreState& state);
// Reads the file's text (the error is the reader's message with line and column).
sv::Result<StoreState> parse_store_state(std::string_view text);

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
  void add_session(SessionRecord r);
  MessageRecord* message(std::string_view session_id, std::string_view id);
  void add_message(MessageRecord r);
  PartRecord* part(std::string_view session_id, std::string_view id);
  void add_part(PartRecord r);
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
    std::lock_guard lock(mutex_);
    return read(state_locked());
  }

  // Asks the writer to write the latest state now, without waiting.
  void request_flush();
  // Writes the latest state now and answers the outcome: "Failed to write {}: {}" (the path
  // and the system's text). Blocks the calling thread until the file is written.
  sv::Status flush();
  // Writes what is not written yet and stops the writer. Later changes stay in memory only.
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

 private:
  friend StoreState clone_store_state(const VelkaStore& store);
  friend class StoreChange;
  const StoreState& state_locked() const;
  void changed_locked();
  void writer_loop();
  sv::Status write_snapshot(std::unique_lock<std::mutex>& lock);

  std::filesystem::path path_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;  // over the state; never held across a suspension point
  std::unique_ptr<StoreChange::Data> data_;

  // The writer (its own thread). Guarded by mutex_.
  std::condition_variable wake_;
  std::condition_variable written_;
  std::uint64_t change_gen_ = 0;    // counts updates
  std::uint64_t written_gen_ = 0;   // the update the last finished write held
  std::uint64_t urgent_gen_ = 0;    // write at once up to this update
  std::optional<std::string> last_error_;
  std::uint64_t failures_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  std::mutex write_mutex_;  // one file write at a time (writer thread or flush)
  std::thread writer_;
};

// Loads the store from velka-store.json in the application data folder (created when missing).
// A missing file gives an empty store. Errors: "Failed to resolve app data dir: {}",
// "Failed to create {}: {}", "Failed to read {}: {}", "Failed to parse {}: {}".
sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app);
sv::Result<std::shared_ptr<VelkaStore>> load_store(
    const std::filesystem::path& app_data_dir,
    std::chrono::milliseconds write_interval = kStoreWriteInterval);

// A complete, independent copy of the state.
StoreState clone_store_state(const VelkaStore& store);

}  // namespace sorvanti::velka
