// Modelling on several threads must code exactly what one thread codes: the
// same archive for every thread count, on inputs that reach every model, and
// extraction with a count other than the one that compressed. Below that,
// context maps that share the run's random sequence across threads must
// draw exactly the values one thread draws, even in tables so small that
// every lookup collides.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/contextmap.h"
#include "core/draws.h"
#include "core/lockstep.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "e2e.h"
#include "image_fixtures.h"
#include "models/crew.h"
#include "models/modelset.h"

namespace {

const std::string kData = VEMRIK_TEST_DATA;

// Text, x86 code, a 24-bit bitmap, a grey map, a JPEG and a table of
// fixed-length records.
void writeEveryKind(const TempDir& t) {
  writeFile(t / "in/text.txt", sampleText(12000));
  writeFile(t / "in/code.bin", syntheticCode(9000));
  std::string bmp = fixtures::bmpHeader(54, 48, 40, 24);
  for (int i = 0; i < 48 * 40 * 3; ++i) bmp += char((i * 7 / 3 + (i / 144) * 5) & 255);
  writeFile(t / "in/picture.bmp", bmp);
  std::string pgm = "P5\n40 40\n255\n";
  for (int i = 0; i < 40 * 40; ++i) pgm += char((i % 40) * 3 + (i / 40) * 2);
  writeFile(t / "in/grey.pgm", pgm);
  writeFile(t / "in/photo.jpg", readFile(kData + "/jpeg-photo.jpg"));
  std::string table;
  for (int r = 0; r < 300; ++r) {
    std::string row = "id" + std::to_string(1000 + r) + ";name" + std::to_string(r % 17) + ";";
    row.resize(32, ' ');
    table += row;
  }
  writeFile(t / "in/records.tab", table);
}

// n threads. Compression then models ahead on a thread of its own; an
// extraction's team is kept together on every bit while the machine has a
// core for each and one to spare (tests run side by side), and otherwise
// models together only while that pays, which the run finds out as it goes.
std::string withThreads(int n) {
  const bool steady = n > 1 && n < vemrik::usableProcessors();
  return "VEMRIK_THREADS=" + std::to_string(n) + (steady ? " VEMRIK_TEAM=steady " : " ");
}

class Threads : public testing::TestWithParam<int> {};

TEST_P(Threads, EveryCountWritesTheSameArchive) {
  const std::string level = std::to_string(GetParam());
  TempDir t;
  writeEveryKind(t);
  const int counts[] = {1, 2, 3, 8};
  std::vector<std::string> printed;
  for (int n : counts) {
    const RunResult r = runShell(withThreads(n) + "\"$VEMRIK\" -" + level + " a" + std::to_string(n) + " in", t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // What the run prints, its archive's name and its time aside, is the
    // same too: the sizes after each file and the kinds of data recognised.
    std::string said;
    size_t from = 0;
    while (from < r.out.size()) {
      size_t to = r.out.find('\n', from);
      if (to == std::string::npos) to = r.out.size();
      const std::string line = r.out.substr(from, to - from);
      if (line.compare(0, 5, "Time ") != 0 && line.compare(0, 17, "Creating archive ") != 0) said += line + "\n";
      from = to + 1;
    }
    printed.push_back(said);
  }
  const std::string one = readFile(t / "a1.vemrik");
  for (size_t i = 0; i < printed.size(); ++i) {
    const int n = counts[i];
    EXPECT_TRUE(readFile(t / ("a" + std::to_string(n) + ".vemrik")) == one) << n << " threads";
    EXPECT_EQ(printed[i], printed[0]) << n << " threads";
  }

  // Extraction with another count than compression's.
  const int extractWith[][2] = {{1, 3}, {8, 2}};
  for (const auto& e : extractWith) {
    const std::string out = "x" + std::to_string(e[0]);
    const RunResult r = runShell(withThreads(e[1]) + "\"$VEMRIK\" -d a" + std::to_string(e[0]) + ".vemrik " + out, t.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(runShell("diff -r in " + out + "/in", t.path()).status, 0) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Threads, testing::Values(1, 5, 9));

// Every unit runs in exactly one share, in increasing order within it; the
// cheap units of levels 1-3 never get a thread of their own.
TEST(ThreadPlan, SharesOutEveryUnitOnce) {
  const int cases[][3] = {{vemrik::lightUnits, 8, 2}, {vemrik::lightUnits, 1, 1}, {vemrik::unitCount, 2, 2},
                          {vemrik::unitCount, 8, 8}, {vemrik::unitCount, 20, 0}};
  for (const auto& c : cases) {
    std::vector<std::vector<int>> plan;
    const int groups = vemrik::planGroups(c[0], c[1], plan);
    if (c[2] > 0) {
      EXPECT_EQ(groups, c[2]) << c[0] << " units in " << c[1];
    }
    EXPECT_LE(groups, c[1]);
    std::vector<int> seen(size_t(c[0]), 0);
    for (const std::vector<int>& share : plan) {
      EXPECT_FALSE(share.empty());
      EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
      for (int u : share) ++seen[size_t(u)];
    }
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

// Two maps of a dozen contexts in tables of 8 buckets, fed the same bits
// once on one thread drawing from the random sequence directly, and once on
// two threads sharing it through a board; every input of every bit must be
// the same.
struct Pair {
  vemrik::MemoryAccount mem;
  vemrik::Random rnd;
  vemrik::ContextMap a{mem, rnd, 512, 12}, b{mem, rnd, 512, 12};
};

struct BitState {
  int cc, bp, c1, y1;
  vemrik::U32 last4;
};

// What the two threads learn of each bit.
struct News {
  vemrik::DrawBoard::Plan draws;
  BitState s;
};

void setContexts(vemrik::ContextMap& m, vemrik::U32 last4, int salt) {
  for (int i = 0; i < 12; ++i) m.set((last4 & (0xffffffffu >> (8 * (i % 4)))) * 3 + vemrik::U32(salt + i % 3));
}

struct Shared {
  Pair maps;
  vemrik::DrawBoard board{maps.rnd, 2};
  vemrik::InputBuffer inA, inB;
  bool aOnWorker;

  explicit Shared(bool aOnWorker_) : aOnWorker(aOnWorker_) {
    maps.a.share(&board, 0);
    maps.b.share(&board, 1);
  }
  void runGroup(int g, const News& news) {
    const BitState& s = news.s;
    const bool runA = (g == 1) == aOnWorker;
    vemrik::ContextMap& m = runA ? maps.a : maps.b;
    vemrik::InputBuffer& in = runA ? inA : inB;
    if (s.bp == 0) setContexts(m, s.last4, runA ? 1 : 7);
    in.n = 0;
    m.mix1(in, s.cc, s.bp, s.c1, s.y1);
  }
};

TEST(SharedDraws, TwoThreadsDrawWhatOneDraws) {
  const std::string text = sampleText(1000) + std::string(300, 'a') + sampleText(700);
  for (bool aOnWorker : {true, false}) {
    Pair alone;
    Shared shared(aOnWorker);
    vemrik::Crew<Shared, News> crew(shared, 2);
    shared.board.attach(&crew.news().draws);
    BitState s{1, 0, 0, 0, 0};
    vemrik::U32 bit = 0;
    bool follows = false;
    struct Sink {
      std::vector<int> v;
      void add(int x) { v.push_back(x); }
    };
    for (unsigned char ch : text) {
      for (int k = 7; k >= 0; --k) {
        Sink ra, rb;
        if (s.bp == 0) {
          setContexts(alone.a, s.last4, 1);
          setContexts(alone.b, s.last4, 7);
        }
        alone.a.mix1(ra, s.cc, s.bp, s.c1, s.y1);
        alone.b.mix1(rb, s.cc, s.bp, s.c1, s.y1);

        shared.board.begin(++bit, s.y1, follows, 0);
        crew.news().s = s;
        crew.runBit();
        shared.board.end();
        follows = true;
        ASSERT_EQ(std::vector<int>(shared.inA.x, shared.inA.x + shared.inA.n), ra.v) << "bit " << bit;
        ASSERT_EQ(std::vector<int>(shared.inB.x, shared.inB.x + shared.inB.n), rb.v) << "bit " << bit;

        const int y = ch >> k & 1;
        s.y1 = y;
        s.cc = s.cc * 2 + y;
        if (s.cc >= 256) {
          s.c1 = s.cc - 256;
          s.last4 = s.last4 << 8 | vemrik::U32(s.c1);
          s.cc = 1;
        }
        s.bp = (s.bp + 1) & 7;
      }
    }
  }
}

// A raiser that fills a small ring and a waiter that, once it has spun,
// sleeps for more than the ring holds: the raiser, waiting for room, rouses
// it, and every item arrives in order.
TEST(Counter, ASleeperWantingMoreThanTheRingHoldsIsRoused) {
  using vemrik::U32;
  constexpr U32 capacity = 64, total = 50000;
  std::vector<U32> ring(capacity);
  vemrik::Counter made, taken;
  std::thread raiser([&] {
    U32 room = 0;
    for (U32 i = 0; i < total; ++i) {
      if (i - room >= capacity) {
        made.publish(i);
        made.rouse();
        room = taken.awaitAtLeast(i - capacity + 1, i - capacity / 2);
        made.calm();
      }
      ring[i % capacity] = i * 7;
      if (i % 8 == 7) made.publish(i + 1);
    }
    made.publish(total);
  });
  U32 wrong = 0, seen = 0;
  for (U32 i = 0; i < total;) {
    if (i == seen) seen = made.awaitAtLeast(i + 1, std::min(i + 4 * capacity, total));
    for (; i != seen; ++i) {
      if (ring[i % capacity] != i * 7) ++wrong;
      if (i % 8 == 7) taken.publish(i + 1);
    }
  }
  raiser.join();
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
