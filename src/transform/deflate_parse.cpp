// SPDX-License-Identifier: GPL-3.0-or-later
// The deflate parser: inflates a raw stream and keeps every choice its
// writer made, so that the stream can be written again bit for bit.
#include "transform/deflate_parse.h"

#include <algorithm>

namespace vemrik::deflate {

// Indexed by symbol - 257. Length 258 can be reached in two ways, as 227 plus the 31 of five extra
// bits or by the last entry; lengthCode gives the last one.
constexpr std::array<CodeRange, 29> lengthCodes = {{
    {3, 0},  {4, 0},  {5, 0},  {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},  {11, 1},  {13, 1},
    {15, 1}, {17, 1}, {19, 2}, {23, 2},  {27, 2},  {31, 2},  {35, 3},  {43, 3},  {51, 3},  {59, 3},
    {67, 4}, {83, 4}, {99, 4}, {115, 4}, {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0},
}};
// The last code reaches 24577 + 8191 = 32768, the full window. Five-bit symbols 30 and 31 have no
// entry, so codes() must refuse them before it looks here.
constexpr std::array<CodeRange, 30> distanceCodes = {{
    {1, 0},     {2, 0},     {3, 0},     {4, 0},     {5, 1},     {7, 1},     {9, 2},     {13, 2},
    {17, 3},    {25, 3},    {33, 4},    {49, 4},    {65, 5},    {97, 5},    {129, 6},   {193, 6},
    {257, 7},   {385, 7},   {513, 8},   {769, 8},   {1025, 9},  {1537, 9},  {2049, 10}, {3073, 10},
    {4097, 11}, {6145, 11}, {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13},
}};
// Indexed by symbol - 16: the previous length 3 to 6 times, zero 3 to 10 times, zero 11 to 138
// times (11 + 127).
const std::array<CodeRange, 3> repeatCodes = {{{3, 2}, {3, 3}, {11, 7}}};
const std::array<uint8_t, 19> codeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {
// Symbols 286 and 287 stand for nothing but have to be here: without their lengths the code would
// be incomplete and Decoder::build would refuse it.
constexpr std::array<uint8_t, 288> makeFixedLit() {
  std::array<uint8_t, 288> a{};
  for (int i = 0; i < 288; i++) a[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return a;
}
// All 32 lengths of five bits are needed to make the code complete, though only 30 distance
// symbols are valid.
constexpr std::array<uint8_t, 32> makeFixedDist() {
  std::array<uint8_t, 32> a{};
  for (auto& x : a) x = 5;
  return a;
}
}  // namespace
const std::array<uint8_t, 288> fixedLitLengths = makeFixedLit();
const std::array<uint8_t, 32> fixedDistLengths = makeFixedDist();

namespace {
// Codes looked up, not searched, as every token written needs them: by
// length, and by distance - 1, below 256 directly, above by its bits from
// the eighth up.
constexpr std::array<uint8_t, 259> makeLengthCodeOf() {
  std::array<uint8_t, 259> a{};
  // Both the length and the bases ascend, so c only moves forward and stops at the last code whose
  // base is not above l: length 12 gives 8, as code 8 covers 11 and 12.
  for (int c = 0, l = 3; l <= 258; l++) {
    while (c < 28 && lengthCodes[c + 1].base <= l) c++;
    a[l] = uint8_t(c);
  }
  return a;
}
constexpr std::array<uint8_t, 512> makeDistanceCodeOf() {
  std::array<uint8_t, 512> a{};
  for (int c = 0, d = 1; d <= 32768; d++) {
    while (c < 29 && distanceCodes[c + 1].base <= d) c++;
    // One entry serves 128 distances above 256. That holds because the codes from 257 up have at
    // least seven extra bits, so none begins inside such a group: distances 257 to 384 all fall on
    // entry 258.
    a[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)] = uint8_t(c);
  }
  return a;
}
constexpr std::array<uint8_t, 259> lengthCodeOf = makeLengthCodeOf();
constexpr std::array<uint8_t, 512> distanceCodeOf = makeDistanceCodeOf();
}  // namespace

// Lengths out of range are clamped, so the table is never read outside its filled part.
int lengthCode(int length) { return lengthCodeOf[size_t(std::clamp(length, 3, 258))]; }

int distanceCode(int distance) {
  int d = std::clamp(distance, 1, 32768) - 1;
  return distanceCodeOf[size_t(d < 256 ? d : 256 + (d >> 7))];
}

// Numbers the codes of each length upwards in symbol order. Lengths {2, 1, 3, 3} give the codes
// 10, 0, 110 and 111, stored reversed as 1, 0, 3 and 7. Lengths must be below 16; the entry of a
// symbol with length 0 is left untouched.
void canonicalCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[16] = {}, next[16] = {};
  for (int i = 0; i < n; i++) count[lengths[i]]++;
  // Unused symbols take no code space; counted here they would shift every first code.
  count[0] = 0;
  for (int b = 1, code = 0; b < 16; b++) next[b] = code = (code + count[b - 1]) << 1;
  for (int i = 0; i < n; i++) {
    int len = lengths[i];
    if (len == 0) continue;
    int c = next[len]++, r = 0;
    for (int b = 0; b < len; b++) r |= ((c >> b) & 1) << (len - 1 - b);
    codes[i] = uint16_t(r);
  }
}

// The decoded litLengths and distLengths are not compared, as the counts and the runs determine
// them.
bool DynamicHeader::operator==(const DynamicHeader& o) const {
  if (hlit != o.hlit || hdist != o.hdist || hclen != o.hclen || clLengths != o.clLengths) return false;
  if (runs.size() != o.runs.size()) return false;
  for (size_t i = 0; i < runs.size(); i++)
    if (runs[i].symbol != o.runs[i].symbol || runs[i].extra != o.runs[i].extra) return false;
  return true;
}

namespace {

// A stream with 64,000 inflated bytes may have 1024 + 1000 blocks.
constexpr size_t maxBlocksBase = 1024, minBytesPerBlock = 64;

// Bytes are loaded whole, above the bits still waiting, and taken from the lowest bit. Callers ask
// for at most 16 bits at once, so the 64-bit buffer can't overflow.
class BitReader {
 public:
  explicit BitReader(Bytes in) : in_(in) {}
  // False where the stream ends first.
  bool need(int n) {
    while (count_ < n) {
      if (next_ >= in_.size) return false;
      buf_ |= uint64_t(in_.data[next_++]) << count_;
      count_ += 8;
    }
    return true;
  }
  // Does not load anything: bits beyond those buffered read as zero, so need() has to come first.
  uint32_t peek(int n) const { return uint32_t(buf_ & ((uint64_t(1) << n) - 1)); }
  void drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  bool read(int n, uint32_t& v) {
    if (!need(n)) return false;
    v = peek(n);
    drop(n);
    return true;
  }
  // Bits still buffered: the first ones beyond the end may be missing.
  int buffered() const { return count_; }
  // Loaded bytes may still hold unread bits, which are taken off: two bytes loaded with three bits
  // left is position 13.
  size_t position() const { return next_ * 8 - count_; }
  bool atByte() const { return count_ % 8 == 0; }

 private:
  Bytes in_;
  size_t next_ = 0;
  uint64_t buf_ = 0;
  int count_ = 0;
};

// A prefix-code decoder over a table of 2^maxLength entries.
class Decoder {
 public:
  enum Kind { codeLengths, symbols };
  // False where zlib refuses the lengths: over-subscribed, or incomplete
  // other than a single code of one bit (never for the code-length code).
  bool build(const uint8_t* lengths, int n, Kind kind) {
    int count[16] = {};
    maxLen_ = 0;
    for (int i = 0; i < n; i++) {
      count[lengths[i]]++;
      maxLen_ = std::max<int>(maxLen_, lengths[i]);
    }
    // Counts the codes still free at each length, doubling with every bit. Lengths {1, 2, 2} leave
    // 1 after one bit and 0 after two: complete.
    int left = 1;
    for (int b = 1; b < 16; b++) {
      left = (left << 1) - count[b];
      if (left < 0) return false;
    }
    // No lengths at all passes too, as a block without matches needs no distance code; decode()
    // then finds only empty entries and fails if one is asked for.
    if (left > 0 && maxLen_ > 0 && (kind == codeLengths || maxLen_ != 1)) return false;
    int bits = std::max(maxLen_, 1);
    table_.assign(size_t(1) << bits, 0);
    uint16_t codes[288];
    canonicalCodes(lengths, n, codes);
    for (int i = 0; i < n; i++) {
      int len = lengths[i];
      if (len == 0) continue;
      // Every index whose low len bits are the code gets the symbol, whatever follows it: code 1
      // of two bits fills entries 1 and 5 of a table of 8. Used entries hold a length of at least
      // 1, so 0 can mean unused.
      for (uint32_t k = codes[i]; k < table_.size(); k += 1u << len) table_[k] = uint16_t((i << 4) | len);
    }
    bits_ = bits;
    return true;
  }
  // The next symbol, or -1 on an unused code; -2 where the stream ends.
  int decode(BitReader& r) const {
    if (!r.need(bits_)) {
      // Near the end fewer bits may remain than the table's width.
      int have = r.buffered();
      uint16_t e = table_[r.peek(have)];
      // The missing high bits were read as zeros, so the entry counts only if its code lies wholly
      // within the bits there are.
      if (e == 0 || (e & 15) > have) return -2;
      r.drop(e & 15);
      return e >> 4;
    }
    uint16_t e = table_[r.peek(bits_)];
    if (e == 0) return -1;
    r.drop(e & 15);
    return e >> 4;
  }

 private:
  std::vector<uint16_t> table_;
  int maxLen_ = 0, bits_ = 1;
};

class Parser {
 public:
  Parser(Bytes in, size_t maxOutput, Stream& out) : r_(in), max_(maxOutput), s_(out) {}

  ParseResult run() {
    // Whatever the caller's stream held is dropped; after a failure it holds what was decoded up
    // to there.
    s_ = Stream();
    for (bool final = false; !final;) {
      uint32_t head;
      if (!r_.read(3, head)) return ParseResult::truncated;
      Block b;
      b.final = final = head & 1;
      b.dataBegin = s_.data.size();
      b.tokenBegin = b.tokenEnd = s_.tokens.size();
      // Stands for block type 3, which no case below takes.
      ParseResult res = ParseResult::malformed;
      switch (head >> 1) {
        case 0:
          b.type = BlockType::stored;
          res = stored(b);
          break;
        case 1:
          b.type = BlockType::fixed;
          res = codes(fixedLitLengths.data(), fixedDistLengths.data());
          break;
        case 2:
          b.type = BlockType::dynamic;
          res = dynamicHeader(b.header);
          if (res == ParseResult::ok) res = codes(b.header.litLengths.data(), b.header.distLengths.data());
          break;
      }
      if (res != ParseResult::ok) return res;
      b.tokenEnd = s_.tokens.size();
      b.dataEnd = s_.data.size();
      s_.blocks.push_back(std::move(b));
      // Blocks that yield next to nothing would take far more memory than
      // their bytes: such a stream is refused like one that inflates too far.
      if (s_.blocks.size() > maxBlocksBase + s_.data.size() / minBytesPerBlock) return ParseResult::tooLarge;
    }
    s_.endBit = r_.position();
    // A stream ending at bit 13 has three bits left in its last byte. They are kept because a
    // writer may have put anything there.
    int tail = int(-s_.endBit & 7);
    uint32_t v = 0;
    if (tail && !r_.read(tail, v)) return ParseResult::truncated;
    s_.tailValue = uint8_t(v);
    return ParseResult::ok;
  }

  // Building both decoders is only a check: dynamicHeader tests the code-length code and the runs,
  // not whether the lengths they yield form usable codes.
  ParseResult header(DynamicHeader& h) {
    ParseResult r = dynamicHeader(h);
    Decoder lit, dist;
    if (r == ParseResult::ok && (!lit.build(h.litLengths.data(), 288, Decoder::symbols) ||
                                 !dist.build(h.distLengths.data(), 32, Decoder::symbols)))
      r = ParseResult::malformed;
    return r;
  }

 private:
  ParseResult stored(Block& b) {
    uint32_t pad = 0, len, nlen;
    // As bytes are loaded whole, the buffered bits modulo 8 are those left of the current byte,
    // for instance five after a block head at its start.
    int padBits = r_.buffered() % 8;
    r_.read(padBits, pad);
    b.padValue = uint8_t(pad);
    if (!r_.read(16, len) || !r_.read(16, nlen)) return ParseResult::truncated;
    if ((len ^ 0xFFFF) != nlen) return ParseResult::malformed;
    if (s_.data.size() + len > max_) return ParseResult::tooLarge;
    for (uint32_t i = 0; i < len; i++) {
      uint32_t byte;
      if (!r_.read(8, byte)) return ParseResult::truncated;
      s_.data.push_back(uint8_t(byte));
    }
    return ParseResult::ok;
  }

  // Needs h freshly made: runs are appended, and the lengths beyond the coded counts are taken to
  // be zero already.
  ParseResult dynamicHeader(DynamicHeader& h) {
    uint32_t v = 0;
    // Covers the three counts together, so their reads below can't fail.
    if (!r_.need(14)) return ParseResult::truncated;
    r_.read(5, v);
    h.hlit = int(v) + 257;
    r_.read(5, v);
    h.hdist = int(v) + 1;
    r_.read(4, v);
    h.hclen = int(v) + 4;
    // The five-bit fields could give 288 and 32; this limit also keeps the runs within the lengths
    // array.
    if (h.hlit > 286 || h.hdist > 30) return ParseResult::malformed;
    for (int i = 0; i < h.hclen; i++) {
      if (!r_.read(3, v)) return ParseResult::truncated;
      h.clLengths[codeLengthOrder[i]] = uint8_t(v);
    }
    Decoder cl;
    if (!cl.build(h.clLengths.data(), 19, Decoder::codeLengths)) return ParseResult::malformed;
    // Literal and distance lengths share one array because a run may cross from the first into the
    // second.
    uint8_t lengths[286 + 30] = {};
    int n = 0, total = h.hlit + h.hdist;
    while (n < total) {
      int sym = cl.decode(r_);
      if (sym == -2) return ParseResult::truncated;
      if (sym < 0) return ParseResult::malformed;
      DynamicHeader::Run run{uint8_t(sym), 0};
      int repeat = 1, value = sym;
      if (sym >= 16) {
        if (!r_.read(repeatCodes[sym - 16].extra, v)) return ParseResult::truncated;
        run.extra = uint8_t(v);
        repeat = repeatCodes[sym - 16].base + int(v);
        if (sym == 16) {
          // Symbol 16 repeats the length before it, and there is none yet.
          if (n == 0) return ParseResult::malformed;
          value = lengths[n - 1];
        } else {
          value = 0;
        }
        if (n + repeat > total) return ParseResult::malformed;
      }
      // Kept as coded, since the same lengths can be written with different runs.
      h.runs.push_back(run);
      for (int i = 0; i < repeat; i++) lengths[n++] = uint8_t(value);
    }
    std::copy(lengths, lengths + h.hlit, h.litLengths.begin());
    std::copy(lengths + h.hlit, lengths + total, h.distLengths.begin());
    // Without an end-of-block code the block could never end.
    if (h.litLengths[256] == 0) return ParseResult::malformed;
    return ParseResult::ok;
  }

  // Decodes tokens until the end-of-block symbol, storing each both as a token and as the bytes it
  // yields. Fixed and dynamic blocks differ only in the lengths passed in.
  ParseResult codes(const uint8_t* litLengths, const uint8_t* distLengths) {
    Decoder lit, dist;
    if (!lit.build(litLengths, 288, Decoder::symbols) || !dist.build(distLengths, 32, Decoder::symbols))
      return ParseResult::malformed;
    for (;;) {
      int sym = lit.decode(r_);
      if (sym == -2) return ParseResult::truncated;
      if (sym < 0 || sym > 285) return ParseResult::malformed;
      if (sym < 256) {
        if (s_.data.size() >= max_) return ParseResult::tooLarge;
        s_.data.push_back(uint8_t(sym));
        s_.tokens.push_back(Token::literal(uint8_t(sym)));
        continue;
      }
      if (sym == 256) return ParseResult::ok;
      const CodeRange& lc = lengthCodes[sym - 257];
      uint32_t v = 0;
      if (!r_.read(lc.extra, v)) return ParseResult::truncated;
      int length = lc.base + int(v);
      int dsym = dist.decode(r_);
      if (dsym == -2) return ParseResult::truncated;
      if (dsym < 0 || dsym > 29) return ParseResult::malformed;
      const CodeRange& dc = distanceCodes[dsym];
      if (!r_.read(dc.extra, v)) return ParseResult::truncated;
      size_t distance = dc.base + v;
      size_t at = s_.data.size();
      // A match can't begin before the stream's own output, as there is no preset dictionary.
      if (distance > at) return ParseResult::malformed;
      if (at + length > max_) return ParseResult::tooLarge;
      // Copied byte by byte because a match may overlap itself: distance 1 and length 5 repeats
      // the last byte five times, reading bytes just written.
      for (int i = 0; i < length; i++) s_.data.push_back(s_.data[at - distance + i]);
      s_.tokens.push_back(Token{uint16_t(length), uint16_t(distance)});
    }
  }

  BitReader r_;
  size_t max_;
  Stream& s_;
};

}  // namespace

ParseResult parse(Bytes in, size_t maxOutput, Stream& out) { return Parser(in, maxOutput, out).run(); }

// No output is allowed for, as a header inflates to nothing.
bool parseHeader(Bytes in, DynamicHeader& h) {
  Stream unused;
  return Parser(in, 0, unused).header(h) == ParseResult::ok;
}

}  // namespace vemrik::deflate
