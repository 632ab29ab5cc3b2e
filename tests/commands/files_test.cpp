// The template and log commands on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/logs.h"
#include "ipc_fixture.h"
#include "test_support.h"
#include "sorvanti/logging.h"
#include "sorvanti/clock.h"

namespace {

using namespace ipc_test;

using test_support::read_file;
using test_support::write_file;
using sorvanti::commands::select_lines;

// Runs the template and log commands through the application's dispatcher and checks both the
// answer and what is left on disk. The template tests share a workspace folder that Templates adds
// to IpcApp, and tmpl builds their payload, with quotes in the title and spare white space in the
// prompt to exercise the written form. The log tests use IpcApp directly and place their files in
// logs_dir() before calling. A refused command answers with ok false and the message as a plain
// string, so messages are compared as values.
json tmpl(const std::string& id, json created = nullptr) {
  json t = {{"id", id}, {"title", "Daily \"report\""}, {"description", ""}, {"prompt", "  Summarise today.\n\n"},
            {"scope", "workspace"}};
  if (!created.is_null()) t["createdAt"] = created;
  return t;
}

class Templates : public IpcApp {
 protected:
  void SetUp() override {
    // The base SetUp assigns root_, so it has to run first; with root_ still empty, ws_ would be
    // the relative path "ws".
    IpcApp::SetUp();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
  }
  // Only builds the path and creates nothing, which lets a test check that a refused command left
  // no .velka folder behind.
  fs::path commands() const { return ws_ / ".velka" / "commands"; }
  fs::path ws_;
};

TEST_F(Templates, WriteReplacesOlderFilesAfterTheNewOneIsWritten) {
  // Two older single-file forms of the id x, which the write must remove, and a file of another
  // id, which it must leave alone.
  write_file(commands() / "x.json", "old");
  write_file(commands() / "x.yml", "old");
  write_file(commands() / "other.yml", "keep");
  // "../x" is reduced to "x".
  auto a = call("workspace_template_write", json{{"workspacePath", "  " + ws_.string() + " "}, {"template", tmpl("../x", 42)}});
  ASSERT_TRUE(a.ok) << a.value;
  fs::path file = commands() / "x" / "template.yml";
  // The whole object is compared, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(a.value, (json{{"ok", true}, {"status", 0}, {"stdout", "Wrote " + file.string()}, {"stderr", ""}}));
  // The quotes in the title come out escaped and createdAt stays a bare number. The prompt "
  // Summarise today.\n\n" keeps its two leading spaces, while its two line feeds become one at the
  // end of the file.
  EXPECT_EQ(read_file(file),
            "---\nid: \"x\"\ntitle: \"Daily \\\"report\\\"\"\ndescription: \"\"\ncreatedAt: 42\n---\n\n  Summarise today.\n");
  EXPECT_FALSE(fs::exists(commands() / "x.json"));
  EXPECT_FALSE(fs::exists(commands() / "x.yml"));
  EXPECT_TRUE(fs::exists(commands() / "other.yml"));

  // Without createdAt the current time is used.
  auto before = sv::now_millis();
  ASSERT_TRUE(call("workspace_template_write", json{{"workspacePath", ws_.string()}, {"template", tmpl("y")}}).ok);
  auto text = read_file(commands() / "y" / "template.yml");
  auto at = text.find("createdAt: ");
  // This has to stop the test: with npos, at + 11 would wrap round to 10 and the number would be
  // read from the wrong place.
  ASSERT_NE(at, std::string::npos);
  // "createdAt: " is 11 characters long, and stoull stops at the line feed after the digits. The
  // clock was read before the call, so the stored time may equal it but not be smaller.
  EXPECT_GE(std::stoull(text.substr(at + 11)), before);
}

TEST_F(Templates, FailedWriteLosesNothing) {
  write_file(commands() / "z.json", "old");
  // template.yml cannot be replaced: a folder stands in its place.
  fs::create_directories(commands() / "z" / "template.yml" / "inner");
  // The id z also has an older z.json, which a successful write would remove. Here the write fails
  // first, so that file is still the only copy of the template.
  auto a = call("workspace_template_write", json{{"workspacePath", ws_.string()}, {"template", tmpl("z", 1)}});
  ASSERT_FALSE(a.ok);
  // rfind with position 0 matches only at the start, which makes this a prefix check; the reason
  // after the colon is left open.
  EXPECT_EQ(a.value.get<std::string>().rfind("Failed to write " + (commands() / "z" / "template.yml").string() + ": ", 0), 0u)
      << a.value;
  EXPECT_EQ(read_file(commands() / "z.json"), "old");
}

TEST_F(Templates, WorkspacePathMustBeAnExistingAbsoluteFolder) {
  struct Case {
    std::string path;
    std::string expected_prefix;
  } cases[] = {
      {"   ", "workspacePath is required"},
      {"relative/ws", "workspacePath must be an absolute path of an existing folder"},
      {(root_ / "missing").string(), "workspacePath must be an absolute path of an existing folder"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"workspace_template_write", "workspace_template_delete"}) {
      // One payload serves both commands: the write takes template, the delete takes templateId,
      // and the key a command does not use has to be tolerated.
      auto a = call(command, json{{"workspacePath", c.path}, {"template", tmpl("a", 1)}, {"templateId", "a"}});
      ASSERT_FALSE(a.ok) << command;
      EXPECT_EQ(a.value.get<std::string>().rfind(c.expected_prefix, 0), 0u) << command << ": " << a.value;
    }
  }
  // A refused path must not be created as a side effect. The relative case is looked for under the
  // current directory, where it would have landed.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  // Cleaning the id leaves nothing of " ./. ", nor of "é" below, and an id that ends up empty is
  // refused as if it had not been given.
  auto bad_id = call("workspace_template_write", json{{"workspacePath", ws_.string()}, {"template", tmpl(" ./. ", 1)}});
  EXPECT_EQ(bad_id.value, "template.id is required");
  auto bad_del = call("workspace_template_delete", json{{"workspacePath", ws_.string()}, {"templateId", "é"}});
  EXPECT_EQ(bad_del.value, "templateId is required");
  // Both ids are refused before any folder is made in the workspace.
  EXPECT_FALSE(fs::exists(ws_ / ".velka"));
}

TEST_F(Templates, DeleteRemovesFilesAndTheEmptyFolder) {
  ASSERT_TRUE(call("workspace_template_write", json{{"workspacePath", ws_.string()}, {"template", tmpl("a", 1)}}).ok);
  write_file(commands() / "a.yaml", "legacy");
  // The id is trimmed, so " a " finds both forms of a: the folder written by the command and the
  // older a.yaml.
  auto a = call("workspace_template_delete", json{{"workspacePath", ws_.string()}, {"templateId", " a "}});
  ASSERT_TRUE(a.ok) << a.value;
  // The answer names a.yaml alone, although a/template.yml is removed by the same call.
  EXPECT_EQ(a.value["stdout"], "Deleted " + (commands() / "a.yaml").string());
  EXPECT_FALSE(fs::exists(commands() / "a"));
  EXPECT_FALSE(fs::exists(commands() / "a.yaml"));

  // A folder still holding another file stays.
  ASSERT_TRUE(call("workspace_template_write", json{{"workspacePath", ws_.string()}, {"template", tmpl("b", 1)}}).ok);
  write_file(commands() / "b" / "template.json", "{}");
  ASSERT_TRUE(call("workspace_template_delete", json{{"workspacePath", ws_.string()}, {"templateId", "b"}}).ok);
  // template.json inside the folder does not count as a file of the template, so it survives and
  // keeps the folder from being removed.
  EXPECT_TRUE(fs::exists(commands() / "b" / "template.json"));
  EXPECT_FALSE(fs::exists(commands() / "b" / "template.yml"));

  // A template that never existed.
  auto none = call("workspace_template_delete", json{{"workspacePath", ws_.string()}, {"templateId", "nope"}});
  // Deleting what is not there is a success, and the answer then names the path where the template
  // would have been.
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value["stdout"], "Deleted " + (commands() / "nope" / "template.yml").string());
}

// ---- logs ------------------------------------------------------------------------------------


TEST_F(IpcApp, LogCommandsWithoutALogFolder) {
  // A missing folder is an ordinary state: the list is empty and clearing answers null, while
  // reading a named file is an error.
  auto list = call("log_list_files");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value, json::array());
  auto clear = call("log_clear");
  ASSERT_TRUE(clear.ok);
  EXPECT_TRUE(clear.value.is_null());
  auto read = call("log_read_file", json{{"request", {{"filename", "sorvanti.log"}}}});
  EXPECT_EQ(read.value, "Log file not found");
  auto path = call("log_get_path");
  ASSERT_TRUE(path.ok);
  EXPECT_EQ(path.value, logs_dir().string());
  // None of the four commands may create the folder, not even the one that answers with its path.
  EXPECT_FALSE(fs::exists(logs_dir()));
}

// File times use a clock of their own, so the seconds are converted from system time. Whole
// seconds make the value comparable with "modified" in the list.
void set_mtime(const fs::path& p, std::time_t secs) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(secs)));
}

TEST_F(IpcApp, ListAndClearOnlyTouchLogFiles) {
  write_file(logs_dir() / "sorvanti.log", "current\n");
  write_file(logs_dir() / "sorvanti.log.1", "older\n");
  write_file(logs_dir() / "sorvanti-old.log", "x");
  // Differs from sorvanti.log only in case, so the test needs a file system that keeps the two
  // names apart.
  write_file(logs_dir() / "Sorvanti.log", "capital");
  write_file(logs_dir() / "other.txt", "other");
  fs::create_directories(logs_dir() / "sorvanti-dir.log");
  set_mtime(logs_dir() / "sorvanti.log", 2000000000);
  set_mtime(logs_dir() / "sorvanti-old.log", 1000000000);

  auto list = call("log_list_files");
  ASSERT_TRUE(list.ok) << list.value;
  // Newest first: by name, sorvanti-old.log would lead, since '-' sorts before '.'. The size is in
  // bytes, 8 for "current\n" with its line feed. The numbered file, the capitalised name,
  // other.txt and the folder named like a log are left out.
  EXPECT_EQ(list.value, (json::array({{{"name", "sorvanti.log"}, {"size", 8}, {"modified", 2000000000}},
                                      {{"name", "sorvanti-old.log"}, {"size", 1}, {"modified", 1000000000}}})));

  // Reading is not limited to the names the list shows.
  auto older = call("log_read_file", json{{"request", {{"filename", "sorvanti.log.1"}}}});
  EXPECT_EQ(older.value, "older\n");

  ASSERT_TRUE(call("log_clear").ok);
  // sorvanti.log stays (emptied) for the writer that holds it; the other log file is gone.
  EXPECT_TRUE(fs::exists(logs_dir() / "sorvanti.log"));
  EXPECT_EQ(fs::file_size(logs_dir() / "sorvanti.log"), 0u);
  EXPECT_FALSE(fs::exists(logs_dir() / "sorvanti-old.log"));
  // These are the entries the list left out, so clearing follows the same choice of files.
  for (const char* kept : {"sorvanti.log.1", "Sorvanti.log", "other.txt", "sorvanti-dir.log"}) {
    EXPECT_TRUE(fs::exists(logs_dir() / kept)) << kept;
  }
}

TEST_F(IpcApp, ReadFileSelectsLinesAndRefusesNamesOutsideTheFolder) {
  write_file(logs_dir() / "sorvanti.log", "a\r\nb\nc\nd");
  write_file(logs_dir() / "sub" / "x.log", "in sub");
  write_file(root_ / "secret.txt", "secret");
  write_file(logs_dir() / "bad.log", "\xff\xfe");
  // Neither link has ".." in its name, so checking the text of the name is not enough; the place
  // it resolves to has to be inside the folder.
  fs::create_symlink(root_ / "secret.txt", logs_dir() / "link.log");
  fs::create_directory_symlink(root_, logs_dir() / "up");
  // A FIFO nobody writes to: opening it for a plain read would block the command thread.
  ASSERT_EQ(::mkfifo((logs_dir() / "pipe.log").c_str(), 0600), 0);

  // offset counts lines from 0 and limit is a number of lines: 1 and 2 on a, b, c, d give "b\nc"
  // with no line feed after the last. An offset without a limit is ignored and the file comes back
  // unchanged, CR LF included. Starting past the end gives empty text, not an error, and offset
  // plus limit may exceed 64 bits.
  struct Case {
    json request;
    bool ok;
    // For a refused row this is the entire message. The name with a NUL is built with its length
    // of 14, because a plain literal would end at the NUL and name the valid sorvanti.log.
    std::string expected;
  } cases[] = {
      {{{"filename", "sorvanti.log"}, {"offset", 1}, {"limit", 2}}, true, "b\nc"},
      {{{"filename", "sorvanti.log"}, {"offset", 1}}, true, "a\r\nb\nc\nd"},
      {{{"filename", "sorvanti.log"}, {"offset", 10}, {"limit", 5}}, true, ""},
      {{{"filename", "sorvanti.log"}, {"offset", 0}, {"limit", 0}}, true, ""},
      {{{"filename", "sorvanti.log"}, {"offset", 3}, {"limit", 9}}, true, "d"},
      {{{"filename", "sorvanti.log"}, {"offset", 2}, {"limit", UINT64_MAX}}, true, "c\nd"},
      {{{"filename", "sorvanti.log"}, {"offset", UINT64_MAX}, {"limit", UINT64_MAX}}, true, ""},
      {{{"filename", "sub/x.log"}}, true, "in sub"},
      {{{"filename", "../secret.txt"}}, false, "Invalid filename"},
      {{{"filename", "sub/../../secret.txt"}}, false, "Invalid filename"},
      {{{"filename", (root_ / "secret.txt").string()}}, false, "Invalid filename"},
      {{{"filename", std::string("sorvanti.log\0x", 14)}}, false, "Invalid filename"},
      {{{"filename", "link.log"}}, false, "Invalid filename"},
      {{{"filename", "up/secret.txt"}}, false, "Invalid filename"},
      {{{"filename", "missing.log"}}, false, "Log file not found"},
      {{{"filename", "sub"}}, false, "Failed to read log file: Is a directory (os error 21)"},
      {{{"filename", "bad.log"}}, false, "Failed to read log file: stream did not contain valid UTF-8"},
      {{{"filename", "bad.log"}, {"offset", 0}, {"limit", 1}}, false,
       "Failed to read log file: stream did not contain valid UTF-8"},
      {{{"filename", "pipe.log"}}, false, "Failed to read log file: not a regular file"},
      {{{"filename", "pipe.log"}, {"offset", 0}, {"limit", 1}}, false, "Failed to read log file: not a regular file"},
      // The command thread still answers after it.
      {{{"filename", "sub/x.log"}}, true, "in sub"},
  };
  for (const auto& c : cases) {
    auto a = call("log_read_file", json{{"request", c.request}});
    EXPECT_EQ(a.ok, c.ok) << c.request.dump();
    EXPECT_EQ(a.value, c.expected) << c.request.dump();
  }
}

// A large log read in pieces, as the logs tab reads it: the file is read in pieces of its own, so
// lines, CR LF pairs and two-byte characters fall across their edges; the pieces joined give the
// same lines as the whole text, and a bad byte far past the lines asked for still fails the read.
TEST_F(IpcApp, ALargeLogReadInPiecesGivesTheSameLinesAsTheWholeText) {
  std::string text;
  // The run of x grows from 0 to 96 and starts over, so line ends keep shifting against any fixed
  // read size. Every fifth line ends in a two-byte character and CR LF.
  for (int i = 0; text.size() < 3'500'000; ++i) {
    text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') +
            (i % 5 == 0 ? "\xC3\xA9\r\n" : "\n");
  }
  text += "no line feed at the end";
  write_file(logs_dir() / "sorvanti-big.log", text);
  std::string joined;
  const std::uint64_t piece = 7'001;
  for (std::uint64_t offset = 0;; offset += piece) {
    auto a = call("log_read_file", json{{"request", {{"filename", "sorvanti-big.log"}, {"offset", offset},
                                                     {"limit", piece}}}});
    ASSERT_TRUE(a.ok) << a.value;
    const std::string part = a.value.get<std::string>();
    // No line in the text is blank, so an empty piece can only mean that the offset is past the
    // last line.
    if (part.empty()) break;
    // A piece has no line feed after its last line, so the one between two pieces is put back
    // here.
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  // Compared with the same selection made in memory, not with text itself, so that line ends are
  // treated alike on both sides.
  EXPECT_EQ(joined, select_lines(text, 0, UINT64_MAX));
  EXPECT_EQ(joined.substr(joined.size() - 23), "no line feed at the end");

  // Pieces read out of order, and after the file grew, are the file's lines as it is then (a
  // piece does not start from where an earlier read of another state of the file ended).
  auto piece_at = [&](std::uint64_t offset, std::uint64_t limit) {
    auto a = call("log_read_file", json{{"request", {{"filename", "sorvanti-big.log"}, {"offset", offset},
                                                     {"limit", limit}}}});
    // ASSERT_TRUE cannot be used here, because it returns without a value and this lambda returns
    // a string.
    EXPECT_TRUE(a.ok) << a.value;
    return a.value.get<std::string>();
  };
  // 14,002 is the start of the third piece read above, 7,001 then goes backwards, and 7,006
  // continues exactly where the five lines from 7,001 ended.
  EXPECT_EQ(piece_at(14'002, 3), select_lines(text, 14'002, 3));
  EXPECT_EQ(piece_at(7'001, 5), select_lines(text, 7'001, 5));
  EXPECT_EQ(piece_at(7'006, 2), select_lines(text, 7'006, 2));
  const std::string longer = "first\n" + text + "\nlast";
  write_file(logs_dir() / "sorvanti-big.log", longer);
  EXPECT_EQ(piece_at(7'008, 4), select_lines(longer, 7'008, 4));
  EXPECT_EQ(piece_at(0, 2), select_lines(longer, 0, 2));

  write_file(logs_dir() / "sorvanti-big.log", text + "\n\xFF");
  auto bad = call("log_read_file", json{{"request", {{"filename", "sorvanti-big.log"}, {"offset", 0}, {"limit", 1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Failed to read log file: stream did not contain valid UTF-8");
}

TEST_F(IpcApp, ClearGoesThroughTheLogWriterAndFrontendLinesAreFiltered) {
  sv::logging::LogOptions options;
  // Keeps the environment from changing the filter, on which the dropped lines below depend.
  options.read_environment = false;
  options.filter = "info";
  options.console = false;
  ASSERT_TRUE(sv::logging::init_logging(data_dir(), options).ok());
  // Shuts logging down on an early return from a failed assertion too, and before TearDown stops
  // the application.
  struct Cleanup {
    ~Cleanup() { sv::logging::shutdown_logging(); }
  } cleanup;

  auto line = [&](const std::string& level, const std::string& message, json context = nullptr) {
    json request = {{"level", level}, {"message", message}};
    if (!context.is_null()) request["context"] = context;
    auto a = call("log_write_frontend", json{{"request", request}});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  };
  line("warn", "before clear");
  // The file is read directly, so the lines have to be flushed to it first.
  ASSERT_TRUE(sv::logging::flush_logs());
  EXPECT_NE(read_file(logs_dir() / "sorvanti.log").find("before clear"), std::string::npos);

  ASSERT_TRUE(call("log_clear").ok);
  line("warn", "after clear", json{{"a", 1}});
  // Level names are matched by exact case: "WARN" is taken as trace, which is below info, and the
  // line is dropped although the command succeeds.
  line("WARN", "upper case is trace");
  line("debug", "below the filter");
  ASSERT_TRUE(sv::logging::flush_logs());
  auto text = read_file(logs_dir() / "sorvanti.log");
  EXPECT_EQ(text.find("before clear"), std::string::npos) << text;
  EXPECT_NE(text.find("after clear"), std::string::npos) << text;
  EXPECT_NE(text.find("context={\"a\":1}"), std::string::npos) << text;
  EXPECT_NE(text.find("frontend"), std::string::npos) << text;
  EXPECT_EQ(text.find("upper case is trace"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the filter"), std::string::npos) << text;
  // The file the writer holds is the one in the folder: nothing was written past a deleted file.
  auto list = call("log_list_files");
  ASSERT_EQ(list.value.size(), 1u);
  // Holds only while nothing is logged between reading the text and listing the folder.
  EXPECT_EQ(list.value[0]["size"], text.size());
}

}  // namespace
