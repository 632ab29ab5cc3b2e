// The session store's journal: the form of its entries, its segments in the data folder
// (velka-store.json.journal-<n>), and reading the store back from disk: the file, then each
// segment replayed in order, a torn end cut off, and a damaged segment with the later ones set
// aside (velka-store.json.journal-<n>.damaged) after what stands on its own in them is replayed.
// sessions/store.h says how the store uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvanti/result.h"
#include "sessions/records.h"
#include "sessions/store.h"

namespace sorvanti::velka::journal {

// The store's lists, in the file's order; entries name them by these numbers.
inline constexpr std::size_t kSessions = 0, kMessages = 1, kParts = 2, kTodos = 3, kPermissions = 4;
inline constexpr std::array<std::string_view, 5> kListKeys = {"sessions", "messages", "parts", "todos",
                                                              "permissions"};

// A whole record's entry, its text as `write_pretty` gives it at indentation 0.
void append_entry_text(std::string& out, std::size_t list, std::size_t index, std::string_view text);
template <class Record>
void append_entry(std::string& out, std::size_t list, std::size_t index, const Record& r) {
  std::string text;
  write_pretty(text, r, 0);
  append_entry_text(out, list, index, text);
}
// The entry of a part whose text grew: its text from byte `offset` on.
void append_tail_entry(std::string& out, std::size_t index, std::uint64_t offset, const PartRecord& p);

// How much the entries in `entries` can make the file longer when folded into it: each whole
// record in the file's layout, each grown text as the file escapes it. A bound: what an entry
// replaces is not taken off.
std::uint64_t file_growth(std::string_view entries);

// A segment's file name, and the numbers of the segments in a folder (in order).
std::string segment_name(std::uint64_t n);
std::vector<std::uint64_t> find_segments(const std::filesystem::path& dir);

// What reading the folder found besides the records.
struct Disk {
  std::vector<std::uint64_t> segments;  // journal segments replayed, in order
  std::uint64_t journal_bytes = 0;
  std::uint64_t journal_growth = 0;  // file_growth of the segments replayed
  std::uint64_t file_bytes = 0;
  std::uint64_t next_segment = 1;  // above every segment found, those set aside included
  bool must_fold = false;          // what was read must go into the file (a segment is to be set aside)
  // A damaged segment and the later ones, with the names they get (`set_aside_segments`) once
  // `replayed_entries` are written: whole entries of every record they changed, to be replayed
  // after the segments before the damaged one. Until then they stay, and the next load reads them
  // again.
  std::vector<std::pair<std::uint64_t, std::string>> to_set_aside;
  std::string replayed_entries;
  // What the user is told: this load's damage with what an earlier notice, not yet dismissed, said.
  std::optional<SetAsideHistory> set_aside;
};

// The file, then the journal's segments in order. With `repair` (the store's own load), a torn
// end of the last segment is cut off, a damaged segment is noted to be set aside with every later
// one, and the notice of an earlier load is read. Errors: "Failed to read {}: {}" and "Failed to
// parse {}: {}".
sv::Result<StoreState> read_disk(const std::filesystem::path& dir, Disk& disk, bool repair);

// Renames the segments a load found damaged (and the later ones) to their `.damaged` names, never
// replayed nor removed again. Call it once what was replayed of them is written.
sv::Status set_aside_segments(const std::filesystem::path& dir,
                              const std::vector<std::pair<std::uint64_t, std::string>>& segments);

// The notice of what was set aside, kept beside the store (velka-store.json.set-aside) until the
// user dismisses it, so that a restart before that tells it again.
std::string notice_name();
sv::Status write_notice(const std::filesystem::path& dir, const SetAsideHistory& notice);
void remove_notice(const std::filesystem::path& dir);

}  // namespace sorvanti::velka::journal
