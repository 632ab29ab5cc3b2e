#include "sessions/store_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/utf8.h"

namespace sorvanti::velka::journal {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::store";

// ---- the journal's lines -------------------------------------------------------------------------
//
// One entry per record: a header line "J <check> <list> <index> <length>" and the record's text
// in the file's layout (`length` bytes) followed by a newline. `check` is a 64-bit FNV-1a hash of
// the list, the index and the text, in hexadecimal. An entry at an index below the list's length
// replaces that record; one at its length appends.
//
// A part whose text only grew since it was last written has a shorter entry: a header line
// "T <check> <index> <offset> <updatedAt> <length>" and the `length` bytes of its text from byte
// `offset` on, then a newline; `check` covers "T", the three numbers and the bytes. Replaying it
// cuts the part's text at `offset` and appends the bytes, so an entry met twice (a fold that had
// already taken the text) gives the same text.

std::uint64_t fnv(std::string_view head, std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : head) mix(static_cast<unsigned char>(c));
  for (char c : text) mix(static_cast<unsigned char>(c));
  return h;
}

std::uint64_t entry_check(std::size_t list, std::size_t index, std::string_view text) {
  return fnv(std::to_string(list) + ' ' + std::to_string(index) + ' ', text);
}

std::uint64_t tail_check(std::size_t index, std::uint64_t offset, std::uint64_t updated_at, std::string_view bytes) {
  return fnv(fmt::format("T {} {} {} ", index, offset, updated_at), bytes);
}


}  // namespace

void append_entry_text(std::string& out, std::size_t list, std::size_t index, std::string_view text) {
  out += fmt::format("J {:016x} {} {} {}\n", entry_check(list, index, text), list, index, text.size());
  out += text;
  out += '\n';
}

void append_tail_entry(std::string& out, std::size_t index, std::uint64_t offset, const PartRecord& p) {
  const std::string_view bytes = std::string_view(*p.text).substr(offset);
  out += fmt::format("T {:016x} {} {} {} {}\n", tail_check(index, offset, p.updated_at, bytes), index, offset,
                     p.updated_at, bytes.size());
  out += bytes;
  out += '\n';
}


std::string segment_name(std::uint64_t n) { return std::string(kStoreFileName) + ".journal-" + std::to_string(n); }

// The journal segments in a folder, in order.
std::vector<std::uint64_t> find_segments(const fs::path& dir) {
  std::vector<std::uint64_t> out;
  const std::string prefix = std::string(kStoreFileName) + ".journal-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 19) continue;
    std::uint64_t n = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto r = std::from_chars(first, last, n);
    if (r.ec == std::errc() && r.ptr == last) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A whole entry's record.
namespace {

template <class Record>
bool read_entry_record(std::string_view text, Record& record) {
  if (read_record_text(text, record)) return true;
  auto strict = sv::jsonkit::from_text<Record>(text);
  if (!strict) return false;
  record = std::move(*strict);
  return true;
}

template <class Record>
bool apply_entry(std::vector<Record>& list, std::size_t index, std::string_view text) {
  if (index > list.size()) return false;
  Record record{};
  if (!read_entry_record(text, record)) return false;
  if (index == list.size()) list.push_back(std::move(record));
  else list[index] = std::move(record);
  return true;
}

// A part's text from `offset` on, replayed.
bool apply_tail(PartRecord& part, std::uint64_t offset, std::uint64_t updated_at, std::string_view bytes) {
  auto& text = part.text;
  if (!text || text->size() < offset || !sv::utf8::valid_utf8(bytes)) return false;
  text->resize(offset);
  text->append(bytes);
  part.updated_at = updated_at;
  return true;
}

bool apply_tail(std::vector<PartRecord>& parts, std::uint64_t index, std::uint64_t offset, std::uint64_t updated_at,
                std::string_view bytes) {
  return index < parts.size() && apply_tail(parts[index], offset, updated_at, bytes);
}

// One entry of a segment, its form and check sound (not yet applied).
struct Entry {
  bool tail = false;
  std::uint64_t numbers[5] = {0, 0, 0, 0, 0};  // check, then list/index or index/offset/updatedAt, length
  std::string_view text;
  std::size_t next = 0;  // where the entry after it starts
};

std::optional<Entry> parse_entry(std::string_view journal, std::size_t pos) {
  const std::size_t eol = journal.find('\n', pos);
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view head = journal.substr(pos, eol - pos);
  if (head.size() < 2 || (head.substr(0, 2) != "J " && head.substr(0, 2) != "T ")) return std::nullopt;
  Entry e;
  e.tail = head[0] == 'T';
  head.remove_prefix(2);
  const int count = e.tail ? 5 : 4;
  for (int k = 0; k < count; ++k) {
    const std::size_t sp = k < count - 1 ? head.find(' ') : head.size();
    if (sp == std::string_view::npos) return std::nullopt;
    auto r = std::from_chars(head.data(), head.data() + sp, e.numbers[k], k == 0 ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != head.data() + sp) return std::nullopt;
    head.remove_prefix(k < count - 1 ? sp + 1 : sp);
  }
  const std::uint64_t length = e.numbers[count - 1];
  const std::size_t start = eol + 1;
  if (length > journal.size() - start || journal.size() - start - length < 1 || journal[start + length] != '\n')
    return std::nullopt;
  e.text = journal.substr(start, length);
  e.next = start + length + 1;
  if (e.tail) {
    if (tail_check(e.numbers[1], e.numbers[2], e.numbers[3], e.text) != e.numbers[0]) return std::nullopt;
  } else {
    if (e.numbers[1] >= 5 || entry_check(e.numbers[1], e.numbers[2], e.text) != e.numbers[0]) return std::nullopt;
  }
  return e;
}

bool apply_parsed(const Entry& e, StoreState& state) {
  if (e.tail) return apply_tail(state.parts, e.numbers[1], e.numbers[2], e.numbers[3], e.text);
  const std::uint64_t index = e.numbers[2];
  switch (e.numbers[1]) {
    case kSessions: return apply_entry(state.sessions, index, e.text);
    case kMessages: return apply_entry(state.messages, index, e.text);
    case kParts: return apply_entry(state.parts, index, e.text);
    case kTodos: return apply_entry(state.todos, index, e.text);
    default: return apply_entry(state.permissions, index, e.text);
  }
}

// How far a segment's replay went.
struct Replayed {
  std::size_t sound_bytes = 0;  // the entries applied end here
  std::size_t entries = 0;      // how many were applied
  std::size_t last = std::string_view::npos;  // where the last one applied starts
  bool whole = true;            // every byte of the segment was applied
  bool damaged = false;         // a sound entry follows the one that stopped the replay: not a torn end
};

// Applies one segment's entries to `state` until the first entry that is torn, damaged or does
// not fit the lists; then looks past it for a sound entry, which tells damage from a torn end.
Replayed replay_segment(std::string_view journal, StoreState& state) {
  Replayed r;
  std::size_t pos = 0;
  while (pos < journal.size()) {
    auto e = parse_entry(journal, pos);
    if (!e || !apply_parsed(*e, state)) break;
    r.last = pos;
    pos = e->next;
    ++r.entries;
  }
  r.sound_bytes = pos;
  if (pos == journal.size()) return r;
  r.whole = false;
  for (std::size_t nl = journal.find('\n', pos); nl != std::string_view::npos; nl = journal.find('\n', nl + 1)) {
    if (parse_entry(journal, nl + 1)) {
      r.damaged = true;
      break;
    }
  }
  return r;
}

// The session an entry's record belongs to (a session record's own id), as far as it can be told.
std::optional<std::string> session_of(const Entry& e, const StoreState& state) {
  if (e.tail) {
    if (e.numbers[1] < state.parts.size()) return state.parts[e.numbers[1]].session_id;
    return std::nullopt;
  }
  const json record = json::parse(e.text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(e.numbers[1] == kSessions ? "id" : "sessionId");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The time of the newest change a state holds (Unix ms).
std::uint64_t newest_change(const StoreState& s) {
  std::uint64_t t = 0;
  for (const auto& r : s.sessions) t = std::max(t, r.updated_at);
  for (const auto& r : s.messages) t = std::max({t, r.created_at, r.completed_at.value_or(0)});
  for (const auto& r : s.parts) t = std::max(t, r.updated_at);
  for (const auto& r : s.todos) t = std::max(t, r.updated_at);
  for (const auto& r : s.permissions) t = std::max(t, r.created_at);
  return t;
}

// The entries of the segments after a damaged one that stand on their own, replayed.
//
// An entry that writes a whole record holds all of it. It names a list position, and positions
// never move (the lists only grow): one below the length the lists had when the damage stopped
// the replay names the same record here, and is written over it; one past that length names a
// record appended since (in the lost entries or in these segments), kept by its position and
// appended at the end in position order, so the records keep their order. An entry that grows a
// part's text rests on the text before it, which a lost entry may have changed (a failure
// replaces a part's text): it applies only to a part that a whole entry has written since the
// damage with nothing unread in between; otherwise the part keeps what it had, and its session is
// named as one whose history may be incomplete. Each segment is read from its start, where an
// entry always begins, up to its end or its first entry that cannot be read.
class AfterDamage {
 public:
  explicit AfterDamage(StoreState& state)
      : state_(state),
        base_{state.sessions.size(), state.messages.size(), state.parts.size(), state.todos.size(),
              state.permissions.size()} {}

  void segment(std::string_view journal) {
    std::size_t pos = 0;
    while (pos < journal.size()) {
      auto e = parse_entry(journal, pos);
      if (!e || !apply(*e)) {
        exact_.clear();  // later texts may rest on what could not be read
        return;
      }
      pos = e->next;
    }
  }

  // Appends the records met past the lists' lengths, in position order.
  void finish() {
    auto append = [](auto& list, auto& beyond) {
      for (auto& [index, record] : beyond) list.push_back(std::move(record));
      beyond.clear();
    };
    append(state_.sessions, sessions_);
    append(state_.messages, messages_);
    append(state_.parts, parts_);
    append(state_.todos, todos_);
    append(state_.permissions, permissions_);
  }

  // A segment that cannot be read at all: later texts may rest on what it held.
  void unreadable() { exact_.clear(); }

  std::size_t replayed = 0;
  std::array<std::set<std::uint64_t>, 5> rewritten;  // positions below the lists' lengths written over
  std::vector<std::string> incomplete;  // sessions with a text that could not be grown, in order met (repeats kept)

 private:
  template <class Record>
  bool whole(std::vector<Record>& list, std::map<std::uint64_t, Record>& beyond, std::size_t base,
             std::uint64_t index, std::string_view text) {
    Record record{};
    if (!read_entry_record(text, record)) return false;
    if (index < base) list[index] = std::move(record);
    else beyond[index] = std::move(record);
    return true;
  }

  bool apply(const Entry& e) {
    if (e.tail) {
      const std::uint64_t index = e.numbers[1];
      PartRecord* part = nullptr;
      if (index < base_[kParts]) {
        part = &state_.parts[index];
      } else if (auto it = parts_.find(index); it != parts_.end()) {
        part = &it->second;
      }
      if (part && exact_.count(index) && apply_tail(*part, e.numbers[2], e.numbers[3], e.text)) {
        if (index < base_[kParts]) rewritten[kParts].insert(index);
        ++replayed;
        return true;
      }
      exact_.erase(index);
      if (part) incomplete.push_back(part->session_id);
      return true;
    }
    const std::uint64_t list = e.numbers[1], index = e.numbers[2];
    bool read = false;
    switch (list) {
      case kSessions: read = whole(state_.sessions, sessions_, base_[list], index, e.text); break;
      case kMessages: read = whole(state_.messages, messages_, base_[list], index, e.text); break;
      case kParts: read = whole(state_.parts, parts_, base_[list], index, e.text); break;
      case kTodos: read = whole(state_.todos, todos_, base_[list], index, e.text); break;
      default: read = whole(state_.permissions, permissions_, base_[list], index, e.text); break;
    }
    if (!read) return false;
    if (index < base_[list]) rewritten[list].insert(index);
    if (list == kParts) exact_.insert(index);
    ++replayed;
    return true;
  }

  StoreState& state_;
  std::array<std::size_t, 5> base_;
  std::map<std::uint64_t, SessionRecord> sessions_;
  std::map<std::uint64_t, MessageRecord> messages_;
  std::map<std::uint64_t, PartRecord> parts_;
  std::map<std::uint64_t, TodoRecord> todos_;
  std::map<std::uint64_t, PermissionRecord> permissions_;
  std::set<std::uint64_t> exact_;  // parts a whole entry wrote since the damage
};

}  // namespace

// ---- reading the folder --------------------------------------------------------------------------

namespace {

// The file's text, which must be UTF-8.
sv::Result<std::string> read_whole(const fs::path& path) {
  auto text = sv::fsutil::read_file(path);
  if (!text) return text;
  if (!sv::utf8::valid_utf8(*text)) return sv::err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The file read straight into records: its bytes go into a buffer of their own, and the pages
// the reader has passed are given back as it goes, so the text and all the records are never held
// at once. None when the file cannot be read this way or the direct reader does not take it; the
// strict reader then reads it again and gives the answer.
std::optional<StoreState> read_direct(const fs::path& path, std::uint64_t& file_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  char* base = static_cast<char*>(mem);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, base + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::optional<StoreState> out;
  if (got == size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t released = 0;
    auto progress = [&](std::size_t done) {
      if (done - released < (4u << 20)) return;
      const std::size_t upto = done / page * page;
      ::madvise(base + released, upto - released, MADV_DONTNEED);
      released = upto;
    };
    StoreState state;
    if (read_store_text(std::string_view(base, size), state, progress)) {
      file_bytes = size;
      out = std::move(state);
    }
  }
  ::munmap(mem, size);
  return out;
}

// A name beside the segment's own that no load replays.
fs::path aside_name(const fs::path& dir, std::uint64_t n) {
  const std::string base = segment_name(n) + ".damaged";
  fs::path p = dir / base;
  std::error_code ec;
  for (int k = 2; fs::exists(p, ec); ++k) p = dir / (base + "-" + std::to_string(k));
  return p;
}

// velka-store.json's records (none when it is missing).
sv::Result<StoreState> read_file_records(const fs::path& path, std::uint64_t& file_bytes) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return StoreState{};
  if (auto direct = read_direct(path, file_bytes)) return std::move(*direct);
  auto text = read_whole(path);
  if (!text) return sv::err(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  file_bytes = text->size();
  auto parsed = parse_store_state(*text);
  if (!parsed) return sv::err(fmt::format("Failed to parse {}: {}", path.string(), parsed.error()));
  return parsed;
}

// What the user is told of a damaged segment (`text`, replayed up to `r`): from when changes may
// be missing, and in which sessions (those written just before the damage, those of the sound
// entries after it in this segment, and those whose text the later segments could not grow). The
// later segments' entries that stand on their own are replayed into `state` meanwhile.
SetAsideHistory replay_after_damage(const fs::path& dir, std::string_view text, const Replayed& r,
                                    const std::vector<std::uint64_t>& later_segments, StoreState& state,
                                    std::array<std::set<std::uint64_t>, 5>& rewritten) {
  SetAsideHistory aside;
  aside.since = newest_change(state);
  auto note = [&aside](const std::optional<std::string>& id) {
    if (id && std::find(aside.sessions.begin(), aside.sessions.end(), *id) == aside.sessions.end())
      aside.sessions.push_back(*id);
  };
  if (r.last != std::string_view::npos) {
    if (auto e = parse_entry(text, r.last)) note(session_of(*e, state));
  }
  for (std::size_t nl = text.find('\n', r.sound_bytes); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (auto e = parse_entry(text, nl + 1)) note(session_of(*e, state));
  }
  AfterDamage later(state);
  for (std::uint64_t n : later_segments) {
    auto next = sv::fsutil::read_file(dir / segment_name(n));
    if (next) later.segment(*next);
    else later.unreadable();
  }
  later.finish();
  for (std::size_t l = 0; l < 5; ++l) rewritten[l].insert(later.rewritten[l].begin(), later.rewritten[l].end());
  aside.replayed = later.replayed;
  for (const auto& id : later.incomplete) note(id);
  return aside;
}

// The notice as kept on disk.
json notice_json(const SetAsideHistory& n) {
  return json{{"files", n.files}, {"since", n.since}, {"sessions", n.sessions}, {"replayed", n.replayed}};
}

// A notice kept by an earlier load; none when there is none or it cannot be read (a warning).
std::optional<SetAsideHistory> read_notice(const fs::path& dir) {
  const fs::path path = dir / notice_name();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = sv::fsutil::read_file(path, 1u << 20);
  const json j = text ? json::parse(*text, nullptr, false) : json();
  try {
    if (!j.is_object()) throw std::runtime_error(text ? "not a JSON object" : text.error());
    SetAsideHistory n;
    n.files = j.at("files").get<std::vector<std::string>>();
    n.since = j.at("since").get<std::uint64_t>();
    n.sessions = j.at("sessions").get<std::vector<std::string>>();
    n.replayed = j.value("replayed", std::size_t{0});
    if (n.files.empty()) return std::nullopt;
    return n;
  } catch (const std::exception& e) {
    SV_WARN("The notice of a damaged session journal, {}, cannot be read: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// Both notices in one: every file and session once, from the earlier of the two times.
SetAsideHistory merge_notices(SetAsideHistory kept, const SetAsideHistory& now) {
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& s : from)
      if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
  };
  add(kept.files, now.files);
  add(kept.sessions, now.sessions);
  if (now.since != 0 && (kept.since == 0 || now.since < kept.since)) kept.since = now.since;
  kept.replayed = std::max(kept.replayed, now.replayed);
  return kept;
}

// The lists' lengths.
std::array<std::size_t, 5> lengths(const StoreState& s) {
  return {s.sessions.size(), s.messages.size(), s.parts.size(), s.todos.size(), s.permissions.size()};
}

// Whole entries of the records a damaged segment and the later ones changed, as they are now:
// those below the lengths the lists had before the damaged segment (`before`) that were written
// over, then every record from those lengths on, in position order. Replayed after the segments
// before the damaged one, they give what the load holds, so that the damaged ones can be set aside
// once these are written.
std::string entries_since(const StoreState& state, const std::array<std::size_t, 5>& before,
                          const std::array<std::set<std::uint64_t>, 5>& rewritten) {
  std::string out;
  auto list_entries = [&](std::size_t l, const auto& records) {
    for (std::uint64_t i : rewritten[l])
      if (i < before[l] && i < records.size()) append_entry(out, l, i, records[i]);
    for (std::size_t i = before[l]; i < records.size(); ++i) append_entry(out, l, i, records[i]);
  };
  list_entries(kSessions, state.sessions);
  list_entries(kMessages, state.messages);
  list_entries(kParts, state.parts);
  list_entries(kTodos, state.todos);
  list_entries(kPermissions, state.permissions);
  return out;
}

// The positions the entries of a segment's first `bytes` name.
void note_positions(std::string_view text, std::size_t bytes, std::array<std::set<std::uint64_t>, 5>& into) {
  for (std::size_t pos = 0; pos < bytes;) {
    auto e = parse_entry(text, pos);
    if (!e) break;
    if (e->tail) into[kParts].insert(e->numbers[1]);
    else into[e->numbers[1]].insert(e->numbers[2]);
    pos = e->next;
  }
}

}  // namespace

std::uint64_t file_growth(std::string_view entries) {
  std::uint64_t growth = 0;
  std::string escaped;
  for (std::size_t pos = 0; pos < entries.size();) {
    auto e = parse_entry(entries, pos);
    if (!e) {
      // Not an entry this store wrote: every byte as escaped as a byte can be.
      growth += (entries.size() - pos) * 6;
      break;
    }
    if (e->tail) {
      // The text's new bytes as the file writes them, and updatedAt, which may take more digits.
      escaped.clear();
      write_string(escaped, e->text);
      growth += escaped.size() + 24;
    } else {
      // The record at indentation 4 (four more spaces after each of its line breaks), after
      // ",\n    ", or in a list that was empty ("[]" becomes "[\n    ...\n  ]").
      growth += e->text.size() + 4 * static_cast<std::uint64_t>(std::count(e->text.begin(), e->text.end(), '\n')) + 10;
    }
    pos = e->next;
  }
  return growth;
}

std::string notice_name() { return std::string(kStoreFileName) + ".set-aside"; }

sv::Status write_notice(const fs::path& dir, const SetAsideHistory& notice) {
  return sv::fsutil::atomic_write(dir / notice_name(), notice_json(notice).dump(2));
}

void remove_notice(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / notice_name(), ec);
  sv::fsutil::sync_dir(dir);
}

sv::Status set_aside_segments(const fs::path& dir, const std::vector<std::pair<std::uint64_t, std::string>>& segments) {
  for (const auto& [n, name] : segments) {
    const fs::path from = dir / segment_name(n);
    const fs::path to = dir / name;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      const std::string cause = sv::sys_error(errno);
      return sv::err(fmt::format("the damaged journal {} cannot be set aside: {}", from.string(), cause));
    }
  }
  sv::fsutil::sync_dir(dir);
  return {};
}

// A segment whose replay stopped before its end while a sound entry or a later segment follows is
// damaged: the rest of it is passed over (where its next entry starts cannot be told for sure: a
// part's text may quote journal lines), and of the later segments only what stands on its own is
// replayed (AfterDamage). With `repair`, the damaged segment and every later one are noted to be
// renamed aside once the file holds what was replayed, so that they are neither replayed again nor
// folded away; `disk.set_aside` then says what was, with what an earlier notice said.
sv::Result<StoreState> read_disk(const fs::path& dir, Disk& disk, bool repair) {
  const fs::path path = dir / kStoreFileName;
  auto read = read_file_records(path, disk.file_bytes);
  if (!read) return read;
  StoreState state = std::move(read).value();
  const std::vector<std::uint64_t> found = find_segments(dir);
  disk.next_segment = found.empty() ? 1 : found.back() + 1;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const fs::path seg = dir / segment_name(found[i]);
    auto journal = sv::fsutil::read_file(seg);
    if (!journal) continue;  // gone since it was listed: folded by another reader's store
    const std::array<std::size_t, 5> before = lengths(state);
    const Replayed r = replay_segment(*journal, state);
    if (r.whole || (!r.damaged && i + 1 == found.size())) {
      if (!r.whole && repair) {
        SV_WARN("Session store journal {} ends in a torn entry after {} entries; its last {} bytes are passed over",
                seg.string(), r.entries, journal->size() - r.sound_bytes);
        if (::truncate(seg.c_str(), static_cast<off_t>(r.sound_bytes)) != 0) disk.must_fold = true;
      }
      disk.segments.push_back(found[i]);
      disk.journal_bytes += r.whole ? journal->size() : r.sound_bytes;
      disk.journal_growth += file_growth(std::string_view(*journal).substr(0, r.whole ? journal->size() : r.sound_bytes));
      continue;
    }
    const std::vector<std::uint64_t> later(found.begin() + static_cast<std::ptrdiff_t>(i) + 1, found.end());
    std::array<std::set<std::uint64_t>, 5> rewritten;
    note_positions(*journal, r.sound_bytes, rewritten);
    SetAsideHistory aside = replay_after_damage(dir, *journal, r, later, state, rewritten);
    if (!repair) break;
    disk.replayed_entries = entries_since(state, before, rewritten);
    std::vector<std::string> names;
    for (std::size_t k = i; k < found.size(); ++k) {
      names.push_back(aside_name(dir, found[k]).filename().string());
      disk.to_set_aside.emplace_back(found[k], names.back());
    }
    SV_ERROR("Session store journal {} is damaged at entry {} (byte {}): the store holds what came before it "
             "and the {} entries of the {} later segments that stand on their own; once that is written, these "
             "segments are kept aside as {} and not replayed again; the history of these sessions may be "
             "incomplete: {}",
             seg.string(), r.entries + 1, r.sound_bytes, aside.replayed, found.size() - i - 1,
             fmt::join(names, ", "), fmt::join(aside.sessions, ", "));
    disk.must_fold = true;
    aside.files = std::move(names);
    disk.set_aside = std::move(aside);
    break;
  }
  if (repair) {
    if (auto kept = read_notice(dir)) {
      disk.set_aside = disk.set_aside ? merge_notices(std::move(*kept), *disk.set_aside) : std::move(*kept);
    }
  }
  return state;
}

}  // namespace sorvanti::velka::journal
