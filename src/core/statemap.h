// SPDX-License-Identifier: GPL-3.0-or-later
// Bit-history states and the adaptive maps that turn a state, or a probability
// in a small context, into a 12-bit probability. Every map learns lazily: a
// call first trains the entry chosen by the previous call on y, then predicts.
// Fast because an entry packs probability and count into one 32-bit word, so
// one load and one store serve both the prediction and its learning rate.
#pragma once

#include "core/primitives.h"

namespace vemrik {

// Row s: next state after a 0, next state after a 1, the number of 0s and the
// number of 1s state s stands for. Rows 253..255 are unused. In the header so
// that tables derived from it are constants too.
inline constexpr const U8 State_table[256][4] = {
    {1, 2, 0, 0}, {3, 5, 1, 0}, {4, 6, 0, 1}, {7, 10, 2, 0},
    {8, 12, 1, 1}, {9, 13, 1, 1}, {11, 14, 0, 2}, {15, 19, 3, 0},
    {16, 23, 2, 1}, {17, 24, 2, 1}, {18, 25, 2, 1}, {20, 27, 1, 2},
    {21, 28, 1, 2}, {22, 29, 1, 2}, {26, 30, 0, 3}, {31, 33, 4, 0},
    {32, 35, 3, 1}, {32, 35, 3, 1}, {32, 35, 3, 1}, {32, 35, 3, 1},
    {34, 37, 2, 2}, {34, 37, 2, 2}, {34, 37, 2, 2}, {34, 37, 2, 2},
    {34, 37, 2, 2}, {34, 37, 2, 2}, {36, 39, 1, 3}, {36, 39, 1, 3},
    {36, 39, 1, 3}, {36, 39, 1, 3}, {38, 40, 0, 4}, {41, 43, 5, 0},
    {42, 45, 4, 1}, {42, 45, 4, 1}, {44, 47, 3, 2}, {44, 47, 3, 2},
    {46, 49, 2, 3}, {46, 49, 2, 3}, {48, 51, 1, 4}, {48, 51, 1, 4},
    {50, 52, 0, 5}, {53, 43, 6, 0}, {54, 57, 5, 1}, {54, 57, 5, 1},
    {56, 59, 4, 2}, {56, 59, 4, 2}, {58, 61, 3, 3}, {58, 61, 3, 3},
    {60, 63, 2, 4}, {60, 63, 2, 4}, {62, 65, 1, 5}, {62, 65, 1, 5},
    {50, 66, 0, 6}, {67, 55, 7, 0}, {68, 57, 6, 1}, {68, 57, 6, 1},
    {70, 73, 5, 2}, {70, 73, 5, 2}, {72, 75, 4, 3}, {72, 75, 4, 3},
    {74, 77, 3, 4}, {74, 77, 3, 4}, {76, 79, 2, 5}, {76, 79, 2, 5},
    {62, 81, 1, 6}, {62, 81, 1, 6}, {64, 82, 0, 7}, {83, 69, 8, 0},
    {84, 71, 7, 1}, {84, 71, 7, 1}, {86, 73, 6, 2}, {86, 73, 6, 2},
    {44, 59, 5, 3}, {44, 59, 5, 3}, {58, 61, 4, 4}, {58, 61, 4, 4},
    {60, 49, 3, 5}, {60, 49, 3, 5}, {76, 89, 2, 6}, {76, 89, 2, 6},
    {78, 91, 1, 7}, {78, 91, 1, 7}, {80, 92, 0, 8}, {93, 69, 9, 0},
    {94, 87, 8, 1}, {94, 87, 8, 1}, {96, 45, 7, 2}, {96, 45, 7, 2},
    {48, 99, 2, 7}, {48, 99, 2, 7}, {88, 101, 1, 8}, {88, 101, 1, 8},
    {80, 102, 0, 9}, {103, 69, 10, 0}, {104, 87, 9, 1}, {104, 87, 9, 1},
    {106, 57, 8, 2}, {106, 57, 8, 2}, {62, 109, 2, 8}, {62, 109, 2, 8},
    {88, 111, 1, 9}, {88, 111, 1, 9}, {80, 112, 0, 10}, {113, 85, 11, 0},
    {114, 87, 10, 1}, {114, 87, 10, 1}, {116, 57, 9, 2}, {116, 57, 9, 2},
    {62, 119, 2, 9}, {62, 119, 2, 9}, {88, 121, 1, 10}, {88, 121, 1, 10},
    {90, 122, 0, 11}, {123, 85, 12, 0}, {124, 97, 11, 1}, {124, 97, 11, 1},
    {126, 57, 10, 2}, {126, 57, 10, 2}, {62, 129, 2, 10}, {62, 129, 2, 10},
    {98, 131, 1, 11}, {98, 131, 1, 11}, {90, 132, 0, 12}, {133, 85, 13, 0},
    {134, 97, 12, 1}, {134, 97, 12, 1}, {136, 57, 11, 2}, {136, 57, 11, 2},
    {62, 139, 2, 11}, {62, 139, 2, 11}, {98, 141, 1, 12}, {98, 141, 1, 12},
    {90, 142, 0, 13}, {143, 95, 14, 0}, {144, 97, 13, 1}, {144, 97, 13, 1},
    {68, 57, 12, 2}, {68, 57, 12, 2}, {62, 81, 2, 12}, {62, 81, 2, 12},
    {98, 147, 1, 13}, {98, 147, 1, 13}, {100, 148, 0, 14}, {149, 95, 15, 0},
    {150, 107, 14, 1}, {150, 107, 14, 1}, {108, 151, 1, 14}, {108, 151, 1, 14},
    {100, 152, 0, 15}, {153, 95, 16, 0}, {154, 107, 15, 1}, {108, 155, 1, 15},
    {100, 156, 0, 16}, {157, 95, 17, 0}, {158, 107, 16, 1}, {108, 159, 1, 16},
    {100, 160, 0, 17}, {161, 105, 18, 0}, {162, 107, 17, 1}, {108, 163, 1, 17},
    {110, 164, 0, 18}, {165, 105, 19, 0}, {166, 117, 18, 1}, {118, 167, 1, 18},
    {110, 168, 0, 19}, {169, 105, 20, 0}, {170, 117, 19, 1}, {118, 171, 1, 19},
    {110, 172, 0, 20}, {173, 105, 21, 0}, {174, 117, 20, 1}, {118, 175, 1, 20},
    {110, 176, 0, 21}, {177, 105, 22, 0}, {178, 117, 21, 1}, {118, 179, 1, 21},
    {110, 180, 0, 22}, {181, 115, 23, 0}, {182, 117, 22, 1}, {118, 183, 1, 22},
    {120, 184, 0, 23}, {185, 115, 24, 0}, {186, 127, 23, 1}, {128, 187, 1, 23},
    {120, 188, 0, 24}, {189, 115, 25, 0}, {190, 127, 24, 1}, {128, 191, 1, 24},
    {120, 192, 0, 25}, {193, 115, 26, 0}, {194, 127, 25, 1}, {128, 195, 1, 25},
    {120, 196, 0, 26}, {197, 115, 27, 0}, {198, 127, 26, 1}, {128, 199, 1, 26},
    {120, 200, 0, 27}, {201, 115, 28, 0}, {202, 127, 27, 1}, {128, 203, 1, 27},
    {120, 204, 0, 28}, {205, 115, 29, 0}, {206, 127, 28, 1}, {128, 207, 1, 28},
    {120, 208, 0, 29}, {209, 125, 30, 0}, {210, 127, 29, 1}, {128, 211, 1, 29},
    {130, 212, 0, 30}, {213, 125, 31, 0}, {214, 137, 30, 1}, {138, 215, 1, 30},
    {130, 216, 0, 31}, {217, 125, 32, 0}, {218, 137, 31, 1}, {138, 219, 1, 31},
    {130, 220, 0, 32}, {221, 125, 33, 0}, {222, 137, 32, 1}, {138, 223, 1, 32},
    {130, 224, 0, 33}, {225, 125, 34, 0}, {226, 137, 33, 1}, {138, 227, 1, 33},
    {130, 228, 0, 34}, {229, 125, 35, 0}, {230, 137, 34, 1}, {138, 231, 1, 34},
    {130, 232, 0, 35}, {233, 125, 36, 0}, {234, 137, 35, 1}, {138, 235, 1, 35},
    {130, 236, 0, 36}, {237, 125, 37, 0}, {238, 137, 36, 1}, {138, 239, 1, 36},
    {130, 240, 0, 37}, {241, 125, 38, 0}, {242, 137, 37, 1}, {138, 243, 1, 37},
    {130, 244, 0, 38}, {245, 135, 39, 0}, {246, 137, 38, 1}, {138, 247, 1, 38},
    {140, 248, 0, 39}, {249, 135, 40, 0}, {250, 69, 39, 1}, {80, 251, 1, 39},
    {140, 252, 0, 40}, {249, 135, 41, 0}, {250, 69, 40, 1}, {80, 251, 1, 40},
    {140, 252, 0, 41}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
};

// Trains a packed entry (22-bit probability over a 10-bit count) on y: the
// probability moves dt[count]/8192 of the way to the bit, and the count rises
// until it saturates at limit. The product is taken modulo 2^32 so that it
// matches two's-complement arithmetic without relying on signed overflow.
inline void trainEntry(U32& e, int y, int limit) {
  const int n = int(e & 1023);
  const int q = int(e >> 10);
  if (n < limit)
    ++e;
  else
    e = (e & 0xfffffc00) | U32(limit);
  e += (U32(((y << 22) - q) >> 3) * U32(dt(n))) & 0xfffffc00;
}

// The weight of a context's run of count rc (0..255): the longer the run,
// the more, and an unbroken run (an even count) twice as much.
constexpr int runStrength(int rc) { return detail::ilogTable.t[rc + 1] << (2 + (~rc & 1)); }

// A context's run input at bit position bp of the partial byte cc: the run
// byte rb's bit, while the bits so far agree with it, by the run's weight.
inline int runInput(int rc, int rb, int bp, int cc) {
  const int agrees = ((rb + 256) >> (8 - bp)) == cc;
  const int negate = (rb >> (7 - bp) & 1) - 1;
  return ((runStrength(rc) ^ negate) - negate) & -agrees;
}

// Whether bit-history state s stands for no 0 (bit 0 of the value) and for
// no 1 (bit 1): a history that has seen one bit value alone leans further.
constexpr int stateUnseen(int s) { return (State_table[s][2] == 0) | (State_table[s][3] == 0) << 1; }

// The five inputs of a context's bit history in state s, from entry, the
// entry of the context's adaptive map for s once the map has learnt the bit
// before.
template <class Inputs>
inline void addStateInputs(Inputs& m, U32 entry, int s) {
  const int p = int(entry >> 20);
  const int st = stretch(p) >> 2;
  const int q = p >> 4;
  const int z0 = stateUnseen(s) & 1;
  const int z1 = stateUnseen(s) >> 1;
  m.add(st);
  m.add(q * 2 - 255);
  m.add((z0 - z1) * st);
  m.add((z0 ? q : 0) - (z1 ? 255 - q : 0));
  m.add((z1 ? q : 0) - (z0 ? 255 - q : 0));
}

// The six inputs of a context of a context map: its run input (run count
// rc, run byte rb, at bit position bp of the partial byte cc), then the five
// of its history's state s, whose adaptive map gives entry. The one
// formula of them: a context map's second pass makes them with it on
// whichever thread runs the pass, and the vector kernel's second pass, whose
// tables come from the pieces above, makes the same (the tests hold it to
// this).
template <class Inputs>
inline void addContextInputs(Inputs& m, U32 entry, int s, int rc, int rb, int bp, int cc) {
  m.add(runInput(rc, rb, bp, cc));
  addStateInputs(m, entry, s);
}

// One adaptive probability per context, 256 contexts by default (one per
// bit-history state).
class StateMap {
  int entries;
  int cxt = 0;
  Array<U32> t;

 public:
  explicit StateMap(MemoryAccount& mem, int n = 256);
  // Learns y in the entry used last, then predicts for context cx.
  int p(int y, int cx, int limit = 1023) {
    trainEntry(t[cxt], y, limit);
    cxt = cx;
    return int(t[cx] >> 20);
  }
};

// Refines a probability in a context by interpolating between 24 buckets over
// the stretched domain; only the nearer bucket learns, at a count-based rate.
class APM {
  int entries;
  int cxt = 0;
  Array<U32> t;

 public:
  APM(MemoryAccount& mem, int n);
  // The 24 buckets of context cx, 96 bytes: two cache lines.
  VEMRIK_PREFETCH void prefetch(int cx) const {
    const U32* row = &t[24 * cx];
    __builtin_prefetch(row);
    __builtin_prefetch(row + 23);
  }
  int refine(int y, int pr, int cx, int limit = 1023) {
    trainEntry(t[cxt], y, limit);
    const int s = (stretch(pr) + 2048) * 23;
    const int w = s & 4095;
    const int b = 24 * cx + (s >> 12);
    cxt = b + (w >> 11);
    return int(((t[b] >> 13) * U32(4096 - w) + (t[b + 1] >> 13) * U32(w)) >> 19);
  }
};

// Refines a probability in a context through 33 buckets of 16-bit
// probabilities; both interpolated buckets learn at the fixed rate 2^-rate.
class APM1 {
  int index = 0;
  int contexts;
  Array<U16> t;

 public:
  APM1(MemoryAccount& mem, int n);
  // The 33 buckets of context cx span at most two cache lines; fetching them
  // while the models run hides most of the miss.
  VEMRIK_PREFETCH void prefetch(int cx) const {
    const U16* row = &t[33 * cx];
    __builtin_prefetch(row);
    __builtin_prefetch(row + 32);
  }
  // Trains the two buckets the last prediction interpolated on bit y; a
  // caller may do it long before the next prediction, as soon as y is known.
  void update(int y, int rate = 7) {
    // A 1 aims slightly above 65535 so that the step rounds up to the top
    // without ever passing it; a 0 aims at 0.
    const int g = (y << 16) + (y << rate) - y - y;
    t[index] = U16(t[index] + ((g - t[index]) >> rate));
    t[index + 1] = U16(t[index + 1] + ((g - t[index + 1]) >> rate));
  }
  // Refines the probability whose stretch is s in context cx.
  int predict(int s, int cx) {
    const int w = s & 127;
    index = ((s + 2048) >> 7) + 33 * cx;
    return (t[index] * (128 - w) + t[index + 1] * w) >> 11;
  }
  // Asks for the rows of contexts cx and cx + 1 (cx even): three lines.
  VEMRIK_PREFETCH void prefetchPair(int cx) const {
    const U16* row = &t[33 * cx];
    __builtin_prefetch(row);
    __builtin_prefetch(row + 32);
    __builtin_prefetch(row + 64);
  }
  int refine(int y, int pr, int cx, int rate = 7) {
    update(y, rate);
    return predict(stretch(pr), cx);
  }
};

}  // namespace vemrik
