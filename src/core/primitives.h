// Numeric primitives, the counted container Array, the byte history Buf, the
// memory account, and the global stream state that every model reads.
// squash, stretch, ilog and hash are on the per-bit path of every model, so
// they are inline table lookups or a handful of integer operations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;

// Fatal errors travel as a message text to main; a null text means the
// explanation has already been printed.
[[noreturn]] inline void quit(const char* message = nullptr) { throw message; }

// Milliseconds since some fixed point; differences give elapsed time.
int64_t clockMs();

// Memory account of every Array, and the start time of the run.
class ProgramChecker {
 public:
  int64_t bytesInUse = 0;
  int64_t peakBytes = 0;
  int64_t startClock;
  ProgramChecker() : startClock(clockMs()) {}
  void account(int64_t n) {
    bytesInUse += n;
    if (bytesInUse > peakBytes) peakBytes = bytesInUse;
  }
};
extern ProgramChecker programChecker;

// A fixed-size, zero-filled array. With ALIGN > 0 the elements start on the
// first ALIGN-byte boundary strictly above the block, so the block is ALIGN
// bytes larger than the elements need. Every allocation is counted.
template <class T, int ALIGN = 0>
class Array {
  static_assert(ALIGN == 0 || ALIGN == 16 || ALIGN == 64, "ALIGN is 0, 16 or 64");
  int count_ = 0;
  int capacity_ = 0;
  char* block = nullptr;
  T* elements = nullptr;

  void create(int n) {
    count_ = capacity_ = n;
    if (n <= 0) {
      block = nullptr;
      elements = nullptr;
      return;
    }
    const size_t bytes = size_t(n) * sizeof(T) + ALIGN;
    programChecker.account(int64_t(bytes));
    block = static_cast<char*>(std::calloc(bytes, 1));
    if (!block) quit("Out of memory");
    if (ALIGN == 0)
      elements = reinterpret_cast<T*>(block);
    else
      elements = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(block) & ~uintptr_t(ALIGN - 1)) + ALIGN);
  }

 public:
  explicit Array(int n = 0) { create(n); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() {
    if (!block) return;
    programChecker.account(-(int64_t(count_) * int64_t(sizeof(T)) + ALIGN));
    std::free(block);
  }

  void resize(int n) {
    if (n <= capacity_) {
      count_ = n;
      return;
    }
    char* oldBlock = block;
    T* oldElements = elements;
    const int oldCount = count_;
    create(n);
    if (oldBlock) {
      std::memcpy(static_cast<void*>(elements), oldElements, size_t(n < oldCount ? n : oldCount) * sizeof(T));
      programChecker.account(-int64_t(oldCount) * int64_t(sizeof(T)));
      std::free(oldBlock);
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

// A NUL-terminated text; its size counts the final NUL.
class String : public Array<char> {
 public:
  explicit String(const char* s = "") : Array<char>(1) { (*this) += s; }
  void operator+=(const char* s) {
    if (size() > 0) pop_back();
    while (*s) push_back(*s++);
    push_back(0);
  }
  const char* c_str() const { return data(); }
};

// Global stream state, written only by the predictor (y by the coder).
extern int y;        // the bit just coded
extern int c0;       // bits of the current byte behind a leading 1, 1..255
extern U32 c4;       // the last four whole bytes, most recent in the low byte
extern int bpos;     // bits of the current byte already coded, 0..7
extern int pos;      // whole bytes coded since the start of the run
extern int level;    // compression level 0..9, set once by the driver

// The ring of every coded byte: buf[i] is absolute position i, buf(i) the
// i-th most recent byte. The size is a power of two.
class Buf {
  Array<U8> b;

 public:
  void setSize(int n) {
    if (n == 0) return;
    b.resize(n);
  }
  U8& operator[](U32 i) { return b[int(i & U32(b.size() - 1))]; }
  int operator()(int i) const { return b[(pos - i) & (b.size() - 1)]; }
  int size() const { return b.size(); }
};
extern Buf buf;

// Lagged-Fibonacci XOR generator, lags 24 and 55 over 64 entries.
class Random {
  Array<U32> table;
  int i;

 public:
  Random();
  U32 operator()() {
    ++i;
    table[i & 63] = table[(i - 24) & 63] ^ table[(i - 55) & 63];
    return table[i & 63];
  }
};
extern Random rnd;

// The logistic function of a stretched value d, as a 12-bit probability.
inline int squash(int d) {
  static const int t[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                            310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                            3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  const int w = d & 127;
  const int i = (d >> 7) + 16;
  return (t[i] * (128 - w) + t[i + 1] * w + 64) >> 7;
}

// Inverse of squash: the smallest x with squash(x) >= p.
class Stretch {
  Array<short> t;

 public:
  Stretch();
  int operator()(int p) const { return t[p]; }
};
extern Stretch stretch;

// About 16 * log2(x) for x in 0..65535.
class Ilog {
  Array<U8> t;

 public:
  Ilog();
  int operator()(U16 x) const { return t[x]; }
};
extern Ilog ilog;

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

// Reciprocal table of the adaptive maps' learning rate: dt[i] = 16384 / (2i + 3),
// filled by the coder before the first bit.
extern int dt[1024];
