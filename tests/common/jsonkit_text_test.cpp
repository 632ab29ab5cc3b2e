/*
 * Checks reading JSON from text, where errors carry a line and column that reading from a tree
 * cannot give. parse_text is tested alone for syntax, number kinds and message positions;
 * from_text then runs record readers over the parsed text, so that a refusal deep inside a record
 * still names its place. Repeated keys get special attention, because a tree keeps one value per
 * key while the reader must visit each occurrence in document order. The last part bounds the time
 * for large crafted texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "sorvanti/jsonkit.h"

namespace {

using sv::jsonkit::json;

struct Item {
  std::string id;
  std::optional<std::string> title;
  std::map<std::string, std::int64_t> counts;
  std::vector<std::string> tags;
};

// Has to live in the namespace of Item so that from_text, and the vector reader used for Outer,
// can find it by argument-dependent lookup.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Item& out) {
  sv::jsonkit::RecordReader r("Item");
  r.required("id", out.id).optional("title", out.title).defaulted("counts", out.counts)
      .defaulted("tags", out.tags);
  return r.read(ctx, v);
}

struct Outer {
  std::vector<Item> items;
};

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Outer& out) {
  sv::jsonkit::RecordReader r("Outer");
  r.required("items", out.items);
  return r.read(ctx, v);
}

// Folds success into "ok", so accepted and refused texts can share one table.
template <class T>
std::string text_error(std::string_view text) {
  auto r = sv::jsonkit::from_text<T>(text);
  return r ? std::string("ok") : r.error();
}

std::string parse_error(std::string_view text) {
  auto r = sv::jsonkit::parse_text(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(JsonText, ValidTextsParseLikeTheLibraryReader) {
  // `1e-400` underflows to zero and is accepted, whereas `1e999` in the error table below is
  // refused as out of range.
  const char* texts[] = {
      "0", "-0", "12", "-9223372036854775808", "18446744073709551615", "1.5", "-2.5e-3", "1E+2",
      "true", "false", "null", "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u4e2d\\ud83d\\ude00\"", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"",
      " [ 1 , [ ] , { } , {\"a\" : [null]} ] ", "{\"b\":1,\"a\":{\"c\":[true,false]}}\n",
      "1e-400",
  };
  for (const char* t : texts) {
    auto r = sv::jsonkit::parse_text(t);
    ASSERT_TRUE(r) << t << ": " << r.error().text();
    // The library's own parser is the reference, so no expected trees need to be written out by
    // hand.
    EXPECT_EQ(r->value, json::parse(t)) << t;
  }
}

TEST(JsonText, NumberKinds) {
  // The library reports is_number_integer for unsigned numbers too, so the check for 5 asks for
  // the unsigned kind explicitly.
  EXPECT_TRUE(sv::jsonkit::parse_text("-5")->value.is_number_integer());
  EXPECT_TRUE(sv::jsonkit::parse_text("5")->value.is_number_unsigned());
  // Beyond 64 bits an integer is a floating point number.
  auto big = sv::jsonkit::parse_text("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->value.is_number_float());
  // One below the smallest signed 64-bit value.
  auto neg = sv::jsonkit::parse_text("-9223372036854775809");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->value.is_number_float());
}

TEST(JsonText, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  ?\n]", "expected value at line 3 column 3"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(JsonText, RecordErrorsNameWhereReadingStopped) {
  // A value of the wrong type is reported at its last character: the 5 in `{"id": 5}` is at column
  // 8, and the string `"a"` on its own gives 3. A missing field is reported at the closing brace.
  // A repeated field is reported at the end of the repeated value, not at its key: in
  // `{"id":"a","id":"b"}` that is 18.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\": 5}", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"{\n  \"id\": \"a\",\n  \"tags\": [\"x\", 3]\n}",
       "invalid type: integer `3`, expected a string at line 3 column 17"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 18"},
      // Members are visited in document order: title comes before id here.
      {"{\"title\": 1, \"id\": 2}", "invalid type: integer `1`, expected a string at line 1 column 11"},
      // The first of two occurrences is read before the repeat is noticed.
      {"{\"id\": 1, \"id\": \"b\"}", "invalid type: integer `1`, expected a string at line 1 column 8"},
      // Keys that are no field may repeat.
      {"{\"id\":\"a\",\"x\":1,\"x\":2}", "ok"},
      // In a map a repeated key is no error; the later value counts.
      {"{\"id\":\"a\",\"counts\":{\"k\":1,\"k\":2}}", "ok"},
      {"{\"id\":\"a\",\"counts\":{\"k\":\"no\",\"k\":2}}",
       "invalid type: string \"no\", expected i64 at line 1 column 28"},
      {"[\"a\"]", "invalid length 1, expected struct Item with 4 elements at line 1 column 5"},
      {"\"a\"", "invalid type: string \"a\", expected struct Item at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Item>(c.text), c.expected) << c.text;

  auto later = sv::jsonkit::from_text<Item>("{\"id\":\"a\",\"counts\":{\"k\":1,\"k\":2}}");
  ASSERT_TRUE(later);
  // The tree alone could not show this order; the map reader has to apply both occurrences, the
  // later one last.
  EXPECT_EQ(later->counts.at("k"), 2);
}

TEST(JsonText, NestedRecordsAndRepeatedContainers) {
  // The inner record starts at column 22 and its second value `"c"` ends at 39, which shows that
  // positions are counted over the whole text and not from the record's start.
  EXPECT_EQ(text_error<Outer>("{\"items\":[{\"id\":\"a\"},{\"id\":\"b\",\"id\":\"c\"}]}"),
            "duplicate field `id` at line 1 column 39");
  EXPECT_EQ(text_error<Outer>("{\"items\":[{}]}"), "missing field `id` at line 1 column 12");
  // A repeated object keeps its own positions apart from the later copy's.
  EXPECT_EQ(text_error<Outer>("{\"items\":[{\"id\":1}],\n\"items\":[{\"id\":\"ok\"}]}"),
            "invalid type: integer `1`, expected a string at line 1 column 17");
  // The second copy also holds a wrong id, yet the repeat is what gets reported, at the bracket
  // closing that copy.
  EXPECT_EQ(text_error<Outer>("{\"items\":[{\"id\":\"ok\"}],\n\"items\":[{\"id\":2}]}"),
            "duplicate field `items` at line 2 column 18");
  // Keys with pointer characters.
  auto odd = sv::jsonkit::from_text<Item>("{\"id\":\"a\",\"counts\":{\"a/b\":1,\"c~d\":\"x\"}}");
  // Slash and tilde are the characters a JSON pointer must escape. If positions are looked up by
  // path, an unescaped key would miss its entry; here `"x"` must still be found ending at column
  // 37.
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "invalid type: string \"x\", expected i64 at line 1 column 37");
}

// Crafted texts that once took seconds and gigabytes: reading must stay linear in the text.
// The bound is far above what linear reading needs even on a loaded machine with sanitizers,
// and far below what the old quadratic reading took (8 s and 27 s without sanitizers).
constexpr auto kLinearBound = std::chrono::seconds(6);

// Uses the steady clock, so a change of the system time during a run cannot distort the
// measurement.
template <class Fn>
std::chrono::steady_clock::duration timed(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - start;
}

TEST(JsonText, DeepLongKeysAroundManyValuesReadInLinearTime) {
  // 120 nested objects, each with a 1,000-character key, around an array of 10,000 zeros.
  std::string text;
  // Each level adds 1004 characters. With the array this makes 121 levels, which stays below the
  // recursion limit; more levels would be refused before the timing meant anything.
  for (int d = 0; d < 120; ++d) text += "{\"" + std::string(1000, static_cast<char>('a' + d % 26)) + "\":";
  text += "[";
  for (int i = 0; i < 10000; ++i) text += i ? ",0" : "0";
  text += "]";
  text += std::string(120, '}');
  // Guards the construction: 120,480 characters of keys, 19,999 of zeros and commas and 122 of
  // brackets make 140,601. Building the full key path for each zero would copy about 1.2 billion
  // characters.
  ASSERT_GT(text.size(), 140000u);
  std::optional<sv::Result<sv::jsonkit::ParsedText, sv::jsonkit::ErrorInfo>> r;
  // The result is placed in an optional from inside the timed call, so that it outlives the
  // measurement and can be checked afterwards.
  auto took = timed([&] { r.emplace(sv::jsonkit::parse_text(text)); });
  ASSERT_TRUE(*r);
  EXPECT_LT(took, kLinearBound);

  // Positions still reach the innermost values: a reader refuses the last zero where it is.
  std::string deep;
  for (int d = 0; d < 3; ++d) deep += "{\"" + std::string(1000, 'k') + "\":";
  deep += "[\"a\",0]}}}";
  auto refused = sv::jsonkit::from_text<std::map<std::string, std::map<std::string, std::map<std::string, std::vector<std::string>>>>>(deep);
  ASSERT_FALSE(refused);
  // Three keys take 3012 characters, the bracket is 3013, `"a"` ends at 3016, the comma is 3017
  // and the zero is 3018.
  EXPECT_EQ(refused.error(), "invalid type: integer `0`, expected a string at line 1 column 3018");
}

TEST(JsonText, OneKeyRepeatedManyTimesReadsInLinearTime) {
  // One object with the key "a" 40,000 times.
  std::string text = "{";
  // The values cycle through 0 to 9, so the winning last one, 39999 % 10 = 9, differs from the
  // first, which is 0.
  for (int i = 0; i < 40000; ++i) text += (i ? ",\"a\":" : "\"a\":") + std::to_string(i % 10);
  text += "}";
  std::optional<sv::Result<sv::jsonkit::ParsedText, sv::jsonkit::ErrorInfo>> r;
  auto took = timed([&] { r.emplace(sv::jsonkit::parse_text(text)); });
  ASSERT_TRUE(*r);
  EXPECT_LT(took, kLinearBound);
  EXPECT_EQ((*r)->value.at("a"), 39999 % 10);

  // A map visits every occurrence in document order; the last one counts.
  std::optional<sv::Result<std::map<std::string, std::int64_t>, std::string>> m;
  // Timed separately from parse_text, since visiting the repeats while filling the map could be
  // slow even when parsing is not.
  took = timed([&] { m.emplace(sv::jsonkit::from_text<std::map<std::string, std::int64_t>>(text)); });
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->at("a"), 9);
  EXPECT_LT(took, kLinearBound);

  // A record refuses the repeat; the key's other occurrences keep their own positions.
  std::string record = "{\"id\":\"x\"";
  // Item has no field `b`, so these repeats are allowed, and reading goes on to the title, whose
  // type is wrong.
  for (int i = 0; i < 40000; ++i) record += ",\"b\":1";
  record += ",\"title\":5}";
  auto refused = sv::jsonkit::from_text<Item>(record);
  ASSERT_FALSE(refused);
  // The 5 is the last character but one, and columns count from 1, so its column is the length
  // less one: 240,019 of 240,020.
  EXPECT_EQ(refused.error(), "invalid type: integer `5`, expected a string at line 1 column " +
                                 std::to_string(record.size() - 1));
}

TEST(JsonText, ValueReadingHasNoPositions) {
  // Starts from a tree, which has no text behind it, so the message must come without a line and
  // column suffix.
  auto r = sv::jsonkit::from_value<Item>(json{{"id", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
