/*
 * Decodes a Deflate64 stream by pulling compressed bytes from a source callback and pushing
 * decoded pieces to a sink callback. The decoder reads block headers in a loop until the final
 * block, and stored, fixed and dynamic blocks all produce their bytes through put. One 64 KiB
 * window serves both as the history that copies refer back to and as the output buffer, handed
 * over when it wraps and once more at the end. The bit and symbol readers leave their result in
 * the shared value_, so a caller must use or copy it before reading again.
 */
#include "skills/deflate64.h"

#include <array>
#include <vector>

namespace sorvanti::skills {
namespace {

constexpr int kMaxBits = 15;
constexpr std::size_t kWindow = 65536;  // a power of two: positions wrap with a mask
constexpr std::size_t kInputBuffer = 64 * 1024;

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
  // count[0] holds the symbols that have no code, so n - count[0] is how many codes are in use.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::vector<std::uint16_t> symbol;
};

// Builds the code from the lengths of each symbol. Answers false for an over-subscribed set;
// an incomplete set is accepted only where Deflate allows it (checked by the caller).
bool build(Huffman& h, const std::uint8_t* lengths, int n, int* left_out = nullptr) {
  // Cleared first because dynamic builds into the same object twice.
  h.count.fill(0);
  h.symbol.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) h.count[lengths[i]]++;
  if (h.count[0] == n) {
    // Reported as complete, so dynamic accepts a block without distance codes, which can then hold
    // literals only.
    if (left_out) *left_out = 0;
    return true;  // no codes at all; decoding one fails
  }
  // left is the number of codes still free at each length. Lengths 1, 2, 2 give 1, then 0, a
  // complete set; lengths 1, 1, 1 give 2 - 3 = -1, which is over-subscribed.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // offs is where the symbols of each length start. Lengths {2, 1, 2} give offs[1] = 0 and offs[2]
  // = 1, so symbol becomes {1, 0, 2}: shorter codes first, and symbol order within a length.
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  if (left_out) *left_out = left;
  return true;
}

// Lengths for codes 257..285; 285 is base 3 with 16 extra bits in Deflate64.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                                       15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distances for codes 0..31; 30 and 31 exist only in Deflate64.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// The farthest distance is 49153 + 16383 = 65536, exactly the window size, so a copy never needs a
// byte that has already been overwritten.
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,
                                                     4, 5, 5,  6,  6,  7,  7,  8,  8,  9,  9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Holds the state of one stream. The positions and bit buffer are never reset, so a second stream
// needs a new object.
class Decoder {
 public:
  Decoder(const Deflate64Source& source, const Deflate64Sink& sink)
      : source_(source), sink_(sink), window_(kWindow), input_(kInputBuffer) {}

  sv::Status run() {
    bool last = false;
    while (!last) {
      SV_TRY(bits(1));
      last = value_ != 0;
      SV_TRY(bits(2));
      switch (value_) {
        case 0: SV_TRY(stored()); break;
        case 1: SV_TRY(fixed()); break;
        case 2: SV_TRY(dynamic()); break;
        default: return sv::err("invalid block type");
      }
    }
    // Hands over the bytes written since the window last wrapped. A failure returns before this,
    // so the sink may have received only part of the output.
    return flush();
  }

 private:
  // ---- input ----------------------------------------------------------------------------------
  sv::Result<int> byte() {
    if (in_pos_ == in_len_) {
      auto n = SV_TRY(source_(input_.data(), input_.size()));
      // More bytes are asked for only when the format still needs them, so an empty read here
      // means a truncated stream.
      if (n == 0) return sv::err("unexpected end of data");
      in_pos_ = 0;
      in_len_ = n;
    }
    return static_cast<int>(input_[in_pos_++]);
  }

  // Reads `need` bits (at most 16) into value_, least significant first.
  sv::Status bits(int need) {
    // Bytes are loaded only while bits are short, so at most 7 bits remain afterwards. A need of 0
    // reads nothing and sets value_ to 0, which codes without extra bits rely on.
    while (bit_count_ < need) {
      auto b = SV_TRY(byte());
      bit_buf_ |= static_cast<std::uint32_t>(b) << bit_count_;
      bit_count_ += 8;
    }
    value_ = bit_buf_ & ((1u << need) - 1u);
    bit_buf_ >>= need;
    bit_count_ -= need;
    return {};
  }

  // Decodes one symbol: one bit at a time along the canonical code.
  sv::Status decode(const Huffman& h) {
    // first is the lowest code of the current length and index the place of its symbol. With
    // symbol {1, 0, 2} from lengths {2, 1, 2}, bits 1, 1 miss at length 1, then give code 3, first
    // 2, index 1 and symbol[2] = 2.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      SV_TRY(bits(1));
      code |= static_cast<int>(value_);
      int count = h.count[len];
      if (code - count < first) {
        value_ = h.symbol[static_cast<std::size_t>(index + (code - first))];
        return {};
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return sv::err("invalid code");
  }

  // ---- output ---------------------------------------------------------------------------------
  sv::Status put(std::uint8_t b) {
    window_[pos_ & (kWindow - 1)] = b;
    ++pos_;
    // Flushing right at the wrap keeps the next byte from overwriting output the sink has not
    // seen.
    if ((pos_ & (kWindow - 1)) == 0) return flush();
    return {};
  }

  // Hands the bytes written since the last flush to the sink.
  sv::Status flush() {
    std::uint64_t start = flushed_;
    while (start < pos_) {
      std::size_t off = static_cast<std::size_t>(start & (kWindow - 1));
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(pos_ - start, kWindow - off));
      // The piece points into the window, so a sink must copy what it wants to keep.
      SV_TRY(sink_(std::string_view(reinterpret_cast<const char*>(window_.data() + off), n)));
      start += n;
    }
    flushed_ = pos_;
    return {};
  }

  // ---- blocks ---------------------------------------------------------------------------------
  sv::Status stored() {
    // At most 7 bits are buffered here, all from the byte already taken, so no whole input byte is
    // lost.
    bit_buf_ = 0;
    bit_count_ = 0;  // the rest of the current byte is skipped
    std::uint32_t len = 0, nlen = 0;
    for (int i = 0; i < 2; ++i) {
      auto b = SV_TRY(byte());
      len |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    for (int i = 0; i < 2; ++i) {
      auto b = SV_TRY(byte());
      nlen |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    // The second number must be the complement of the first: length 0x0005 goes with 0xFFFA.
    if (len != (~nlen & 0xffffu)) return sv::err("invalid stored block lengths");
    while (len-- > 0) {
      auto b = SV_TRY(byte());
      SV_TRY(put(static_cast<std::uint8_t>(b)));
    }
    return {};
  }

  // Decodes literals and copies until the end-of-block symbol 256. Both codes must have been built
  // already.
  sv::Status codes(const Huffman& lencode, const Huffman& distcode) {
    for (;;) {
      SV_TRY(decode(lencode));
      std::uint32_t symbol = value_;
      if (symbol < 256) {
        SV_TRY(put(static_cast<std::uint8_t>(symbol)));
        continue;
      }
      if (symbol == 256) return {};
      symbol -= 257;
      // The fixed code also has symbols 286 and 287, which would index past the length tables.
      if (symbol >= 29) return sv::err("invalid literal/length code");
      SV_TRY(bits(kLengthExtra[symbol]));
      std::uint32_t len = kLengthBase[symbol] + value_;
      SV_TRY(decode(distcode));
      std::uint32_t dsym = value_;
      if (dsym >= 32) return sv::err("invalid distance code");
      SV_TRY(bits(kDistExtra[dsym]));
      std::uint64_t dist = kDistBase[dsym] + value_;
      // Checked before the copy, since the window holds no output that far back yet.
      if (dist > pos_) return sv::err("invalid distance too far back");
      // Copied byte by byte because source and destination may overlap: distance 1 with length 5
      // repeats the last byte five times. At distance 65536 the slot read is the slot written, and
      // it is read first.
      while (len-- > 0) {
        SV_TRY(put(window_[(pos_ - dist) & (kWindow - 1)]));
      }
    }
  }

  // The fixed codes are the same for any block, so they are built on first use and kept.
  sv::Status fixed() {
    if (!fixed_built_) {
      std::array<std::uint8_t, 288> lengths{};
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      build(fixed_len_, lengths.data(), 288);
      std::array<std::uint8_t, 32> dl{};
      dl.fill(5);
      build(fixed_dist_, dl.data(), 32);
      fixed_built_ = true;
    }
    return codes(fixed_len_, fixed_dist_);
  }

  sv::Status dynamic() {
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    SV_TRY(bits(5));
    int nlen = static_cast<int>(value_) + 257;
    SV_TRY(bits(5));
    int ndist = static_cast<int>(value_) + 1;
    SV_TRY(bits(4));
    int ncode = static_cast<int>(value_) + 4;
    if (nlen > 286 + 2 || ndist > 32) return sv::err("invalid code counts");

    // Room for 288 literal/length and 32 distance lengths. Entries not sent in the loop below stay
    // 0, meaning unused.
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) {
      SV_TRY(bits(3));
      lengths[kOrder[i]] = static_cast<std::uint8_t>(value_);
    }
    Huffman lencode, distcode;
    int left = 0;
    if (!build(lencode, lengths.data(), 19, &left) || left != 0) {
      return sv::err("invalid code lengths set");
    }
    // The array is now reused from the start for the real lengths; lencode already holds what it
    // needs from the first 19.
    int index = 0;
    // Both sets are read as one run, so a repeat may cross from the literal/length part into the
    // distance part.
    while (index < nlen + ndist) {
      SV_TRY(decode(lencode));
      int symbol = static_cast<int>(value_);
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t len = 0;
      int repeat = 0;
      if (symbol == 16) {
        if (index == 0) return sv::err("invalid bit length repeat");
        len = lengths[index - 1];
        SV_TRY(bits(2));
        repeat = 3 + static_cast<int>(value_);
      } else if (symbol == 17) {
        SV_TRY(bits(3));
        repeat = 3 + static_cast<int>(value_);
      } else {
        SV_TRY(bits(7));
        repeat = 11 + static_cast<int>(value_);
      }
      if (index + repeat > nlen + ndist) return sv::err("invalid bit length repeat");
      while (repeat-- > 0) lengths[index++] = len;
    }
    if (lengths[256] == 0) return sv::err("missing end-of-block code");
    // Incomplete codes are allowed only when a single code is used.
    if (!build(lencode, lengths.data(), nlen, &left) ||
        (left > 0 && nlen - lencode.count[0] != 1)) {
      return sv::err("invalid literal/lengths set");
    }
    if (!build(distcode, lengths.data() + nlen, ndist, &left) ||
        (left > 0 && ndist - distcode.count[0] != 1)) {
      return sv::err("invalid distances set");
    }
    return codes(lencode, distcode);
  }

  // Only references are kept, so both callbacks must outlive the decoder.
  const Deflate64Source& source_;
  const Deflate64Sink& sink_;
  std::vector<std::uint8_t> window_;
  std::uint64_t pos_ = 0;      // bytes produced so far
  std::uint64_t flushed_ = 0;  // bytes handed to the sink so far
  std::vector<std::uint8_t> input_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  std::uint32_t bit_buf_ = 0;
  int bit_count_ = 0;
  std::uint32_t value_ = 0;
  Huffman fixed_len_, fixed_dist_;
  bool fixed_built_ = false;
};

}  // namespace

sv::Status inflate64(const Deflate64Source& source, const Deflate64Sink& sink) {
  Decoder decoder(source, sink);
  return decoder.run();
}

sv::Result<std::string> inflate64(std::string_view compressed) {
  std::size_t offset = 0;
  Deflate64Source source = [&](std::uint8_t* buf, std::size_t size) -> sv::Result<std::size_t> {
    // Once the input is used up n is 0, which the decoder takes as the end of data.
    std::size_t n = std::min(size, compressed.size() - offset);
    std::copy_n(compressed.data() + offset, n, buf);
    offset += n;
    return n;
  };
  std::string out;
  Deflate64Sink sink = [&](std::string_view piece) -> sv::Status {
    out.append(piece);
    return {};
  };
  SV_TRY(inflate64(source, sink));
  return out;
}

}  // namespace sorvanti::skills
