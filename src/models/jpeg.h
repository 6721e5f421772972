// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG model: follows a JPEG byte stream while it is coded, decodes the
// Huffman-coded scan of a baseline image bit by bit in step with the coder,
// and predicts every bit of the scan from its place in the Huffman code and
// from the coefficients decoded so far in this block and its neighbours.
//
// It finds JPEG data by itself, in any segment. Malformed or unsupported data
// only makes it give up (abort) until the next start of image; the general
// models then take over. Compressor and decompressor see the same bits in the
// same order, so both sides decode identically.
#pragma once

#include <memory>
#include <vector>

#include "core/contextmap.h"
#include "core/mixer.h"
#include "core/primitives.h"
#include "core/statemap.h"
#include "core/stream.h"
#include "models/resources.h"

namespace vemrik {

class JpegModel {
 public:
  // One Huffman code length of one table.
  struct HUF {
    U32 mincode;  // first code of this length
    U32 endcode;  // one past the last code of this length
    int valpos;   // index in hbuf of the symbol of mincode
  };
  static_assert(sizeof(HUF) == 12, "a table entry is 12 bytes");

  explicit JpegModel(const Resources& r);
  JpegModel(const JpegModel&) = delete;
  JpegModel& operator=(const JpegModel&) = delete;
  ~JpegModel();

  // Called once per coded bit after the stream has taken it. Adds 0, 1 or 2
  // inputs to m (any sink with add()); returns 0 when no scan is being
  // predicted, 1 when in a scan without a prediction of this bit, else 2 +
  // the low 8 bits of the Huffman-position context.
  template <class Inputs>
  int mix(const Stream& s, Inputs& m) {
    const int r = step(s);
    for (int i = 0; i < added; ++i) m.add(out[i]);
    return r;
  }

  // What the model knows, for tests and diagnostics.
  int state() const { return jpeg; }            // 0 outside, 1 in headers, 2 scan header seen
  int mcuCoefficients() const { return mcusize; }  // 64 x blocks per MCU; 0 when no scan is set up
  int mcuWidth() const { return width; }
  int mcuColumn() const { return column; }
  int mcuRow() const { return row; }
  int mcuPosition() const { return mcupos; }
  U32 coefficients() const { return cpos; }
  int codeBits() const { return huffbits; }
  int huffmanSegments() const { return htsize; }
  int blockDistance(int k) const { return ls[k]; }
  int quantiser(int table, int zz) const { return qtab[64 * table + zz] + 1; }
  int sizeEstimate(int i) const { return adv_pred[i]; }
  int neighbour(int i) const { return lcp[i]; }
  int bitOfGroup() const { return hbcount; }  // 0 where the contexts were computed
  bool tablesMade() const { return bool(tables); }

 private:
  // Tables of the prediction, made at its first use.
  struct Tables {
    BH<9> t;
    Array<U32> cxt;
    Array<U8*> cp;
    std::vector<StateMap> sm;
    Mixer m1;
    APM a1, a2;
    explicit Tables(const Resources& r);
  };

  Resources res;

  // Stream following and Huffman decoding.
  int jpeg = 0, next_jpeg = 0, app = 0;
  int sof = 0, sos = 0, data = 0;
  Array<int> ht;
  int htsize = 0;
  int dqt_state = -1, dqt_end = 0, qnum = 0;
  Array<U8> qtab;
  Array<HUF> huf;
  Array<U8> hbuf;
  int mcusize = 0;
  int hufsel[2][10] = {};
  Array<int> color, qmap, ls, zpos;
  int width = 0, column = 0, row = 0, mcupos = 0;
  U32 huffcode = 0;
  int huffbits = 0, huffsize = 0, rs = -1;
  Array<int> pred;
  int dc = 0, rs1 = 0;
  int ssum = 0, ssum1 = 0, ssum2 = 0, ssum3 = 0;
  Array<U8> cbuf;
  Array<int> cbuf2;
  U32 cpos = 0;

  // Coefficient statistics.
  Array<int> sumu, sumv, adv_pred, lcp;
  int hbcount = 2;
  std::unique_ptr<Tables> tables;
  bool slotsSet = false;

  // The inputs of this bit, passed on by mix().
  int out[2] = {};
  int added = 0;

  int step(const Stream& s);
  int abort() {
    jpeg = 0;
    return next_jpeg;
  }
  bool parseByte(const Stream& s, int& result);
  bool setupScan(const Stream& s, int& result);
  bool decodeBit(const Stream& s, int& result);
  bool storeCoefficient(int& result);
  void blockStatistics();
  int predict(const Stream& s, bool escape);
  void computeContexts(U32 hc);
};

}  // namespace vemrik
