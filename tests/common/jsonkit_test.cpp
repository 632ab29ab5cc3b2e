/*
 * Checks how JSON trees are read into C++ values and the exact wording of each refusal. A small
 * record type supplies its own read_value, which describes the fields to a RecordReader;
 * from_value finds that overload and returns either the record or an error text. The variant and
 * enum readers are called directly with a context and report through an Error that tests false on
 * success.
 */
#include "sorvanti/jsonkit.h"

#include <gtest/gtest.h>

namespace {

using sv::jsonkit::json;

struct Sample {
  std::string id;
  std::optional<std::string> title;
  std::uint64_t created_at = 0;
  // Keeps three states apart: the key is missing, the key is null, or a value is there. The
  // optional title folds the first two into one.
  sv::jsonkit::Tristate<std::int64_t> last_run;
};

// Found by argument-dependent lookup through Sample, so it has to stay in the same namespace as
// the type.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Sample& out) {
  sv::jsonkit::RecordReader r("Sample");
  // The order matters for array input, where elements are matched to fields by position: id,
  // title, createdAt, lastRunAt.
  r.required("id", out.id).optional("title", out.title).defaulted("createdAt", out.created_at)
      .tristate("lastRunAt", out.last_run);
  return r.read(ctx, v);
}

std::string read_error(const json& v) {
  auto r = sv::jsonkit::from_value<Sample>(v);
  return r ? std::string("ok") : r.error();
}

TEST(JsonKit, RefusalTexts) {
  struct Case {
    json input;
    std::string expected;
  } cases[] = {
      {json::object(), "missing field `id`"},
      {json{{"id", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"id", "a"}, {"createdAt", -1}}, "invalid value: integer `-1`, expected u64"},
      {json{{"id", "a"}, {"createdAt", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {json{{"id", "a"}, {"title", true}}, "invalid type: boolean `true`, expected a string"},
      {json("x"), "invalid type: string \"x\", expected struct Sample"},
      {json::array({"a"}), "invalid length 1, expected struct Sample with 4 elements"},
      {json::array({"a", nullptr, 1, 2, 3}), "invalid length 5, expected fewer elements in array"},
      {json{{"id", "a"}, {"extra", 1}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.expected) << c.input.dump();
}

TEST(JsonKit, OptionalAndTristate) {
  auto absent = sv::jsonkit::from_value<Sample>(json{{"id", "a"}, {"title", nullptr}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->title);
  EXPECT_TRUE(absent->last_run.absent());
  auto null = sv::jsonkit::from_value<Sample>(json{{"id", "a"}, {"lastRunAt", nullptr}});
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->last_run.is_null());
  auto value = sv::jsonkit::from_value<Sample>(json{{"id", "a"}, {"lastRunAt", 7}});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->last_run.value, 7);
}

TEST(JsonKit, VariantTexts) {
  sv::jsonkit::Ctx ctx;
  std::string out;
  auto e = sv::jsonkit::read_variant(ctx, json("yearly"), {"daily", "weekly", "monthly"}, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "unknown variant `yearly`, expected one of `daily`, `weekly`, `monthly`");
}

TEST(JsonKit, EnumsByTheirTexts) {
  enum class Frequency { Daily, Weekly, Monthly };
  const std::vector<std::string_view> texts = {"daily", "weekly", "monthly"};
  sv::jsonkit::Ctx ctx;
  Frequency out = Frequency::Daily;
  EXPECT_FALSE(sv::jsonkit::read_enum(ctx, json("monthly"), texts, out));
  EXPECT_EQ(out, Frequency::Monthly);
  auto e = sv::jsonkit::read_enum(ctx, json("yearly"), texts, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "unknown variant `yearly`, expected one of `daily`, `weekly`, `monthly`");
  // The refused "yearly" must leave the value from the earlier successful read untouched.
  EXPECT_EQ(out, Frequency::Monthly);
}

}  // namespace
