// The journal beside velka-store.json: a change costs what it changed, whatever the size of the
// store; a program that dies leaves its flushed changes for the next load; a torn or damaged tail
// is passed over and never spoils the store; the journal goes into the file when the store is
// still and at close.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "sorvanti/log.h"
#include "test_support.h"
#include "store_records.h"
#include "sessions/store.h"

using namespace sorvanti::velka;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;
using store_records::session;

namespace {

// Collects the lines written through the process-wide log interface while it lives.
class LogCapture : public sv::log::Subscriber {
 public:
  bool enabled(sv::log::Level, std::string_view) const override { return true; }
  void write(const sv::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(sv::log::level_name(r.level)) + " " + std::string(r.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static std::shared_ptr<LogCapture> start() {
    sv::log::reset_for_tests();
    auto c = std::make_shared<LogCapture>();
    sv::log::install(c);
    return c;
  }
  ~LogCapture() override = default;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The live journal segments (not those set aside as damaged).
std::vector<fs::path> journal_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("velka-store.json.journal-", 0) == 0 && name.find(".damaged") == std::string::npos)
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// In a child process: loads the store, runs `change` with a flush after each step, and dies
// without closing the store (what a crash leaves).
template <class F>
void crash_after(const fs::path& dir, F change) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = load_store(dir, std::chrono::milliseconds(60'000));
    if (!store.ok()) ::_exit(3);
    change(**store);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void add_and_flush(VelkaStore& s, const std::string& id) {
  s.update([&](StoreChange& c) { c.add_session(session(id)); });
  if (!s.flush().ok()) ::_exit(4);
}

TEST(StoreJournal, FlushedChangesOfADeadProgramAreLoadedAndTheFileIsUntilTheFold) {
  TempDir dir;
  crash_after(dir.path(), [](VelkaStore& s) {
    add_and_flush(s, "a");
    s.update([](StoreChange& c) { c.session("a")->title = "renamed"; });
    (void)s.flush();
    add_and_flush(s, "b");
  });
  // Only the journal holds them; the file was never written.
  EXPECT_FALSE(fs::exists(dir.path() / "velka-store.json"));
  ASSERT_EQ(journal_files(dir.path()).size(), 1u);
  auto state = read_store_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 2u);
  EXPECT_EQ(state->sessions[0].title, "renamed");
  EXPECT_EQ(state->sessions[1].id, "b");

  // A second program goes on from there with a segment of its own, and dies too.
  crash_after(dir.path(), [](VelkaStore& s) { add_and_flush(s, "c"); });
  EXPECT_EQ(journal_files(dir.path()).size(), 2u);
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  EXPECT_EQ(clone_store_state(*s).sessions.size(), 3u);
  // Closing folds everything into the file and drops the journal.
  s->close();
  EXPECT_TRUE(journal_files(dir.path()).empty());
  auto text = read_file(dir.path() / "velka-store.json");
  auto parsed = parse_store_state(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->sessions.size(), 3u);
  EXPECT_EQ(parsed->sessions[0].title, "renamed");
}

struct Damage {
  const char* name;
  // Changes the journal's text; the sessions that must remain.
  std::string (*apply)(const std::string&);
  std::size_t remaining;
};

const Damage kDamages[] = {
    {"torn_in_the_last_entry", [](const std::string& j) { return j.substr(0, j.size() - 20); }, 2},
    {"torn_in_the_last_header",
     [](const std::string& j) { return j.substr(0, j.rfind("\"id\": \"c\"") - 10); }, 2},
    {"a_changed_byte_in_the_last_entry",
     [](const std::string& j) {
       std::string d = j;
       d[d.rfind("\"c\"") + 1] = 'x';
       return d;
     },
     2},
    {"garbage_after_the_last_entry", [](const std::string& j) { return j + "J 0123 zz\n{\"id\":"; }, 3},
    {"zeros_after_the_last_entry", [](const std::string& j) { return j + std::string(4096, '\0'); }, 3},
    {"a_damaged_middle_entry_ends_the_segment",
     [](const std::string& j) {
       std::string d = j;
       d[d.find("\"b\"") + 1] = 'x';
       return d;
     },
     1},
};

class StoreJournalTail : public ::testing::TestWithParam<Damage> {};

TEST_P(StoreJournalTail, IsPassedOverAndNeverSpoilsTheStore) {
  TempDir dir;
  // The file holds "base"; the journal "a", "b", "c".
  {
    StoreState base;
    base.sessions.push_back(session("base"));
    write_file(dir.path() / "velka-store.json", serialize_store_state(base));
  }
  crash_after(dir.path(), [](VelkaStore& s) {
    add_and_flush(s, "a");
    add_and_flush(s, "b");
    add_and_flush(s, "c");
  });
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 1u);
  write_file(segments[0], GetParam().apply(read_file(segments[0])));

  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  auto state = clone_store_state(*s);
  ASSERT_EQ(state.sessions.size(), 1 + GetParam().remaining);
  EXPECT_EQ(state.sessions[0].id, "base");
  // Later changes go to a new segment, after the damaged one, and are loaded again.
  s->update([](StoreChange& c) { c.add_session(session("d")); });
  ASSERT_TRUE(s->flush().ok());
  auto again = read_store_state(dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->sessions.size(), 2 + GetParam().remaining);
  EXPECT_EQ(again->sessions.back().id, "d");
  s->close();
  auto folded = parse_store_state(read_file(dir.path() / "velka-store.json"));
  ASSERT_TRUE(folded.ok()) << folded.error();
  EXPECT_EQ(folded->sessions.size(), 2 + GetParam().remaining);
}

INSTANTIATE_TEST_SUITE_P(Damages, StoreJournalTail, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreJournal, AChangeToALargeStoreWritesWhatChangedNotTheStore) {
  TempDir dir;
  {
    StoreState big;
    big.sessions.push_back(session("s"));
    for (int i = 0; i < 2000; ++i) {
      PartRecord p;
      p.id = "p" + std::to_string(i);
      p.message_id = "m";
      p.session_id = "s";
      p.type = "text";
      p.text = std::string(5000, 'x');
      big.parts.push_back(std::move(p));
    }
    write_file(dir.path() / "velka-store.json", serialize_store_state(big));
  }
  const fs::path file = dir.path() / "velka-store.json";
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto loaded = load_store(dir.path(), std::chrono::milliseconds(60'000));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  for (int i = 0; i < 20; ++i) {
    s->update([&](StoreChange& c) { c.session("s")->title = "title " + std::to_string(i); });
    ASSERT_TRUE(s->flush().ok());
  }
  // Twenty renames of a 10 MB store: twenty small entries, the file untouched.
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_LT(fs::file_size(segments[0]), 20u * 400u);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(read_store_state(dir.path())->sessions[0].title, "title 19");
  s->close();
}

TEST(StoreJournal, AStillStoreFoldsItsJournalIntoTheFile) {
  TempDir dir;
  auto loaded = load_store(dir.path(), std::chrono::milliseconds(10));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  s->update([](StoreChange& c) { c.add_session(session("a")); });
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(journal_files(dir.path()).size(), 1u);
  // Without further changes the journal goes into the file and away.
  ASSERT_TRUE(wait_until([&] { return journal_files(dir.path()).empty(); }, std::chrono::seconds(20)));
  auto parsed = parse_store_state(read_file(dir.path() / "velka-store.json"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->sessions.size(), 1u);
  s->close();
}

// A streamed part: each flush writes the text that arrived since the last one (and a short
// header), not the part; a dead program's appends come back whole, and a segment met twice (as
// after a fold that had already taken some of it) gives the same store.
TEST(StoreJournal, AStreamedPartWritesOnlyItsNewText) {
  TempDir dir;
  const std::string chunk = "chunk \"quoted\" caf\xC3\xA9 \xE4\xB8\xAD\n";
  std::vector<std::uintmax_t> sizes;
  crash_after(dir.path(), [&](VelkaStore& s) {
    s.update([](StoreChange& c) {
      c.add_session(session("s"));
      PartRecord p;
      p.id = "p";
      p.message_id = "m";
      p.session_id = "s";
      p.type = "text";
      p.text = "";
      c.add_part(std::move(p));
    });
    if (!s.flush().ok()) ::_exit(4);
    for (int i = 1; i <= 200; ++i) {
      s.update([&](StoreChange& c) {
        if (!c.append_part_text("s", "p", chunk, static_cast<std::uint64_t>(i))) ::_exit(5);
      });
      if (i % 10 == 0 && !s.flush().ok()) ::_exit(4);
    }
    // A whole change beside appends writes the whole part.
    s.update([&](StoreChange& c) {
      c.append_part_text("s", "p", "end", 1000);
      c.part("s", "p")->state = nlohmann::json{{"done", true}};
    });
    if (!s.flush().ok()) ::_exit(4);
  });
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 1u);
  std::string expected_text;
  for (int i = 0; i < 200; ++i) expected_text += chunk;
  expected_text += "end";
  // Twenty flushes of ten chunks each: about the chunks' bytes, and one whole part at the end.
  const std::string journal = read_file(segments[0]);
  EXPECT_LT(journal.size(), 200 * chunk.size() + 20 * 80 + 2 * expected_text.size() + 2000) << journal.size();
  EXPECT_LT(journal.size(), 3 * expected_text.size());
  auto state = read_store_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->parts.size(), 1u);
  EXPECT_EQ(state->parts[0].text, expected_text);
  EXPECT_EQ(state->parts[0].updated_at, 1000u);
  EXPECT_EQ(state->parts[0].state, (nlohmann::json{{"done", true}}));

  // The same segment again after itself.
  write_file(dir.path() / "velka-store.json.journal-2", journal);
  auto twice = read_store_state(dir.path());
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(*twice, *state);

  // A damaged append ends its segment's replay there: the text holds what came before it.
  fs::remove(dir.path() / "velka-store.json.journal-2");
  std::string damaged = journal;
  std::size_t at = 0;
  for (int k = 0; k < 10 && at != std::string::npos; ++k) at = damaged.find("\nT ", at + 1);  // the tenth flush
  ASSERT_NE(at, std::string::npos) << journal.substr(0, 600);
  damaged[damaged.find(chunk, at) + 2] ^= 1;
  write_file(segments[0], damaged);
  auto cut = read_store_state(dir.path());
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_EQ(cut->parts.size(), 1u);
  ASSERT_LT(cut->parts[0].text->size(), expected_text.size());
  EXPECT_EQ(expected_text.rfind(*cut->parts[0].text, 0), 0u);
  // Exactly the chunks appended before the damaged one: the explicit flushes write ten chunks
  // each, but the store's own timed flush may write in between on a slow machine, so they are
  // counted in the journal rather than assumed.
  std::size_t before = 0;
  for (std::size_t p = journal.find(chunk); p != std::string::npos && p < at; p = journal.find(chunk, p + chunk.size()))
    ++before;
  EXPECT_EQ(cut->parts[0].text->size(), before * chunk.size());
}

// A damaged entry before a segment's end (a sound entry follows, or a later segment): as entries
// name list positions, the rest of its segment cannot apply; of the later segments, only whole
// records. The load says so, keeps the damaged segment and every later one aside for good, and
// puts what it holds into the file.
TEST(StoreJournal, ADamagedMiddleSegmentIsReportedAndKeptAsideWithTheLaterOnes) {
  TempDir dir;
  // Three programs, each adding a session and then renaming it, each dying without closing.
  for (int round = 1; round <= 3; ++round) {
    crash_after(dir.path(), [round](VelkaStore& s) {
      const std::string id = "r" + std::to_string(round);
      add_and_flush(s, id);
      s.update([&](StoreChange& c) { c.session(id)->title = "round " + std::to_string(round); });
      if (!s.flush().ok()) ::_exit(4);
    });
  }
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 3u);
  const std::string second = read_file(segments[1]), third = read_file(segments[2]);
  // One byte of the second entry (the rename) of journal-2.
  std::string damaged = second;
  const std::size_t at = damaged.find("round 2");
  ASSERT_NE(at, std::string::npos);
  damaged[at + 1] ^= 0x20;
  write_file(segments[1], damaged);

  auto capture = LogCapture::start();
  auto loaded = load_store(dir.path(), std::chrono::milliseconds(60'000));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  auto state = clone_store_state(*s);
  ASSERT_EQ(state.sessions.size(), 3u);
  EXPECT_EQ(state.sessions[0].title, "round 1");
  EXPECT_EQ(state.sessions[1].id, "r2");
  EXPECT_EQ(state.sessions[1].title, std::nullopt);
  EXPECT_EQ(state.sessions[2].id, "r3");
  EXPECT_EQ(state.sessions[2].title, "round 3");
  auto lines = capture->lines();
  sv::log::reset_for_tests();
  bool named = false;
  for (const auto& l : lines) {
    named = named || (l.rfind("Error ", 0) == 0 && l.find("velka-store.json.journal-2") != std::string::npos &&
                      l.find("entry 2") != std::string::npos);
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);

  // Both kept aside as they were; the file holds what came before the damage, no live segment.
  EXPECT_EQ(read_file(dir.path() / "velka-store.json.journal-2.damaged"), damaged);
  EXPECT_EQ(read_file(dir.path() / "velka-store.json.journal-3.damaged"), third);
  EXPECT_TRUE(journal_files(dir.path()).empty());
  auto file = parse_store_state(read_file(dir.path() / "velka-store.json"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(*file, state);

  // Work goes on; a clean stop folds it and still leaves the damaged segments where they are.
  s->update([](StoreChange& c) { c.add_session(session("after")); });
  ASSERT_TRUE(s->flush().ok());
  s->close();
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-2.damaged"));
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-3.damaged"));
  auto again = load_store(dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  auto after = clone_store_state(**again);
  ASSERT_EQ(after.sessions.size(), 4u);
  EXPECT_EQ(after.sessions[3].id, "after");
}

// A torn end in a segment that is not the last is not the crash's torn end (the load that followed
// that crash cut it off): it is damage, and of the later segments only whole records apply.
TEST(StoreJournal, ATornEndIsCutOffAtLoadSoThatALaterTearIsSeenAsDamage) {
  TempDir dir;
  crash_after(dir.path(), [](VelkaStore& s) {
    add_and_flush(s, "a");
    add_and_flush(s, "b");
  });
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 1u);
  const std::string whole = read_file(segments[0]);
  write_file(segments[0], whole.substr(0, whole.size() - 5));
  // The next program finds the torn end, cuts it off and goes on in a segment of its own.
  crash_after(dir.path(), [](VelkaStore& s) { add_and_flush(s, "c"); });
  segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(read_file(segments[0]), whole.substr(0, whole.find("\nJ ") + 1));
  auto state = read_store_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 2u);
  EXPECT_EQ(state->sessions[1].id, "c");
  // Now the first segment loses its end: the second's session comes back, alone.
  const std::string first = read_file(segments[0]);
  write_file(segments[0], first.substr(0, first.size() - 3));
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto torn = clone_store_state(**loaded);
  ASSERT_EQ(torn.sessions.size(), 1u);
  EXPECT_EQ(torn.sessions[0].id, "c");
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-1.damaged"));
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-2.damaged"));
}

// The program's stop closes the store, then ends its sessions, which write once more (a
// connection's end marks what it left pending): closing again folds that too, and no journal
// segment is left beside the file.
TEST(StoreJournal, ChangesAfterCloseAreFoldedByTheNextCloseAndNoSegmentRemains) {
  TempDir dir;
  {
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(60'000));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto s = *loaded;
    s->update([](StoreChange& c) { c.add_session(session("a")); });
    s->close();
    EXPECT_TRUE(journal_files(dir.path()).empty());
    s->update([](StoreChange& c) { c.session("a")->title = "ended"; });
    ASSERT_TRUE(s->flush().ok());
    s->update([](StoreChange& c) { c.add_session(session("b")); });  // never flushed
    s->close();
    EXPECT_TRUE(journal_files(dir.path()).empty());
    s->update([](StoreChange& c) { c.add_session(session("c")); });
  }  // the store's end closes it once more
  EXPECT_TRUE(journal_files(dir.path()).empty());
  auto file = parse_store_state(read_file(dir.path() / "velka-store.json"));
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_EQ(file->sessions.size(), 3u);
  EXPECT_EQ(file->sessions[0].title, "ended");
}

}  // namespace

namespace {

// A full disk under the store: every write fails. The store says so once (to its listener, which
// the page's banner hears), keeps every change in memory and keeps trying; once there is room it
// writes everything, says so, and a program killed after that loses nothing.
TEST(StoreJournal, AFullDiskIsReportedAndNothingIsLostOnceThereIsRoom) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    std::mutex m;
    std::vector<std::optional<std::string>> heard;
    s->on_save_outcome([&](const SaveOutcome& o) {
      std::lock_guard lock(m);
      heard.push_back(o.error);
    });
    add_and_flush(*s, "before");
    set_store_write_fault_for_tests(ENOSPC);
    for (int i = 0; i < 5; ++i) {
      s->update([&](StoreChange& c) { c.add_session(session("full-" + std::to_string(i))); });
      auto st = s->flush();
      if (st.ok() || st.error().find("No space left on device") == std::string::npos) ::_exit(5);
      if (st.error().find("velka-store.json") == std::string::npos) ::_exit(6);
    }
    s->update([&](StoreChange& c) { c.session("before")->title = "renamed on a full disk"; });
    {
      std::lock_guard lock(m);
      // Told once, with the cause.
      if (heard.size() != 1 || !heard[0] || heard[0]->find("No space left on device") == std::string::npos) ::_exit(7);
    }
    if (!s->save_error()) ::_exit(8);
    // Room again: the store's own retry writes it all, without another change or flush.
    set_store_write_fault_for_tests(0);
    auto told = [&] {
      std::lock_guard lock(m);
      return heard.size();
    };
    if (!wait_until([&] { return told() >= 2; }, std::chrono::seconds(30))) ::_exit(9);
    {
      std::lock_guard lock(m);
      if (heard.size() != 2 || heard[1]) ::_exit(10);
    }
    if (s->failed_writes() != 0 || s->save_error()) ::_exit(11);
    ::_exit(0);  // killed: no close, no fold
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto state = read_store_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 6u);
  EXPECT_EQ(state->sessions[0].title, "renamed on a full disk");
  EXPECT_EQ(state->sessions[5].id, "full-4");
  // Whatever the failed writes left is no damage to the next load.
  auto capture = LogCapture::start();
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(clone_store_state(**loaded).sessions.size(), 6u);
  for (const auto& l : capture->lines()) EXPECT_NE(l.rfind("Error ", 0), 0u) << l;
  sv::log::reset_for_tests();
}

}  // namespace

namespace {

// A disk already full when the program starts: the store says so before anything changes (the
// page shows its banner from the start), and says it is over once the folder takes writes again;
// its check leaves no file behind.
TEST(StoreJournal, AFullDiskAtStartIsToldBeforeAnyChange) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_store_write_fault_for_tests(ENOSPC);
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    if (!wait_until([&] { return s->save_error().has_value(); }, std::chrono::seconds(30))) ::_exit(4);
    if (s->save_error()->find("No space left on device") == std::string::npos) ::_exit(5);
    if (s->save_error()->find("velka-store.json") == std::string::npos) ::_exit(6);
    std::mutex m;
    std::vector<std::optional<std::string>> heard;
    s->on_save_outcome([&](const SaveOutcome& o) {
      std::lock_guard lock(m);
      heard.push_back(o.error);
    });
    auto told = [&] {
      std::lock_guard lock(m);
      return heard;
    };
    if (told().size() != 1 || !told()[0]) ::_exit(7);  // told at once, on listening
    // The store tries again, and still finds no room: nothing more is told.
    if (!wait_until([&] { return s->failed_writes() >= 2; }, std::chrono::seconds(30))) ::_exit(10);
    if (told().size() != 1 || !s->save_error()) ::_exit(11);
    set_store_write_fault_for_tests(0);
    if (!wait_until([&] { return told().size() >= 2; }, std::chrono::seconds(30))) ::_exit(8);
    if (told().size() != 2 || told()[1] || s->save_error()) ::_exit(9);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << e.path();
}

// What the program stores of a turn, step by step, each step flushed (one or more journal
// entries each): the session running, the user's message and text part, the assistant's message
// and text part grown chunk by chunk, then the message completed and the session idle.
struct TurnWriter {
  VelkaStore& s;
  std::uint64_t& clock;

  void flush() {
    if (!s.flush().ok()) ::_exit(4);
  }
  void session(const std::string& id) {
    s.update([&](StoreChange& c) {
      auto r = store_records::session(id);
      r.created_at = r.updated_at = ++clock;
      c.add_session(std::move(r));
    });
    flush();
  }
  void message(const std::string& sid, const std::string& id, const std::string& role) {
    s.update([&](StoreChange& c) {
      MessageRecord m;
      m.id = id;
      m.session_id = sid;
      m.role = role;
      m.created_at = ++clock;
      c.add_message(std::move(m));
    });
    flush();
  }
  void part(const std::string& sid, const std::string& mid, const std::string& id, const std::string& text) {
    s.update([&](StoreChange& c) {
      PartRecord p;
      p.id = id;
      p.message_id = mid;
      p.session_id = sid;
      p.type = "text";
      p.text = text;
      p.updated_at = ++clock;
      c.add_part(std::move(p));
    });
    flush();
  }
  void grow(const std::string& sid, const std::string& id, const std::string& chunk) {
    s.update([&](StoreChange& c) {
      if (!c.append_part_text(sid, id, chunk, ++clock)) ::_exit(5);
    });
    flush();
  }
  void status(const std::string& sid, std::string_view status) {
    s.update([&](StoreChange& c) {
      auto* r = c.session(sid);
      r->status = std::string(status);
      r->updated_at = ++clock;
    });
    flush();
  }
  void complete(const std::string& sid, const std::string& mid) {
    s.update([&](StoreChange& c) { c.message(sid, mid)->completed_at = ++clock; });
    flush();
  }
  void rename(const std::string& sid, const std::string& title) {
    s.update([&](StoreChange& c) {
      auto* r = c.session(sid);
      r->title = title;
      r->updated_at = ++clock;
    });
    flush();
  }
  // A whole turn that begins and ends here.
  void turn(const std::string& sid, const std::string& n, int chunks) {
    status(sid, kStatusRunning);
    message(sid, sid + "-user-" + n, "user");
    part(sid, sid + "-user-" + n, sid + "-user-" + n + "-text", "question " + n);
    message(sid, sid + "-answer-" + n, "assistant");
    part(sid, sid + "-answer-" + n, sid + "-answer-" + n + "-text", "");
    for (int k = 0; k < chunks; ++k) grow(sid, sid + "-answer-" + n + "-text", "chunk " + std::to_string(k) + " of " + n + "; ");
    complete(sid, sid + "-answer-" + n);
    status(sid, kStatusIdle);
  }
};

template <class Record>
std::string key_of(const Record& r) {
  if constexpr (std::is_same_v<Record, SessionRecord>) return r.id;
  else if constexpr (std::is_same_v<Record, TodoRecord>) return r.session_id;
  else return r.session_id + "/" + r.id;
}

// Every record of `got` is the record of `truth` with its key, or, for the keys in `stale`, the
// record of `before`; the records `got` and `truth` share come in the same order. Answers the
// keys of truth's records that `got` lacks.
template <class Record>
std::vector<std::string> compare_list(const std::vector<Record>& got, const std::vector<Record>& truth,
                                      const std::vector<Record>& before = {},
                                      const std::set<std::string>& stale = {}) {
  auto positions = [](const std::vector<Record>& list) {
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i) at.emplace(key_of(list[i]), i);
    return at;
  };
  const auto at = positions(truth), was = positions(before);
  std::size_t last = 0;
  bool first = true;
  std::set<std::string> seen;
  for (const auto& r : got) {
    const std::string key = key_of(r);
    auto it = at.find(key);
    if (it == at.end()) {
      ADD_FAILURE() << "a record that never was: " << key;
      continue;
    }
    seen.insert(key);
    EXPECT_TRUE(first || it->second > last) << key << " out of order";
    first = false;
    last = it->second;
    if (stale.count(key)) {
      auto old = was.find(key);
      if (old == was.end()) ADD_FAILURE() << key << " was not there before the damage";
      else EXPECT_EQ(r, before[old->second]) << key << " is not as it was before the damage";
      continue;
    }
    EXPECT_EQ(r, truth[it->second]) << key;
  }
  std::vector<std::string> missing;
  for (const auto& r : truth)
    if (!seen.count(key_of(r))) missing.push_back(key_of(r));
  return missing;
}

// A segment damaged in its middle while a later one is whole: the later segment's entries that
// stand on their own come back (whole records, and the text of parts written whole since the
// damage), so a turn that ended there is shown; nothing replayed differs from what was written,
// a part whose text began before the damage keeps only that beginning, and the load says once
// what it set aside, since when and in which sessions.
TEST(StoreJournal, AfterADamagedSegmentTheLaterSegmentsWholeRecordsAreReplayed) {
  TempDir dir;
  // Three programs, each dying without closing: three segments. Each counts its own times.
  std::uint64_t clock = 0;
  crash_after(dir.path(), [&](VelkaStore& s) {
    clock = 1000;
    TurnWriter w{s, clock};
    w.session("a");
    w.turn("a", "1", 3);
    w.session("b");
    w.message("b", "b-note", "assistant");
    w.part("b", "b-note", "b-note-text", "a note longer than what replaces it");
  });
  crash_after(dir.path(), [&](VelkaStore& s) {
    clock = 2000;
    TurnWriter w{s, clock};
    w.status("a", kStatusRunning);
    w.message("a", "a-user-2", "user");
    w.part("a", "a-user-2", "a-user-2-text", "question 2");
    w.message("a", "a-answer-2", "assistant");
    w.part("a", "a-answer-2", "a-answer-2-text", "");
    w.grow("a", "a-answer-2-text", "first; ");
    w.grow("a", "a-answer-2-text", "second; ");
    w.grow("a", "a-answer-2-text", "DAMAGED; ");  // the damage falls here
    w.grow("a", "a-answer-2-text", "fourth; ");
    w.session("c");
    w.message("c", "c-early", "user");
    w.part("c", "c-early", "c-early-text", "lost with the damage");
    // A text replaced whole (as a failure replaces a part's text): lost too.
    s.update([&](StoreChange& c) { c.part("b", "b-note-text")->text = "replaced"; });
    w.flush();
  });
  // The time of the second chunk: the last change before the damage.
  const std::uint64_t before_damage = 2007;
  crash_after(dir.path(), [&](VelkaStore& s) {
    clock = 3000;
    TurnWriter w{s, clock};
    // The answer of turn 2 goes on and ends.
    w.grow("a", "a-answer-2-text", "fifth; ");
    w.complete("a", "a-answer-2");
    w.status("a", kStatusIdle);
    w.rename("b", "renamed later");
    // Grown from the replaced text, which the load does not have: cut and appended to the old
    // one, it would read "a note l and more".
    w.grow("b", "b-note-text", " and more");
    // A turn in the session made after the damage, which ends here.
    w.turn("c", "3", 4);
    // A message of the lost part written whole again, after one that came after it.
    w.complete("c", "c-early");
  });
  auto segments = journal_files(dir.path());
  ASSERT_EQ(segments.size(), 3u);
  auto truth = read_store_state(dir.path());
  ASSERT_TRUE(truth.ok()) << truth.error();

  std::string second = read_file(segments[1]);
  const std::string third = read_file(segments[2]);
  const std::size_t at = second.find("DAMAGED");
  ASSERT_NE(at, std::string::npos);
  second[at + 2] ^= 0x20;
  write_file(segments[1], second);
  // The store as it stood at the damage: the file and the segments up to the damaged one.
  TempDir upto;
  fs::copy(segments[0], upto / segments[0].filename());
  fs::copy(segments[1], upto / segments[1].filename());
  auto before = read_store_state(upto.path());
  ASSERT_TRUE(before.ok()) << before.error();

  auto capture = LogCapture::start();
  auto loaded = load_store(dir.path(), std::chrono::milliseconds(60'000));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  auto state = clone_store_state(*s);
  auto lines = capture->lines();
  sv::log::reset_for_tests();

  // The turns that ended in the later segment are there, whole.
  ASSERT_EQ(state.sessions.size(), 3u);
  EXPECT_EQ(state.sessions[0].status, kStatusIdle);
  EXPECT_EQ(state.sessions[1].title, "renamed later");
  EXPECT_EQ(state.sessions[2].id, "c");
  EXPECT_EQ(state.sessions[2].status, kStatusIdle);
  const auto turn3 = s->messages_with_parts("c");
  ASSERT_EQ(turn3.size(), 3u);
  EXPECT_EQ(turn3[0].info.id, "c-early");
  EXPECT_TRUE(turn3[0].parts.empty());
  EXPECT_EQ(turn3[2].info.id, "c-answer-3");
  EXPECT_TRUE(turn3[2].info.completed_at.has_value());
  ASSERT_EQ(turn3[2].parts.size(), 1u);
  EXPECT_EQ(turn3[2].parts[0].text, "chunk 0 of 3; chunk 1 of 3; chunk 2 of 3; chunk 3 of 3; ");

  // Nothing differs from what was written; the answer whose text began before the damage holds
  // that beginning; only what the damaged segment alone held is missing.
  EXPECT_TRUE(compare_list(state.sessions, truth->sessions).empty());
  EXPECT_EQ(compare_list(state.messages, truth->messages), std::vector<std::string>{});
  EXPECT_EQ(compare_list(state.parts, truth->parts, before->parts, {"a/a-answer-2-text", "b/b-note-text"}),
            std::vector<std::string>{"c/c-early-text"});
  for (const auto& p : state.parts) {
    if (p.id == "a-answer-2-text") EXPECT_EQ(p.text, "first; second; ");
    if (p.id == "b-note-text") EXPECT_EQ(p.text, "a note longer than what replaces it");
  }

  // Told once: what was set aside, since when, and where history may be missing.
  auto aside = s->set_aside();
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->files, (std::vector<std::string>{"velka-store.json.journal-2.damaged",
                                                    "velka-store.json.journal-3.damaged"}));
  EXPECT_EQ(aside->since, before_damage);
  EXPECT_EQ(aside->sessions, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_GT(aside->replayed, 10u);
  bool named = false;
  for (const auto& l : lines)
    named = named || (l.rfind("Error ", 0) == 0 && l.find("velka-store.json.journal-2") != std::string::npos &&
                      l.find("journal-3.damaged") != std::string::npos);
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
  s->dismiss_set_aside();
  EXPECT_FALSE(s->set_aside().has_value());

  // The segments are kept as they were; the file holds what was loaded, and the next load finds
  // nothing to tell.
  EXPECT_EQ(read_file(dir.path() / "velka-store.json.journal-2.damaged"), second);
  EXPECT_EQ(read_file(dir.path() / "velka-store.json.journal-3.damaged"), third);
  EXPECT_TRUE(journal_files(dir.path()).empty());
  s->close();
  auto again = load_store(dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(clone_store_state(**again), state);
  EXPECT_FALSE((*again)->set_aside().has_value());
}

}  // namespace

namespace {

bool logged(const std::shared_ptr<LogCapture>& capture, std::string_view what) {
  for (const auto& l : capture->lines())
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// A disk with room for the journal's entries but not for the whole file: the fold fails, and the
// changes after it still go into the journal, each flush answering success and nothing told as
// unsaved; a program killed then has them all at the next load. Once there is room, the store
// folds again by itself, without a change.
TEST(StoreJournal, AFoldWithoutRoomLeavesTheChangesInTheJournalAndIsTriedAgain) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto capture = LogCapture::start();
    set_store_write_fault_for_tests(ENOSPC, StoreWriteFault::folds);
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    std::mutex m;
    std::vector<std::optional<std::string>> heard;
    s->on_save_outcome([&](const SaveOutcome& o) {
      std::lock_guard lock(m);
      heard.push_back(o.error);
    });
    add_and_flush(*s, "before");
    // The store, still, folds its journal, which fails.
    if (!wait_until([&] { return logged(capture, "could not be folded"); }, std::chrono::seconds(30))) ::_exit(5);
    for (int i = 0; i < 10; ++i) {
      s->update([&](StoreChange& c) { c.add_session(session("turn-" + std::to_string(i))); });
      if (!s->flush().ok()) ::_exit(6);
    }
    {
      std::lock_guard lock(m);
      if (!heard.empty()) ::_exit(7);
    }
    if (s->save_error() || s->failed_writes() != 0) ::_exit(8);
    ::_exit(0);  // killed: no close
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto state = read_store_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 11u);
  EXPECT_EQ(state->sessions[10].id, "turn-9");

  // Room again while the program runs: the fold that failed at its start is tried again.
  auto capture = LogCapture::start();
  set_store_write_fault_for_tests(ENOSPC, StoreWriteFault::folds);
  auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto s = *loaded;
  const bool failed = wait_until([&] { return logged(capture, "could not be folded"); }, std::chrono::seconds(30));
  set_store_write_fault_for_tests(0);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(wait_until([&] { return journal_files(dir.path()).empty(); }, std::chrono::seconds(60)));
  sv::log::reset_for_tests();
  auto file = parse_store_state(read_file(dir.path() / "velka-store.json"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->sessions.size(), 11u);
  EXPECT_FALSE(s->save_error());
}

}  // namespace

namespace {

// Three programs, each adding a session and renaming it, each killed: three segments. The second
// one's first entry (the creation of session r2) then has a byte changed.
std::vector<fs::path> three_rounds_the_second_damaged(const fs::path& dir) {
  for (int round = 1; round <= 3; ++round) {
    crash_after(dir, [round](VelkaStore& s) {
      const std::string id = "r" + std::to_string(round);
      add_and_flush(s, id);
      s.update([&](StoreChange& c) { c.session(id)->title = "round " + std::to_string(round); });
      if (!s.flush().ok()) ::_exit(4);
    });
  }
  auto segments = journal_files(dir);
  for (const auto& seg : segments) {
    std::string text = read_file(seg);
    if (const std::size_t at = text.find("\"r2\""); at != std::string::npos) {
      text[at + 1] ^= 0x20;
      write_file(seg, text);
      return segments;
    }
  }
  ADD_FAILURE() << "no segment holds r2";
  return segments;
}

// The notice's sessions as the page is told them.
json named_sessions(const VelkaStore& s) {
  return set_aside_answer(s.path().parent_path(), s.set_aside(), [&](const std::string& id) {
    auto r = s.session(id);
    return r ? SessionName{true, r->title} : SessionName{};
  })["sessions"];
}

// A start that finds a damaged segment on a disk without room for the file sets nothing aside
// before what it replayed is written (here into the journal, as the fold fails), so a program
// killed then loses neither the turn replayed from the later segment nor what it wrote itself.
// The notice outlives restarts until it is dismissed; a session whose creation was lost is named
// as such.
TEST(StoreJournal, ADamagedJournalIsSetAsideOnlyOnceWhatWasReplayedIsWrittenAndItsNoticeLastsUntilDismissed) {
  TempDir dir;
  three_rounds_the_second_damaged(dir.path());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_store_write_fault_for_tests(ENOSPC, StoreWriteFault::folds);
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    if (!s->session("r3") || s->session("r3")->title != "round 3") ::_exit(4);
    if (!s->set_aside()) ::_exit(5);
    add_and_flush(*s, "while-full");
    if (s->save_error()) ::_exit(6);
    ::_exit(0);  // killed before any fold could succeed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // What was replayed went into a segment of its own before the damaged ones were set aside.
  EXPECT_FALSE(fs::exists(dir.path() / "velka-store.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-2.damaged"));

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto loaded = load_store(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto s = *loaded;
    auto state = clone_store_state(*s);
    ASSERT_EQ(state.sessions.size(), 3u);
    EXPECT_EQ(state.sessions[0].title, "round 1");
    EXPECT_EQ(state.sessions[1].title, "round 3");
    EXPECT_EQ(state.sessions[2].id, "while-full");
    auto aside = s->set_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->files, (std::vector<std::string>{"velka-store.json.journal-2.damaged",
                                                      "velka-store.json.journal-3.damaged"}));
    EXPECT_EQ(named_sessions(*s), json::parse(R"([{"id": "r2", "title": null, "lost": true}])"));
    EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-2.damaged"));
    EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-3.damaged"));
    s->close();
  }
  {
    auto loaded = load_store(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    (*loaded)->dismiss_set_aside();
    EXPECT_FALSE((*loaded)->set_aside().has_value());
  }
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE((*loaded)->set_aside().has_value());
  EXPECT_EQ(clone_store_state(**loaded).sessions.size(), 3u);
}

// After a damaged journal was read on a disk without room for the file, the text a part grows is
// replayed by the next load on top of what that load replayed.
TEST(StoreJournal, TextGrownAfterADamagedJournalWithoutRoomForTheFileIsReplayed) {
  TempDir dir;
  crash_after(dir.path(), [](VelkaStore& s) {
    std::uint64_t clock = 1;
    TurnWriter w{s, clock};
    w.session("a");
    w.message("a", "m", "assistant");
    w.part("a", "m", "p", "begun before; ");
  });
  three_rounds_the_second_damaged(dir.path());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_store_write_fault_for_tests(ENOSPC, StoreWriteFault::folds);
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    std::uint64_t clock = 100;
    TurnWriter w{*s, clock};
    w.grow("a", "p", "grown while full; ");
    w.grow("a", "p", "and again.");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto turn = (*loaded)->messages_with_parts("a");
  ASSERT_EQ(turn.size(), 1u);
  ASSERT_EQ(turn[0].parts.size(), 1u);
  EXPECT_EQ(turn[0].parts[0].text, "begun before; grown while full; and again.");
}

}  // namespace

namespace {

// A start that finds a damaged journal where the notice of what is set aside cannot be written:
// on a disk with room for the journal's entries and not a page more (no room for the file
// either), or with room but the notice's name taken. Nothing is written meanwhile (entries
// written after such a load, or a file holding what it replayed, would give records twice or
// lose them once the segments are read again), the store says it cannot save, and the segments
// stay: a program killed then gives the same records at its next start. Once the notice can be
// written, the changes made meanwhile are written, the segments set aside and the notice told.
TEST(StoreJournal, DamagedSegmentsAreSetAsideOnlyOnceTheirNoticeIsOnDisk) {
  struct Road {
    const char* name;
    std::function<void(const fs::path& notice)> block, unblock;
  };
  const std::vector<Road> roads = {
      {"no room for the file nor the notice",
       [](const fs::path&) { set_store_write_fault_for_tests(ENOSPC, StoreWriteFault::folds_and_notice); },
       [](const fs::path&) { set_store_write_fault_for_tests(0); }},
      {"room for the file, the notice's name taken", [](const fs::path& n) { write_file(n / "taken", ""); },
       [](const fs::path& n) { fs::remove_all(n); }},
  };
  using Sessions = std::vector<std::pair<std::string, std::optional<std::string>>>;
  auto sessions = [](const VelkaStore& s) {
    Sessions out;
    for (const auto& r : clone_store_state(s).sessions) out.emplace_back(r.id, r.title);
    return out;
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    three_rounds_the_second_damaged(dir.path());
    const fs::path notice = dir.path() / "velka-store.json.set-aside";
    const std::vector<std::string> aside = {"velka-store.json.journal-2.damaged", "velka-store.json.journal-3.damaged"};
    auto files = [&] {
      std::vector<std::string> names;
      for (auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") == std::string::npos) names.push_back(name);  // what a kill leaves of a write
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = files();

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      road.block(notice);
      auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
      if (!loaded.ok()) ::_exit(3);
      auto s = *loaded;
      if (!s->set_aside()) ::_exit(4);
      s->update([](StoreChange& c) { c.session("r1")->title = "unsaved"; });
      if (s->flush().ok() || !s->save_error()) ::_exit(5);
      ::_exit(0);  // killed while the notice cannot be written
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    road.unblock(notice);
    EXPECT_EQ(files(), before);

    {
      road.block(notice);
      auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      auto s = *loaded;
      EXPECT_EQ(sessions(*s), (Sessions{{"r1", "round 1"}, {"r3", "round 3"}}));
      s->update([](StoreChange& c) { c.session("r3")->title = "renamed while it could not be saved"; });
      EXPECT_FALSE(s->flush().ok());
      // Room again while the program runs.
      road.unblock(notice);
      EXPECT_TRUE(wait_until([&] { return fs::exists(dir.path() / aside[0]) && fs::exists(dir.path() / aside[1]); },
                             std::chrono::seconds(60)));
      EXPECT_TRUE(fs::is_regular_file(notice));
      s->close();
    }
    auto loaded = load_store(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(sessions(**loaded), (Sessions{{"r1", "round 1"}, {"r3", "renamed while it could not be saved"}}));
    ASSERT_TRUE((*loaded)->set_aside().has_value());
    EXPECT_EQ((*loaded)->set_aside()->files, aside);
  }
}

// Runs `body` in a child process in a user and mount namespace of its own, where `dir` is a tmpfs
// of `size` bytes holding the files `dir` held. Answers the child's exit status, or -1 where user
// namespaces are not allowed.
template <class F>
int on_a_small_disk(const fs::path& dir, const std::string& size, F body) {
  pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    std::map<fs::path, std::string> files;
    for (auto& e : fs::directory_iterator(dir)) files[e.path()] = read_file(e.path());
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) ::_exit(77);
    for (auto& [path, text] : files) write_file(path, text);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return -3;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

std::uint64_t free_room(const fs::path& dir) {
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// On a real small disk with room for the journal but not for a new store file beside the old one
// (and the room other writers need), the fold is not started: not a byte of it is written, and
// the room stays for the others; the changes stay in the journal. Once there is room, it folds.
TEST(StoreJournal, AFoldIsStartedOnlyWithRoomForTheFileAndSomeToSpare) {
  TempDir dir;
  {
    auto loaded = load_store(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    std::uint64_t clock = 1;
    TurnWriter w{**loaded, clock};
    w.session("a");
    w.message("a", "m1", "assistant");
    w.part("a", "m1", "p1", std::string(2'000'000, 'x'));
    (*loaded)->close();  // a store file of 2 MB
  }
  const int status = on_a_small_disk(dir.path(), "8m", [&] {
    auto capture = LogCapture::start();
    // About 2 MB left: room for a few hundred KB of the journal, not for a new file of 2.3 MB.
    write_file(dir.path() / "filler", std::string(4u << 20, '\0'));
    auto loaded = load_store(dir.path(), std::chrono::milliseconds(20));
    if (!loaded.ok()) ::_exit(3);
    auto s = *loaded;
    std::uint64_t clock = 100;
    TurnWriter w{*s, clock};
    w.message("a", "m2", "assistant");
    w.part("a", "m2", "p2", std::string(300'000, 'y'));  // over an eighth of the file: due once still
    const std::uint64_t room = free_room(dir.path());
    const std::uint64_t written = s->bytes_written();
    if (!wait_until([&] { return logged(capture, "could not be folded"); }, std::chrono::seconds(30))) ::_exit(4);
    if (s->bytes_written() != written) ::_exit(5);  // the fold wrote something
    if (free_room(dir.path()) < room) ::_exit(6);
    if (journal_files(dir.path()).empty()) ::_exit(7);
    // Room made: the fold is tried again and succeeds.
    fs::remove(dir.path() / "filler");
    if (!wait_until([&] { return journal_files(dir.path()).empty(); }, std::chrono::seconds(60))) ::_exit(8);
    auto file = parse_store_state(read_file(dir.path() / "velka-store.json"));
    if (!file.ok() || file->parts.size() != 2) ::_exit(9);
    s->close();
  });
  if (status == -1) GTEST_SKIP() << "user namespaces are not allowed here";
  EXPECT_EQ(status, 0);
}

}  // namespace
