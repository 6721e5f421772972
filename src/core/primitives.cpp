// The global objects of the modelling primitives, built before main in the
// order the memory account needs: the account first, then rnd, buf, ilog and
// stretch, so that their tables are counted.
#include "core/primitives.h"

#include <chrono>

int64_t clockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int y = 0;
int c0 = 1;
U32 c4 = 0;
int bpos = 0;
int pos = 0;
int level = 5;
int dt[1024];

ProgramChecker programChecker;

Random::Random() : table(64), i(0) {
  table[0] = 123456789;
  table[1] = 987654321;
  for (int j = 0; j < 62; ++j) table[j + 2] = table[j + 1] * 11 + (table[j] * 23 >> 4);
}
Random rnd;

Buf buf;

Ilog::Ilog() : t(65536) {
  U32 x = 14155776;
  for (int i = 2; i < 65536; ++i) {
    x += 774541002 / (i * 2 - 1);
    t[i] = U8(x >> 24);
  }
}
Ilog ilog;

Stretch::Stretch() : t(4096) {
  int pi = 0;
  for (int x = -2047; x <= 2047; ++x) {
    const int v = squash(x);
    for (int j = pi; j <= v; ++j) t[j] = short(x);
    pi = v + 1;
  }
  t[4095] = 2047;
}
Stretch stretch;
