// template.yml: the writer, the reader, round trips, and listing a commands folder.
#include <gtest/gtest.h>

#include <set>

#include "sorvanti/clock.h"
#include "workspace/builtin_templates.h"
#include "workspace/templates.h"
#include "workspace_support.h"

namespace {

using namespace workspace_test;
namespace ws = sorvanti::workspace;

// The id is fixed at t1 and created_at defaults to 5. A non-zero stamp matters because the reader
// puts the time of reading in place of a missing one, so a round trip that lost the 5 would show.
ws::WorkspaceTemplate make(std::string title, std::string description, std::string prompt, std::uint64_t at = 5) {
  return {"t1", std::move(title), std::move(description), std::move(prompt), at};
}

TEST(TemplateFile, WriterForm) {
  // An empty description still gets its line, as a quoted empty value. Text values are quoted, the
  // number is bare, one blank line parts the closing fence from the prompt, and the file ends in a
  // line break.
  EXPECT_EQ(ws::render_template_file({"tmpl_1", "Daily report", "", "Summarise today.", 1700000000000}),
            "---\nid: \"tmpl_1\"\ntitle: \"Daily report\"\ndescription: \"\"\ncreatedAt: 1700000000000\n---\n\nSummarise today.\n");
  // Tab, line feed, carriage return, quote and backslash become two-character escapes, while the
  // byte 0x01 and the accented letter pass through unchanged. The g after \x01 is not a hex digit,
  // so it ends the escape in the C++ literal.
  EXPECT_EQ(ws::quote_template_value("a\tb\nc\rd\"e\\f\x01g\u00e9"), "\"a\\tb\\nc\\rd\\\"e\\\\f\x01g\u00e9\"");
  // Trailing white space of the prompt is dropped, leading white space stays.
  const std::string text = ws::render_template_file(make("T", "", "  p\u3000\n\n"));
  // The last 9 bytes are three dashes, two line breaks, two spaces, the p and one line break.
  // U+3000 takes three bytes in UTF-8, so the trimming has to know whole characters, not just
  // ASCII spaces.
  EXPECT_EQ(text.substr(text.size() - 9), "---\n\n  p\n");
}

// Whatever the writer writes, the reader gives back: values with quotes, backslashes and line
// breaks, and prompts of several lines, over many saves.
TEST(TemplateFile, RoundTripsAreExact) {
  // Each row holds text that could be mistaken for syntax: a backslash before n must not come back
  // as a line break, and a prompt line of three dashes must not end the front matter. No prompt
  // here starts or ends with white space, because the writer drops it at the end and the reader at
  // the start, so such a prompt could not come back exactly.
  const ws::WorkspaceTemplate cases[] = {
      make("Daily \"report\"", "say \"hi\"", "Line one\nLine \"two\"\n\tindented \\ back"),
      make("\"quoted\"", "\"", "\"prompt in quotes\""),
      make("'single'", "'", "'p'"),
      make("back\\slash\\", "\\", "C:\\path\\to\\file"),
      make("a\\\"b", "\\\\\"\"", "x"),
      make("two\nlines", "with\r\ncrlf", "first\n\nthird"),
      make("tab\there", "  padded  ", "p"),
      make("colon: inside", "key: value", "---\nnot a fence\n---"),
      make("标题 \u2028 sep", "描述", "请总结今天的工作；谢谢。"),
      make("\\n literal", "\\t", "\\n"),
      make("crlf prompt", "d", "line one\r\nline two\r\n\r\n\tthree\r\nfour"),
      make("lone cr", "d", "a\rb\r\nc"),
  };
  for (const auto& original : cases) {
    ws::WorkspaceTemplate current = original;
    // One save could hide a slow drift, such as one more backslash per pass. Each result feeds the
    // next save but is compared with the original, so small changes add up and show.
    for (int save = 0; save < 5; ++save) {
      auto read = ws::parse_template_file(ws::render_template_file(current));
      ASSERT_TRUE(read) << original.title;
      EXPECT_EQ(read->id, original.id);
      EXPECT_EQ(read->title, original.title) << "save " << save;
      EXPECT_EQ(read->description, original.description) << "save " << save;
      EXPECT_EQ(read->prompt, original.prompt) << "save " << save;
      EXPECT_EQ(read->created_at, original.created_at);
      current = *read;
    }
  }
}

TEST(TemplateFile, ReaderOfHandWrittenFiles) {
  // Taken before the first parse, so it is a lower bound for a created_at that the reader fills in
  // itself.
  const std::uint64_t before = sv::now_millis();
  // Some values are read leniently: +9 gives 9 and a quoted 12 gives 12, but -5 and a number above
  // 18446744073709551615, the 64-bit maximum, fall back to the time of reading. A repeated key
  // takes its later value, and a line without a colon is skipped. With CRLF throughout, the prompt
  // comes back with plain line feeds.
  struct Case {
    std::string text;
    // False covers a missing id, a blank title or prompt, and an opening or closing fence that is
    // absent or out of place. The columns after it are not compared then.
    bool valid;
    std::string title;
    std::string description;
    std::string prompt;
    std::uint64_t created;  // 0: the time of reading
  } cases[] = {
      {"---\nid: a\ntitle: Plain\ncreatedAt: 7\n---\n\nP\n", true, "Plain", "", "P", 7},
      {"---\r\nid: 'a'\r\ntitle: ''Single''\r\ndescription: \"\"d\"\"\r\ncreatedAt: \"12\"\r\n---\r\n\r\n  x\r\n  y  \r\n", true,
       "Single", "d", "x\n  y", 12},
      {"  ---  \nid: a\ntitle: T\ncreatedAt: +9\nno colon here\nother: ignored\ntitle: Later\n  ---\nP", true, "Later", "", "P", 9},
      {"---\nid: a\ntitle: T\ncreatedAt: -5\n---\nP", true, "T", "", "P", 0},
      {"---\nid: a\ntitle: T\ncreatedAt: 99999999999999999999\n---\nP", true, "T", "", "P", 0},
      {"---\nid: a\ntitle: T\n---\nP", true, "T", "", "P", 0},
      {"---\nid: a\ntitle: C:\\dir\\x\n---\nP", true, "C:\\dir\\x", "", "P", 0},
      {"---\nid: a\ntitle: \"unclosed \\\"\n---\nP", true, "unclosed \\", "", "P", 0},
      {"---\nid: a\ntitle: T\n---\n \n\t\n", false, "", "", "", 0},
      {"---\nid: a\ntitle: \n---\nP", false, "", "", "", 0},
      {"---\ntitle: T\n---\nP", false, "", "", "", 0},
      {"---\n---\nP", false, "", "", "", 0},
      {"---\nid: a\ntitle: T\nP", false, "", "", "", 0},
      {"id: a\n---\ntitle: T\n---\nP", false, "", "", "", 0},
      {"", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto t = ws::parse_template_file(c.text);
    ASSERT_EQ(t.has_value(), c.valid) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->title, c.title) << c.text;
    EXPECT_EQ(t->description, c.description) << c.text;
    EXPECT_EQ(t->prompt, c.prompt) << c.text;
    if (c.created) {
      EXPECT_EQ(t->created_at, c.created) << c.text;
    } else {
      EXPECT_GE(t->created_at, before) << c.text;
    }
  }
}

TEST(TemplateFile, SanitizedIds) {
  EXPECT_EQ(ws::sanitize_template_id("../Daily report!"), "Dailyreport");
  EXPECT_EQ(ws::sanitize_template_id(" ../x "), "x");
  // When no permitted character is left the result is nullopt, not an empty string, so a caller
  // can't end up with an empty folder name.
  EXPECT_EQ(ws::sanitize_template_id("会议纪要"), std::nullopt);
  EXPECT_EQ(ws::sanitize_template_id("\u3000"), std::nullopt);
  EXPECT_EQ(ws::sanitize_template_id("a-b_C9"), "a-b_C9");
}

TEST(TemplateFile, EmptyTitleOrPromptIsRefused) {
  EXPECT_EQ(ws::check_template_content(make("", "d", "p")).error(), "template.title is required");
  // A prompt of white space alone counts as empty, including the full-width space. The description
  // may be empty, as the last check shows.
  EXPECT_EQ(ws::check_template_content(make("T", "d", " \n\u3000")).error(), "template.prompt is required");
  EXPECT_TRUE(ws::check_template_content(make("T", "", "p")));
}

TEST(TemplateListing, OrderAndWhatIsPassedOver) {
  TempDir tmp;
  const fs::path dir = tmp / "commands";
  // The folder does not exist yet, and that gives an empty list, not an error.
  EXPECT_TRUE(ws::list_templates(dir)->empty());
  // Folder name and id are passed separately, so the ids in the result tell which file of a folder
  // was read.
  auto put = [&](const std::string& folder, const std::string& file, const std::string& id, std::uint64_t at) {
    write_file(dir / folder / file, ws::render_template_file({id, "T " + id, "", "P", at}));
  };
  put("b", "template.yml", "b", 10);
  put("a", "template.yml", "a", 10);
  put("c", "template.yml", "c", 30);
  // The hidden folder and the loose file below carry the stamp 99, so either would head the list
  // if it were not passed over.
  put(".hidden", "template.yml", "h", 99);
  write_file(dir / "flat.yml", ws::render_template_file({"flat", "T", "", "P", 99}));
  // A broken template.yml gives way to a valid template.yaml; then template.json.
  write_file(dir / "d" / "template.yml", "---\nid: d\ntitle: T\nno closing line\n");
  put("d", "template.yaml", "d-yaml", 20);
  put("e", "template.json", "e-json", 1);
  write_file(dir / "f" / "notes.txt", "nothing");
  auto list = ws::list_templates(dir);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  // Newest first: 30, 20, 10, 10, 1. The tie at 10 is settled by name, as b was written before a.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d-yaml", "a", "b", "e-json"}));
  EXPECT_EQ(ws::serialize_template_list({{"i", "t", "", "p", 3}}).dump(),
            R"([{"id":"i","title":"t","description":"","prompt":"p","createdAt":3}])");
}

// A cloned repository may carry a template.yml with bytes that are not UTF-8: that folder is
// passed over, the others still list, and the list can still be answered as JSON.
TEST(TemplateListing, FilesThatAreNotUtf8ArePassedOver) {
  TempDir tmp;
  // Must be set before global_templates_dir is called, so that the global folder lies inside the
  // temporary one.
  test_support::EnvVar home("HOME", (tmp / "home").string());
  const fs::path workspace = tmp / "ws";
  for (const fs::path& dir : {ws::workspace_templates_dir(workspace), *ws::global_templates_dir()}) {
    write_file(dir / "good" / "template.yml", ws::render_template_file({"good", "Good", "", "P", 7}));
    // The bytes 0xff and 0xfe can't occur in UTF-8, and 0xc3 opens a two-byte sequence that the
    // line break cuts short.
    write_file(dir / "bad" / "template.yml", "---\nid: bad\ntitle: T\xff\xfe\n---\n\nP\xc3\n");
    // A broken template.yml gives way to the folder's valid template.yaml, as any broken file does.
    write_file(dir / "mixed" / "template.yml", "---\nid: mixed\ntitle: \x80\n---\n\nP\n");
    write_file(dir / "mixed" / "template.yaml", ws::render_template_file({"mixed-yaml", "M", "", "P", 3}));
  }
  auto lists = {ws::list_workspace_templates(workspace.string()), ws::list_global_templates()};
  for (const auto& list : lists) {
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    for (const auto& t : *list) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"good", "mixed-yaml"}));
    EXPECT_NO_THROW((void)ws::serialize_template_list(*list).dump());
  }
}

TEST(BuiltinTemplates, TheTable) {
  auto table = ws::builtin_template_table();
  // Stops the test on a wrong size, since rows up to index 36 are read below.
  ASSERT_EQ(table.size(), 37u);
  EXPECT_EQ(table[0].id, "tmpl_interact_with_files");
  EXPECT_EQ(table[0].prompt,
            "Show me how to interact with files in this workspace. Include safe examples for reading, summarizing, and editing.");
  EXPECT_EQ(table[1].prompt, "Explain what skills are, how to use them, and how to create a new skill for this workspace.");
  EXPECT_EQ(table[2].title, "STAR Interview");
  EXPECT_NE(table[2].prompt.find("summary.md"), std::string_view::npos);
  EXPECT_NE(table[2].prompt.find("\n\n"), std::string_view::npos);
  EXPECT_EQ(table[36].id, "tmpl_change_log");
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    // The id serves as a folder name when the table is written out, so sanitizing must leave it
    // unchanged.
    EXPECT_TRUE(ws::sanitize_template_id(row.id) == std::string(row.id)) << row.id;
    if (i < 2) continue;
    // Chinese requests with numbered items separated by full-width semicolons; all but the
    // e-mail draft name the Markdown file to write.
    EXPECT_NE(row.prompt.find("1)"), std::string_view::npos) << row.id;
    EXPECT_NE(row.prompt.find("；2)"), std::string_view::npos) << row.id;
    EXPECT_NE(row.prompt.find("请"), std::string_view::npos) << row.id;
    // Comparing two truth values checks both directions: the e-mail draft must not name a Markdown
    // file, and the other rows from index 2 on must.
    EXPECT_EQ(row.prompt.find(".md") != std::string_view::npos, row.id != "tmpl_email_draft") << row.id;
    // Prompt 3 is the only one spread over paragraphs.
    EXPECT_EQ(row.prompt.find('\n') != std::string_view::npos, i == 2) << row.id;
  }
  EXPECT_NE(table[3].prompt.find("meeting_minutes_[日期].md"), std::string_view::npos);
  EXPECT_NE(table[36].prompt.find("Keep a Changelog"), std::string_view::npos);
}

TEST(BuiltinTemplates, WrittenInTableOrderAndReadBack) {
  TempDir tmp;
  const fs::path dir = tmp / "commands";
  fs::create_directories(dir);
  ASSERT_TRUE(ws::builtin_workspace_templates(dir));
  auto table = ws::builtin_template_table();
  std::uint64_t previous = 0;
  for (const auto& row : table) {
    auto t = ws::parse_template_file(read_file(dir / std::string(row.id) / "template.yml"));
    ASSERT_TRUE(t) << row.id;
    EXPECT_EQ(t->id, row.id);
    EXPECT_EQ(t->title, row.title);
    EXPECT_EQ(t->description, row.description);
    EXPECT_EQ(t->prompt, row.prompt);
    // Stamps may be equal, as several files can be written within one millisecond, but they must
    // not go backwards in table order.
    EXPECT_GE(t->created_at, previous) << row.id;
    previous = t->created_at;
  }
  // A row that overwrote another's folder or could not be listed would lower this count.
  EXPECT_EQ(ws::list_templates(dir)->size(), 37u);
}

}  // namespace
