// The run's random sequence when context maps run on several threads. Each
// map draws only when a long bit history is damped, and the draws of one bit
// must come in the single-threaded order: map by map, context by context.
// So every map works out how many values it will draw: for the next bit as
// soon as it has mixed one (for either value of the bit), or at the start of
// a bit. A count is exact unless the map's own lookups of the bit may change
// a history before it is read; then the map says so and gives the exact
// count when done. When all counts of a bit are known for sure before it
// starts (at most bits), the coding thread tells each map where its draws
// start; otherwise a map that draws waits for the counts of the maps before
// it.
#pragma once

#include <atomic>
#include <cstdlib>

#include "core/lockstep.h"
#include "core/primitives.h"

namespace vemrik {

class DrawBoard {
 public:
  static constexpr int maxUnits = 10;

  // The facts of one bit for every map, sent with the bit's release.
  struct Plan {
    U32 bit = 0;         // shared bits so far, this one included
    U32 base = 0;        // the position of the bit's first draw
    U8 start[maxUnits];  // with planned: where each map's draws start, after base
    bool planned = false;
  };

  // What one map says about its draws.
  struct alignas(64) Link {
    std::atomic<U32> predictedAt{~0u};  // the bit whose prediction is below
    std::atomic<U32> exactAt{~0u};      // the bit whose exact count is below
    int predicted = 0;
    bool certain = false;
    int exact = 0;
    // Written once the map has mixed bit nextAt: its counts for the bit
    // after, if that bit follows at once, after a 0 and after a 1.
    U32 nextAt = ~0u;
    int next[2] = {};
    bool nextSure[2] = {};
  };

  // Values of the sequence are generated ahead into a ring, from a copy of
  // rnd as it stands, which itself is left where it is.
  DrawBoard(const Random& rnd, int units) : rnd_(rnd), units_(units) {
    while (generated_ < U32(ringSize)) ring_[generated_++ & ringMask] = rnd_();
  }
  DrawBoard(const DrawBoard&) = delete;
  DrawBoard& operator=(const DrawBoard&) = delete;
  // Where the coding thread writes each bit's facts.
  void attach(Plan* plan) { plan_ = plan; }

  // Coding thread, outside the shared part of a bit: the next value in order.
  U32 take() { return ring_[cursor_++ & ringMask]; }
  // While alone is set, every map draws in order with take(): the coding
  // thread runs all of them itself.
  void setAlone(bool alone) { alone_ = alone; }
  bool alone() const { return alone_; }

  // Coding thread: the shared maps of bit number `bit` draw from here on;
  // y is the bit just coded, follows tells that the bit before was shared
  // too, and absent has bit u set for each map u that does not run.
  void begin(U32 bit, int y, bool follows, U32 absent) {
    Plan& p = *plan_;
    p.bit = bit;
    p.base = cursor_;
    bool planned = follows;
    for (int u = 0; u < units_ && planned; ++u) {
      const Link& l = links_[u];
      planned = (absent >> u & 1) || (l.nextAt == bit - 1 && l.nextSure[y]);
    }
    p.planned = planned;
    int k = 0;
    for (int u = 0; u < units_; ++u) {
      Link& l = links_[u];
      if (absent >> u & 1) {
        skip(u, bit);
      } else if (planned) {
        l.predicted = l.next[y];
        l.certain = true;
      }
      p.start[u] = U8(k);
      k += l.predicted;
    }
  }
  // Coding thread, once every map of the bit has finished: moves past the
  // values drawn and generates as many new ones.
  void end() {
    U32 used = 0;
    for (int u = 0; u < units_; ++u) used += U32(links_[u].exact);
    cursor_ = plan_->base + used;
    refill();
  }
  void refill() {
    while (generated_ - cursor_ < U32(ringSize - refillSlack)) ring_[generated_++ & ringMask] = rnd_();
  }

  // Map side, during the shared part of a bit.
  const Plan& plan() const { return *plan_; }
  U32 value(U32 k) const { return ring_[k & ringMask]; }
  const U32* slot(U32 k) const { return &ring_[k & ringMask]; }
  void predicted(int unit, int count, bool certain) {
    Link& l = links_[unit];
    l.predicted = count;
    l.certain = certain;
    l.predictedAt.store(plan_->bit, std::memory_order_release);
  }
  void finished(int unit, int count) {
    Link& l = links_[unit];
    if (l.certain && l.predicted != count) std::abort();  // a count said to be exact was not
    l.exact = count;
    l.exactAt.store(plan_->bit, std::memory_order_release);
  }
  void predictNext(int unit, const int counts[2], const bool sure[2]) {
    Link& l = links_[unit];
    l.nextAt = plan_->bit;
    l.next[0] = counts[0];
    l.next[1] = counts[1];
    l.nextSure[0] = sure[0];
    l.nextSure[1] = sure[1];
  }
  // Where the draws of map unit start when the bit is not planned: after
  // every value the maps before it draw in this bit. Waits for their counts.
  U32 start(int unit) const {
    const U32 bit = plan_->bit;
    for (int v = 0; v < unit; ++v) __builtin_prefetch(&links_[v]);
    U32 k = plan_->base;
    for (int v = 0; v < unit; ++v) {
      const Link& l = links_[v];
      spinUntil([&] { return l.predictedAt.load(std::memory_order_acquire) == bit; });
      if (l.certain) {
        k += U32(l.predicted);
      } else {
        spinUntil([&] { return l.exactAt.load(std::memory_order_acquire) == bit; });
        k += U32(l.exact);
      }
    }
    return k;
  }

 private:
  void skip(int unit, U32 bit) {
    Link& l = links_[unit];
    l.predicted = l.exact = 0;
    l.certain = true;
    l.predictedAt.store(bit, std::memory_order_release);
    l.exactAt.store(bit, std::memory_order_release);
  }

  // No bit draws more than one value per context of all maps together.
  static constexpr int ringSize = 4096;
  static constexpr U32 ringMask = ringSize - 1;
  static constexpr int refillSlack = 512;
  // Read by every map; written only when the run starts.
  Random rnd_;
  int units_;
  Plan* plan_ = nullptr;
  bool alone_ = false;
  // The coding thread's.
  alignas(64) U32 generated_ = 0;
  U32 cursor_ = 0;
  alignas(64) U32 ring_[ringSize];
  Link links_[maxUnits];
};

}  // namespace vemrik
