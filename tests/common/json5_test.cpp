// The JSON5 reader: what the format allows beyond JSON, and what it still refuses.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "sorvanti/json5.h"

namespace {

using nlohmann::json;
using sv::json5::parse;

TEST(Json5, AcceptsWhatPeopleWriteByHand) {
  struct Case {
    const char* text;
    json expected;
  };
  const std::vector<Case> cases = {
      {"// comment\n{a: 1, /* inline */ 'b': \"two\",}", json{{"a", 1}, {"b", "two"}}},
      {"[1, 2, 3,]", json{1, 2, 3}},
      {"{$id: true, _x1: false, \\u0061b: null}", json{{"$id", true}, {"_x1", false}, {"ab", nullptr}}},
      {"'it\\'s'", "it's"},
      {"\"tab\\tnl\\nvt\\v\\x41\\u00e9\\0\"", std::string("tab\tnl\nvt\vA\xc3\xa9") + std::string(1, '\0')},
      {"'line \\\ncontinued'", "line continued"},
      {"'\\ud83d\\ude00'", "\xf0\x9f\x98\x80"},
      {"0x1F", 31},
      {"-0xff", -255},
      {"+5", 5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"\xef\xbb\xbf {\"k\":[]}\xc2\xa0", json{{"k", json::array()}}},
      {"{a: 1, a: 2}", json{{"a", 2}}},
      {"{'\xe4\xb8\xad': '\xe6\x96\x87'}", json{{"\xe4\xb8\xad", "\xe6\x96\x87"}}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    // The library compares numbers by value across kinds, so `5.` would also equal an integer 5;
    // this loop does not pin down the number's kind.
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Json5, InfinityAndNaN) {
  auto r = parse("[Infinity, -Infinity, NaN, +Infinity]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::isinf((*r)[0].get<double>()) && (*r)[0].get<double>() > 0);
  EXPECT_TRUE(std::isinf((*r)[1].get<double>()) && (*r)[1].get<double>() < 0);
  // NaN is unequal even to itself, so comparing against an expected tree as above would fail.
  EXPECT_TRUE(std::isnan((*r)[2].get<double>()));
  EXPECT_TRUE(std::isinf((*r)[3].get<double>()));
}

TEST(Json5, RefusesWhatIsNotJson5) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column depends on the fault. An open string or comment is reported where it starts, while
  // an open array is reported where input ran out: `[1` gives column 3. For `'\1'` the position is
  // already past the digit, giving column 4.
  const std::vector<Case> cases = {
      {"", "unexpected end of input at line 1 column 1"},
      {"{a: 1,, b: 2}", "expected a key at line 1 column 7"},
      {"[1,,]", "unexpected character at line 1 column 4"},
      {"{a 1}", "expected `:` at line 1 column 4"},
      {"'open", "unterminated string at line 1 column 1"},
      {"\"a\nb\"", "line break in string at line 2 column 1"},
      {"/* never closed", "unterminated comment at line 1 column 1"},
      {"{\n  a: undefined\n}", "unexpected identifier `undefined` at line 2 column 6"},
      {"012", "leading zero in number at line 1 column 1"},
      {"0x", "invalid number at line 1 column 1"},
      {"1 2", "unexpected character after the value at line 1 column 3"},
      {"'\\1'", "invalid escape at line 1 column 4"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 1"},
      {"[1", "unterminated array at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Json5, DeepNestingIsRefusedNotFollowed) {
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  // The text is also unclosed, so a refusal alone proves little; the message shows that the depth
  // limit stopped the reader first.
  EXPECT_NE(r.error().find("nesting too deep"), std::string::npos);
  std::string ok = std::string(200, '[') + std::string(200, ']');
  // Keeps the limit from being set too low: 200 levels must still parse.
  EXPECT_TRUE(parse(ok).ok());
}

// Texts that end inside an escape, placed flush against a page that may not be read: a reader
// that looks one byte past the end crashes here in any build, not only under the sanitizer.
TEST(Json5, EscapesAtTheEndStayInsideTheText) {
  const std::vector<std::string> texts = {
      "\"#\\x\xc9\x87",  // \x, then a two-byte character that ends the text
      "\"\\xa\xc9\x87",  // one digit, then the same
      "\"\\xa\xe4\xb8\xad",
      "\"\\x\xf0\x9f\x98\x80",
      "\"\\u12\xc9\x87",
      "'\\\xc9\x87",
  };
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<char*>(map);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  for (const auto& text : texts) {
    // The text is right-aligned against the protected page: a 6-byte text on a 4096-byte page
    // starts at offset 4090, and the byte after its last one faults when read.
    char* at = base + page - text.size();
    std::memcpy(at, text.data(), text.size());
    // The length has to be passed along. There is no room for a terminator, so measuring the text
    // as a C string would itself run into the protected page.
    auto r = parse(std::string_view(at, text.size()));
    EXPECT_FALSE(r.ok()) << text;
  }
  ::munmap(map, 2 * page);
}

}  // namespace
