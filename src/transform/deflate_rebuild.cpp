// SPDX-License-Identifier: GPL-3.0-or-later
// One walk over the blocks serves both ways: analysing, it compares the
// prediction with the stream and notes where they part; rebuilding, it takes
// the prediction except where a difference says otherwise. Sharing the walk
// keeps the two from drifting apart, and every analysis is checked by a
// rebuild before it is kept.
#include "transform/deflate_rebuild.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "transform/deflate_trees.h"
#include "transform/deflate_write.h"

namespace vemrik::deflate {

namespace {

// Whether t is a token of data at pos: a match repeats bytes already there.
bool fits(Bytes data, size_t pos, const Token& t) {
  // A literal token carries its byte in distance.
  if (t.isLiteral()) return pos < data.size && t.distance == data.data[pos];
  if (t.length < minMatch || t.length > maxMatch || t.distance == 0 || t.distance > pos ||
      pos + t.length > data.size)
    return false;
  // Where the match overlaps itself this reads bytes from pos on, which earlier rounds have
  // already compared.
  for (int i = 0; i < t.length; i++)
    if (data.data[pos + i] != data.data[pos - t.distance + i]) return false;
  return true;
}

// An estimate ends after `tokens` (0: a whole walk), counting the blocks
// ended before, or fails once it has more than `most` differences.
struct Trial {
  size_t tokens = 0, most = 0;
};

// Either actual_ and found_ are set (analysing) or given_ and w_ (rebuilding), and that pair
// decides the way. Both ways must make the same calls on the matcher in the same order, or a
// rebuild would predict something else than the analysis compared with.
class Walk {
 public:
  // Analysing actual: the differences go to found.
  Walk(Bytes data, const Params& p, const Stream& actual, Differences& found, Trial trial = {})
      : data_(data), p_(p), actual_(&actual), found_(&found), trial_(trial), m_(data, p) {}
  // Rebuilding from given differences, block after block into w.
  Walk(Bytes data, const Params& p, const Differences& given, BitWriter& w)
      : data_(data), p_(p), given_(&given), w_(&w), m_(data, p) {}

  bool run() {
    uint32_t b = 0;
    for (;; b++) {
      // The prediction wants another block where the stream has none left.
      if (actual_ && b >= actual_->blocks.size()) return false;
      Block blk;
      if (!block(b, blk)) return false;
      // tokens_ holds this block alone and is cleared by the next, so the block is written at
      // once.
      if (w_ && !writeBlock(blk, tokens_.data(), data_, *w_)) return false;
      // A trial leaves before the checks below, which hold only for a walk over all the data.
      if (stopped_ || (trial_.tokens && tokenCount_ >= trial_.tokens)) return true;
      if (blk.final) break;
    }
    if (pos_ != data_.size) return false;
    if (actual_) {
      if (b + 1 != actual_->blocks.size()) return false;
      found_->tail = actual_->tailValue;
    } else if (nextToken_ != given_->tokens.size() || nextBlock_ != given_->blocks.size()) {
      // Differences left over were never reached, so they don't belong to this data and these
      // settings.
      return false;
    }
    if (w_) w_->put(given_->tail, w_->toByte());
    return true;
  }

 private:
  // How a block's end is found: by the full buffer or the end of the data, after a number of
  // tokens, or after a number of bytes.
  enum class Mode { rule, count, length };

  // Takes tokens up to the block's end, then plans its type and header and applies the
  // differences. Analysing fills d from the stream and rebuilding reads it from the recipe, so the
  // lines that apply it serve both.
  bool block(uint32_t b, Block& blk) {
    const Block* ab = actual_ ? &actual_->blocks[b] : nullptr;
    BlockDiff d;
    d.block = b;
    // The differences are in block order, so one cursor is enough; an entry out of order is never
    // matched and makes run() fail.
    if (!actual_ && nextBlock_ < given_->blocks.size() && given_->blocks[nextBlock_].block == b)
      d = given_->blocks[nextBlock_++];
    Mode mode = Mode::rule;
    size_t target = 0;
    if (ab) {
      bool stored = ab->type == BlockType::stored;
      // Analysing goes by the stream's own block end and works out afterwards whether the rule
      // would have found it. A stored block has no tokens in the stream, so only its byte length
      // can guide the walk.
      mode = stored ? Mode::length : Mode::count;
      target = stored ? ab->dataEnd - ab->dataBegin : ab->tokenEnd - ab->tokenBegin;
    } else if (d.flags & (BlockDiff::endStored | BlockDiff::endTokens)) {
      mode = d.flags & BlockDiff::endStored ? Mode::length : Mode::count;
      target = d.end;
    }
    blk.dataBegin = pos_;
    tokens_.clear();
    const size_t limit = p_.blockTokens();
    size_t count = 0, ruleEnd = SIZE_MAX;  // where the buffer's limit would end the block
    bool straddled = false, endedByData = false;
    for (;;) {
      // Tested before a token is taken, so a target of 0 gives an empty block.
      if (mode == Mode::count && count == target) break;
      if (mode == Mode::length && pos_ - blk.dataBegin == target) break;
      bool checked = true;
      const Token* t = m_.peek(checked);
      if (!t) {
        // The data ran out before the noted end. Only the rule may end a block this way.
        if (mode != Mode::rule) return false;
        endedByData = true;
        break;
      }
      Token use = *t;
      if (mode == Mode::length && pos_ + size_t(t->size()) > blk.dataBegin + target) {
        // A stored block ends inside the predicted token: cut it there.
        size_t room = blk.dataBegin + target - pos_;
        // With 5 bytes of room a match of 9 becomes a match of 5 at the same distance; with 2 it
        // becomes a literal, and the next round fills the last byte.
        use = room >= minMatch && !t->isLiteral() ? Token{uint16_t(room), t->distance}
                                                  : Token::literal(data_.data[pos_]);
        m_.force(use);
        straddled = checked = true;
      } else if (ab && mode == Mode::count) {
        const Token& want = actual_->tokens[ab->tokenBegin + count];
        if (want != *t) {
          // The index counts the walk's tokens, including those predicted inside stored blocks, so
          // it can be ahead of the position in the stream's own list. The rebuild counts the same
          // way.
          found_->tokens.push_back({tokenCount_, want});
          // Only token differences are held against the limit here; failing makes the estimate
          // SIZE_MAX.
          if (trial_.tokens && found_->tokens.size() > trial_.most) return false;
          use = want;
          m_.force(use);
          checked = true;
        } else {
          m_.accept();
        }
      } else if (!ab && nextToken_ < given_->tokens.size() && given_->tokens[nextToken_].index == tokenCount_) {
        use = given_->tokens[nextToken_++].token;
        // A recipe keeps only the zero length of a literal, so its byte is taken from the data.
        if (use.isLiteral() && pos_ < data_.size) use = Token::literal(data_.data[pos_]);
        // A recipe can hold any token, so it is tested against the data and the block's end before
        // the matcher gets it.
        if (!fits(data_, pos_, use) || (mode == Mode::length && pos_ + size_t(use.size()) > blk.dataBegin + target))
          return false;
        m_.force(use);
        checked = true;
      } else {
        m_.accept();
      }
      tokens_.push_back(use);
      tokenCount_++;
      pos_ += size_t(use.size());
      count++;
      // A stored block shows nothing of its tokens but where it ends: a trial
      // sees it whole.
      if (trial_.tokens && tokenCount_ >= trial_.tokens && mode != Mode::length) {
        // The block is unfinished, so its end, type and header are not judged and add no
        // differences.
        stopped_ = true;
        return true;
      }
      if (checked && count == limit) {
        if (mode == Mode::rule) break;
        // The stream may go on past the rule's end. With a limit of 16383, a block of just that
        // many tokens needs no noted end, while one of 20000 keeps ruleEnd at 16383 and gets one.
        ruleEnd = count;
      }
    }
    bool predictedFinal;
    if (mode == Mode::rule) {
      predictedFinal = endedByData;
    } else if (ab && !straddled && (ruleEnd == count || (ruleEnd == SIZE_MAX && exhausted()))) {
      // The rule ends the block where the stream does.
      predictedFinal = ruleEnd != count;
    } else {
      if (ab) {
        // The end is noted in the unit the walk used, bytes for a stored block and tokens for the
        // others, and the flag tells the rebuild which.
        d.flags |= mode == Mode::length ? BlockDiff::endStored : BlockDiff::endTokens;
        d.end = uint32_t(target);
      }
      predictedFinal = exhausted();
    }
    // Counted within tokens_, where the block's tokens start at 0, not within the whole stream.
    blk.tokenEnd = count;
    blk.dataEnd = pos_;
    size_t storedLen = pos_ - blk.dataBegin;
    // A stored block's length field has 16 bits, so a longer block can't be planned as stored.
    bool storedOk = m_.inWindow(blk.dataBegin) && storedLen <= 0xFFFF;
    BlockPlan plan = planBlock(tokens_.data(), count, storedLen, storedOk,
                               p_.strategy == Strategy::fixed);
    blk.type = plan.type;
    blk.final = predictedFinal;
    if (ab) {
      note(d, BlockDiff::type, ab->type != plan.type, [&] { d.typeValue = ab->type; });
      note(d, BlockDiff::final, ab->final != predictedFinal, [&] { d.finalValue = ab->final; });
      // Padding is predicted as zero, so only other values are noted.
      note(d, BlockDiff::pad, ab->type == BlockType::stored && ab->padValue != 0, [&] { d.padValue = ab->padValue; });
      note(d, BlockDiff::header, ab->type == BlockType::dynamic && !(ab->header == plan.header),
           [&] { d.headerValue = ab->header; });
      if (d.flags) found_->blocks.push_back(d);
    }
    // When analysing, d now holds the stream's own values wherever they differ, so blk ends up the
    // same as in the rebuild.
    if (d.flags & BlockDiff::type) blk.type = d.typeValue;
    if (d.flags & BlockDiff::final) blk.final = d.finalValue;
    if (d.flags & BlockDiff::pad) blk.padValue = d.padValue;
    blk.header = d.flags & BlockDiff::header ? d.headerValue : plan.header;
    // A difference may still ask for a stored block longer than its length field can tell.
    return blk.type != BlockType::stored || storedLen <= 0xFFFF;
  }

  bool exhausted() {
    bool checked;
    return !m_.peek(checked);
  }

  template <class F>
  static void note(BlockDiff& d, uint8_t flag, bool differs, F set) {
    // The flag and its value are set together, and only for a wrong prediction, so a block
    // predicted in full costs nothing.
    if (!differs) return;
    d.flags |= flag;
    set();
  }

  Bytes data_;
  Params p_;
  const Stream* actual_ = nullptr;
  const Differences* given_ = nullptr;
  Differences* found_ = nullptr;
  BitWriter* w_ = nullptr;
  Trial trial_;
  bool stopped_ = false;
  Matcher m_;
  std::vector<Token> tokens_;  // the block's
  size_t pos_ = 0, tokenCount_ = 0, nextToken_ = 0, nextBlock_ = 0;
};

// Differences counted over the first blocks only: what a trial of settings
// costs.
size_t estimate(const Stream& s, const Params& p, size_t tokens, size_t most) {
  Differences d;
  // A failed walk, or one over the limit, gets the highest cost and so sorts last.
  if (!Walk({s.data.data(), s.data.size()}, p, s, d, {tokens, most}).run()) return SIZE_MAX;
  return d.count();
}

// The settings worth trying, the likeliest first, as the stream suggests.
std::vector<Params> candidates(const Stream& s) {
  bool allLiterals = !s.tokens.empty(), allNear = !s.tokens.empty(), anyFixed = false, anyDynamic = false;
  for (const Token& t : s.tokens) {
    allLiterals &= t.isLiteral();
    // A run-length match repeats the byte just before it, which is distance 1.
    allNear &= t.isLiteral() || t.distance == 1;
  }
  for (const Block& b : s.blocks) {
    anyFixed |= b.type == BlockType::fixed;
    anyDynamic |= b.type == BlockType::dynamic;
  }
  // A block ended by a full buffer tells zlib's memLevel; a single block
  // longer than the default buffer asks for the largest.
  uint8_t memLevel = s.tokens.size() > Params().blockTokens() && s.blocks.size() == 1 ? 9 : 8;
  // Only the first coded block that isn't the last is looked at: 16383 tokens and one make 1 <<
  // 14, which is level 8. A count that fits no level leaves the guess above.
  for (const Block& b : s.blocks) {
    if (b.final || b.type == BlockType::stored) continue;
    for (uint8_t level = 1; level <= 9; level++)
      if ((size_t(1) << (level + 6)) == b.tokenEnd - b.tokenBegin + 1) memLevel = level;
    break;
  }
  // Strategies in the order the tokens and blocks suggest; the level does
  // not matter to the literal-only and run-length ones.
  std::vector<Strategy> order;
  if (allLiterals) order.push_back(Strategy::huffmanOnly);
  if (allNear) order.push_back(Strategy::rle);
  bool fixedFirst = anyFixed && !anyDynamic;
  order.push_back(fixedFirst ? Strategy::fixed : Strategy::standard);
  order.push_back(fixedFirst ? Strategy::standard : Strategy::fixed);
  order.push_back(Strategy::filtered);
  if (!allLiterals) order.push_back(Strategy::huffmanOnly);
  if (!allNear) order.push_back(Strategy::rle);
  std::vector<Params> c;
  for (Strategy st : order)
    for (int level : {6, 9, 1, 2, 3, 4, 5, 7, 8}) {
      bool levelless = st == Strategy::huffmanOnly || st == Strategy::rle;
      // Filtered differs from standard only in zlib's lazy matching, which starts at level 4, so
      // lower levels would repeat trials.
      if ((levelless && level != 6) || (st == Strategy::filtered && level < 4)) continue;
      c.push_back({uint8_t(level), st, memLevel, 15});
    }
  return c;
}

Params search(const Stream& s) {
  constexpr size_t trialTokens = 4096;
  std::vector<std::pair<size_t, Params>> tried;
  size_t least = SIZE_MAX;
  auto tryOne = [&](const Params& p) {
    // The least cost so far is the limit for the next trial, so bad settings are given up early.
    tried.push_back({estimate(s, p, trialTokens, least), p});
    least = std::min(least, tried.back().first);
    // No differences in the trial can't be beaten, and the search ends there.
    return least == 0;
  };
  auto byCost = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (const Params& p : candidates(s))
    if (tryOne(p)) return p;
  // Other buffer sizes for the three best, then smaller windows for the
  // best (only where every distance fits one).
  std::stable_sort(tried.begin(), tried.end(), byCost);
  std::vector<Params> leaders;
  // Copied out, as tryOne appends to tried while the leaders are gone through.
  for (size_t i = 0; i < 3 && i < tried.size(); i++) leaders.push_back(tried[i].second);
  for (const Params& leader : leaders)
    for (uint8_t level = 1; level <= 9; level++) {
      Params p = leader;
      p.memLevel = level;
      if (level != leader.memLevel && tryOne(p)) return p;
    }
  // Sought anew, since the trials just added lie behind the sorted ones.
  Params best = std::min_element(tried.begin(), tried.end(), byCost)->second;
  size_t far = 0;
  for (const Token& t : s.tokens) far = std::max<size_t>(far, t.isLiteral() ? 0 : t.distance);
  // zlib keeps matches at least 262 bytes short of the window size. With a farthest distance of
  // 3000, windows of 14, 13 and 12 bits are tried; 11 bits, 2048 bytes, ends the loop.
  for (uint8_t bits = 14; bits >= 9 && far + 262 <= (size_t(1) << bits); bits--) {
    Params p = best;
    p.windowBits = bits;
    if (tryOne(p)) return p;
  }
  // Of equal costs the one tried first wins, which keeps the likeliest settings ahead.
  return std::min_element(tried.begin(), tried.end(), byCost)->second;
}

// zlib's inflate of the same input must agree with the parser's.
bool zlibAgrees(Bytes in, const Stream& s) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate data, without a header or check.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  // The spare byte shows an inflate that yields more than the parser did, and gives an empty
  // stream a buffer.
  std::vector<uint8_t> out(s.data.size() + 1);
  z.next_in = const_cast<Bytef*>(in.data);
  z.avail_in = uInt(std::min<size_t>(in.size, UINT32_MAX));
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int r = inflate(&z, Z_FINISH);
  // The bytes consumed must agree as well, as they tell where the stream ends in the file.
  bool same = r == Z_STREAM_END && z.total_out == s.data.size() && z.total_in == s.bytesUsed() &&
              std::equal(s.data.begin(), s.data.end(), out.begin());
  inflateEnd(&z);
  return same;
}

}  // namespace

std::optional<Differences> differences(const Stream& s, const Params& params) {
  if (!params.valid()) return std::nullopt;
  Differences d;
  if (!Walk({s.data.data(), s.data.size()}, params, s, d).run()) return std::nullopt;
  return d;
}

// Whatever out held is cleared first; on false it may hold part of a stream.
bool rebuildDeflate(const Params& params, const Differences& diffs, Bytes data, std::vector<uint8_t>& out) {
  if (!params.valid()) return false;
  out.clear();
  BitWriter w(out);
  return Walk(data, params, diffs, w).run();
}

std::optional<DeflateRecipe> analyseDeflate(Bytes in, const AnalyseLimits& limits) {
  Stream s;
  if (parse(in, limits.maxOutput, s) != ParseResult::ok || !zlibAgrees(in, s)) return std::nullopt;
  DeflateRecipe r;
  // The search judges by the first few thousand tokens only; the full walk below gives the real
  // differences and may still fail.
  r.params = search(s);
  std::optional<Differences> d = differences(s, r.params);
  if (!d) return std::nullopt;
  r.diffs = std::move(*d);
  r.consumed = s.bytesUsed();
  std::vector<uint8_t> again;
  // The size is compared first, so that the comparison stays within the input.
  if (!rebuildDeflate(r.params, r.diffs, {s.data.data(), s.data.size()}, again) || again.size() != r.consumed ||
      !std::equal(again.begin(), again.end(), in.data))
    return std::nullopt;
  // Moved only now, as the rebuild above still reads it.
  r.data = std::move(s.data);
  return r;
}

namespace {

// gzip ends blocks at multiples of 4,096 tokens: such an end takes a byte.
constexpr uint64_t blockUnit = 4096;
// The lowest bit tells the two forms apart: 8192 becomes 2 << 1 | 1 = 5, in one varint byte, while
// 5000 becomes 10000, in two.
uint64_t endCode(uint64_t end) {
  return end % blockUnit == 0 && end ? (end / blockUnit) << 1 | 1 : end << 1;
}

// Seven bits at a time, the lowest first, with the top bit set while more follow: 300 is written
// as 0xAC 0x02.
void putVarint(std::vector<uint8_t>& o, uint64_t v) {
  for (; v >= 0x80; v >>= 7) o.push_back(uint8_t(v | 0x80));
  o.push_back(uint8_t(v));
}

class Reader {
 public:
  explicit Reader(Bytes in) : in_(in) {}
  bool byte(uint8_t& v) {
    if (at_ >= in_.size) return false;
    v = in_.data[at_++];
    return true;
  }
  // Fails at the end of the input, after ten bytes without a last one, and for a value above max,
  // so callers can narrow the result without losing bits.
  bool varint(uint64_t& v, uint64_t max) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v <= max;
    }
    return false;
  }
  // May return fewer than n bytes, so the caller has to compare the size.
  Bytes rest(size_t n) {
    Bytes b{in_.data + at_, std::min(n, in_.size - at_)};
    at_ += b.size;
    return b;
  }
  bool done() const { return at_ == in_.size; }

 private:
  Bytes in_;
  size_t at_ = 0;
};

}  // namespace

// Two bytes for the settings, with a bit each for a nonzero tail (a byte
// follows) and for differences (their lists follow). A literal in the
// differences is a zero length: its byte is the data's.
std::vector<uint8_t> serializeRecipe(const Params& p, const Differences& d) {
  bool any = !d.tokens.empty() || !d.blocks.empty();
  // Level 6 with the standard buffer 8 and window 15 has 8 | 7 << 4 = 0x78 as its second byte when
  // the tail is zero.
  std::vector<uint8_t> o = {uint8_t(p.level | uint8_t(p.strategy) << 4 | any << 7),
                            uint8_t(p.memLevel | (p.windowBits - 8) << 4 | (d.tail != 0) << 7)};
  if (d.tail) o.push_back(d.tail);
  if (!any) return o;
  putVarint(o, d.tokens.size());
  uint64_t last = 0;
  for (const TokenDiff& t : d.tokens) {
    // Indices ascend, so the gap to the one before is stored, which is mostly smaller.
    putVarint(o, t.index - last);
    last = t.index;
    putVarint(o, t.token.length);
    if (!t.token.isLiteral()) putVarint(o, t.token.distance);
  }
  putVarint(o, d.blocks.size());
  uint32_t lastBlock = 0;
  for (const BlockDiff& b : d.blocks) {
    // The six flags take the low bits: a gap of 2 with flags 5 is 133. The values follow in a
    // fixed order, which deserializeRecipe has to read in the same way.
    putVarint(o, uint64_t(b.block - lastBlock) << 6 | b.flags);
    lastBlock = b.block;
    if (b.flags & BlockDiff::endStored) putVarint(o, b.end);
    if (b.flags & BlockDiff::endTokens) putVarint(o, endCode(b.end));
    if (b.flags & BlockDiff::type) o.push_back(uint8_t(b.typeValue));
    if (b.flags & BlockDiff::final) o.push_back(b.finalValue);
    if (b.flags & BlockDiff::pad) o.push_back(b.padValue);
    if (b.flags & BlockDiff::header) {
      std::vector<uint8_t> h;
      BitWriter w(h);
      writeHeader(b.headerValue, w);
      // The header is filled up to a whole byte, and its length goes first so that the reader can
      // cut it out.
      w.put(0, w.toByte());
      putVarint(o, h.size());
      o.insert(o.end(), h.begin(), h.end());
    }
  }
  return o;
}

bool deserializeRecipe(Bytes in, Params& p, Differences& d) {
  Reader r(in);
  uint8_t a, b;
  d = Differences();
  if (!r.byte(a) || !r.byte(b)) return false;
  p.level = a & 15;
  p.strategy = Strategy(a >> 4 & 7);
  p.memLevel = b & 15;
  p.windowBits = uint8_t((b >> 4 & 7) + 8);
  // A tail announced but zero is refused, as zero is written by leaving the bit clear.
  if (!p.valid() || ((b & 0x80) && (!r.byte(d.tail) || d.tail == 0))) return false;
  if (!(a & 0x80)) return r.done();
  uint64_t n, v, last = 0;
  // Each entry takes at least two bytes: counts past that are garbage.
  if (!r.varint(n, in.size / 2)) return false;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t len, dist = 0;
    // A gap of zero after the first entry would name the same token twice. Whether a match fits
    // the data is not known here; the walk tests that.
    if (!r.varint(v, UINT32_MAX) || (i > 0 && v == 0) || !r.varint(len, maxMatch) ||
        (len != 0 && (len < minMatch || !r.varint(dist, maxDistance) || dist == 0)))
      return false;
    last += v;
    d.tokens.push_back({last, Token{uint16_t(len), uint16_t(dist)}});
  }
  // The differences bit was set, so two empty lists contradict it.
  if (!r.varint(n, in.size / 2) || (n == 0 && d.tokens.empty())) return false;
  uint64_t lastBlock = 0;
  for (uint64_t i = 0; i < n; i++) {
    BlockDiff b;
    uint8_t byte;
    if (!r.varint(v, uint64_t(UINT32_MAX) << 6)) return false;
    b.flags = uint8_t(v & 63);
    v >>= 6;
    if ((i > 0 && v == 0) || b.flags == 0) return false;
    lastBlock += v;
    // Checked at each step, before the sum is narrowed to 32 bits.
    if (lastBlock > UINT32_MAX) return false;
    b.block = uint32_t(lastBlock);
    if ((b.flags & BlockDiff::endTokens) && (b.flags & BlockDiff::endStored)) return false;
    if (b.flags & BlockDiff::endStored) {
      if (!r.varint(v, UINT32_MAX)) return false;
      b.end = uint32_t(v);
    }
    if (b.flags & BlockDiff::endTokens) {
      if (!r.varint(v, uint64_t(UINT32_MAX) << 1)) return false;
      // Undoes endCode: 5 gives 2 * 4096 = 8192, and 10000 gives 5000.
      uint64_t end = v & 1 ? (v >> 1) * blockUnit : v >> 1;
      if (end > UINT32_MAX || (v & 1 ? end == 0 : end % blockUnit == 0)) return false;
      b.end = uint32_t(end);
    }
    if (b.flags & BlockDiff::type) {
      // The range is tested before the cast, so that no other value becomes a BlockType.
      if (!r.byte(byte) || byte > 2) return false;
      b.typeValue = BlockType(byte);
    }
    if (b.flags & BlockDiff::final) {
      if (!r.byte(byte) || byte > 1) return false;
      b.finalValue = byte;
    }
    if ((b.flags & BlockDiff::pad) && !r.byte(b.padValue)) return false;
    if (b.flags & BlockDiff::header) {
      if (!r.varint(v, in.size)) return false;
      Bytes h = r.rest(size_t(v));
      // The header is parsed from its own bytes alone, so it can't read on into the next entry.
      if (h.size != v || !parseHeader(h, b.headerValue)) return false;
    }
    d.blocks.push_back(std::move(b));
  }
  // Bytes left over mean this is not a recipe as written.
  return r.done();
}

}  // namespace vemrik::deflate
