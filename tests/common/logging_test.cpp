/*
 * Checks the log facility from its parts up to the whole. The filter decides by level and target,
 * format_line lays out one line, and RotatingLogWriter appends lines to sorvanti.log and moves
 * full files on to numbered ones. The LoggingSetup tests then run the path a program uses:
 * init_logging, the logging macros or sv::log::write, a queue, and a writer thread that puts the
 * lines into the file. Since that thread works on its own, a test has to call flush_logs or
 * shutdown_logging before it reads the file. Logging state is shared by the whole process, so
 * tests that set it up also take it down.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "sorvanti/logging.h"
#include "sorvanti/log.h"
#include "test_support.h"

using namespace sv::logging;
using sv::log::Level;
using test_support::lines_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// The logging macros pick this name up from the scope they are used in; the layout pattern in the
// rotation test expects this text, and another test shadows it to log as a different target.
constexpr std::string_view kLogTarget = "sorvanti::tests::logging";

// Collects the lines written through the process-wide log interface.
class Capture : public sv::log::Subscriber {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const sv::log::Record& r) override {
    // Lines may come from other threads, so readers of the vector have to hold this mutex as well.
    std::lock_guard lock(mutex);
    lines.push_back(std::string(sv::log::level_name(r.level)) + " " + std::string(r.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::vector<std::string> log_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting allows comparison with a written list of
  // names.
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<RotatingLogWriter> open_writer(const fs::path& dir, std::uint64_t max_size = kMaxLogFileSize) {
  auto w = RotatingLogWriter::open(dir, max_size, kMaxLogFiles);
  // The error is read only on failure, because a successful result has none to give.
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
  return std::move(w).value();
}

LogOptions quiet_options(std::optional<std::string> filter = std::nullopt) {
  LogOptions o;
  // Keeps a log variable set in the developer's shell from changing what these tests see.
  o.read_environment = false;
  o.filter = std::move(filter);
  o.console = false;
  return o;
}

}  // namespace

// ---- filter and level ------------------------------------------------------------------------

TEST(LogFilter, DirectivesDecideWhichLinesPass) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    std::string target;
    bool passes;
  };
  // The most specific matching target decides: under `velka=trace,velka::client=warn` an Info line
  // from velka::client is held back although velka allows it. A target also covers what lies below
  // it, but just at a `::` boundary, so velka::clientx does not count as velka::client. One bad
  // directive such as `a=loud` is skipped without spoiling the others.
  const std::vector<Case> cases = {
      {std::nullopt, Level::Info, "sorvanti::lib", true},
      {std::nullopt, Level::Debug, "sorvanti::lib", false},
      {"", Level::Info, "x", true},
      {"", Level::Debug, "x", false},
      {"DEBUG", Level::Debug, "x", true},
      {"DEBUG", Level::Trace, "x", false},
      {"warn", Level::Info, "x", false},
      {"warn", Level::Error, "x", true},
      {"info,velka::client=debug", Level::Debug, "velka::client", true},
      {"info,velka::client=debug", Level::Debug, "velka::client::transport", true},
      {"info,velka::client=debug", Level::Debug, "velka::clientx", false},
      {"info,velka::client=debug", Level::Debug, "sorvanti::lib", false},
      {"info,velka::client=debug", Level::Info, "sorvanti::lib", true},
      {"info,velka=off", Level::Error, "velka::client", false},
      {"velka=trace,velka::client=warn", Level::Info, "velka::client", false},
      {"velka=trace,velka::client=warn", Level::Trace, "velka::other", true},
      {"frontend=debug", Level::Debug, "frontend", true},
      {"frontend=debug", Level::Error, "sorvanti::lib", false},  // no bare level: others off
      {"not a filter", Level::Info, "x", true},                  // unparsable: info
      {"not a filter", Level::Debug, "x", false},
      {"info,=debug", Level::Debug, "x", false},
      {"info,a=loud", Level::Info, "x", true},
      {"info,a=loud", Level::Debug, "a", false},
  };
  for (const auto& c : cases) {
    LineFilter f = LineFilter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "env=" << c.env.value_or("<unset>") << " level=" << sv::log::level_name(c.level)
        << " target=" << c.target;
  }
}

TEST(LogFilter, MostDetailedLevelFeedsTheLibraryMaximum) {
  EXPECT_EQ(LineFilter().most_detailed(), Level::Info);
  // The maximum has to cover the most detailed directive, here velka's, or library lines would be
  // held back before the filter could let them through.
  EXPECT_EQ(LineFilter::from_env_value("warn,velka=debug").most_detailed(), Level::Debug);
  EXPECT_EQ(LineFilter::from_env_value("error").most_detailed(), Level::Error);
  // With everything off there is no level to name, hence an empty optional and not Error.
  EXPECT_EQ(LineFilter::from_env_value("off").most_detailed(), std::nullopt);
}

TEST(LogFilter, GlobalLevelTakesOnlyASingleLevelName) {
  // Case does not matter, but anything besides one bare level name falls back to Info: a directive
  // list does, and so does a name with a leading space.
  const std::vector<std::pair<std::optional<std::string>, Level>> cases = {
      {std::nullopt, Level::Info},       {"trace", Level::Trace}, {"DEBUG", Level::Debug},
      {"Warn", Level::Warn},             {"error", Level::Error}, {"info", Level::Info},
      {"debug,velka=trace", Level::Info}, {"not a filter", Level::Info}, {" debug", Level::Info},
  };
  for (const auto& [env, level] : cases) {
    EXPECT_EQ(level_from_env_value(env), level) << env.value_or("<unset>");
  }
}

// ---- line layout -----------------------------------------------------------------------------

TEST(LogLine, FileAndConsoleLayouts) {
  std::vector<sv::log::Field> fields = {{"context", "{\"a\":1}"}};
  // The record points at the fields and does not own them, so the vector has to outlive it.
  sv::log::Record record{Level::Warn, "frontend", 12, "hello", &fields};
  auto when = std::chrono::system_clock::now();
  // Thread 3 is printed padded to two digits, as 03. The last argument turns colour on.
  std::string file = format_line(when, record, 3, false);
  std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2}  WARN ThreadId\(03\) frontend: 12: hello context=\{"a":1\}\n$)");
  EXPECT_TRUE(std::regex_match(file, layout)) << file;

  std::string console = format_line(when, record, std::nullopt, true);
  EXPECT_NE(console.find("\x1b["), std::string::npos);
  EXPECT_EQ(console.find("ThreadId"), std::string::npos);
  // Removes the colour sequences, so that what remains can be compared with the file layout.
  std::string plain = std::regex_replace(console, std::regex("\x1b\\[[0-9;]*m"), "");
  std::string without_thread = file;
  // 13 is the length of `ThreadId(03) ` with its trailing space. Apart from that part and the
  // colours, the two layouts must be identical.
  without_thread.erase(without_thread.find("ThreadId(03) "), 13);
  EXPECT_EQ(plain, without_thread);

  for (auto [level, label] : std::vector<std::pair<Level, std::string>>{
           {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
           {Level::Error, "ERROR"}}) {
    sv::log::Record r{level, "t", 1, "m", &fields};
    // The timestamp takes 32 characters: 10 for the date, 1 for the T, 8 for the time, 7 for the
    // fraction and 6 for the offset. The next 7 are a space, the level padded to 5, and a space.
    EXPECT_EQ(format_line(when, r, 1, false).substr(32, 7), " " + label + " ");
  }
}

TEST(LogLine, LineBreaksInMessagesAndFieldsCannotForgeALine) {
  // The value imitates a complete log line after a line break; written raw, it would read as a
  // separate ERROR entry.
  std::vector<sv::log::Field> fields = {{"context", "a\r\n2025-01-01T00:00:00.000000+00:00 ERROR x"}};
  sv::log::Record record{Level::Info, "frontend", 1, "one\ntwo\rthree", &fields};
  std::string line = format_line(std::chrono::system_clock::now(), record, 1, false);
  // The single break allowed is the one that ends the line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_NE(line.find("one\\ntwo\\rthree"), std::string::npos);
  EXPECT_NE(line.find("context=a\\r\\n2025"), std::string::npos);
}

// ---- rotation --------------------------------------------------------------------------------

TEST(LogRotation, AppendsUntilTheLimitThenStartsANewFile) {
  TempDir dir;
  // 10,484,999 letters and a line break make 10,485,000 bytes, which leaves room for exactly 760
  // more.
  write_file(dir / "sorvanti.log", std::string(10'484'999, 'a') + "\n");
  auto w = open_writer(dir.path());
  EXPECT_EQ(w->current_size(), 10'485'000u);

  // Up to exactly 10,485,760 bytes stays in the same file.
  ASSERT_TRUE(rotating_log_write(*w, std::string(759, 'b') + "\n").ok());
  EXPECT_EQ(fs::file_size(dir / "sorvanti.log"), 10'485'760u);
  EXPECT_FALSE(fs::exists(dir / "sorvanti.log.1"));

  // Any further byte would pass the limit, so rotation comes first and the line opens the new
  // file, whose size then counts just these 5 bytes.
  ASSERT_TRUE(rotating_log_write(*w, "next\n").ok());
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "next\n");
  EXPECT_EQ(fs::file_size(dir / "sorvanti.log.1"), 10'485'760u);
  EXPECT_EQ(log_files(dir.path()), (std::vector<std::string>{"sorvanti.log", "sorvanti.log.1"}));
  EXPECT_EQ(w->current_size(), 5u);

  // An empty line changes nothing.
  ASSERT_TRUE(rotating_log_write(*w, "").ok());
  EXPECT_EQ(w->current_size(), 5u);
}

TEST(LogRotation, APartialLastLineGetsItsLineBreakBeforeTheNextRecord) {
  // A run killed in the middle of a long line left it without its line break.
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"first\nsecond, cut sho", "first\nsecond, cut sho\nnext\n"},
      {"first\n", "first\nnext\n"},
      {"", "next\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.before.empty()) write_file(dir / "sorvanti.log", c.before);
    auto w = open_writer(dir.path());
    ASSERT_TRUE(rotating_log_write(*w, "next\n").ok());
    EXPECT_EQ(read_file(dir / "sorvanti.log"), c.after) << c.before;
    // The added line break must be counted as well: 21 bytes of torn text, 1 for the break and 5
    // for the new line give 27.
    EXPECT_EQ(w->current_size(), c.after.size());
  }
}

TEST(LogRotation, ALineLongerThanTheLimitRotatesEvenAnEmptyFileAndIsWrittenWhole) {
  TempDir dir;
  auto w = open_writer(dir.path(), 64);
  std::string big(100, 'x');
  // 0 + 100 is over 64, so the size test alone triggers the rotation, which leaves an empty first
  // backup. The line is not split, since no file could hold it within the limit.
  ASSERT_TRUE(rotating_log_write(*w, big).ok());
  EXPECT_EQ(read_file(dir / "sorvanti.log"), big);
  EXPECT_EQ(fs::file_size(dir / "sorvanti.log.1"), 0u);
}

TEST(LogRotation, KeepsFourOlderFilesAndDropsTheOldest) {
  TempDir dir;
  write_file(dir / "sorvanti.log", "current\n");
  // Each file holds its own number, so the checks can tell where its content ended up.
  for (int i = 1; i <= 4; ++i) write_file(dir / ("sorvanti.log." + std::to_string(i)), "old" + std::to_string(i));
  auto w = open_writer(dir.path());
  ASSERT_TRUE(rotate_log_files(*w).ok());
  EXPECT_EQ(log_files(dir.path()), (std::vector<std::string>{"sorvanti.log", "sorvanti.log.1", "sorvanti.log.2",
                                                            "sorvanti.log.3", "sorvanti.log.4"}));
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "");
  EXPECT_EQ(read_file(dir / "sorvanti.log.1"), "current\n");
  // Every file moves up by one: old1 to old3 survive under the next number, and old4 is gone.
  EXPECT_EQ(read_file(dir / "sorvanti.log.2"), "old1");
  EXPECT_EQ(read_file(dir / "sorvanti.log.3"), "old2");
  EXPECT_EQ(read_file(dir / "sorvanti.log.4"), "old3");
}

TEST(LogRotation, WithOnlyTheCurrentFileCreatesJustTheFirstBackup) {
  TempDir dir;
  write_file(dir / "sorvanti.log", "current\n");
  auto w = open_writer(dir.path());
  ASSERT_TRUE(rotate_log_files(*w).ok());
  EXPECT_EQ(log_files(dir.path()), (std::vector<std::string>{"sorvanti.log", "sorvanti.log.1"}));
  EXPECT_EQ(read_file(dir / "sorvanti.log.1"), "current\n");
  ASSERT_TRUE(rotating_log_write(*w, "new\n").ok());
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "new\n");
}

TEST(LogRotation, AFailedRenameKeepsTheCurrentFileAndLogsOnce) {
  // The subscriber is process-wide, so whatever an earlier test installed has to be cleared first.
  sv::log::reset_for_tests();
  auto capture = std::make_shared<Capture>();
  ASSERT_TRUE(sv::log::install(capture));

  TempDir dir;
  write_file(dir / "sorvanti.log", "kept\n");
  // Non-empty folders where the older files belong: no rename can succeed.
  for (int i = 1; i <= 4; ++i) write_file(dir / ("sorvanti.log." + std::to_string(i)) / "inner", "x");
  auto w = open_writer(dir.path(), 10);
  // 5 + 9 is over the limit of 10, so each of the two writes tries to rotate. When that fails, the
  // line is appended beyond the limit: an oversized file is preferred to a lost line.
  ASSERT_TRUE(rotating_log_write(*w, "line one\n").ok());
  ASSERT_TRUE(rotating_log_write(*w, "line two\n").ok());
  EXPECT_TRUE(w->rotation_blocked());
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "kept\nline one\nline two\n");
  {
    // Scoped, so that the mutex is free again before the writes below; a line logged during them
    // would otherwise block in Capture::write.
    std::lock_guard lock(capture->mutex);
    // Two failed attempts but one line: the blocked state suppresses the repeat, which would
    // otherwise come with each further write.
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0].rfind("Error Failed to rotate log file", 0), 0u) << capture->lines[0];
  }

  // Once the way is clear the file is moved aside without shifting the older ones again.
  fs::remove_all(dir / "sorvanti.log.1");
  // Just the first backup was cleared, so this rotation succeeds only if it resumes at the step
  // that was left, without touching the folders at 2 to 4.
  ASSERT_TRUE(rotating_log_write(*w, "line three\n").ok());
  EXPECT_FALSE(w->rotation_blocked());
  EXPECT_EQ(read_file(dir / "sorvanti.log.1"), "kept\nline one\nline two\n");
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "line three\n");
  for (int i = 2; i <= 4; ++i) {
    EXPECT_EQ(read_file(dir / ("sorvanti.log." + std::to_string(i)) / "inner"), "x");
  }
  // Detaches the capture, so that later tests do not log into it.
  sv::log::reset_for_tests();
}

TEST(LogRotation, WithoutAnOpenFileOnlyReopensTheCurrentFile) {
  TempDir dir;
  write_file(dir / "sorvanti.log.1", "backup one");
  fs::create_directories(dir / "sorvanti.log");  // cannot be opened as a file
  // A descriptor of -1 stands for having no open file, so each write has to try to open one first.
  RotatingLogWriter w(-1, dir.path(), 0, kMaxLogFileSize, kMaxLogFiles);
  EXPECT_FALSE(rotating_log_write(w, "lost\n").ok());
  EXPECT_FALSE(rotating_log_write(w, "lost too\n").ok());
  // The failed writes must not rotate: shifting files on every failed attempt would soon push the
  // real backups out.
  EXPECT_EQ(log_files(dir.path()), (std::vector<std::string>{"sorvanti.log", "sorvanti.log.1"}));
  EXPECT_EQ(read_file(dir / "sorvanti.log.1"), "backup one");

  fs::remove(dir / "sorvanti.log");
  write_file(dir / "sorvanti.log", "earlier\n");
  ASSERT_TRUE(rotating_log_write(w, "back\n").ok());
  // Reopening appends; truncating here would lose what is already in the file.
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "earlier\nback\n");
  EXPECT_EQ(read_file(dir / "sorvanti.log.1"), "backup one");
}

TEST(LogRotation, LinesWrittenTogetherLandAsTheyWouldOneByOne) {
  // Runs cut by rotation at every place: lines of many lengths, empty ones, one longer than the
  // limit, and more lines than one writev call takes.
  std::vector<std::string> lines;
  for (int i = 0; i < 2500; ++i) {
    if (i % 97 == 0) {
      lines.emplace_back();
    } else if (i == 1500) {
      // 1500 is no multiple of 97, so this branch is reached. The line's 701 bytes are over the
      // limits of 512 and 300 but well within the larger ones.
      lines.push_back(std::string(700, 'L') + "\n");
    } else {
      lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 53), '.') + "\n");
    }
  }
  struct Case {
    std::uint64_t max_size;
    std::size_t max_files;
  } cases[] = {{512, kMaxLogFiles}, {20'000, kMaxLogFiles}, {kMaxLogFileSize, kMaxLogFiles}, {300, 1}};
  for (const auto& c : cases) {
    TempDir one_by_one;
    TempDir together;
    write_file(one_by_one / "sorvanti.log", "earlier\n");
    write_file(together / "sorvanti.log", "earlier\n");
    auto a = RotatingLogWriter::open(one_by_one.path(), c.max_size, c.max_files);
    auto b = RotatingLogWriter::open(together.path(), c.max_size, c.max_files);
    ASSERT_TRUE(a.ok() && b.ok());
    // Writing one line at a time is the reference; the batch has to produce the same files byte
    // for byte.
    for (const auto& line : lines) ASSERT_TRUE(rotating_log_write(**a, line).ok());
    // The views borrow from `lines`, which must stay unchanged until both batch calls are done.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    // In two calls, as the writer thread would take them.
    std::span<const std::string_view> all(views);
    // The result is the number of lines lost. 1234 and 1266 lines both exceed the 1024 pieces that
    // Linux takes in one writev, so each call can need more than one.
    EXPECT_EQ(rotating_log_write_lines(**b, all.first(1234)), 0u);
    EXPECT_EQ(rotating_log_write_lines(**b, all.subspan(1234)), 0u);
    EXPECT_EQ((*b)->current_size(), (*a)->current_size()) << c.max_size;
    ASSERT_EQ(log_files(together.path()), log_files(one_by_one.path())) << c.max_size;
    for (const auto& name : log_files(one_by_one.path())) {
      EXPECT_EQ(read_file(together / name), read_file(one_by_one / name)) << c.max_size << " " << name;
    }
  }
}

TEST(LogRotation, LinesWrittenTogetherWithoutAFileAreCountedLost) {
  TempDir dir;
  fs::create_directories(dir / "sorvanti.log");  // cannot be opened as a file
  RotatingLogWriter w(-1, dir.path(), 0, kMaxLogFileSize, kMaxLogFiles);
  std::vector<std::string_view> lines{"one\n", "", "two\n"};
  // Three lines go in but two are counted, because an empty line has nothing to lose.
  EXPECT_EQ(rotating_log_write_lines(w, lines), 2u);
  fs::remove(dir / "sorvanti.log");
  // The same writer recovers by itself once the path is free; it opens a new file, and the earlier
  // lost lines are not written later.
  EXPECT_EQ(rotating_log_write_lines(w, lines), 0u);
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "one\ntwo\n");
}

// ---- the whole facility ----------------------------------------------------------------------

class LoggingSetup : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the writer thread has ended before the
  // folder is removed. It also runs after a failed setup and after a test that has already shut
  // down, so shutdown_logging must cope with both.
  void TearDown() override { shutdown_logging(); }
  TempDir dir;
};

TEST_F(LoggingSetup, LinesReachTheFileThroughTheWriterAndRotate) {
  LogOptions options = quiet_options("debug");
  // The lines are roughly 90 bytes each, so 1000 of them far exceed the 20,480 bytes that five
  // such files hold, and the oldest must fall away.
  options.max_file_size = 4096;
  ASSERT_TRUE(init_logging(dir.path(), options).ok());
  EXPECT_EQ(global_log_level(), Level::Debug);
  EXPECT_EQ(sv::log::max_level(), Level::Debug);
  for (int i = 0; i < 1000; ++i) SV_INFO("line {:04}", i);
  SV_TRACE("filtered out");
  // Without this wait the files could be read while lines are still in the queue.
  ASSERT_TRUE(flush_logs());

  fs::path logs = log_dir(dir.path());
  EXPECT_EQ(log_files(logs), (std::vector<std::string>{"sorvanti.log", "sorvanti.log.1", "sorvanti.log.2",
                                                       "sorvanti.log.3", "sorvanti.log.4"}));
  std::vector<std::string> all;
  // From oldest to newest, so that the collected lines come out in the order they were written.
  for (const char* name : {"sorvanti.log.4", "sorvanti.log.3", "sorvanti.log.2", "sorvanti.log.1", "sorvanti.log"}) {
    EXPECT_LE(fs::file_size(logs / name), 4096u) << name;
    for (auto& l : lines_of(read_file(logs / name))) all.push_back(l);
  }
  ASSERT_FALSE(all.empty());
  // The newest lines are kept, in order, each in the file layout.
  std::regex layout(R"(^\S+  INFO ThreadId\(\d{2,}\) sorvanti::tests::logging: \d+: line (\d{4})$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all.back(), m, layout)) << all.back();
  EXPECT_EQ(m[1], "0999");
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(std::regex_match(all[i], m, layout)) << all[i];
    EXPECT_EQ(std::stoi(m[1]), 1000 - static_cast<int>(all.size()) + static_cast<int>(i));
  }
  EXPECT_EQ(read_file(logs / "sorvanti.log").find("filtered out"), std::string::npos);
}

TEST_F(LoggingSetup, FilterFromTheEnvironmentVariable) {
  // This test leaves read_environment at its default, unlike those using quiet_options, so the
  // variable decides the filter.
  test_support::EnvVar env("SORVANTI_LOG", "warn,sorvanti::tests=debug");
  LogOptions options;
  options.console = false;
  ASSERT_TRUE(init_logging(dir.path(), options).ok());
  // The variable holds a list and not one level name, so the global level falls back to Info even
  // though the filter is set from the list.
  EXPECT_EQ(global_log_level(), Level::Info);
  SV_DEBUG("kept debug");
  // Its target is not below sorvanti::tests, so the bare `warn` applies and holds it back.
  sv::log::write(Level::Info, "sorvanti::other", 7, "dropped info");
  sv::log::write(Level::Warn, "sorvanti::other", 8, "kept warn", {{"k", "v"}});
  ASSERT_TRUE(flush_logs());
  std::string text = read_file(log_dir(dir.path()) / "sorvanti.log");
  EXPECT_NE(text.find("DEBUG"), std::string::npos);
  EXPECT_NE(text.find("kept debug"), std::string::npos);
  EXPECT_EQ(text.find("dropped info"), std::string::npos);
  EXPECT_NE(text.find(" WARN ThreadId("), std::string::npos);
  EXPECT_NE(text.find("sorvanti::other: 8: kept warn k=v\n"), std::string::npos);
}

TEST_F(LoggingSetup, LibraryLinesPassTheLibraryMaximumAndTheFilter) {
  ASSERT_TRUE(init_logging(dir.path(), quiet_options("info,velka=debug")).ok());
  {
    // Shadows the file's own target, so the library macros in this block log as velka::client.
    constexpr std::string_view kLogTarget = "velka::client";
    SV_LIB_DEBUG("library debug one");
    // Lowers the library maximum while the filter still allows Debug for this target. The next
    // debug line must be stopped by the maximum alone.
    sv::log::set_max_level(Level::Info);  // what a client with global level Info does
    SV_LIB_DEBUG("library debug two");
    SV_LIB_INFO("library info");
  }
  ASSERT_TRUE(flush_logs());
  std::string text = read_file(log_dir(dir.path()) / "sorvanti.log");
  EXPECT_NE(text.find("velka::client: "), std::string::npos);
  EXPECT_NE(text.find("library debug one"), std::string::npos);
  EXPECT_EQ(text.find("library debug two"), std::string::npos);
  EXPECT_NE(text.find("library info"), std::string::npos);
}

TEST_F(LoggingSetup, TruncateEmptiesTheOpenFileAndLaterLinesLandInIt) {
  // Content from an earlier run, so that clearing is shown to remove old text as well as lines
  // from this run.
  write_file(log_dir(dir.path()) / "sorvanti.log", std::string(1000, 'o') + "\n");
  ASSERT_TRUE(init_logging(dir.path(), quiet_options()).ok());
  SV_INFO("before clearing");
  // The line above may still be queued at this point. Clearing has to take its place after it, or
  // the line would turn up in the emptied file.
  ASSERT_TRUE(truncate_current_log().ok());
  SV_INFO("after clearing");
  ASSERT_TRUE(flush_logs());
  std::string text = read_file(log_dir(dir.path()) / "sorvanti.log");
  EXPECT_EQ(text.find("before clearing"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1000, 'o')), std::string::npos);
  // Exactly one line also rules out leftovers that the two searches above would miss.
  EXPECT_EQ(lines_of(text).size(), 1u);
  EXPECT_NE(text.find("after clearing"), std::string::npos);
}

TEST_F(LoggingSetup, QueuedLinesAreWrittenBeforeShutdown) {
  ASSERT_TRUE(init_logging(dir.path(), quiet_options()).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) SV_INFO("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Called without a flush before it, so shutting down has to write out whatever is still queued.
  shutdown_logging();
  auto lines = lines_of(read_file(log_dir(dir.path()) / "sorvanti.log"));
  // 4 threads with 500 lines each. The number is exact, so one dropped line fails the test.
  EXPECT_EQ(lines.size(), 2000u);
  // Each thread's lines keep their order.
  std::regex layout(R"(thread (\d) line (\d+)$)");
  // The next line number expected from each thread. How the threads interleave is left open; only
  // the order within a thread is fixed.
  int next[4] = {0, 0, 0, 0};
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, layout)) << l;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << l;
    next[t] = std::stoi(m[2]) + 1;
  }
}

TEST_F(LoggingSetup, AFullQueueDropsNewLinesWithoutWaiting) {
  LogOptions options = quiet_options();
  // With room for 4 lines, a tight loop outruns the writer, which has to reach the disk.
  options.queue_capacity = 4;
  ASSERT_TRUE(init_logging(dir.path(), options).ok());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) SV_INFO("burst {}", i);
  // A generous bound: it is meant to catch a logger that waits for the queue, not to measure
  // speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(flush_logs());
  auto n = lines_of(read_file(log_dir(dir.path()) / "sorvanti.log")).size();
  EXPECT_GT(n, 0u);
  // Fewer lines than were logged proves that some were dropped, and the check before it that the
  // queue still delivered others.
  EXPECT_LT(n, 20000u);
}

TEST_F(LoggingSetup, ALogsFolderThatCannotBeMadeFails) {
  // A plain file where the folder belongs makes creating the folder fail, whatever rights the test
  // runs with.
  write_file(dir / "logs", "a file in the way");
  auto st = init_logging(dir.path(), quiet_options());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}

namespace {

// A log whose last line a crash tore, on a disk with no room: the log still opens (the program
// starts), and lines follow once there is room.
TEST(LogFile, ATornLastLineOnAFullDiskStillOpens) {
  TempDir dir;
  write_file(dir / "sorvanti.log", "a line torn by a crash");
  const auto size = fs::file_size(dir / "sorvanti.log");
  // The size limit and the ignored signal apply to a whole process, so a child takes them on and
  // the test run stays unaffected.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No byte may be added to any file: what a full disk does to a write.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit equals the present file size, so adding even the missing line break fails. With
    // SIGXFSZ ignored, the write returns an error instead of ending the process.
    struct rlimit limit{static_cast<rlim_t>(size), static_cast<rlim_t>(size)};
    // Leaving through _exit skips destructors and exit handlers, so the child does not remove the
    // folder its parent still needs. Code 3 means the setup failed, 4 that opening did.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto w = RotatingLogWriter::open(dir.path(), kMaxLogFileSize, kMaxLogFiles);
    ::_exit(w.ok() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Separates a child ended by a signal from one that exited; the exit code has a meaning only in
  // the second case.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Opening must leave the torn text as it was, neither truncated nor moved aside.
  EXPECT_EQ(read_file(dir / "sorvanti.log"), "a line torn by a crash");
}

}  // namespace
