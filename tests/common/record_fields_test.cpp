/*
 * Checks that one table of fields drives both the reading and the writing of a JSON record.
 * kInnerFields and kOuterFields tie a key to a struct member and to a rule for when it is absent;
 * read_value hands the table to read_record, and write_record takes the same one. read_error turns
 * a parse into plain text, so error messages can be compared whole, and the last test writes a
 * record and reads it back.
 */
#include "sorvanti/record_fields.h"

#include <gtest/gtest.h>

namespace {

using sv::jsonkit::json;
using namespace sv::jsonkit::fields;

struct Inner {
  std::string label;
  nlohmann::ordered_json to_json() const;
};
const auto kInnerFields = std::tuple{required("label", &Inner::label)};
nlohmann::ordered_json Inner::to_json() const { return sv::jsonkit::write_record(kInnerFields, *this); }
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Inner& out) {
  return sv::jsonkit::read_record("Inner", kInnerFields, ctx, v, out);
}

sv::jsonkit::Error read_colour(sv::jsonkit::Ctx& ctx, const json& v, std::string& out) {
  return sv::jsonkit::read_variant(ctx, v, {"red", "blue"}, out);
}

struct Outer {
  std::uint8_t level = 0;
  std::string colour = "red";
  std::optional<Inner> inner;
  std::optional<Inner> extra;
};
const auto kOuterFields = std::tuple{
    defaulted("level", &Outer::level), defaulted("colour", &Outer::colour, &read_colour),
    optional("inner", &Outer::inner), omitted("extra", &Outer::extra)};
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Outer& out) {
  return sv::jsonkit::read_record("Outer", kOuterFields, ctx, v, out);
}

// Success becomes "ok", so accepted and refused texts share one column of expected results.
std::string read_error(std::string_view text) {
  auto r = sv::jsonkit::from_text<Outer>(text);
  return r ? std::string("ok") : r.error();
}

// The column, counted from 1, is that of the value's last character: in {"level":256} the digits
// fill columns 10 to 12, so the error is at 12. A repeated key is reported at the end of its
// second value.
TEST(RecordFields, OwnReaderAndSmallIntegerTexts) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"colour":"green"})", "unknown variant `green`, expected `red` or `blue` at line 1 column 17"},
      {R"({"colour":"blue","colour":"red"})", "duplicate field `colour` at line 1 column 31"},
      {R"({"level":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"level":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 12"},
      {R"({"level":255,"colour":"blue","extra":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// The keys come out in the order of kOuterFields.
TEST(RecordFields, WritesNoneAsNullOrLeavesTheKeyOut) {
  Outer none;
  EXPECT_EQ(sv::jsonkit::write_record(kOuterFields, none).dump(),
            R"({"level":0,"colour":"red","inner":null})");
  Outer both;
  both.level = 3;
  both.inner = Inner{"a"};
  both.extra = Inner{"b"};
  EXPECT_EQ(sv::jsonkit::write_record(kOuterFields, both).dump(),
            R"({"level":3,"colour":"red","inner":{"label":"a"},"extra":{"label":"b"}})");
  auto back = sv::jsonkit::from_text<Outer>(sv::jsonkit::write_record(kOuterFields, both).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extra->label, "b");
}

}  // namespace
