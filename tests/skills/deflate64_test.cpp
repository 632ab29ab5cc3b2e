// The Deflate64 decoder against streams made by 7-Zip, and against broken input.
#include <gtest/gtest.h>

#include "skills/deflate64.h"
#include "skills_support.h"

namespace {

using namespace skills_test;
using sorvanti::skills::inflate64;

// The raw Deflate64 stream of the single member of a 7-Zip made zip (read out by python).
std::optional<std::string> deflate64_stream_of(const TempDir& tmp, const std::string& data) {
  if (!have_program("7zz") || !have_program("python3")) return std::nullopt;
  write_file(tmp / "data.bin", data);
  if (run({"7zz", "a", "-tzip", "-mm=Deflate64", "-mx=9", "d.zip", "data.bin"}, tmp.path()) != 0) {
    return std::nullopt;
  }
  const char* script =
      "import sys, zipfile, struct\n"
      "z = zipfile.ZipFile(sys.argv[1]); i = z.infolist()[0]\n"
      "assert i.compress_type == 9\n"
      "f = open(sys.argv[1], 'rb'); f.seek(i.header_offset); h = f.read(30)\n"
      "n, x = struct.unpack('<HH', h[26:30]); f.seek(i.header_offset + 30 + n + x)\n"
      "open(sys.argv[2], 'wb').write(f.read(i.compress_size))\n";
  if (python(script, {"d.zip", "raw.bin"}, tmp.path()) != 0) return std::nullopt;
  return read_file(tmp / "raw.bin");
}

// Text, a random block repeated at a distance past 32 KiB (only Deflate64's distance codes 30
// and 31 reach it) and a long run (length code 285 with its 16 extra bits).
std::string sample_data() {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + " of the skill file\n";
  std::string block = random_bytes(50000, 7);
  data += block;
  data += block;
  data += std::string(300000, 'z');
  data += random_bytes(1000, 8);
  return data;
}

TEST(Deflate64, DecodesWhat7ZipWrites) {
  TempDir tmp;
  std::string data = sample_data();
  auto stream = deflate64_stream_of(tmp, data);
  if (!stream) GTEST_SKIP() << "7zz or python3 not installed";
  // The repeated block must have been found at its long distance for this test to mean much.
  ASSERT_LT(stream->size(), data.size() - 40000);
  auto out = inflate64(*stream);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->size(), data.size());
  EXPECT_TRUE(*out == data);
}

TEST(Deflate64, SourceInTinyPiecesGivesTheSameOutput) {
  TempDir tmp;
  std::string data = sample_data();
  auto stream = deflate64_stream_of(tmp, data);
  if (!stream) GTEST_SKIP() << "7zz or python3 not installed";
  std::size_t offset = 0;
  std::string out;
  auto st = sorvanti::skills::inflate64(
      [&](std::uint8_t* buf, std::size_t) -> sv::Result<std::size_t> {
        if (offset == stream->size()) return std::size_t{0};
        buf[0] = static_cast<std::uint8_t>((*stream)[offset++]);
        return std::size_t{1};
      },
      [&](std::string_view piece) -> sv::Status {
        out.append(piece);
        return {};
      });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(out == data);
}

TEST(Deflate64, SinkFailureStopsDecoding) {
  TempDir tmp;
  std::string data = sample_data();
  auto stream = deflate64_stream_of(tmp, data);
  if (!stream) GTEST_SKIP() << "7zz or python3 not installed";
  std::size_t offset = 0, taken = 0;
  auto st = sorvanti::skills::inflate64(
      [&](std::uint8_t* buf, std::size_t size) -> sv::Result<std::size_t> {
        std::size_t n = std::min(size, stream->size() - offset);
        std::copy_n(stream->data() + offset, n, buf);
        offset += n;
        return n;
      },
      [&](std::string_view piece) -> sv::Status {
        taken += piece.size();
        if (taken > 100000) return sv::err("cap reached");
        return {};
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "cap reached");
  EXPECT_LE(taken, 100000u + 65536u);
}

TEST(Deflate64, TruncatedStreamFails) {
  TempDir tmp;
  auto stream = deflate64_stream_of(tmp, sample_data());
  if (!stream) GTEST_SKIP() << "7zz or python3 not installed";
  auto out = inflate64(std::string_view(*stream).substr(0, stream->size() / 2));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "unexpected end of data");
}

TEST(Deflate64, HandMadeStreams) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> output;  // none: must fail
    std::string error;
  };
  const std::vector<Case> cases = {
      // Final stored block holding "abc".
      {"stored", std::string("\x01\x03\x00\xfc\xff" "abc", 8), "abc", ""},
      {"stored lengths disagree", std::string("\x01\x03\x00\xfc\xfe" "abc", 8), std::nullopt,
       "invalid stored block lengths"},
      {"block type 3", std::string("\x07", 1), std::nullopt, "invalid block type"},
      // Fixed block: end-of-block only (final bit, type 01, then seven zero bits).
      {"empty fixed block", std::string("\x03\x00", 2), "", ""},
      // Fixed block starting with a match: distance 1 with nothing written yet.
      {"distance before the start", std::string("\x03\x02\x00\x00", 4), std::nullopt,
       "invalid distance too far back"},
      {"empty input", std::string(), std::nullopt, "unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto out = inflate64(c.input);
    if (c.output) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
      EXPECT_EQ(*out, *c.output) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
  }
}

}  // namespace
