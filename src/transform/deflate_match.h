// SPDX-License-Identifier: GPL-3.0-or-later
// The token choices of zlib's levels and strategies, rebuilt from what it
// writes: hash chains over three bytes, greedy parsing at levels 1-3, lazy
// parsing at 4-9 with their chain and length limits, run-length and
// literal-only strategies, and the sliding of its window. The matcher hands
// out the next token as zlib would emit it; a caller that needs another
// token forces it, and the matcher goes on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transform/deflate_parse.h"

namespace vemrik::deflate {

enum class Strategy : uint8_t { standard = 0, filtered = 1, huffmanOnly = 2, rle = 3, fixed = 4 };

// What zlib was set to: level 1-9, strategy, memLevel 1-9, windowBits 9-15.
struct Params {
  uint8_t level = 6;
  Strategy strategy = Strategy::standard;
  uint8_t memLevel = 8;
  uint8_t windowBits = 15;
  bool valid() const {
    return level >= 1 && level <= 9 && uint8_t(strategy) <= 4 && memLevel >= 1 && memLevel <= 9 &&
           windowBits >= 9 && windowBits <= 15;
  }
  // Tokens zlib buffers before it ends a block.
  size_t blockTokens() const { return (size_t(1) << (memLevel + 6)) - 1; }
};

class Matcher {
 public:
  Matcher(Bytes data, const Params& p);
  // The next token, or null where the data has no more; also whether zlib
  // checks its buffer after it (every token but a lazy parse's last one).
  const Token* peek(bool& checked);
  void accept();
  // Takes t in place of the peeked token; t must fit the data there.
  void force(const Token& t);
  // Where the next token begins.
  size_t position() const { return cur_.emitAt(); }
  // Whether the byte at pos is still in zlib's window (a block starting
  // there can be stored).
  bool inWindow(size_t pos) const { return pos >= cur_.base; }

 private:
  struct State {
    size_t s = 0;           // zlib's current string
    size_t base = 0;        // window start: what lies before is gone
    bool pending = false;   // lazy parse: a match or literal waits at s - 1
    int matchLength = minMatch - 1;
    size_t matchStart = 0;
    size_t emitAt() const { return pending ? s - 1 : s; }
  };
  size_t lookahead(const State& st) const;
  // zlib's window fill at the top of each step; false at the data's end.
  bool fill(State& st, size_t threshold) const;
  uint32_t hash(size_t p) const;
  uint32_t deepHash(size_t p, int k) const;
  void insert(size_t p);
  void insertUpTo(size_t end);
  // A candidate at p: the first in the chain of the string at s, or none.
  bool head(const State& st, size_t& p) const;
  int longestMatch(const State& st, size_t cand, int prevLength, size_t& start) const;
  bool stepLazy(State& st, Token& t, bool& checked);
  bool stepGreedy(State& st, Token& t);
  bool stepRle(State& st, Token& t);
  bool stepLiteral(State& st, Token& t);
  // What follows a forced or accepted token in the greedy parse's chains.
  void greedyInsert(const State& st, const Token& t);

  Bytes data_;
  Params p_;
  size_t wsize_, maxDist_;
  int good_, lazy_, nice_, chain_;
  int hashBits_, hashShift_;
  std::vector<uint32_t> head_, prev_;  // positions plus one, 0 for none
  // At the long-chain levels, chains of strings that agree in their first
  // deepLength[k] bytes too (by a hash of those): once the best match is one
  // byte shorter, only candidates there can beat it, and most of a chain is
  // skipped.
  // The serial of each string within its chain above tells a candidate's
  // rank there, so the chain limit cuts where zlib's does.
  static constexpr int deepLevels = 4;
  static constexpr int deepLength[deepLevels] = {4, 5, 6, 8};  // at most 8
  std::vector<uint32_t> deepHead_[deepLevels], deepPrev_[deepLevels];
  std::vector<uint16_t> serial_, bucketSerial_;
  size_t inserted_ = 0;                // lazy parse: positions below are in the chains
  State cur_, next_;
  Token token_;
  bool peeked_ = false, have_ = false, checked_ = false;
};

}  // namespace vemrik::deflate
