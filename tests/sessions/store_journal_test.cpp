// The journal beside velka-store.json: a change costs what it changed, whatever the size of the
// store; a program that dies leaves its flushed changes for the next load; a torn or damaged tail
// is passed over and never spoils the store; the journal goes into the file when the store is
// still and at close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
// name list positions, nothing after it can apply. The load says so, keeps the damaged segment and
// every later one aside for good, and puts what came before the damage into the file.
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
  ASSERT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.sessions[0].title, "round 1");
  EXPECT_EQ(state.sessions[1].id, "r2");
  EXPECT_EQ(state.sessions[1].title, std::nullopt);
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
  EXPECT_EQ(file->sessions.size(), 2u);

  // Work goes on; a clean stop folds it and still leaves the damaged segments where they are.
  s->update([](StoreChange& c) { c.add_session(session("after")); });
  ASSERT_TRUE(s->flush().ok());
  s->close();
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-2.damaged"));
  EXPECT_TRUE(fs::exists(dir.path() / "velka-store.json.journal-3.damaged"));
  auto again = load_store(dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  auto after = clone_store_state(**again);
  ASSERT_EQ(after.sessions.size(), 3u);
  EXPECT_EQ(after.sessions[2].id, "after");
}

// A torn end in a segment that is not the last is not the crash's torn end (the load that followed
// that crash cut it off): it is damage, and the later segments cannot apply.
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
  // Now the first segment loses its end: the second cannot apply to what remains.
  const std::string first = read_file(segments[0]);
  write_file(segments[0], first.substr(0, first.size() - 3));
  auto loaded = load_store(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(clone_store_state(**loaded).sessions.size(), 0u);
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
