// Skill names, the skills folder and its migration, and the description taken from SKILL.md.
#include <gtest/gtest.h>

#include "skills/skill_dirs.h"
#include "skills_support.h"

namespace {

using namespace skills_test;
using namespace sorvanti::skills;

// Each name goes through validate_skill_name, and one expected string serves for either the
// trimmed name or the exact error text.
TEST(SkillNames, KebabCaseOnly) {
  struct Case {
    std::string name;
    std::string result;  // the trimmed name, or the error text
    bool ok;
  };
  // Trimming comes before the checks: "   " counts as missing, not as badly formed, while the
  // inner space of "pdf tools" survives trimming and is refused.
  const std::vector<Case> cases = {
      {"  pdf-tools \t", "pdf-tools", true},
      {"\xc2\xa0pdf\xe3\x80\x80", "pdf", true},  // NBSP and U+3000 are white space too
      {"123", "123", true},
      {"a", "a", true},
      {"pdf--tools", "skill name must be kebab-case", false},
      {"-pdf", "skill name must be kebab-case", false},
      {"pdf-", "skill name must be kebab-case", false},
      {"-", "skill name must be kebab-case", false},
      {"Pdf", "skill name must be kebab-case", false},
      {"pdf_tools", "skill name must be kebab-case", false},
      {"pdf tools", "skill name must be kebab-case", false},
      {"技能", "skill name must be kebab-case", false},
      {"../x", "skill name must be kebab-case", false},
      {"   ", "skill name is required", false},
      {"", "skill name is required", false},
  };
  for (const auto& c : cases) {
    auto r = validate_skill_name(c.name);
    // Stops the whole test on a mismatch, because the next line reads the value or the error
    // according to c.ok and the result must hold that side.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.name;
  }
}

TEST(SkillsFolder, MigratesCreatesAndKeeps) {
  TempDir tmp;
  // Only the old folder: it moves into place.
  write_file(tmp / "p1" / ".velka" / "skill" / "a" / "SKILL.md", "x");
  auto r = skills_dir(tmp / "p1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, tmp / "p1" / ".velka" / "skills");
  EXPECT_TRUE(fs::exists(tmp / "p1" / ".velka" / "skills" / "a" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(tmp / "p1" / ".velka" / "skill"));
  // Both: both stay.
  fs::create_directories(tmp / "p2" / ".velka" / "skill");
  fs::create_directories(tmp / "p2" / ".velka" / "skills");
  ASSERT_TRUE(skills_dir(tmp / "p2").ok());
  // With the new folder already present, the old one must be neither moved nor removed.
  EXPECT_TRUE(fs::exists(tmp / "p2" / ".velka" / "skill"));
  // A project that does not exist yet is created.
  ASSERT_TRUE(skills_dir(tmp / "new" / "p3").ok());
  // The parent "new" is missing too, so the whole chain of folders has to be made.
  EXPECT_TRUE(fs::is_directory(tmp / "new" / "p3" / ".velka" / "skills"));
  // A file in the way.
  write_file(tmp / "p4" / ".velka", "not a folder");
  auto bad = skills_dir(tmp / "p4");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the reason
  // after the colon open.
  EXPECT_EQ(bad.error().rfind("Failed to create " + (tmp / "p4" / ".velka" / "skills").string() + ": ", 0), 0u);
}

TEST(SkillDescription, FirstBodyLine) {
  const std::string three = "\xe4\xb8\xad";  // one three-byte character
  // 61 characters of 3 bytes make 183 bytes, and a cut at 180 falls exactly after the 60th
  // character.
  std::string line61;
  for (int i = 0; i < 61; ++i) line61 += three;
  // The leading "a" shifts the boundaries: 1 + 59 * 3 = 178, and the next character would end at
  // 181, past the 180-byte limit, so the cut backs up to 178 rather than split it.
  std::string line70 = "a";
  for (int i = 0; i < 70; ++i) line70 += three;
  struct Case {
    std::string content;
    std::optional<std::string> description;
  };
  // Front matter never supplies the description, even from its own description key, and a second
  // block right after the first is skipped too. Headings and lines left empty once backticks are
  // removed are passed over, so "```bash" yields "bash".
  const std::vector<Case> cases = {
      {"---\nname: x\ndescription: y\n---\n# Title\n", std::nullopt},
      {"---\nname: x\n---\n# Title\n\nUse `pdf` tools\n", "Use pdf tools"},
      {"\r\n  Plain first line  \r\nsecond\r\n", "Plain first line"},
      {"```\n```bash\ncode\n", "bash"},
      {"---\na: 1\n---\n---\nhidden\n---\nshown\n", "shown"},
      {std::string(200, 'x'), std::string(180, 'x') + "..."},
      {line61, line61.substr(0, 180) + "..."},
      {line70, line70.substr(0, 178) + "..."},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_skill_description(c.content), c.description) << c.content;
  }
}

TEST(TrimText, UnicodeWhiteSpace) {
  // U+3000 and U+0085 are trimmed at the ends, while the space between x and y stays.
  EXPECT_EQ(trim_text("\xe3\x80\x80 x y \xc2\x85"), "x y");
  EXPECT_EQ(trim_text("\xe2\x80\xa8"), "");
  // A byte that is not valid UTF-8 is kept as it is and does not stop the trimming around it.
  EXPECT_EQ(trim_text(" \xff "), "\xff");
}

}  // namespace
