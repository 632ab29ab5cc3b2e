#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sorvanti/json_writer.h"

namespace {

using nlohmann::ordered_json;

std::string text_of(std::vector<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string dumped(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Every text is written exactly as the tree's serialiser writes it, byte for byte.
TEST(JsonWriter, TextsMatchTheSerialiser) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" and backslash \\",
      "\b\f\n\r\t",
      std::string("nul \0 and \x01\x1f\x7f", 14),
      "中文 and émoji 😀",
      "bad \xff byte",
      "cut \xe4\xb8 sequence",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "mixed \xe4\xb8\xad\xff\"\n",
  };
  for (const auto& t : texts) {
    sv::JsonWriter w;
    w.value(t);
    EXPECT_EQ(text_of(std::move(w).take()), dumped(ordered_json(t))) << ordered_json(t).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

TEST(JsonWriter, NestedValuesNullsAndNumbers) {
  sv::JsonWriter w;
  w.begin_array();
  w.begin_object();
  w.field("id", std::int64_t{-9223372036854775807 - 1});
  w.field("name", std::optional<std::string>{});
  w.field("given", std::optional<std::string>{"x"});
  w.field("count", std::optional<std::int64_t>{0});
  w.key("inner");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.begin_object();
  w.end_object();
  w.value(nullptr);
  w.end_array();
  ordered_json tree = ordered_json::array();
  ordered_json o = ordered_json::object();
  o["id"] = std::int64_t{-9223372036854775807 - 1};
  o["name"] = nullptr;
  o["given"] = "x";
  o["count"] = 0;
  o["inner"] = ordered_json::array();
  tree.push_back(o);
  tree.push_back(ordered_json::object());
  tree.push_back(nullptr);
  EXPECT_EQ(text_of(std::move(w).take()), dumped(tree));
}

}  // namespace
