// SPDX-License-Identifier: GPL-3.0-or-later
// Bit-history states, StateMap, APM and APM1: the state table row by row, the
// learning step's counts and rates, bucket choice at the ends of the range,
// and the range of APM1's 16-bit entries.
#include "core/statemap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace vemrik {
namespace {

// The reference table, next0/next1/zeros/ones per state, 8 states a line.
const char* const kStates =
    "1/2/0/0, 3/5/1/0, 4/6/0/1, 7/10/2/0, 8/12/1/1, 9/13/1/1, 11/14/0/2, 15/19/3/0\n"
    "16/23/2/1, 17/24/2/1, 18/25/2/1, 20/27/1/2, 21/28/1/2, 22/29/1/2, 26/30/0/3, 31/33/4/0\n"
    "32/35/3/1, 32/35/3/1, 32/35/3/1, 32/35/3/1, 34/37/2/2, 34/37/2/2, 34/37/2/2, 34/37/2/2\n"
    "34/37/2/2, 34/37/2/2, 36/39/1/3, 36/39/1/3, 36/39/1/3, 36/39/1/3, 38/40/0/4, 41/43/5/0\n"
    "42/45/4/1, 42/45/4/1, 44/47/3/2, 44/47/3/2, 46/49/2/3, 46/49/2/3, 48/51/1/4, 48/51/1/4\n"
    "50/52/0/5, 53/43/6/0, 54/57/5/1, 54/57/5/1, 56/59/4/2, 56/59/4/2, 58/61/3/3, 58/61/3/3\n"
    "60/63/2/4, 60/63/2/4, 62/65/1/5, 62/65/1/5, 50/66/0/6, 67/55/7/0, 68/57/6/1, 68/57/6/1\n"
    "70/73/5/2, 70/73/5/2, 72/75/4/3, 72/75/4/3, 74/77/3/4, 74/77/3/4, 76/79/2/5, 76/79/2/5\n"
    "62/81/1/6, 62/81/1/6, 64/82/0/7, 83/69/8/0, 84/71/7/1, 84/71/7/1, 86/73/6/2, 86/73/6/2\n"
    "44/59/5/3, 44/59/5/3, 58/61/4/4, 58/61/4/4, 60/49/3/5, 60/49/3/5, 76/89/2/6, 76/89/2/6\n"
    "78/91/1/7, 78/91/1/7, 80/92/0/8, 93/69/9/0, 94/87/8/1, 94/87/8/1, 96/45/7/2, 96/45/7/2\n"
    "48/99/2/7, 48/99/2/7, 88/101/1/8, 88/101/1/8, 80/102/0/9, 103/69/10/0, 104/87/9/1, 104/87/9/1\n"
    "106/57/8/2, 106/57/8/2, 62/109/2/8, 62/109/2/8, 88/111/1/9, 88/111/1/9, 80/112/0/10, 113/85/11/0\n"
    "114/87/10/1, 114/87/10/1, 116/57/9/2, 116/57/9/2, 62/119/2/9, 62/119/2/9, 88/121/1/10, 88/121/1/10\n"
    "90/122/0/11, 123/85/12/0, 124/97/11/1, 124/97/11/1, 126/57/10/2, 126/57/10/2, 62/129/2/10, 62/129/2/10\n"
    "98/131/1/11, 98/131/1/11, 90/132/0/12, 133/85/13/0, 134/97/12/1, 134/97/12/1, 136/57/11/2, 136/57/11/2\n"
    "62/139/2/11, 62/139/2/11, 98/141/1/12, 98/141/1/12, 90/142/0/13, 143/95/14/0, 144/97/13/1, 144/97/13/1\n"
    "68/57/12/2, 68/57/12/2, 62/81/2/12, 62/81/2/12, 98/147/1/13, 98/147/1/13, 100/148/0/14, 149/95/15/0\n"
    "150/107/14/1, 150/107/14/1, 108/151/1/14, 108/151/1/14, 100/152/0/15, 153/95/16/0, 154/107/15/1, 108/155/1/15\n"
    "100/156/0/16, 157/95/17/0, 158/107/16/1, 108/159/1/16, 100/160/0/17, 161/105/18/0, 162/107/17/1, 108/163/1/17\n"
    "110/164/0/18, 165/105/19/0, 166/117/18/1, 118/167/1/18, 110/168/0/19, 169/105/20/0, 170/117/19/1, 118/171/1/19\n"
    "110/172/0/20, 173/105/21/0, 174/117/20/1, 118/175/1/20, 110/176/0/21, 177/105/22/0, 178/117/21/1, 118/179/1/21\n"
    "110/180/0/22, 181/115/23/0, 182/117/22/1, 118/183/1/22, 120/184/0/23, 185/115/24/0, 186/127/23/1, 128/187/1/23\n"
    "120/188/0/24, 189/115/25/0, 190/127/24/1, 128/191/1/24, 120/192/0/25, 193/115/26/0, 194/127/25/1, 128/195/1/25\n"
    "120/196/0/26, 197/115/27/0, 198/127/26/1, 128/199/1/26, 120/200/0/27, 201/115/28/0, 202/127/27/1, 128/203/1/27\n"
    "120/204/0/28, 205/115/29/0, 206/127/28/1, 128/207/1/28, 120/208/0/29, 209/125/30/0, 210/127/29/1, 128/211/1/29\n"
    "130/212/0/30, 213/125/31/0, 214/137/30/1, 138/215/1/30, 130/216/0/31, 217/125/32/0, 218/137/31/1, 138/219/1/31\n"
    "130/220/0/32, 221/125/33/0, 222/137/32/1, 138/223/1/32, 130/224/0/33, 225/125/34/0, 226/137/33/1, 138/227/1/33\n"
    "130/228/0/34, 229/125/35/0, 230/137/34/1, 138/231/1/34, 130/232/0/35, 233/125/36/0, 234/137/35/1, 138/235/1/35\n"
    "130/236/0/36, 237/125/37/0, 238/137/36/1, 138/239/1/36, 130/240/0/37, 241/125/38/0, 242/137/37/1, 138/243/1/37\n"
    "130/244/0/38, 245/135/39/0, 246/137/38/1, 138/247/1/38, 140/248/0/39, 249/135/40/0, 250/69/39/1, 80/251/1/39\n"
    "140/252/0/40, 249/135/41/0, 250/69/40/1, 80/251/1/40, 140/252/0/41\n";

// Plain ints, so that a row parsed by sscanf and a row of State_table compare field by field.
struct Row {
  int next0, next1, zeros, ones;
};

// Stops at the first entry that does not give four numbers, so a malformed entry shortens the
// result instead of raising an error; the caller has to check the size.
std::vector<Row> referenceRows() {
  std::vector<Row> rows;
  const char* s = kStates;
  Row r;
  int used = 0;
  // %n stores the characters consumed but is not counted in the return value, hence 4 and not 5.
  // The end of the string gives EOF, which ends the loop too.
  while (std::sscanf(s, " %d/%d/%d/%d%n", &r.next0, &r.next1, &r.zeros, &r.ones, &used) == 4) {
    rows.push_back(r);
    s += used;
    // Only the comma needs skipping by hand; the leading space in the format eats blanks and line
    // ends.
    if (*s == ',') ++s;
  }
  return rows;
}

Row row(int s) { return {State_table[s][0], State_table[s][1], State_table[s][2], State_table[s][3]}; }

TEST(StateTable, EveryRowMatchesTheReference) {
  const std::vector<Row> rows = referenceRows();
  // Fatal, because the loop below indexes rows by state and would run past a shorter vector.
  ASSERT_EQ(rows.size(), 253u);
  for (int s = 0; s < 253; ++s) {
    const Row r = row(s);
    EXPECT_EQ(r.next0, rows[s].next0) << "state " << s;
    EXPECT_EQ(r.next1, rows[s].next1) << "state " << s;
    EXPECT_EQ(r.zeros, rows[s].zeros) << "state " << s;
    EXPECT_EQ(r.ones, rows[s].ones) << "state " << s;
  }
  for (int s = 253; s < 256; ++s)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(State_table[s][k], 0) << "unused state " << s;
}

TEST(StateTable, CountsStayWithinTheirBounds) {
  // A state with counts 40/1 has smaller count 1 and so may reach 40, while one with 3 on its
  // smaller side may reach only 5 on the other.
  const int largest[5] = {41, 40, 12, 5, 4};  // indexed by the smaller count
  for (int s = 0; s < 253; ++s) {
    const Row r = row(s);
    const int lo = std::min(r.zeros, r.ones), hi = std::max(r.zeros, r.ones);
    // Fatal, because lo indexes the five entries of largest on the next line.
    ASSERT_LE(lo, 4) << "state " << s;
    EXPECT_LE(hi, largest[lo]) << "state " << s;
    EXPECT_LT(r.next0, 253) << "state " << s;
    EXPECT_LT(r.next1, 253) << "state " << s;
  }
}

TEST(StateTable, TotalsAreOrderedAndPairsMirrored) {
  EXPECT_EQ(row(1).zeros, 1);
  EXPECT_EQ(row(1).ones, 0);
  EXPECT_EQ(row(2).zeros, 0);
  EXPECT_EQ(row(2).ones, 1);
  int firstOfTotal[42];
  // -1 marks a total not met yet, since 0 is itself a state. The 42 slots hold totals 0 to 41, the
  // largest that the bounds of the test above allow.
  std::fill(firstOfTotal, firstOfTotal + 42, -1);
  for (int s = 0; s < 253; ++s) {
    const int total = row(s).zeros + row(s).ones;
    if (s > 0) {
      EXPECT_GE(total, row(s - 1).zeros + row(s - 1).ones) << "state " << s;
    }
    if (firstOfTotal[total] < 0) firstOfTotal[total] = s;
    bool mirrored = false;
    // Looks for a state with the two counts swapped; one with equal counts, such as 0/0 or 4/4, is
    // its own mirror.
    for (int t = 0; t < 253; ++t) mirrored |= row(t).zeros == row(s).ones && row(t).ones == row(s).zeros;
    EXPECT_TRUE(mirrored) << "state " << s;
  }
  // As totals never fall from one state to the next, the first state of a total is where its run
  // begins; total 41 fills the last four states, 249 to 252.
  const int expected[][2] = {{1, 1}, {2, 3}, {3, 7}, {4, 15}, {5, 31}, {41, 249}};
  for (const auto& e : expected) EXPECT_EQ(firstOfTotal[e[0]], e[1]) << "total " << e[0];
}

// Packs an entry as trainEntry expects it: the probability in the upper 22 bits, the count in the
// lower 10. A count above 1023 would spill into the probability.
U32 entry(U32 prob22, int count) { return prob22 << 10 | U32(count); }

TEST(TrainEntry, CountSaturatesAtTheLimit) {
  std::mt19937 gen(7);
  for (int limit : {1023, 512}) {
    // Probability one half with a count of 0. The 1100 steps below run past both limits, so growth
    // and saturation are both seen.
    U32 e = 1u << 31;
    for (int i = 1; i <= 1100; ++i) {
      trainEntry(e, int(gen() & 1), limit);
      ASSERT_EQ(int(e & 1023), std::min(i, limit)) << "limit " << limit;
    }
  }
  U32 high = entry(1u << 21, 1023);
  trainEntry(high, 0, 512);
  EXPECT_EQ(high & 1023, 512u) << "a count above the limit drops to it";
  // One below the limit: the count must still rise, and land exactly on it.
  U32 mid = entry(1u << 21, 511);
  trainEntry(mid, 1, 512);
  EXPECT_EQ(mid & 1023, 512u);
}

TEST(TrainEntry, RateFollowsTheCount) {
  struct Case {
    U32 prob22;
    int count, limit, bit;
    U32 expected22;
  } cases[] = {
      // A fresh entry moves two thirds of the way: 2^18 * 5461 / 1024.
      {1u << 21, 0, 1023, 1, (1u << 21) + 1398016},
      {1u << 21, 0, 1023, 0, (1u << 21) - 1398016},
      // At count 1023 the step stays 7/8192 of the distance: 2^19 * 7 / 1024.
      {0, 1023, 1023, 1, 3584},
      // Above the limit the rate is still that of the stored count.
      {0, 1023, 512, 1, 3584},
      {0, 600, 512, 1, (U32(1) << 19) * U32(16384 / 1203) >> 10},
  };
  // The expected steps follow 16384 / (2 * count + 3) in whole numbers: 5461 at count 0, 13 at
  // 600, 7 at 1023. The case of 600 therefore moves by 512 * 13 = 6656; a rate taken from the
  // limit of 512 would be 15 and give 7680.
  for (const Case& c : cases) {
    U32 e = entry(c.prob22, c.count);
    trainEntry(e, c.bit, c.limit);
    EXPECT_EQ(e >> 10, c.expected22) << "count " << c.count << " bit " << c.bit;
  }
}

TEST(StateMap, LearnsTheEntryOfThePreviousCall) {
  MemoryAccount mem;
  StateMap sm(mem);
  EXPECT_EQ(sm.p(1, 5), 2048);  // learns entry 0
  EXPECT_EQ(sm.p(1, 6), 2048);  // learns entry 5
  // (2^21 + 1398016) >> 10 = 3413.
  EXPECT_EQ(sm.p(1, 5), 3413);  // two thirds of the way from 2048 to 4096
  EXPECT_EQ(sm.p(0, 0), 3413);  // entry 0 learnt the first 1 too
  // The 0 passed in the call before went to entry 5, which that one had selected, so entry 5 has
  // fallen since it gave 3413. The 0 passed here goes to entry 0.
  EXPECT_LT(sm.p(0, 5), 3413);
}

// The output of an APM for probe after one bit learnt at the bucket that
// train selects; each object serves a single probe, since a probe learns too.
template <class Map>
int probeAfter(int bit, int trainPr, int trainCx, int probePr, int probeCx) {
  MemoryAccount mem;
  Map map(mem, 2);
  // Only selects the bucket to train; the bit passed here goes to the object's starting entry. The
  // next call teaches bit to the selected bucket before it reads the probe, so the order of the
  // two calls matters.
  map.refine(0, trainPr, trainCx);
  return map.refine(bit, probePr, probeCx);
}

// The smallest probability that bucketOf puts in bucket b.
int prInBucket(int b, int (*bucketOf)(int)) {
  for (int pr = 0; pr < 4096; ++pr)
    if (bucketOf(pr) == b) return pr;
  // Not fatal: the failure is recorded and the caller goes on with 0.
  ADD_FAILURE() << "no probability in bucket " << b;
  return 0;
}
// The left one of the two buckets interpolated. With stretch(pr) + 2048 from 1 to 4095 the result
// is 0 to 22, so the right neighbour is at most 23.
int apmBucket(int pr) { return (stretch(pr) + 2048) * 23 >> 12; }
int apm1Bucket(int pr) { return (stretch(pr) + 2048) >> 7; }

TEST(APM, EndsOfTheRangeLearnTheNearerBucket) {
  // pr = 0: s = 23, bucket 0 learns, so bucket 1's right neighbour is untouched.
  // pr = 4095: bucket 22 with w = 4073, so bucket 23 learns, not 22.
  struct Case {
    int trainPr, probeBucket;
    bool changed;
  } cases[] = {{0, 0, true}, {0, 1, false}, {4095, 22, true}, {4095, 21, false}};
  for (const Case& c : cases) {
    int probe = prInBucket(c.probeBucket, apmBucket);
    if (c.probeBucket == 0) probe = 0;
    // The upper end puts 4073 of 4096 parts on bucket 23, the one that learns; the smallest
    // probability of bucket 22 would lean on bucket 22 instead.
    if (c.probeBucket == 22) probe = 4095;
    // The baseline trains context 0 and probes context 1, so the buckets it reads are still as
    // constructed.
    const int fresh = probeAfter<APM>(1, 2048, 0, probe, 1);
    // The bit is the opposite of what the trained end predicts, so that learning moves the bucket
    // visibly.
    const int trained = probeAfter<APM>(c.trainPr == 0 ? 1 : 0, c.trainPr, 1, probe, 1);
    EXPECT_EQ(trained != fresh, c.changed) << "train " << c.trainPr << " probe bucket " << c.probeBucket;
  }
  MemoryAccount mem;
  APM fresh(mem, 1);
  EXPECT_NEAR(fresh.refine(0, 2048, 0), 2048, 8) << "a fresh APM nearly passes its input through";
}

TEST(APM1, EndsOfTheRangeUseTheOuterBuckets) {
  // pr = 0 interpolates buckets 0 and 1, pr = 4095 buckets 31 and 32, and
  // both of them learn; bucket 2 (or 30) is untouched.
  struct Case {
    int trainPr, bit, probePr;
    bool changed;
  } cases[] = {
      {0, 1, 0, true},  {0, 1, prInBucket(1, apm1Bucket), true},  {0, 1, prInBucket(2, apm1Bucket), false},
      {4095, 0, 4095, true}, {4095, 0, prInBucket(30, apm1Bucket), true}, {4095, 0, prInBucket(29, apm1Bucket), false},
  };
  // A probe reads its own bucket and the next one up: bucket 30 shows the change in 31, while
  // bucket 29 reads only 29 and 30.
  for (const Case& c : cases) {
    const int fresh = probeAfter<APM1>(c.bit, 2048, 0, c.probePr, 1);
    const int trained = probeAfter<APM1>(c.bit, c.trainPr, 1, c.probePr, 1);
    EXPECT_EQ(trained != fresh, c.changed) << "train " << c.trainPr << " probe " << c.probePr;
  }
  MemoryAccount mem;
  APM1 a(mem, 1);
  // The call's own 0 is learnt first and takes bucket 1 from 32 to 31, as (0 - 32) >> 7 is -1.
  EXPECT_EQ(a.refine(0, 0, 0), 0);  // buckets 0, 1 are 0, 31: (0 * 127 + 31 * 1) >> 11
  // The 1 aims at 65536 + 128 - 2 = 65662, which adds 512 to both buckets read by the call before.
  EXPECT_EQ(a.refine(1, 0, 0), 32);  // now 512, 543: (512 * 127 + 543) >> 11
  // Buckets 31, 32 start at 65488, 65520: (65488 * 1 + 65520 * 127) >> 11.
  EXPECT_EQ(a.refine(1, 4095, 0), 4094);
}

// The same buckets kept in plain integers, to see that no entry ever leaves
// 0..65535 (a U16 would silently wrap).
TEST(APM1, EntriesStayInSixteenBits) {
  std::mt19937 gen(11);
  MemoryAccount mem;
  APM1 a(mem, 3);
  std::vector<int> ref(3 * 33);
  // 33 buckets a context, 128 apart in the stretched domain from -2048 to 2048, with the 12-bit
  // probability scaled by 16.
  for (int i = 0; i < 3 * 33; ++i) ref[i] = squash((i % 33 - 16) * 128) * 16;
  int index = 0;
  for (int n = 0; n < 200000; ++n) {
    const int phase = n / 20000;  // long runs of ones, of zeros, and mixed
    const int y = phase % 3 == 0 ? 1 : phase % 3 == 1 ? 0 : int(gen() & 1);
    const int pr = int(gen() % 4096), cx = int(gen() % 3);
    // The target is 0 or 65662. The shift rounds down, so an entry of 65534 gains 128 >> 7 = 1 and
    // one of 65535 gains 127 >> 7 = 0: it stops exactly at the top. Downwards, 1 loses 1 and 0
    // stays.
    const int g = (y << 16) + (y << 7) - 2 * y;
    // Learning uses the index of the previous round, before the new one is chosen, as refine does.
    for (int k : {index, index + 1}) {
      ref[k] += (g - ref[k]) >> 7;
      ASSERT_GE(ref[k], 0);
      ASSERT_LE(ref[k], 65535);
    }
    const int s = stretch(pr);
    // The shifted value is at most 31, so index + 1 stays within the 33 buckets of cx.
    index = ((s + 2048) >> 7) + 33 * cx;
    // The weights add up to 128, so the shift by 11 takes off their 7 bits and the 4 of the scale:
    // 65535 * 128 >> 11 = 4095.
    const int expected = (ref[index] * (128 - (s & 127)) + ref[index + 1] * (s & 127)) >> 11;
    ASSERT_EQ(a.refine(y, pr, cx), expected) << "bit " << n;
  }
}

}  // namespace
}  // namespace vemrik
