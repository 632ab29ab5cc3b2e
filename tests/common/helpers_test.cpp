// The shared one-line helpers: base64, percent-decoding, the system's error text, SV_TRY's value
// and the blocking pool's runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sorvanti/base64.h"
#include "sorvanti/blocking.h"
#include "sorvanti/result.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/utf8.h"
#include "sorvanti/url.h"

namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sv::base64_encode(c.in), c.out) << c.in;
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(sv::base64_encode(bytes), c.out) << c.in;
  }
  // Long input: no line breaks.
  EXPECT_EQ(sv::base64_encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"%41", "A"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%4g%41", "%4gA"},
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::url::percent_decode(c.in), c.out) << c.in;
}

// One table for the sequence rule every reader of outside text shares: the length of what starts
// the text, and what the multi-byte reader answers for the same bytes.
TEST(Utf8, SequenceLengthAndMultibyteLength) {
  struct Case {
    std::string bytes;
    std::size_t length;
    int multibyte;  // not asked for an ASCII byte
  };
  const std::vector<Case> cases = {
      {"a", 1, 0},
      {"\xC3\xA9", 2, 2},
      {"\xC3\xA9\"", 2, 2},
      {"\xE4\xB8\xAD", 3, 3},
      {"\xF0\x9F\x98\x80", 4, 4},
      {"\xF4\x8F\xBF\xBF", 4, 4},                                 // U+10FFFF
      {"\xC3", 0, sv::utf8::kCutShort},                             // ends inside the sequence
      {"\xE4\xB8", 0, sv::utf8::kCutShort},
      {"\xE4\x41", 0, sv::utf8::kCutShort},                         // short before it is judged
      {"\xC3\x41", 0, sv::utf8::kMalformed},                        // no continuation byte
      {"\xC0\xAF", 0, sv::utf8::kMalformed},                        // overlong
      {"\xE0\x80\xAF", 0, sv::utf8::kMalformed},                    // overlong
      {"\xF0\x80\x80\xAF", 0, sv::utf8::kMalformed},                // overlong
      {"\xED\xA0\x80", 0, sv::utf8::kMalformed},                    // a surrogate
      {"\xF4\x90\x80\x80", 0, sv::utf8::kMalformed},                // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, sv::utf8::kMalformed},
      {"\x80", 0, sv::utf8::kMalformed},                            // a lone continuation byte
      {"\xFF", 0, sv::utf8::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(sv::utf8::sequence_length(c.bytes), c.length);
    if (static_cast<unsigned char>(c.bytes[0]) >= 0x80) {
      EXPECT_EQ(sv::utf8::multibyte_length(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.multibyte);
    }
  }
  EXPECT_TRUE(sv::utf8::valid_utf8("caf\xC3\xA9 \xE4\xB8\xAD"));
  EXPECT_FALSE(sv::utf8::valid_utf8("caf\xC3"));
  // A bad byte is found wherever it stands against the eight-byte ASCII runs.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(sv::utf8::valid_utf8(text));
    text[at] = '\xFF';
    EXPECT_FALSE(sv::utf8::valid_utf8(text)) << at;
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(sv::utf8::valid_utf8(text)) << at;
    text.pop_back();
    if (at >= 18) EXPECT_FALSE(sv::utf8::valid_utf8(text.substr(0, at + 1))) << at;
  }
  EXPECT_EQ(sv::utf8::lossy("a\xC3\xA9\xFF" "b\xC3"), "a\xC3\xA9\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(SysError, IsTheSystemsText) {
  EXPECT_EQ(sv::sys_error(ENOENT), "No such file or directory");
  EXPECT_EQ(sv::sys_error(EACCES), "Permission denied");
}

sv::Result<int> parse_positive(int v) {
  if (v <= 0) return sv::err("not positive");
  return v;
}

sv::Status check(bool good) {
  if (!good) return sv::err("bad");
  return {};
}

sv::Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return sv::err("negative");
  return std::make_unique<int>(v);
}

sv::Result<int> sum_of(int a, int b, bool good) {
  SV_TRY(check(good));
  int x = SV_TRY(parse_positive(a));
  auto box = SV_TRY(boxed(b));  // a move-only value comes out whole
  return x + *box;
}

TEST(SvTry, YieldsTheValueOrReturnsTheError) {
  auto ok = sum_of(2, 3, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  auto bad_status = sum_of(2, 3, false);
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error(), "bad");
  auto bad_value = sum_of(0, 3, true);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error(), "not positive");
  auto bad_box = sum_of(1, -1, true);
  ASSERT_FALSE(bad_box);
  EXPECT_EQ(bad_box.error(), "negative");
}

// The jobs are built in ordinary functions, outside the coroutine that awaits them (HACKING.md).
auto where_job(std::shared_ptr<std::string> owner, std::thread::id caller) {
  return [owner = std::move(owner), caller] {
    return std::this_thread::get_id() == caller ? std::string("caller") : *owner;
  };
}
auto failing_job() {
  return [] { return sv::Result<int>(sv::err("no")); };
}
auto void_job(int& touched) {
  return [&touched] { touched = 7; };
}
auto throwing_job() {
  return []() -> int { throw std::runtime_error("from the pool"); };
}

boost::asio::awaitable<std::string> blocking_round(boost::asio::any_io_executor pool,
                                                   std::thread::id caller) {
  // The job's captures live as long as the job: a result of a capturing lambda.
  std::string where = co_await sv::run_blocking(pool, where_job(std::make_shared<std::string>("kept"), caller));
  sv::Result<int> failed = co_await sv::run_blocking(pool, failing_job());
  int touched = 0;
  co_await sv::run_blocking(pool, void_job(touched));
  std::string thrown;
  try {
    co_await sv::run_blocking(pool, throwing_job());
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_return where + "," + failed.error() + "," + std::to_string(touched) + "," + thrown;
}

TEST(RunBlocking, RunsOnThePoolAndAnswersOnTheCaller) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, blocking_round(pool.get_executor(), std::this_thread::get_id()),
                                   boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), "kept,no,7,from the pool");
  pool.join();
}

}  // namespace
