// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG model driven bit by bit over small JPEG files and hand-made
// headers: start of image, skipped segments, table and scan setup, decoding
// to the end marker, the coefficient statistics and the inputs it adds; then
// round trips of JPEG files through the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/primitives.h"
#include "core/stream.h"
#include "e2e.h"
#include "models/jpeg.h"
#include "models/resources.h"

using namespace vemrik;

namespace {

typedef std::vector<U8> Bytes;

Bytes fixture(const char* name) {
  const std::string s = readFile(std::string(VEMRIK_TEST_DATA) + "/" + name);
  return Bytes(s.begin(), s.end());
}

// Keeps the notes in the order they arrive, so comparing the whole vector with a one-element list
// also proves that no further note was sent.
struct Notes : Events {
  std::vector<std::string> seen;
  void note(const char* text) override { seen.push_back(text); }
};

// The sink handed to mix() in place of a real mixer: the value of an input is dropped and only the
// number of add() calls is kept.
struct Counter {
  int n = 0;
  void add(int) { ++n; }
};

// What the model reports after one bit.
struct Bit {
  // Counts from the first byte ever fed to the Driver, across several feed() calls, and is the
  // same for all eight bits of a byte.
  int byte;     // index of the byte the bit belongs to
  int bpos;     // stream bpos after the bit (0: the byte is complete)
  int inputs;   // inputs the model added
  int result;   // what mix() returned
};

// A model fed byte by byte; after every bit, check(model, bit) runs.
class Driver {
  // Members are built in the order they are declared: mem has to come before s, and mem, rnd and
  // notes before model, because the constructor hands them on.
  MemoryAccount mem;
  Random rnd;

 public:
  Notes notes;
  History s;
  JpegModel model;
  int bytes = 0;

  Driver() : s(mem, 1 << 16), model(Resources{mem, rnd, 1, notes, bestMixerKernel()}) {}

  template <class Check>
  void feed(const Bytes& data, Check check) {
    for (U8 c : data) {
      for (int i = 7; i >= 0; --i) {
        // Bits go in with the most significant first, and the history takes the bit before mix()
        // runs. What check sees is therefore the model's state after that bit, with b.result and
        // b.inputs belonging to the prediction of the next one.
        s.update((c >> i) & 1);
        Counter k;
        const int r = model.mix(s, k);
        check(model, Bit{bytes, s.bpos, k.n, r});
      }
      // Raised only after all eight checks, so a check may use b.byte directly as an index into
      // the data of a single feed().
      ++bytes;
    }
  }
  void feed(const Bytes& data) {
    feed(data, [](const JpegModel&, const Bit&) {});
  }
};

// Hand-made headers.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The length field counts its own two bytes but not the marker: a payload of 65 bytes gives 67,
// stored as 0x00 0x43, and a segment of 69 bytes in all. The payload may hold at most 65533 bytes,
// or the length no longer fits.
Bytes segment(int marker, const Bytes& payload) {
  const int n = int(payload.size()) + 2;
  return Bytes{0xff, U8(marker), U8(n >> 8), U8(n)} + payload;
}
const Bytes soi = {0xff, 0xd8};
// 14 bytes of payload make 18 in all; the byte positions expected in the quantisation test count
// on this.
const Bytes app0 = segment(0xe0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
// The high half of first is the precision (0 for 8 bits, 1 for 16) and the low half the
// destination. count is in bytes, so 64 values of 16 bits need 128.
Bytes dqt(int first, int count, int value) {
  Bytes p{U8(first)};
  for (int i = 0; i < count; ++i) p.push_back(U8(value));
  return segment(0xdb, p);
}
// The DC table of the JPEG standard for luminance, as table class 0, id th.
Bytes dhtDc(int th) {
  // After the class and id come sixteen counts, one for each code length from 1 to 16 bits. They
  // add up to 1 + 5 + 6 = 12, which must equal the number of symbols appended below.
  Bytes p{U8(th), 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) p.push_back(U8(i));
  return segment(0xc4, p);
}
struct Component {
  // hv packs the sampling factors, horizontal in the high half and vertical in the low: 0x21 is
  // two blocks wide and one high. tq is the quantisation table the component uses.
  int id, hv, tq;
};
// Takes the width first, but the segment stores the height before the width. The leading 8 is the
// sample precision.
Bytes sof(int x, int y, const std::vector<Component>& cs) {
  Bytes p{8, U8(y >> 8), U8(y), U8(x >> 8), U8(x), U8(cs.size())};
  for (const Component& c : cs) p = p + Bytes{U8(c.id), U8(c.hv), U8(c.tq)};
  return segment(0xc0, p);
}
// Every component uses Huffman tables 0 for DC and AC, which is why the callers define table 0.
// The closing bytes 0, 63, 0 select all coefficients in one pass, as baseline needs.
Bytes sos(const std::vector<int>& ids) {
  Bytes p{U8(ids.size())};
  for (int id : ids) p = p + Bytes{U8(id), 0x00};
  return segment(0xda, p + Bytes{0, 63, 0});
}

// Byte index at which the model first leaves the JPEG (state 0), or -1.
int abortByte(const Bytes& data) {
  Driver d;
  int at = -1;
  bool in = false;
  // The bytes before the start of image are in state 0 too, so a return to 0 counts only once
  // another state has been seen, and only the first one is kept. A model that never enters a JPEG
  // also gives -1.
  d.feed(data, [&](const JpegModel& m, const Bit& b) {
    if (in && at < 0 && m.state() == 0) at = b.byte;
    in = in || m.state() != 0;
  });
  return at;
}

}  // namespace

TEST(JpegParser, StartOfImageNeedsAnApplicationMarker) {
  const struct {
    Bytes bytes;
    int state;
  } cases[] = {
      {{0xff, 0xd8, 0xff, 0xe0}, 1},
      {{0xff, 0xd8, 0xff, 0xe1}, 1},
      {{0xff, 0xd8, 0xff, 0xef}, 1},
      {{0xff, 0xd8, 0xff, 0xdb}, 0},
      {{0xff, 0xd8, 0xff, 0xc4}, 0},
      {{0xff, 0xd9, 0xff, 0xe0}, 0},
  };
  for (const auto& c : cases) {
    Driver d;
    // Three unrelated bytes come first, so the start of image must be found away from offset 0.
    // Nothing follows the fourth marker byte: the state is read as soon as that byte is complete.
    d.feed(Bytes{1, 2, 3} + c.bytes);
    EXPECT_EQ(d.model.state(), c.state) << int(c.bytes[1]) << " " << int(c.bytes[3]);
  }
}

TEST(JpegParser, ApplicationSegmentWithThumbnailIsSkippedWhole) {
  const Bytes exif = fixture("jpeg-exif.jpg");
  ASSERT_EQ(exif[3], 0xe1);
  // The length at bytes 4 and 5 includes itself, so adding it to 4 gives the first byte after the
  // segment, where the next marker must begin.
  const int app1End = 4 + exif[4] * 256 + exif[5];
  ASSERT_EQ(exif[app1End], 0xff);
  Driver d;
  d.feed(Bytes(exif.begin(), exif.begin() + app1End));
  // The thumbnail's tables, frame and scan were never seen.
  EXPECT_EQ(d.model.state(), 1);
  EXPECT_EQ(d.model.huffmanSegments(), 0);
  d.feed(Bytes(exif.begin() + app1End, exif.end()));
  // Exactly one note: the main image's frame is announced and the thumbnail's is not.
  EXPECT_EQ(d.notes.seen, std::vector<std::string>{"JPEG 96x64 "});
  EXPECT_EQ(d.model.mcuRow(), 4);  // 64 lines, 16 per MCU row: decoded to the end
}

TEST(JpegParser, QuantisationTablesOfSixteenBitsOrWithAZeroAbort) {
  // 1 + 2 + 18 bytes come before the table segment. Its marker is at 21 and 22, its length at 23
  // and 24, the precision and destination at 25 and the first value at 26; the zero in the last
  // case is the third value, at 28.
  const Bytes head = Bytes{0} + soi + app0;  // the segment starts at byte 21
  const struct {
    Bytes table;
    int abortAt;  // byte index in the input, -1 for none
  } cases[] = {
      {dqt(0x00, 64, 3), -1},
      {dqt(0x03, 64, 3), -1},
      {dqt(0x10, 128, 3), 26},         // 16-bit: at its first value
      {dqt(0x04, 64, 3), 26},          // destination 4
      {segment(0xdb, {0x00, 5, 7, 0, 9}), 28},  // a zero value
  };
  for (const auto& c : cases) EXPECT_EQ(abortByte(head + c.table + dqt(0, 64, 1)), c.abortAt);

  Driver d;
  d.feed(head + segment(0xdb, {0x01, 5, 7, 9}));
  EXPECT_EQ(d.model.quantiser(1, 0), 5);
  EXPECT_EQ(d.model.quantiser(1, 2), 9);
}

TEST(JpegParser, NinthHuffmanSegmentIsIgnored) {
  Bytes data = soi + app0;
  for (int i = 0; i < 9; ++i) {
    // The table ids cycle through 0 to 3 and data grows by one segment each round, while a fresh
    // Driver reads it from the start. The count must follow up to 8 and stay there for the ninth.
    data = data + dhtDc(i & 3);
    Driver d;
    d.feed(data + Bytes{0});
    EXPECT_EQ(d.model.huffmanSegments(), i < 8 ? i + 1 : 8);
  }
}

TEST(JpegScanSetup, BlockDistancesAndMcuWidth) {
  const struct {
    int x, y;
    std::vector<Component> frame;
    std::vector<int> scan;
    // Coefficients back to the previous block of the same component, for each block of the MCU. In
    // the first case an MCU has 4 + 1 blocks: block 0 follows block 3 of the MCU before, two
    // blocks back, hence 128; blocks 1 to 3 follow their neighbour at 64; the lone block of
    // component 2 lies a whole MCU back, 5 * 64 = 320.
    std::vector<int> ls;
    // MCUs in a row, rounded up: 17 columns need 2 MCUs of 16 pixels but 3 of 8.
    int width;
  } cases[] = {
      {64, 16, {{1, 0x22, 0}, {2, 0x11, 1}}, {1, 2}, {128, 64, 64, 64, 320}, 4},
      {1, 8, {{1, 0x11, 0}}, {1}, {64}, 1},
      {17, 8, {{1, 0x21, 0}, {2, 0x11, 0}}, {1, 2}, {128, 64, 192}, 2},
      {17, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}}, {3, 1}, {128, 128}, 3},
  };
  for (const auto& c : cases) {
    Driver d;
    // The final zero byte is the first of the coded data; the scan is laid out only when data
    // begins, so without it there would be nothing to check.
    d.feed(soi + app0 + dqt(0, 64, 1) + dqt(1, 64, 2) + sof(c.x, c.y, c.frame) + dhtDc(0) + sos(c.scan) +
           Bytes{0x00});
    ASSERT_EQ(d.notes.seen.size(), 1u);
    EXPECT_EQ(d.notes.seen[0], "JPEG " + std::to_string(c.x) + "x" + std::to_string(c.y) + " ");
    ASSERT_EQ(d.model.mcuCoefficients(), int(64 * c.ls.size()));
    for (size_t k = 0; k < c.ls.size(); ++k) EXPECT_EQ(d.model.blockDistance(int(k)), c.ls[k]) << k;
    EXPECT_EQ(d.model.mcuWidth(), c.width);
  }
}

TEST(JpegScanSetup, BadLayoutsAbortAtTheFirstDataBit) {
  // In the second case 3 * 3 + 2 * 1 makes 11 blocks, one more than the 10 that JPEG allows in an
  // MCU.
  const struct {
    std::vector<Component> frame;
    std::vector<int> scan;
  } cases[] = {
      {{{1, 0x20, 0}}, {1}},                          // V = 0
      {{{1, 0x33, 0}, {2, 0x21, 0}}, {1, 2}},         // 11 blocks
      {{{1, 0x11, 4}}, {1}},                          // quantisation table 4
      {{{1, 0x11, 0}}, {2}},                          // no scan component in the frame
  };
  const Bytes head = soi + app0 + dqt(0, 64, 1);
  for (const auto& c : cases) {
    const Bytes data = head + sof(8, 8, c.frame) + dhtDc(0) + sos(c.scan);
    // data.size() is the index of the appended zero byte, so the headers themselves must pass and
    // the abort must come with the first coded data.
    EXPECT_EQ(abortByte(data + Bytes{0x00}), int(data.size()));
  }
}

TEST(JpegDecoding, BaselineImagesDecodeToTheirEndWithEveryMcuRow) {
  const struct {
    const char* file;
    // An MCU of 16 pixels covers 21 lines in 2 rows and 37 columns in 3; one of 8 pixels needs 3
    // rows and 5 columns.
    int mcuRows;   // 21 lines
    int mcuWidth;  // 37 columns
  } cases[] = {
      {"jpeg-420.jpg", 2, 3},
      {"jpeg-444.jpg", 3, 5},
      {"jpeg-grey.jpg", 3, 5},
      {"jpeg-restart.jpg", 2, 3},
  };
  for (const auto& c : cases) {
    const Bytes data = fixture(c.file);
    Driver d;
    int previous = 0, leftAt = -1, leftAtBit = -1;
    // State 2 is the scan. Comparing with the state after the previous bit catches the very bit at
    // which the model leaves it.
    d.feed(data, [&](const JpegModel& m, const Bit& b) {
      if (previous == 2 && m.state() != 2) {
        leftAt = b.byte;
        leftAtBit = b.bpos;
      }
      previous = m.state();
    });
    EXPECT_EQ(d.notes.seen, std::vector<std::string>{"JPEG 37x21 "}) << c.file;
    // The model stays in the scan until the end marker is complete.
    EXPECT_EQ(leftAt, int(data.size()) - 1) << c.file;
    EXPECT_EQ(leftAtBit, 0) << c.file;
    EXPECT_EQ(d.model.state(), 0);
    EXPECT_EQ(d.model.mcuWidth(), c.mcuWidth) << c.file;
    EXPECT_EQ(d.model.mcuRow(), c.mcuRows) << c.file;
    // The last MCU wraps the column to 0 and moves the row on, so after a full decode mcuRow() is
    // the number of rows.
    EXPECT_EQ(d.model.mcuColumn(), 0) << c.file;
    EXPECT_EQ(d.model.mcuPosition(), 0) << c.file;
    // Blocks skipped by an end-of-block code count in full: three blocks per MCU in 3 rows of 5
    // give 64 * 3 * 5 * 3 = 2880.
    EXPECT_EQ(d.model.coefficients(), U32(64 * c.mcuRows * c.mcuWidth * (d.model.mcuCoefficients() / 64)));
  }
}

TEST(JpegDecoding, RestartResetsTheDecoderButNotThePosition) {
  const Bytes data = fixture("jpeg-restart.jpg");  // a restart every 2 MCUs of 3 x 2
  Driver d;
  struct Place {
    int column, row;
    U32 cpos;
  };
  // The place after the byte before the current one. When the second byte of a restart marker
  // completes, this is the place at its 0xff.
  Place atFf{};
  std::vector<Place> restarts;
  d.feed(data, [&](const JpegModel& m, const Bit& b) {
    if (b.bpos != 0) return;
    const U8 c = data[size_t(b.byte)];
    // Within coded data a literal 0xff is followed by a zero byte, so 0xff with 0xd0 to 0xd7 can
    // only be a restart marker.
    if (m.state() == 2 && b.byte > 0 && data[size_t(b.byte) - 1] == 0xff && c >= 0xd0 && c <= 0xd7) {
      EXPECT_EQ(m.mcuPosition(), 0);
      EXPECT_EQ(m.codeBits(), 0);
      EXPECT_EQ(m.mcuColumn(), atFf.column);
      EXPECT_EQ(m.mcuRow(), atFf.row);
      EXPECT_EQ(m.coefficients(), atFf.cpos);
      restarts.push_back(Place{m.mcuColumn(), m.mcuRow(), m.coefficients()});
    }
    atFf = Place{m.mcuColumn(), m.mcuRow(), m.coefficients()};
  });
  // Six MCUs with a restart every two give two markers, after the second and the fourth; the end
  // marker follows the sixth. The fourth MCU ends in row 1 with column 1 next, after 4 MCUs of 6
  // blocks.
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0].column, 2);
  EXPECT_EQ(restarts[0].row, 0);
  EXPECT_EQ(restarts[1].column, 1);
  EXPECT_EQ(restarts[1].row, 1);
  EXPECT_EQ(restarts[1].cpos, 4u * 6 * 64);
  EXPECT_EQ(d.model.mcuRow(), 2);
}

// The decoder's position changes with every bit it decodes.
TEST(JpegDecoding, StuffedZeroIsNotDecodedButTheFfIs) {
  const Bytes data = fixture("jpeg-photo.jpg");
  Driver d;
  struct Pos {
    int bits, mcupos;
    U32 cpos;
    bool operator==(const Pos& o) const { return bits == o.bits && mcupos == o.mcupos && cpos == o.cpos; }
  };
  Pos last{};
  int stuffings = 0;
  d.feed(data, [&](const JpegModel& m, const Bit& b) {
    const Pos now{m.codeBits(), m.mcuPosition(), m.coefficients()};
    const size_t i = size_t(b.byte);
    // Coefficients per MCU are nonzero only once the scan is laid out. The bound keeps data[i + 1]
    // in range and leaves out the end marker, whose 0xff is not coded data.
    if (m.state() == 2 && m.mcuCoefficients() != 0 && i + 2 < data.size()) {
      if (data[i] == 0xff && data[i + 1] == 0x00) {
        EXPECT_FALSE(now == last) << "byte " << i;
      } else if (i > 0 && data[i - 1] == 0xff && data[i] == 0x00) {
        EXPECT_TRUE(now == last) << "byte " << i;
        EXPECT_EQ(b.inputs, 1);
        EXPECT_EQ(b.result, 1);
        // Counted once per byte, on its last bit. The total checked at the end proves that the
        // stuffing branch really ran.
        if (b.bpos == 0) ++stuffings;
      } else if (i > 1 && data[i - 2] == 0xff && data[i - 1] == 0x00) {
        EXPECT_FALSE(now == last) << "byte " << i;
      }
    }
    last = now;
  });
  EXPECT_EQ(stuffings, 10);
}

TEST(JpegCoefficients, NeighboursAndEstimatesAtBlockStartsAndEdges) {
  const Bytes data = fixture("jpeg-444.jpg");
  Driver d;
  int dcChecks = 0, firstMcu = 0;
  U32 lastCpos = 0;
  d.feed(data, [&](const JpegModel& m, const Bit&) {
    if (m.mcuCoefficients() == 0 || m.state() != 2 || m.coefficients() == lastCpos) return;
    lastCpos = m.coefficients();  // a coefficient was just completed
    // The position has already moved on to the next coefficient, so zz == 0 means that a block has
    // just ended and a DC coefficient comes next.
    const int zz = m.mcuPosition() & 63;
    if (zz == 0) {
      for (int l = 0; l < 4; ++l) EXPECT_EQ(m.neighbour(l), 255);
      ++dcChecks;
    } else if (zz == 1) {
      EXPECT_NE(m.neighbour(0), 255);
      // 255 stands for no neighbour: with only the DC coefficient decoded, just the first slot can
      // be filled.
      for (int l = 1; l < 4; ++l) EXPECT_EQ(m.neighbour(l), 255);
    }
    if (m.mcuColumn() == 0 && m.mcuRow() == 0) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(m.sizeEstimate(i), 1);
      ++firstMcu;
    } else if (m.mcuRow() == 0) {
      // In the top row nothing lies above, so estimate 2 keeps its default of 1 and estimate 1
      // falls back on estimate 0. The first column mirrors this with 0 and 2 exchanged.
      EXPECT_EQ(m.sizeEstimate(2), 1);
      EXPECT_EQ(m.sizeEstimate(1), m.sizeEstimate(0));
    } else if (m.mcuColumn() == 0) {
      EXPECT_EQ(m.sizeEstimate(0), 1);
      EXPECT_EQ(m.sizeEstimate(1), m.sizeEstimate(2));
    }
  });
  // One for each finished block: 3 rows of 5 MCUs with 3 blocks each. The start of the very first
  // block is not counted, since no coefficient has been completed there.
  EXPECT_EQ(dcChecks, 3 * 5 * 3);
  EXPECT_GT(firstMcu, 3);
}

// Contexts are computed before bits 1, 4, 7, ... of a code and its extra
// bits; in between the state moves down the three-bit tree.
TEST(JpegCoefficients, ContextsEveryThirdBitOfACode) {
  const Bytes data = fixture("jpeg-photo.jpg");
  Driver d;
  int longest = 0, predicted = 0;
  int previousGroup = -1;
  bool tablesBefore = false;
  d.feed(data, [&](const JpegModel& m, const Bit& b) {
    // mix() has three outcomes here: 2 or more with two inputs is a real prediction, 1 with one
    // input is an escape such as a stuffed zero, and anything else must add no input.
    if (b.result >= 2) {
      ASSERT_EQ(b.inputs, 2);
      tablesBefore = true;
      // After 7 bits of a code, for example, two groups of three are done and the next has one
      // bit: 7 % 3 = 1.
      EXPECT_EQ(m.bitOfGroup(), m.codeBits() % 3) << "byte " << b.byte;
      if (m.codeBits() > longest) longest = m.codeBits();
      previousGroup = m.bitOfGroup();
      ++predicted;
    } else if (b.result == 1 && b.inputs == 1) {
      EXPECT_EQ(m.bitOfGroup(), previousGroup);  // an escape leaves it
    } else {
      EXPECT_EQ(b.inputs, 0);
    }
    // Checked on every bit, so tables made before the first prediction fail as much as tables
    // missing after it.
    EXPECT_EQ(m.tablesMade(), tablesBefore);
  });
  EXPECT_GE(longest, 8);  // codes of 9 bits and more were met
  EXPECT_GT(predicted, 8 * 3000);
}

// Round trips through the real program.
TEST(JpegFiles, RoundTripAtLevelsOneFiveAndNine) {
  const Bytes photo = fixture("jpeg-photo.jpg"), small = fixture("jpeg-420.jpg");
  const std::string photoText(photo.begin(), photo.end());
  const struct {
    const char* name;
    std::string bytes;
    const char* note;  // what the run prints, or "" for nothing
  } files[] = {
      {"exif.jpg", readFile(std::string(VEMRIK_TEST_DATA) + "/jpeg-exif.jpg"), "JPEG 96x64 "},
      {"progressive.jpg", readFile(std::string(VEMRIK_TEST_DATA) + "/jpeg-progressive.jpg"), ""},
      {"two.jpg", photoText + std::string(small.begin(), small.end()), "JPEG 96x64 "},
      {"cut.jpg", photoText.substr(0, 2400), "JPEG 96x64 "},
  };
  for (int level : {1, 5, 9}) {
    TempDir t;
    std::vector<std::string> args{"-" + std::to_string(level), "arc"};
    for (const auto& f : files) {
      // The four files go into one archive in this order, so each JPEG meets a model that has
      // already seen others, including one cut off in the middle.
      writeFile(t / ("in/" + std::string(f.name)), f.bytes);
      args.push_back("in/" + std::string(f.name));
    }
    const RunResult c = runVemrik(args, t.path());
    ASSERT_EQ(c.status, 0) << c.out;
    // Only two.jpg holds an image of this size, so the note shows that the model picked up a
    // second start of image right after the first one ended.
    EXPECT_TRUE(contains(c.out, "JPEG 37x21 ")) << c.out;  // the second of two images
    const RunResult x = runVemrik({"-d", "arc.vemrik", "out"}, t.path());
    ASSERT_EQ(x.status, 0) << x.out;
    for (const auto& f : files) {
      EXPECT_EQ(readFile(t / ("out/" + std::string(f.name))), f.bytes) << f.name << " level " << level;
      if (*f.note) {
        // Extraction has to print the same notes, as it must run the model over the same bytes to
        // decode them.
        EXPECT_TRUE(contains(x.out, f.note)) << f.name;
      }
    }
  }
}
