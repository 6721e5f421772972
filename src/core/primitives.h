// SPDX-License-Identifier: GPL-3.0-or-later
// Numeric primitives, the counted container Array and its text form String,
// and the random sequence of the context maps. squash, stretch, ilog and hash
// are on the per-bit path of every model, so they are inline lookups in
// tables built at compile time, or a handful of integer operations.
#pragma once

#include <cstdint>
#include <new>
#include <cstdlib>
#include <cstring>

#include "core/account.h"
#include "vemrik/vemrik.h"

namespace vemrik {

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;

// For functions that only ask for memory ahead of its use. Such a function
// has no effect the optimiser must keep, and GCC drops a call to it that it
// has not inlined; forced inline, its prefetches stay where it is called.
#define VEMRIK_PREFETCH inline __attribute__((always_inline))

// For a step of the per-bit path that its callers must make one function
// with, where the compiler, left to itself, calls it.
#define VEMRIK_INLINE inline __attribute__((always_inline))

// a ? x : y, as masks rather than the branch a compiler may choose: where a
// depends on a load just made and is close to random, a branch mispredicted
// stops the loads behind it.
template <class T>
inline T* pick(bool a, T* x, T* y) {
  const uintptr_t m = uintptr_t(0) - uintptr_t(a);
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(x) & m) | (reinterpret_cast<uintptr_t>(y) & ~m));
}
inline int pick(bool a, int x, int y) {
  const int m = -int(a);
  return (x & m) | (y & ~m);
}

// Bytes of the fixed tables (the random sequence's start, ilog and stretch),
// with which every run's account starts.
constexpr int64_t fixedTableBytes = 64 * 4 + 65536 + 4096 * 2;

// Zero-filled blocks for Array. Large ones are mapped directly and, where
// largePages, asked to live in 2 MiB pages: the hashed tables are read at
// random, and with small pages nearly every bucket fetch would also miss the
// address translation.
char* allocateZeroed(size_t bytes, bool largePages);
void releaseZeroed(char* block, size_t bytes);

// A fixed-size, zero-filled array. With ALIGN > 0 the elements start on the
// first ALIGN-byte boundary strictly above the block, so the block is ALIGN
// bytes larger than the elements need. Every allocation is counted in the
// account the array was made with.
template <class T, int ALIGN = 0>
class Array {
  static_assert(ALIGN == 0 || ALIGN == 16 || ALIGN == 64, "ALIGN is 0, 16 or 64");
  static constexpr size_t lineBytes = 64;
  MemoryAccount* mem_;
  int count_ = 0;
  int capacity_ = 0;
  char* block = nullptr;
  T* elements = nullptr;

  static size_t blockBytes(int n) { return size_t(n) * sizeof(T) + ALIGN + 2 * lineBytes; }
  void create(int n) {
    count_ = capacity_ = n;
    if (n <= 0) {
      block = nullptr;
      elements = nullptr;
      return;
    }
    detail::AccountKeeper::add(*mem_, int64_t(size_t(n) * sizeof(T) + ALIGN));
    // The elements get cache lines of their own, so that arrays written by
    // different threads never share one; the account still counts bytes.
    block = allocateZeroed(blockBytes(n), mem_->largePages());
    if (!block) throw Error(ErrorKind::memory, "Out of memory");
    elements = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(block) & ~uintptr_t(lineBytes - 1)) + lineBytes);
  }

 public:
  explicit Array(MemoryAccount& mem, int n = 0) : mem_(&mem) { create(n); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& o) noexcept
      : mem_(o.mem_), count_(o.count_), capacity_(o.capacity_), block(o.block), elements(o.elements) {
    o.count_ = o.capacity_ = 0;
    o.block = nullptr;
    o.elements = nullptr;
  }
  // Takes count, not capacity, off the account, as the account has always
  // been kept: a shrunken array leaves the difference counted.
  ~Array() {
    if (!block) return;
    detail::AccountKeeper::add(*mem_, -(int64_t(count_) * int64_t(sizeof(T)) + ALIGN));
    releaseZeroed(block, blockBytes(capacity_));
  }

  void resize(int n) {
    if (n <= capacity_) {
      count_ = n;
      return;
    }
    char* oldBlock = block;
    T* oldElements = elements;
    const int oldCount = count_;
    const int oldCapacity = capacity_;
    create(n);
    if (oldBlock) {
      std::memcpy(static_cast<void*>(elements), oldElements, size_t(n < oldCount ? n : oldCount) * sizeof(T));
      detail::AccountKeeper::add(*mem_, -int64_t(oldCount) * int64_t(sizeof(T)));
      releaseZeroed(oldBlock, blockBytes(oldCapacity));
    }
  }
  void push_back(const T& x) {
    if (count_ == capacity_) {
      const int old = count_;
      resize(old > 0 ? 2 * old : 1);
      count_ = old;
    }
    elements[count_++] = x;
  }
  void pop_back() {
    if (count_ > 0) --count_;
  }
  T& operator[](int i) { return elements[i]; }
  const T& operator[](int i) const { return elements[i]; }
  T* data() { return elements; }
  const T* data() const { return elements; }
  int size() const { return count_; }
  int capacity() const { return capacity_; }
};

// An allocator whose blocks take whole cache lines, for the few containers
// of model state outside an Array: state written on every bit by one thread
// must not share a line with another thread's.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) {}
  static size_t bytes(size_t n) { return (n * sizeof(T) + 63) & ~size_t(63); }
  T* allocate(size_t n) { return static_cast<T*>(::operator new(bytes(n), std::align_val_t(64))); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const LineAllocator<U>&) const { return false; }
};

// A NUL-terminated text; its size counts the final NUL.
class String : public Array<char> {
 public:
  explicit String(MemoryAccount& mem, const char* s = "") : Array<char>(mem, 1) { (*this) += s; }
  void operator+=(const char* s) {
    if (size() > 0) pop_back();
    while (*s) push_back(*s++);
    push_back(0);
  }
  const char* c_str() const { return data(); }
};

// Lagged-Fibonacci XOR generator, lags 24 and 55 over 64 entries. One per
// run: every context map draws from it, in coding order.
class Random {
  U32 table[64];
  int i = 0;

 public:
  Random();
  U32 operator()() {
    ++i;
    table[i & 63] = table[(i - 24) & 63] ^ table[(i - 55) & 63];
    return table[i & 63];
  }
};

namespace detail {

constexpr int squashPoints[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                  310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                  3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

constexpr int squash(int d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  const int w = d & 127;
  const int i = (d >> 7) + 16;
  return (squashPoints[i] * (128 - w) + squashPoints[i + 1] * w + 64) >> 7;
}

struct StretchTable {
  short t[4096] = {};
  constexpr StretchTable() {
    int pi = 0;
    for (int x = -2047; x <= 2047; ++x) {
      const int v = squash(x);
      for (int j = pi; j <= v; ++j) t[j] = short(x);
      pi = v + 1;
    }
    t[4095] = 2047;
  }
};

// squash at every value it distinguishes, -2048..2048 (beyond them it is
// 0 or 4095): one load instead of two loads and an interpolation on the
// mixer's path to the coder. Like the other tables built at compile time,
// and unlike fixedTableBytes' ones, it is not in the memory account: the
// printed figure stays what it was when squash was computed.
struct SquashTable {
  short t[4097] = {};
  constexpr SquashTable() {
    for (int d = -2048; d <= 2048; ++d) t[d + 2048] = short(squash(d));
  }
};

struct IlogTable {
  U8 t[65536] = {};
  constexpr IlogTable() {
    U32 x = 14155776;
    for (int i = 2; i < 65536; ++i) {
      x += 774541002 / U32(i * 2 - 1);
      t[i] = U8(x >> 24);
    }
  }
};

struct ReciprocalTable {
  int t[1024] = {};
  constexpr ReciprocalTable() {
    for (int i = 0; i < 1024; ++i) t[i] = 16384 / (i + i + 3);
  }
};

inline constexpr StretchTable stretchTable{};
inline constexpr SquashTable squashTable{};
inline constexpr IlogTable ilogTable{};
inline constexpr ReciprocalTable reciprocalTable{};

}  // namespace detail

// The logistic function of a stretched value d, as a 12-bit probability.
inline int squash(int d) {
  const int c = d < -2048 ? -2048 : d > 2048 ? 2048 : d;
  return detail::squashTable.t[c + 2048];
}

// Inverse of squash: the smallest x with squash(x) >= p.
inline int stretch(int p) { return detail::stretchTable.t[p]; }

// About 16 * log2(x) for x in 0..65535.
inline int ilog(U16 x) { return detail::ilogTable.t[x]; }

// The logarithm of a 32-bit value.
inline int llog(U32 x) {
  if (x >= 0x1000000) return 256 + ilog(U16(x >> 16));
  if (x >= 0x10000) return 128 + ilog(U16(x >> 8));
  return ilog(U16(x));
}

inline U32 hash(U32 a, U32 b, U32 c = 0xffffffff, U32 d = 0xffffffff, U32 e = 0xffffffff) {
  U32 h = a * 200002979u + b * 30005491u + c * 50004239u + d * 70004807u + e * 110002499u;
  return h ^ h >> 9 ^ a >> 2 ^ b >> 3 ^ c >> 4 ^ d >> 5 ^ e >> 6;
}

// Reciprocal table of the adaptive maps' learning rate: dt(i) = 16384 / (2i + 3).
inline int dt(int i) { return detail::reciprocalTable.t[i]; }

}  // namespace vemrik
