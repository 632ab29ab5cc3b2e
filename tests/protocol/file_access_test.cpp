/*
 * Checks which files an agent can read and write through the client, how line ranges are cut, and
 * how long or secret values are kept out of logs. The file tests run on a real temporary tree with
 * one allowed folder, a sibling folder outside it, and symbolic links that lead from the first to
 * the second. A FileHandler made for the allowed folder carries the folder list, the size limit
 * and the read-only flag, and is passed either straight to the read and write functions or to the
 * message handler through Harness. In the second case both the reply to the agent and the tool
 * call shown to the application are checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;
using namespace inbound;
using namespace acp;
using acp::internals::FileHandler;

// Builds a new tree for each test and deletes it afterwards. Only proj is meant to be reachable;
// outside stands for the rest of the disk.
struct TempTree : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's trees.
    root = fs::temp_directory_path() /
           ("pinbound-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run with the same process id must go first, because creating a
    // symbolic link over an existing one throws.
    fs::remove_all(root);
    fs::create_directories(root / "proj" / "docs");
    fs::create_directories(root / "outside");
    put(root / "proj" / "notes.txt", "a\nb\nc\n");
    put(root / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(root / "outside", root / "proj" / "link");
    // The target of this link doesn't exist yet, so a write that followed it would create new.txt
    // in the outside folder.
    fs::create_symlink(root / "outside" / "new.txt", root / "proj" / "dangling");
  }
  // remove_all deletes symbolic links themselves and doesn't follow them.
  void TearDown() override { fs::remove_all(root); }
  static void put(const fs::path& p, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before put returns. Binary mode keeps byte counts exact for the size limit test.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A success gives an empty string, so a read that should have been refused fails the comparison
  // with the expected error.
  std::string error_of(const VResult<std::string>& r) { return r ? "" : r.error().display(); }
};

TEST_F(TempTree, ReadsOnlyInsideAllowedFolders) {
  // With no folder list given, the root folder itself is the allowed one.
  auto h = FileHandler::make(root / "proj", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(*internals::read_text_file(h, "notes.txt", std::nullopt, std::nullopt), "a\nb\nc\n");
  struct Case {
    std::string path;
    std::string error;
  };
  // proj-other begins with the same characters as proj, so comparing paths as plain strings would
  // let it in. It doesn't exist either, yet the error is a denial, which shows that access is
  // decided before the file is opened. The empty path resolves to the root, which is allowed but
  // is no file.
  std::vector<Case> refused = {
      {"../outside/secret.txt", "validation error: Access denied: ../outside/secret.txt"},
      {(root / "outside" / "secret.txt").string(),
       "validation error: Access denied: " + (root / "outside" / "secret.txt").string()},
      {"link/secret.txt", "validation error: Access denied: link/secret.txt"},
      {(root / "proj-other" / "x").string(),
       "validation error: Access denied: " + (root / "proj-other" / "x").string()},
      {"", "validation error: Not a file: "},
      {"docs", "validation error: Not a file: docs"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(internals::read_text_file(h, c.path, std::nullopt, std::nullopt)), c.error);
  }
  // Only the prefix is compared, since the rest of the text may differ between systems.
  EXPECT_EQ(error_of(internals::read_text_file(h, "missing.txt", std::nullopt, std::nullopt))
                .rfind("io error: ", 0),
            0u);

  // A relative entry such as docs is taken from the root. The limit of 4 bytes is inclusive:
  // "1234" is read, "12345" is refused.
  auto docs_only = FileHandler::make(root / "proj", std::vector<fs::path>{"docs"}, 4, std::nullopt);
  put(root / "proj" / "docs" / "x.md", "1234");
  EXPECT_EQ(*internals::read_text_file(docs_only, "docs/x.md", std::nullopt, std::nullopt), "1234");
  EXPECT_EQ(error_of(internals::read_text_file(docs_only, "notes.txt", std::nullopt, std::nullopt)),
            "validation error: Access denied: notes.txt");
  put(root / "proj" / "docs" / "x.md", "12345");
  EXPECT_EQ(error_of(internals::read_text_file(docs_only, "docs/x.md", std::nullopt, std::nullopt)),
            "validation error: File too large: 5 bytes (max: 4)");
  // An empty list allows nothing, unlike an absent list, which allows the root.
  auto none = FileHandler::make(root / "proj", std::vector<fs::path>{}, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of(internals::read_text_file(none, "notes.txt", std::nullopt, std::nullopt)),
            "validation error: Access denied: notes.txt");
}

TEST(LineSelection, ClampsInsteadOfFailing) {
  using internals::select_lines;
  const std::string t = "a\nb\nc\n";
  const auto N = std::nullopt;
  // Lines count from 1. When the limit ends the selection, the newline after the last line is
  // dropped, giving "b"; without a limit the text runs to its end with its newlines.
  EXPECT_EQ(select_lines(t, 2, 1), "b");
  EXPECT_EQ(select_lines(t, 2, N), "b\nc\n");
  EXPECT_EQ(select_lines(t, N, 0), "");
  EXPECT_EQ(select_lines(t, 0, 2), "a\nb");
  // Only the newline separates lines, so the carriage return stays in the result.
  EXPECT_EQ(select_lines("a\r\nb", 1, 1), "a\r");
  EXPECT_EQ(select_lines("a\nb", 5, N), "");
  // Start index 1 plus UINT64_MAX wraps to 0 in 64-bit arithmetic, so the end must be clamped to
  // the text and not simply added up.
  EXPECT_EQ(select_lines("a\nb", 2, UINT64_MAX), "b");
  EXPECT_EQ(select_lines("", UINT64_MAX, UINT64_MAX), "");
}

TEST_F(TempTree, WritesCreateFoldersAndRefuseEscapes) {
  auto h = FileHandler::make(root / "proj", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(internals::write_text_file(h, "out/new/file.txt", "one"));
  // The second write replaces the whole content: the file then holds "2", not "2ne".
  EXPECT_TRUE(internals::write_text_file(h, "out/new/file.txt", "2"));
  EXPECT_EQ(*internals::read_text_file(h, "out/new/file.txt", std::nullopt, std::nullopt), "2");
  EXPECT_EQ(internals::write_text_file(h, "dangling", "x").error().display(),
            "validation error: Access denied: dangling");
  // The denial alone isn't enough: opening the link before checking it would already have created
  // this file.
  EXPECT_FALSE(fs::exists(root / "outside" / "new.txt"));
  EXPECT_EQ(internals::write_text_file(h, "link/evil.txt", "x").error().display(),
            "validation error: Access denied: link/evil.txt");
  // The read-only flag is checked before the path, so even a path outside the root gets the
  // read-only message.
  auto ro = FileHandler::make(root / "proj", std::nullopt, std::nullopt, true);
  EXPECT_EQ(internals::write_text_file(ro, "/etc/passwd", "x").error().display(),
            "validation error: File system is read-only");
}

TEST_F(TempTree, HandlerAnswersFileRequests) {
  Harness off;
  off.run({request(1, "fs/read_text_file", {{"path", "notes.txt"}})});
  EXPECT_EQ(off.answers.at(0),
            R"({"error":{"code":-32603,"message":"File system access not configured"},"id":1,"jsonrpc":"2.0"})");

  Harness h;
  h.file_handler = FileHandler::make(root / "proj", std::nullopt, std::nullopt, std::nullopt);
  h.run({request(1, "fs/read_text_file", {{"path", "notes.txt"}, {"line", 2}, {"limit", 1.0}}),
         request(2, "fs/write_text_file", {{"path", "w.txt"}, {"content", "hi"}}),
         request(3, "fs/read_text_file", {{"path", "../outside/secret.txt"}})});
  // Comparing whole strings works because nlohmann::json keeps object keys sorted, so dump() has
  // one fixed key order.
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"id":1,"jsonrpc":"2.0","result":{"content":"b\nc\n"}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"success":true}})",
      R"({"error":{"code":-32603,"message":"validation error: Access denied: ../outside/secret.txt"},"id":3,"jsonrpc":"2.0"})"}));
  auto ms = h.messages();
  // Three requests give two messages: the refused read is answered to the agent but isn't shown to
  // the application as a tool call.
  ASSERT_EQ(ms.size(), 2u);
  const auto& read = std::get<ToolCall>(ms[0]);
  EXPECT_EQ(read.id, "fs_read");
  EXPECT_EQ(read.label, "read notes.txt");
  EXPECT_EQ(read.status, ToolCallStatus::Completed);
  EXPECT_EQ(read.tool_name, "fs/read_text_file");
  EXPECT_EQ(std::get<ToolCall>(ms[1]).label, "write w.txt");
}

TEST(LogRedaction, SecretsHiddenAndLongValuesCut) {
  json frame = {{"method", "authenticate"},
                {"params", {{"methodId", "velka"},
                            {"methodInfo", {{"api_key", "sk-1"}, {"base_url", "u"}}}}}};
  std::string text = utils::log_text(frame, false);
  EXPECT_EQ(text.find("sk-1"), std::string::npos);
  // The whole methodInfo object is replaced by a marker, so its harmless fields vanish along with
  // the key.
  EXPECT_NE(text.find("\"methodInfo\":\"[redacted]\""), std::string::npos);
  json mcp = {{"mcpServers", {{{"name", "gh"}, {"env", {{{"name", "TOKEN"}, {"value", "ghp_x"}}}}}}},
              {"api_key", "k"},
              {"content", std::string(5000, 'x')}};
  std::string t2 = utils::log_text(mcp, false, 100);
  EXPECT_EQ(t2.find("ghp_x"), std::string::npos);
  EXPECT_NE(t2.find("\"name\":\"TOKEN\""), std::string::npos);
  // The search includes the quotes, since a bare k also occurs in the field name api_key.
  EXPECT_EQ(t2.find("\"k\""), std::string::npos);
  EXPECT_NE(t2.find("... (5000 bytes)"), std::string::npos);
  EXPECT_LT(t2.size(), 400u);
  // Each é takes two bytes in UTF-8, so a cut at 3 would split the second one. The cut moves back
  // to 2 bytes, and the note gives the full 6.
  EXPECT_EQ(utils::truncate_for_log("ééé", 3), "é... (6 bytes)");
}

}  // namespace
