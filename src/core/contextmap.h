// SPDX-License-Identifier: GPL-3.0-or-later
// The context map: bit histories, run information and one adaptive map per
// hashed byte context, plus BH, a small bucket hash with move-to-front.
// Fast because one 64-byte, cache-line-aligned bucket holds what a context
// needs for two or three bits, the most recent slot is tried first, every
// bucket is prefetched ahead (bit 0's at set(), the two candidates of bits
// 2 and 5 a bit before), and a bit's adaptive maps and inputs are worked in
// a pass of their own, sixteen contexts a step where the kernel has the
// vectors.
#pragma once

#include <vector>

#include "core/mixer.h"
#include "core/primitives.h"
#include "core/statemap.h"
#include "core/stream.h"

#if defined(VEMRIK_X86)
#include <emmintrin.h>
#endif

namespace vemrik {

// The state after bit y1 in history s. A state of 204 or above is entered only
// with probability 2^-(32-k), k = (452 - state) >> 3, and is otherwise
// replaced by the state 4 lower, so that long histories keep adapting; the
// random sequence is drawn only for those states.
inline int nextStateDamped(int s, int y1, Random& rnd) {
  const int ns = State_table[s][y1];
  if (ns >= 204 && (rnd() << ((452 - ns) >> 3))) return ns - 4;
  return ns;
}

// The second pass of a context map's bit: the adaptive maps of its contexts'
// bit histories (one of the 256 states per context, side by side, each with
// the entry to train on the coming bit, as StateMap keeps it), which learn
// the bit before and give each context's state its entry, and the six
// inputs of every context (addContextInputs). A map runs it right after its
// first pass, or hands it, with what the first pass found, to a sink that
// runs it later (takeInputs below). Only the thread that runs it touches
// its tables; the object itself, on lines of its own, is only read once
// made, so the thread of the first pass may read it beside.
class alignas(64) StateInputs {
  Array<U32> table;
  std::vector<U32, LineAllocator<U32>> trained;
  // The value of each, which the kernel's second pass trains without
  // reading it again; the loop keeps it too.
  std::vector<U32, LineAllocator<U32>> entries;
  decltype(MixerKernel::state_inputs) kernel;  // null: the loop of add()

  // Context i's entry for state s, once entry at, the one it took last,
  // has learnt y: the one step of every maker of the inputs but the
  // kernels'.
  static U32 step(U32* table, U32& at, U32& entry, int i, int s, int y) {
    trainEntry(table[at], y, 1023);
    at = U32(256 * i + s);
    return entry = table[at];
  }

 public:
  // Every entry starts at even odds, never trained.
  static constexpr U32 freshEntry = 1u << 31;

  // c contexts; the kernel's second pass where it has one and c is at least
  // fewest.
  StateInputs(MemoryAccount& mem, int c, const MixerKernel& k, int fewest);

  // The entries, which the first pass asks for as it finds each state.
  const U32* rows() const { return table.data(); }

  // The bit of contexts 0..n-1 whose histories are in states, with run
  // counts and run bytes in runs (the low byte and the high), at bit
  // position bp of the partial byte cc after bit y: adds their six inputs
  // each to m; returns how many of the states are not 0.
  template <class Inputs>
  VEMRIK_INLINE int add(Inputs& m, const U8* states, const U16* runs, int bp, int cc, int n, int y) {
    // Through locals: the stores below may alias any member.
    U32* const t = table.data();
    U32* const at = trained.data();
    U32* const e = entries.data();
    int result = 0;
    for (int i = 0; i < n; ++i) {
      const int s = states[i];
      addContextInputs(m, step(t, at[i], e[i], i, s, y), s, runs[i] & 255, runs[i] >> 8, bp, cc);
      result += s != 0;
    }
    return result;
  }
  // The same, written at out, 6 n inputs: by the kernel where it has the
  // pass.
  VEMRIK_INLINE int make(const U8* states, const U16* runs, int bp, int cc, int n, int y, short* out) {
    if (kernel) return kernel(table.data(), trained.data(), entries.data(), states, runs, bp, cc, n, y, out);
    InputRoom room{out};
    return add(room, states, runs, bp, cc, n, y);
  }
};

// A context map's bit after its first pass: its second pass and what that
// takes. The steps of a map's bit (the first pass, the sink's taking of the
// second, the second) are forced inline, to make one function for each
// sink: called one from another, they cost a run time that shows.
struct MapBit {
  StateInputs* pass;
  const U8* states;
  const U16* runs;
  int n, bp, cc, y;

  template <class Inputs>
  VEMRIK_INLINE int add(Inputs& m) const {
    return pass->add(m, states, runs, bp, cc, n, y);
  }
  VEMRIK_INLINE int make(short* out) const { return pass->make(states, runs, bp, cc, n, y, out); }
};

// How sink m takes a context map's bit: the second pass runs at once, into
// room the sink sets aside for all its inputs where it has some, else one
// input at a time. Returns how many contexts have a history for the coming
// bit. A sink that mixes elsewhere may take the bit in its own way (an
// overload for its type), so long as it returns that count and runs every
// second pass of a map in the order of its bits.
template <class Inputs>
VEMRIK_INLINE int takeInputs(Inputs& m, const MapBit& bit) {
  if (short* const at = roomIn(m, 6 * bit.n)) return bit.make(at);
  return bit.add(m);
}

class ContextMap {
 public:
  // One bucket: 7 slots of 7 bit-history bytes, each with a 16-bit checksum.
  // Byte 0 of a slot is also its priority: states are numbered by total count,
  // so the smallest byte 0 marks the shortest history.
  struct E {
    U16 checks[7];
    U8 recent;  // low nibble: slot used last; high nibble: the one before (15: none)
    U8 slots[7][7];

    // Finds or makes the slot with checksum ch; returns its byte 0. The two
    // slots named by recent are never replaced. There is no branch per slot:
    // which slot matches, and which is the victim, is close to random.
    U8* lookup(U16 ch) {
      const int last = recent & 15;
      // Two bits a slot, set where its checksum is ch.
#if defined(VEMRIK_X86)
      // The first 16 bytes hold the seven checksums; one comparison and the
      // mask of its bytes find them all.
      const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(this));
      const unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(words, _mm_set1_epi16(short(ch))))) & 0x3fff;
#else
      unsigned hits = 0;
#pragma GCC unroll 7
      for (int k = 0; k < 7; ++k) hits |= unsigned(checks[k] == ch) * 3u << (2 * k);
#endif
      if (hits) {
        // The slot used last, if it matches, else the first that does.
        const bool again = (hits >> (2 * last)) & 1;
        const int k = pick(again, last, __builtin_ctz(hits) >> 1);
        recent = U8(pick(again, recent, recent << 4 | k));
        return slots[k];
      }
      // The lowest priority wins, the first slot on ties: priority and
      // slot number in one key.
      const int before = recent >> 4;
      unsigned best = ~0u;
      for (int k = 0; k < 7; ++k) {
        const unsigned key = k == last || k == before ? ~0u : unsigned(slots[k][0]) << 3 | unsigned(k);
        best = key < best ? key : best;
      }
      const int victim = int(best & 7);
      recent = U8(0xf0 | victim);
      checks[victim] = ch;
      std::memset(slots[victim], 0, 7);
      return slots[victim];
    }
  };
  static_assert(sizeof(E) == 64, "a bucket is one cache line");

  // A map of m bytes (m a power of two, at least 64) for c contexts; its
  // histories draw on the run's random sequence rnd. Where kernel has a
  // second pass of the bit and the map at least fewestForKernel contexts,
  // the map runs it: a vector pass costs its gathers and scatter whatever
  // the count, and for three contexts the map's own loop is quicker.
  static constexpr int fewestForKernel = 4;
  ContextMap(MemoryAccount& mem, Random& rnd, int m, int c, const MixerKernel& kernel = bestMixerKernel());

  // Gives the next context its hash for this byte; called at bit 0 only.
  // Asks for the bucket of bit 0.
  void set(U32 cx) {
    const U32 i = U32(setCount++);
    const U32 h = hashOf(cx, i);
    hashes[int(i)] = h;
    __builtin_prefetch(&buckets[int((h + 1) & mask)]);
  }

  // Asks for the bucket of bit 0 that the k-th context set at the next
  // byte boundary will use, should it be cx.
  void prefetch(int k, U32 cx) { __builtin_prefetch(&buckets[int((hashOf(cx, U32(k)) + 1) & mask)]); }

  // Learns the last bit and adds 6 inputs per context; returns how many
  // contexts have a history for the coming bit.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m) {
    return mix1(m, s.c0, s.bpos, s.buf(1), s.y);
  }

  // mix with the stream state given explicitly: partial byte cc, bit position
  // bp, last whole byte c1 and last bit y1. Inputs may be any sink with add();
  // the sink takes the bit's second pass through takeInputs().
  template <class Inputs>
  int mix1(Inputs& m, int cc, int bp, int c1, int y1) {
    return takeInputs(m, firstPass(cc, bp, c1, y1));
  }

  // Records that byte c1 followed a context whose run count and run byte
  // are run[0] and run[1]. Even counts: only one byte has ever followed; odd
  // counts: another byte has broken the run. 254 is the ceiling of an
  // unbroken run; 255 falls back to 128. Without a branch, as the count
  // and byte were only just loaded.
  static void recordRun(U8* run, int c1) {
    const int rc = run[0];
    const int again = pick(rc <= 253, rc + 2, pick(rc == 255, 128, 254));
    run[0] = U8(pick(rc == 0, 2, pick(run[1] == c1, again, 1)));
    run[1] = U8(c1);
  }

 private:
  int contexts;
  Array<E, 64> buckets;
  Array<U8*> bitSlot;    // history byte for the next bit; the spare byte when there is none
  Array<U8*> slotStart;  // byte 0 of the slot in use
  Array<U32> hashes;
  Array<U8*> runInfo;    // run count, then run byte, of the slot found at bit 0
  // The second pass, on lines of its own.
  StateInputs pass;
  // What the first pass of a bit found for each context: the state of its
  // history, and its run count and run byte (the low byte and the high);
  // the second pass makes the run inputs, sixteen at a time in the kernel.
  std::vector<U8, LineAllocator<U8>> found;
  std::vector<U16, LineAllocator<U16>> runFound;
  // Where a context without a history for the coming bit points; always 0
  // when read.
  std::vector<U8> spare = std::vector<U8>(1);
  Random& rnd;
  int setCount = 0;
  U32 mask;              // number of buckets - 1

  static U32 hashOf(U32 cx, U32 i) {
    U32 h = cx * 987654323u + i;
    h = h << 16 | h >> 16;
    return h * 123456791u + i;
  }
  U8* find(U32 h, int cc) { return buckets[int((h + U32(cc)) & mask)].lookup(U16(h >> 16)); }
  // The buckets the next bit's lookup may use: first..first + k - 1 after
  // h. Asked for a bit ahead, for the two values of the bit between: asked
  // for two bits ahead, four candidates a lookup, most of the lines fetched
  // went unused, and at level 8, whose buckets come from memory, the
  // fetches queued behind one another.
  VEMRIK_PREFETCH void prefetchAhead(U32 h, int first, int k) {
    for (int j = 0; j < k; ++j) __builtin_prefetch(&buckets[int((h + U32(first + j)) & mask)]);
  }
  void prepareSeenOnce(U32 h, int b);
  // The first pass of a bit, in one copy per bit position.
  MapBit firstPass(int cc, int bp, int c1, int y1);
  template <int BP>
  void firstPassAt(int cc, int c1, int y1);
};

// One bit's first pass over the contexts, in the map's order (the draws of
// the random sequence and the buckets a lookup changes depend on it): every
// history learns the last bit, every context finds its slot for the coming
// bit, and its run is noted. One copy per bit position, so that the
// loop holds no test of it; and no branch on what a context loads but where
// a bucket must be searched (a mispredicted branch stops the loads behind it
// from starting). A context without a history for the bit points at a spare
// byte, kept at 0, instead of at none.
template <int BP>
void ContextMap::firstPassAt(int cc, int c1, int y1) {
  // The tables are reached through locals: the byte stores below may alias
  // any member, which would otherwise reload every pointer at every step.
  U8** const slots = bitSlot.data();
  U8** const starts = slotStart.data();
  U8** const runs = runInfo.data();
  const U32* const hs = hashes.data();
  U8* const states = found.data();
  U16* const runsFound = runFound.data();
  const U32* const maps = pass.rows();
  U8* const none = spare.data();
  const int n = setCount;
  for (int i = 0; i < n; ++i) {
    U8* slot = slots[i];
    *slot = U8(nextStateDamped(*slot, y1, rnd));
    *none = 0;

    U8* run = runs[i];
    if constexpr (BP == 0) {
      U8* const start = find(hs[i], cc);
      starts[i] = slot = start;
      if (start[3] == 2) prepareSeenOnce(hs[i], start[4]);
      recordRun(run, c1);
      runs[i] = run = start + 3;
    } else if constexpr (BP == 2 || BP == 5) {
      if (run[0] == 0) {
        slot = none;
      } else {
        starts[i] = slot = find(hs[i], cc);
      }
    } else {
      // Bits 1, 3 and 6 take byte 1 or 2 of the slot, bits 4 and 7 bytes 3-6;
      // past bit 1 only a context with a run has them.
      constexpr bool first = BP == 1 || BP == 3 || BP == 6;
      slot = starts[i] + (first ? 1 + (cc & 1) : 3 + (cc & 3));
      if (BP == 1 && run[0]) prefetchAhead(hs[i], cc * 2, 2);
      if constexpr (BP > 1) {
        if (BP == 4 && run[0]) prefetchAhead(hs[i], cc * 2, 2);
        slot = pick(run[0] == 0, none, slot);
      }
    }
    slots[i] = slot;

    runsFound[i] = U16(run[0] | run[1] << 8);
    const int st = *slot;
    states[i] = U8(st);
    __builtin_prefetch(&maps[256 * i + st]);
  }
}

VEMRIK_INLINE MapBit ContextMap::firstPass(int cc, int bp, int c1, int y1) {
  switch (bp) {
    case 0: firstPassAt<0>(cc, c1, y1); break;
    case 1: firstPassAt<1>(cc, c1, y1); break;
    case 2: firstPassAt<2>(cc, c1, y1); break;
    case 3: firstPassAt<3>(cc, c1, y1); break;
    case 4: firstPassAt<4>(cc, c1, y1); break;
    case 5: firstPassAt<5>(cc, c1, y1); break;
    case 6: firstPassAt<6>(cc, c1, y1); break;
    default: firstPassAt<7>(cc, c1, y1); break;
  }
  const MapBit bit{&pass, found.data(), runFound.data(), setCount, bp, cc, y1};
  if (bp == 7) setCount = 0;
  return bit;
}

// A hash table of B-byte elements in groups of 8 kept in most-recently-used
// order. Element: bytes 0-1 checksum (low byte first), byte 2 priority (0 when
// empty, and the first data byte), bytes 3..B-1 data.
template <int B>
class BH {
  Array<U8, 64> table;
  U32 indexMask;

  static U16 check(const U8* e) { return U16(e[0] | e[1] << 8); }
  static void setCheck(U8* e, U16 chk) {
    e[0] = U8(chk);
    e[1] = U8(chk >> 8);
  }

 public:
  // n elements, n a power of two of at least 8.
  BH(MemoryAccount& mem, int n) : table(mem, n * B), indexMask(U32(n - 1)) {}

  // Asks for the group of hash h, both of its lines where it is longer than one.
  VEMRIK_PREFETCH void prefetch(U32 h) const {
    const U8* const group = &table[int((h * 8) & indexMask) * B];
    __builtin_prefetch(group);
    if constexpr (B > 8) __builtin_prefetch(group + 8 * B - 1);
  }

  // Finds or makes the element for hash h and moves it to the front of its
  // group; returns the address of its byte 1, so the priority is at + 1.
  U8* operator[](U32 h) {
    const U16 chk = U16((h >> 16 ^ h) & 0xffff);
    U8* const group = &table[int((h * 8) & indexMask) * B];
    int j = 0;
    for (; j < 8; ++j) {
      U8* e = group + j * B;
      if (e[2] == 0) setCheck(e, chk);
      if (check(e) == chk) break;
    }
    if (j == 0) return group + 1;
    U8 front[B];
    if (j == 8) {
      // Drop the last element, or the second-to-last if it has lower priority.
      std::memset(front, 0, B);
      setCheck(front, chk);
      j = group[7 * B + 2] > group[6 * B + 2] ? 6 : 7;
    } else {
      std::memcpy(front, group + j * B, B);
    }
    std::memmove(group + B, group, size_t(j) * B);
    std::memcpy(group, front, B);
    return group + 1;
  }
};

}  // namespace vemrik
