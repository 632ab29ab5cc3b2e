/*
 * Reads a zip file's table of contents, starting from its end. read_zip_index finds the end
 * record, switches to the ZIP64 record if there is one, loads the central directory in one piece
 * and turns its headers into entries. zip_data_offset takes such an entry later and reads its
 * local header to find where the data begins. Both move the position of the FILE they are given.
 */
#include "skills/zip_index.h"

#include <algorithm>
#include <cstring>

namespace sorvanti::skills {
namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

// Zip numbers are little-endian. Building them by shifts works for any host byte order and
// alignment: the bytes 34 12 give 0x1234.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// A short read counts as a failure, so true means the whole buffer is filled.
bool read_at(std::FILE* f, std::uint64_t offset, void* buf, std::size_t n) {
  if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

}  // namespace

sv::Result<std::vector<ZipIndexEntry>> read_zip_index(std::FILE* f) {
  if (::fseeko(f, 0, SEEK_END) != 0) return sv::err("cannot seek");
  auto size = static_cast<std::uint64_t>(::ftello(f));
  if (size < 22) return sv::err("no end of central directory record");
  // The record is in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  std::uint64_t tail_len = std::min<std::uint64_t>(size, 65535 + 22);
  std::vector<unsigned char> tail(tail_len);
  if (!read_at(f, size - tail_len, tail.data(), tail.size())) return sv::err("cannot read archive");
  std::optional<std::size_t> eocd;
  // Searches backwards, so the match nearest the end of the file wins. The first place tried is
  // tail_len - 22, the last one where a whole record fits: for a 22-byte file i starts at 1, drops
  // to 0 and is checked once.
  for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (u32(&tail[i]) == kEocdSig) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return sv::err("no end of central directory record");
  const unsigned char* e = &tail[*eocd];
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  std::uint64_t eocd_pos = size - tail_len + *eocd;
  // The ZIP64 locator is 20 bytes long and sits directly before the end record. When it is there,
  // the 64-bit count, size and offset replace the short ones read above.
  if (eocd_pos >= 20) {
    unsigned char loc[20];
    if (read_at(f, eocd_pos - 20, loc, sizeof loc) && u32(loc) == kZip64LocatorSig) {
      unsigned char z[56];
      if (!read_at(f, u64(loc + 8), z, sizeof z) || u32(z) != kZip64EocdSig) {
        return sv::err("invalid zip64 end of central directory record");
      }
      count = u64(z + 32);
      cd_size = u64(z + 40);
      cd_offset = u64(z + 48);
    }
  }
  // Compared by subtraction, because cd_offset + cd_size could wrap around with 64-bit values from
  // the file.
  if (cd_offset > size || cd_size > size - cd_offset) return sv::err("truncated central directory");
  // A central header takes at least 46 bytes, so a 460-byte directory holds at most 10 entries.
  // This bounds the count before reserve uses it.
  if (count > cd_size / 46) return sv::err("truncated central directory");
  std::vector<unsigned char> cd(cd_size);
  if (cd_size > 0 && !read_at(f, cd_offset, cd.data(), cd.size())) {
    return sv::err("truncated central directory");
  }
  std::vector<ZipIndexEntry> out;
  out.reserve(count);
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd.size() || u32(&cd[p]) != kCentralSig) return sv::err("truncated central directory");
    const unsigned char* h = &cd[p];
    ZipIndexEntry entry;
    std::uint16_t flags = u16(h + 8);
    entry.encrypted = (flags & 1) != 0;
    entry.utf8_flag = (flags & 0x800) != 0;
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.uncompressed_size = u32(h + 24);
    std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    entry.local_header_offset = u32(h + 42);
    std::uint32_t external = u32(h + 38);
    // The high byte of the "made by" field is 3 for Unix, and the mode then sits in the upper 16
    // bits of the external attributes. A mode of zero is left as not recorded.
    if ((u16(h + 4) >> 8) == 3 && (external >> 16) != 0) entry.unix_mode = external >> 16;
    if (p + 46 + name_len + extra_len + comment_len > cd.size()) {
      return sv::err("truncated central directory");
    }
    entry.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 values replace the 32-bit fields that read all ones, in this order.
    const unsigned char* x = h + 46 + name_len;
    for (std::size_t xp = 0; xp + 4 <= extra_len;) {
      std::uint16_t id = u16(x + xp), len = u16(x + xp + 2);
      if (xp + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* v = x + xp + 4;
        std::size_t left = len;
        // The extra field holds just the values whose 32-bit field is all ones, so v moves on only
        // when a value is taken. If the offset alone is all ones, the first 8 bytes are the
        // offset.
        auto take = [&](std::uint64_t& field) {
          if (field == 0xffffffffu && left >= 8) {
            field = u64(v);
            v += 8;
            left -= 8;
          }
        };
        take(entry.uncompressed_size);
        take(entry.compressed_size);
        take(entry.local_header_offset);
      }
      xp += 4 + len;
    }
    p += 46 + name_len + extra_len + comment_len;
    out.push_back(std::move(entry));
  }
  return out;
}

sv::Result<std::uint64_t> zip_data_offset(std::FILE* f, const ZipIndexEntry& entry) {
  unsigned char h[30];
  if (!read_at(f, entry.local_header_offset, h, sizeof h) || u32(h) != kLocalSig) {
    return sv::err("invalid local file header");
  }
  // The lengths come from the local header, since its extra field may differ in length from the
  // central one.
  return entry.local_header_offset + 30 + u16(h + 26) + u16(h + 28);
}

}  // namespace sorvanti::skills
