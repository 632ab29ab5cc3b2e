#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sorvanti/json_writer.h"

namespace {

using nlohmann::ordered_json;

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
    EXPECT_EQ(std::move(w).take(), dumped(ordered_json(t))) << ordered_json(t).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

// Texts are read eight bytes at a time: every byte that asks for something (an escape, a
// multi-byte sequence, a byte that is not UTF-8) at every place of a group, in texts shorter and
// longer than a group, with what needs nothing around it; written by the writer and appended to
// a string.
TEST(JsonWriter, EveryKindOfByteAtEveryPlaceOfAGroup) {
  const std::vector<std::string> inserted = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ", "\x7f",
                                             "中", "\xf0\x9f\x98\x80", "\xff", "\xe4\xb8"};
  for (std::size_t length = 0; length <= 19; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& piece : inserted) {
        std::string text = std::string(length, 'x');
        text.insert(at, piece);
        sv::JsonWriter w;
        w.value(text);
        ASSERT_EQ(std::move(w).take(), dumped(ordered_json(text))) << "length " << length << " at " << at;
        // The same text appended behind what a string holds, in room measured for it.
        std::string appended = "[1,";
        sv::append_json_string(appended, text);
        ASSERT_EQ(appended, "[1," + dumped(ordered_json(text))) << "length " << length << " at " << at;
      }
    }
  }
}

// A writer given a text continues behind it, and its buffer grows (and is made larger on
// request) without losing or moving what is written.
TEST(JsonWriter, ContinuesTheTextItIsGivenAcrossGrowth) {
  const std::string start = R"({"ok":true,"value":)";
  sv::JsonWriter w(start);
  ordered_json tree = ordered_json::array();
  w.begin_array();
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "row " + std::to_string(i) + (i % 3 == 0 ? " \"中文\"\t" : "");
    w.value(text);
    tree.push_back(text);
    if (i == 5000) w.reserve(1 << 20);
  }
  w.end_array();
  EXPECT_EQ(std::move(w).take(), start + dumped(tree));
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
  EXPECT_EQ(std::move(w).take(), dumped(tree));
}

}  // namespace
