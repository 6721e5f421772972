// SPDX-License-Identifier: GPL-3.0-or-later
// zlib's token choices, step by step as its output shows them. Positions are
// absolute; the window's start (base) stands for zlib's sliding, after which
// a candidate at or before it is no candidate.
#include "transform/deflate_match.h"

#include <algorithm>
#include <cstring>

namespace vemrik::deflate {

namespace {

// Per level: a chain is cut to a quarter once a match of `good` is found,
// `lazy` is the length past which the lazy parse looks no further (at
// levels 1-3: the longest match whose strings enter the chains), `nice`
// ends a search, `chain` candidates are tried at most.
struct LevelConfig {
  int good, lazy, nice, chain;
};
constexpr LevelConfig levels[10] = {
    {0, 0, 0, 0},       {4, 4, 8, 4},       {4, 5, 16, 8},       {4, 6, 32, 32},     {4, 4, 16, 16},
    {8, 16, 32, 32},    {8, 16, 128, 128},  {8, 32, 128, 256},   {32, 128, 258, 1024}, {32, 258, 258, 4096},
};
// Lookahead zlib keeps before it refills: the longest match, the next
// string's three bytes and one.
constexpr size_t minLookahead = maxMatch + minMatch + 1;
// A three-byte match farther than this is not worth its distance.
constexpr size_t tooFar = 4096;
// Chains this long are worth the longer chains' upkeep.
constexpr int deepChain = 128;
constexpr int deepBits = 15;

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The bits of a loaded uint64 that hold its first n bytes in memory.
constexpr uint64_t firstBytes(int n) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return n >= 8 ? ~uint64_t(0) : ~(~uint64_t(0) >> (8 * n));
#else
  return n >= 8 ? ~uint64_t(0) : ~(~uint64_t(0) << (8 * n));
#endif
}

// How many of the first `most` bytes of a and b agree, eight at a time.
int commonLength(const uint8_t* a, const uint8_t* b, int most) {
  int len = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; len + 8 <= most; len += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + len, 8);
    std::memcpy(&y, b + len, 8);
    if (x != y) return len + (__builtin_ctzll(x ^ y) >> 3);
  }
#endif
  while (len < most && a[len] == b[len]) len++;
  return len;
}

}  // namespace

Matcher::Matcher(Bytes data, const Params& p) : data_(data), p_(p) {
  wsize_ = size_t(1) << p.windowBits;
  maxDist_ = wsize_ - minLookahead;
  const LevelConfig& c = levels[p.level];
  good_ = c.good;
  lazy_ = c.lazy;
  nice_ = c.nice;
  chain_ = c.chain;
  hashBits_ = p.memLevel + 7;
  hashShift_ = (hashBits_ + minMatch - 1) / minMatch;
  bool hashed = p.strategy != Strategy::huffmanOnly && p.strategy != Strategy::rle;
  if (hashed) {
    head_.assign(size_t(1) << hashBits_, 0);
    prev_.assign(wsize_, 0);
    if (chain_ >= deepChain) {
      for (int k = 0; k < deepLevels; k++) {
        deepHead_[k].assign(size_t(1) << deepBits, 0);
        deepPrev_[k].assign(wsize_, 0);
      }
      serial_.assign(wsize_, 0);
      bucketSerial_.assign(head_.size(), 0);
    }
  }
}

size_t Matcher::lookahead(const State& st) const { return std::min(data_.size, st.base + 2 * wsize_) - st.s; }

bool Matcher::fill(State& st, size_t threshold) const {
  if (lookahead(st) < threshold && st.s - st.base >= 2 * wsize_ - minLookahead) st.base += wsize_;
  return lookahead(st) != 0;
}

uint32_t Matcher::hash(size_t p) const {
  const uint8_t* d = data_.data + p;
  uint32_t h = (uint32_t(d[0]) << (2 * hashShift_)) ^ (uint32_t(d[1]) << hashShift_) ^ d[2];
  return h & ((1u << hashBits_) - 1);
}

uint32_t Matcher::deepHash(size_t p, int k) const {
  uint64_t v = 0;
  if (p + 8 <= data_.size) {
    std::memcpy(&v, data_.data + p, 8);
    v &= firstBytes(deepLength[k]);
  } else {
    std::memcpy(&v, data_.data + p, size_t(deepLength[k]));
  }
  return uint32_t((v * 0x9e3779b97f4a7c15u) >> (64 - deepBits));
}

void Matcher::insert(size_t p) {
  uint32_t h = hash(p);
  size_t slot = p & (wsize_ - 1);
  prev_[slot] = head_[h];
  head_[h] = uint32_t(p + 1);
  if (serial_.empty()) return;
  // Within the window a chain holds fewer strings than 16 bits count.
  serial_[slot] = ++bucketSerial_[h];
  // A string too near the end for a longer chain can start no match that
  // long, so it is never looked for there.
  for (int k = 0; k < deepLevels && p + size_t(deepLength[k]) <= data_.size; k++) {
    uint32_t hk = deepHash(p, k);
    deepPrev_[k][slot] = deepHead_[k][hk];
    deepHead_[k][hk] = uint32_t(p + 1);
  }
}

void Matcher::insertUpTo(size_t end) {
  end = std::min(end, data_.size >= minMatch ? data_.size - minMatch + 1 : 0);
  for (; inserted_ < end; inserted_++) insert(inserted_);
}

bool Matcher::head(const State& st, size_t& p) const {
  uint32_t v = head_[hash(st.s)];
  if (v == 0) return false;
  p = v - 1;
  return p > st.base && st.s - p <= maxDist_;
}

int Matcher::longestMatch(const State& st, size_t cand, int prevLength, size_t& start) const {
  int chain = chain_, best = prevLength;
  size_t look = lookahead(st);
  int nice = int(std::min<size_t>(size_t(nice_), look));
  // The first candidate may lie at the farthest distance, those after it
  // not: the same cut for every chain.
  size_t limit = std::min(st.s - st.base > maxDist_ ? st.s - maxDist_ : st.base, cand - 1);
  if (prevLength >= good_) chain >>= 2;
  const uint8_t* scan = data_.data + st.s;
  int most = int(std::min<size_t>(maxMatch, data_.size - st.s));
  if (best >= most) return int(std::min<size_t>(size_t(best), look));
  const uint32_t* prev = prev_.data();
  const size_t mask = wsize_ - 1;
  // The longer chain walked, -1 for zlib's own; the serial of the chain's
  // first string, from which a candidate's rank follows.
  int deep = -1;
  const uint16_t chainLimit = uint16_t(chain);
  const uint16_t serial0 = serial_.empty() ? 0 : serial_[cand & mask];
  const auto beyond = [&](size_t c) { return uint16_t(serial0 - serial_[c & mask]) >= chainLimit; };
  unsigned tried = 0;
  // Only strings that agree with scan in best + 1 bytes can beat best: the
  // longest chain of strings that long holds them all.
  const auto deepest = [&] {
    while (deep + 1 < deepLevels && deepLength[deep + 1] <= best + 1) deep++;
    prev = deepPrev_[deep].data();
    return deepHead_[deep][deepHash(st.s, deep)];
  };
  if (!serial_.empty() && best + 1 >= deepLength[0]) {
    // A lazy parse's previous match: from that chain's head.
    uint32_t v = deepest();
    if (v == 0 || v - 1 <= limit) return int(std::min<size_t>(size_t(best), look));
    cand = v - 1;
  }
  uint16_t first = load16(scan), end = load16(scan + best - 1);
  for (;;) {
    const uint8_t* m = data_.data + cand;
    // A longer match agrees at best - 1 and best too: most candidates fail
    // there, before the comparison from the start.
    if (load16(m + best - 1) == end && load16(m) == first) {
      int len = 2 + commonLength(m + 2, scan + 2, most - 2);
      if (len > best) {
        // A string past zlib's chain limit, and all after it, would not be
        // tried (a longer chain holds strings of zlib's chain from here).
        if (deep >= 0 && beyond(cand)) break;
        start = cand;
        best = len;
        // No candidate can do better than the data's end.
        if (len >= nice || len >= most) break;
        end = load16(scan + best - 1);
        if (!serial_.empty() && deep + 1 < deepLevels && best + 1 >= deepLength[deep + 1]) {
          uint32_t v = deepest();
          // cand is in that chain where it agrees as far; where not, the
          // chain is walked from its head, and what lies there above cand is
          // a hash collision (a better string would have been found first).
          if (deepLength[deep] > best) {
            if (v == 0 || v - 1 <= limit) break;
            cand = v - 1;
            continue;
          }
        }
      }
    }
    uint32_t v = prev[cand & mask];
    if (v == 0 || v - 1 <= limit || (deep < 0 && --chain == 0)) break;
    cand = v - 1;
    // Candidates past the limit change nothing, but the search ends near it:
    // a string of zlib's chain (not another's in a hash collision) tells.
    if (deep >= 0 && ++tried % 8 == 0 && beyond(cand) && load16(data_.data + cand) == first &&
        data_.data[cand + 2] == scan[2])
      break;
  }
  return int(std::min<size_t>(size_t(best), look));
}

bool Matcher::stepLazy(State& st, Token& t, bool& checked) {
  for (;;) {
    if (!fill(st, minLookahead)) {
      if (!st.pending) return false;
      // The literal a lazy parse holds back is added after the loop, unchecked.
      st.pending = false;
      t = Token::literal(data_.data[st.s - 1]);
      checked = false;
      return true;
    }
    size_t cand = 0;
    bool found = false;
    if (lookahead(st) >= minMatch) {
      insertUpTo(st.s);
      found = head(st, cand);
    }
    int prevLength = st.matchLength;
    size_t prevStart = st.matchStart;
    st.matchLength = minMatch - 1;
    if (found && prevLength < lazy_) {
      st.matchLength = longestMatch(st, cand, prevLength, st.matchStart);
      if (st.matchLength <= 5 &&
          (p_.strategy == Strategy::filtered || (st.matchLength == minMatch && st.s - st.matchStart > tooFar)))
        st.matchLength = minMatch - 1;
    }
    if (prevLength >= minMatch && st.matchLength <= prevLength) {
      t = Token{uint16_t(prevLength), uint16_t(st.s - 1 - prevStart)};
      st.s += size_t(prevLength) - 1;
      st.pending = false;
      st.matchLength = minMatch - 1;
      checked = true;
      return true;
    }
    st.s++;
    if (st.pending) {
      t = Token::literal(data_.data[st.s - 2]);
      checked = true;
      return true;
    }
    st.pending = true;
  }
}

bool Matcher::stepGreedy(State& st, Token& t) {
  if (!fill(st, minLookahead)) return false;
  size_t cand = 0;
  int length = 0;
  if (lookahead(st) >= minMatch && head(st, cand)) length = longestMatch(st, cand, minMatch - 1, st.matchStart);
  t = length >= minMatch ? Token{uint16_t(length), uint16_t(st.s - st.matchStart)}
                         : Token::literal(data_.data[st.s]);
  return true;
}

bool Matcher::stepRle(State& st, Token& t) {
  if (!fill(st, maxMatch + 1)) return false;
  size_t look = lookahead(st);
  const uint8_t* d = data_.data + st.s;
  int length = 0;
  if (look >= minMatch && st.s > 0) {
    int most = int(std::min<size_t>(maxMatch, look));
    while (length < most && d[length] == d[-1]) length++;
  }
  t = length >= minMatch ? Token{uint16_t(length), 1} : Token::literal(d[0]);
  return true;
}

bool Matcher::stepLiteral(State& st, Token& t) {
  if (!fill(st, 1)) return false;
  t = Token::literal(data_.data[st.s]);
  return true;
}

const Token* Matcher::peek(bool& checked) {
  if (!peeked_) {
    next_ = cur_;
    checked_ = true;
    switch (p_.strategy) {
      case Strategy::huffmanOnly:
        have_ = stepLiteral(next_, token_);
        break;
      case Strategy::rle:
        have_ = stepRle(next_, token_);
        break;
      default:
        have_ = p_.level <= 3 ? stepGreedy(next_, token_) : stepLazy(next_, token_, checked_);
        break;
    }
    peeked_ = true;
    // The end changes nothing but the window, which the last block sees.
    if (!have_) cur_ = next_;
  }
  checked = checked_;
  return have_ ? &token_ : nullptr;
}

void Matcher::greedyInsert(const State& st, const Token& t) {
  if (head_.empty()) return;
  if (p_.level <= 3) {
    size_t look = lookahead(st);
    if (look >= minMatch) insert(st.s);
    if (!t.isLiteral() && t.length <= lazy_ && look - t.length >= minMatch)
      for (size_t p = st.s + 1; p < st.s + t.length; p++) insert(p);
  }
}

void Matcher::accept() {
  peeked_ = false;
  if (p_.strategy == Strategy::huffmanOnly || p_.strategy == Strategy::rle || p_.level <= 3) {
    greedyInsert(next_, token_);
    next_.s += size_t(token_.size());
  }
  cur_ = next_;
}

void Matcher::force(const Token& t) {
  peeked_ = false;
  size_t at = cur_.emitAt();
  State st = next_;
  if (p_.strategy == Strategy::huffmanOnly || p_.strategy == Strategy::rle || p_.level <= 3) {
    st.s = at;
    greedyInsert(st, t);
  }
  st.s = at + size_t(t.size());
  st.pending = false;
  st.matchLength = minMatch - 1;
  cur_ = st;
}

}  // namespace vemrik::deflate
