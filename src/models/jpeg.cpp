// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG model: the byte parser that follows the headers, the scan setup,
// the bit-by-bit Huffman decoder, the statistics of the coefficients decoded
// so far and the prediction from 28 hashed contexts through a mixer and two
// refining maps of the model's own.
//
// Values derived from the data (DC predictions, weighted sums, ring
// positions) are computed in 32-bit wrap-around arithmetic, so that damaged
// data can make them meaningless but never undefined.
#include "models/jpeg.h"

#include <cstdio>

namespace vemrik {
namespace {

// Raster position (8 x row + column) of each zigzag index.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Zigzag {
  U8 u[64] = {};  // column (horizontal frequency) of each zigzag index
  U8 v[64] = {};  // row (vertical frequency)
  constexpr Zigzag() {
    for (int i = 0; i < 64; ++i) {
      u[i] = U8(zigzag[i] & 7);
      v[i] = U8(zigzag[i] >> 3);
    }
  }
};
constexpr Zigzag zz{};
const U8* const zzu = zz.u;
const U8* const zzv = zz.v;

// The coefficient rings hold the last 2048 blocks.
constexpr U32 ringMask = 0x1ffff;
inline int ring(U32 i) { return int(i & ringMask); }

inline int wadd(int a, int b) { return int(U32(a) + U32(b)); }
inline int wsub(int a, int b) { return int(U32(a) - U32(b)); }
inline int wmul(int a, int b) { return int(U32(a) * U32(b)); }

// ilog((k |x| + 1) mod 65536) / 10 with the sign of x: a coefficient's size.
inline int signedSize(int x, U32 k) {
  const U32 a = x < 0 ? 0u - U32(x) : U32(x);
  const int e = ilog(U16(a * k + 1)) / 10;
  return x < 0 ? -e : e;
}

inline int weight(int k) { return k == 0 ? 181 : (k & 1) ? -256 : 256; }

inline int magnitude(int x) { return x < 0 ? -x : x; }

}  // namespace

JpegModel::Tables::Tables(const Resources& r)
    : t(r.mem, r.sizes().jpeg),
      cxt(r.mem, 28),
      cp(r.mem, 28),
      m1(r.mem, 32, 770, 3, 0, r.kernel),
      a1(r.mem, 16384),
      a2(r.mem, 65536) {
  sm.reserve(28);
  for (int k = 0; k < 28; ++k) sm.emplace_back(r.mem, 256);
}

JpegModel::JpegModel(const Resources& r)
    : res(r),
      ht(r.mem, 8),
      qtab(r.mem, 256),
      huf(r.mem, 128),
      hbuf(r.mem, 2048),
      color(r.mem, 10),
      qmap(r.mem, 10),
      ls(r.mem, 10),
      zpos(r.mem, 64),
      pred(r.mem, 4),
      cbuf(r.mem, 0x20000),
      cbuf2(r.mem, 0x20000),
      sumu(r.mem, 8),
      sumv(r.mem, 8),
      adv_pred(r.mem, 7),
      lcp(r.mem, 4) {}

JpegModel::~JpegModel() = default;

int JpegModel::step(const Stream& s) {
  added = 0;
  const int bpos = s.bpos;
  if (bpos == 0)
    next_jpeg = jpeg > 1;
  else if (jpeg == 0)
    return next_jpeg;
  if (bpos == 0 && app > 0) --app;
  if (app > 0) return next_jpeg;

  int result = 0;
  if (bpos == 0 && !parseByte(s, result)) return result;
  if (s.pos == data && bpos == 1 && !setupScan(s, result)) return result;
  // The bits of the byte after a 0xFF (stuffing or a marker's code) are not
  // Huffman data.
  const bool escape = bpos == 0 ? s.buf(2) == 0xff : s.buf(1) == 0xff;
  if (mcusize != 0 && !escape && !decodeBit(s, result)) return result;
  if (jpeg != 0 && data != 0) return predict(s, escape);
  return next_jpeg;
}

// The header parser, at a byte boundary. False when the call ends with result.
bool JpegModel::parseByte(const Stream& s, int& result) {
  const int c1 = s.buf(1), c2 = s.buf(2), c3 = s.buf(3), c4 = s.buf(4);
  const int pos = s.pos;

  if (jpeg == 0 && c4 == 0xff && c3 == 0xd8 && c2 == 0xff && (c1 >> 4) == 0xe) {
    jpeg = 1;
    mcusize = data = htsize = sof = sos = app = 0;
    cpos = 0;
    mcupos = huffsize = huffbits = 0;
    huffcode = 0;
    rs = -1;
    for (int i = 0; i < huf.size(); ++i) huf[i] = HUF{0, 0, 0};
    for (int i = 0; i < 4; ++i) pred[i] = 0;
  }
  if (jpeg == 0) {
    result = next_jpeg;
    return false;
  }

  if (data != 0 && c2 == 0xff) {
    if (c1 == 0xd9) {
      jpeg = 0;
      result = next_jpeg;
      return false;
    }
    if (c1 != 0 && (c1 < 0xd0 || c1 > 0xd7)) {
      result = abort();
      return false;
    }
  }

  // Application and comment segments are skipped whole: the length counts
  // itself, and 2 more bring the next marker and its length in.
  if (data == 0 && app == 0 && c4 == 0xff && ((c3 >= 0xe0 && c3 <= 0xef) || c3 == 0xfe)) app = c2 * 256 + c1 + 2;

  if (s.buf(5) == 0xff && c4 == 0xda) {
    const int n = c1, length = c3 * 256 + c2;
    if (n >= 1 && n <= 4 && length == 2 * n + 6) {
      sos = pos - 5;
      jpeg = 2;
      data = sos + length + 2;
    }
  }

  if (c4 == 0xff && c3 == 0xc4 && htsize <= 7) ht[htsize++] = pos - 4;
  if (c4 == 0xff && c3 == 0xc0) sof = pos - 4;

  if (c4 == 0xff && c3 == 0xdb) {
    dqt_state = 0;
    dqt_end = pos + c2 * 256 + c1 - 1;
  } else if (dqt_state >= 0) {
    if (pos >= dqt_end) {
      dqt_state = -1;
    } else {
      const int k = dqt_state % 65, v = c1;
      if (k == 0) {
        qnum = v;  // precision and destination: above 3 for 16-bit tables
      } else if (v == 0 || qnum > 3) {
        result = abort();
        return false;
      } else {
        qtab[64 * qnum + k - 1] = U8(v - 1);
      }
      ++dqt_state;
    }
  }

  if (c2 == 0xff && c1 >= 0xd0 && c1 <= 0xd7) {
    mcupos = huffsize = huffbits = 0;
    huffcode = 0;
    rs = -1;
    for (int i = 0; i < 4; ++i) pred[i] = 0;
  }
  return true;
}

// After the first bit of the scan data: the Huffman tables and the layout of
// the MCU. False when the call ends with result.
bool JpegModel::setupScan(const Stream& s, int& result) {
  const int pos = s.pos;
  auto at = [&s](int k) { return int(s.at(U32(k))); };
  if (htsize < 1) {
    result = abort();
    return false;
  }
  for (int l = 0; l < htsize; ++l) {
    const int p = ht[l];
    const int end = p + 2 + at(p + 2) * 256 + at(p + 3);
    int q = p + 4;
    for (int n = 0; n < 9 && q < end && end < pos && end < q + 2100; ++n) {
      const int tc = at(q) >> 4, th = at(q) & 15;
      if (tc > 1 || th > 3) break;
      const int table = 4 * tc + th;
      for (int i = 0; i < 256; ++i) hbuf[256 * table + i] = U8(at(q + 17 + i));
      U32 code = 0;
      int v = 256 * table, symbols = 0;
      for (int k = 0; k < 16; ++k) {
        const int count = at(q + 1 + k);
        huf[16 * table + k] = HUF{code, code + U32(count), v};
        v += count;
        symbols += count;
        code = (code + U32(count)) * 2;
      }
      if (v > 2047) {
        result = abort();
        return false;
      }
      q += 17 + symbols;
    }
    if (q != end) {
      result = abort();
      return false;
    }
  }

  huffsize = huffbits = 0;
  huffcode = 0;
  rs = -1;
  // A frame that is not baseline: its scan is predicted without decoding.
  if (sof == 0) {
    result = next_jpeg;
    return false;
  }

  const int ns = at(sos + 4), nf = at(sof + 9);
  if (ns > 4 || nf > 4) {
    result = abort();
    return false;
  }
  mcusize = 0;
  int hmax = 0;
  for (int i = 0; i < ns; ++i) {
    for (int j = 0; j < nf; ++j) {
      if (at(sof + 10 + 3 * j) != at(sos + 5 + 2 * i)) continue;
      const int hv = at(sof + 11 + 3 * j), h = hv >> 4, v = hv & 15;
      if (h > hmax) hmax = h;
      if (h * v == 0 || mcusize + h * v > 10) {
        result = abort();
        return false;
      }
      for (int b = 0; b < h * v; ++b) {
        const int k = mcusize, sel = at(sos + 6 + 2 * i);
        hufsel[0][k] = sel >> 4;
        hufsel[1][k] = sel & 15;
        if (hufsel[0][k] > 3 || hufsel[1][k] > 3) {
          result = abort();
          return false;
        }
        color[k] = i;
        qmap[k] = at(sof + 12 + 3 * j);
        if (qmap[k] > 3) {
          result = abort();
          return false;
        }
        ++mcusize;
      }
    }
  }
  if (hmax == 0) {
    result = abort();
    return false;
  }
  for (int k = 0; k < mcusize; ++k) {
    int d = 0;
    for (int j = 1; j < mcusize; ++j)
      if (color[(k + j) % mcusize] == color[k]) d = j;
    ls[k] = (mcusize - d) * 64;
  }
  for (int i = 0; i < 64; ++i) zpos[zzu[i] + 8 * zzv[i]] = i;

  const int x = at(sof + 7) * 256 + at(sof + 8), y = at(sof + 5) * 256 + at(sof + 6);
  char text[32];
  std::snprintf(text, sizeof text, "JPEG %dx%d ", x, y);
  res.events.note(text);

  width = (x - 1) / (8 * hmax) + 1;
  mcusize *= 64;
  column = row = 0;
  return true;
}

// One bit of the Huffman code or of its extra bits. False when the call ends
// with result.
bool JpegModel::decodeBit(const Stream& s, int& result) {
  huffcode = 2 * huffcode + U32(s.y);
  ++huffbits;
  if (rs < 0) {
    const int h = huffbits - 1;
    if (h > 15) {
      result = abort();
      return false;
    }
    const int ac = (mcupos & 63) != 0;
    const int table = hufsel[ac][mcupos >> 6] + 4 * ac;
    const HUF& e = huf[16 * table + h];
    if (huffcode < e.endcode) {
      if (huffcode < e.mincode) {
        result = abort();
        return false;
      }
      rs = hbuf[e.valpos + int(huffcode - e.mincode)];
      huffsize = huffbits;
    }
  }
  if (rs >= 0 && (rs & 15) + huffsize == huffbits) return storeCoefficient(result);
  return true;
}

bool JpegModel::storeCoefficient(int& result) {
  const int s = rs & 15, r = rs >> 4;
  rs1 = rs;
  int x = int(huffcode & ((1u << s) - 1));
  if (s > 0 && !((x >> (s - 1)) & 1)) x -= (1 << s) - 1;

  if ((mcupos & 63) == 0) {
    if (rs > 11) {
      result = abort();
      return false;
    }
    ++mcupos;
    const int c = color[mcupos >> 6];
    pred[c] = wadd(pred[c], x);
    dc = pred[c];
    // A restart in the middle of a block leaves the rings out of step.
    if (cpos & 63) {
      result = abort();
      return false;
    }
    cbuf2[ring(cpos)] = dc;
    cbuf[ring(cpos)] = U8(wadd(dc, 1023) >> 3);
    ++cpos;
    ssum3 = ssum2;
    ssum2 = ssum1;
    ssum1 = ssum;
    ssum = rs;
  } else if (rs != 0) {
    if (s > 10 || (mcupos >> 6) != ((mcupos + r) >> 6)) {
      result = abort();
      return false;
    }
    mcupos += r + 1;
    for (int j = r; j >= 1; --j) {
      cbuf2[ring(cpos)] = 0;
      cbuf[ring(cpos)] = U8(j << 4 | s);
      ++cpos;
    }
    cbuf2[ring(cpos)] = x;
    cbuf[ring(cpos)] = U8(s << 4 | 12 | (((huffcode << 2) >> s) & 3));
    ++cpos;
    ssum += s;
  } else {
    mcupos = (mcupos + 63) & ~63;
    while (cpos & 63) {
      cbuf2[ring(cpos)] = 0;
      cbuf[ring(cpos)] = 0;
      ++cpos;
    }
  }

  if (mcupos == mcusize) {
    mcupos = 0;
    if (++column == width) {
      column = 0;
      ++row;
    }
  }
  huffbits = huffsize = 0;
  huffcode = 0;
  rs = -1;
  blockStatistics();
  return true;
}

// Size estimates for the coefficient to be decoded next, from the block above,
// the previous block of the component and the coefficients of this block.
void JpegModel::blockStatistics() {
  const int blk = mcupos >> 6, z0 = mcupos & 63;
  const int qbase = 64 * qmap[blk];
  auto Q = [&](int i) { return int(qtab[qbase + i]) + 1; };
  const U32 c0 = cpos - U32(z0);
  const U32 above = c0 - U32(width) * U32(mcusize);
  const U32 left = c0 - U32(ls[blk]);

  if (z0 == 0) {
    for (int i = 0; i < 8; ++i) sumu[i] = sumv[i] = 0;
    for (int i = 0; i < 64; ++i) {
      const int u = zzu[i], v = zzv[i];
      sumu[u] = wadd(sumu[u], wmul(wmul(Q(i), cbuf2[ring(above + U32(i))]), weight(v)));
      sumv[v] = wadd(sumv[v], wmul(wmul(Q(i), cbuf2[ring(left + U32(i))]), weight(u)));
    }
  } else {
    const int i = z0 - 1;
    const int c = wmul(Q(i), cbuf2[ring(cpos - 1)]);
    sumu[zzu[i]] = wsub(sumu[zzu[i]], wmul(c, zzv[i] == 0 ? 181 : 256));
    sumv[zzv[i]] = wsub(sumv[zzv[i]], wmul(c, zzu[i] == 0 ? 181 : 256));
  }

  for (int i = 0; i < 3; ++i) {
    for (int l = 0; l < 8; ++l) {
      const int z = z0 + l < 63 ? z0 + l : 63;
      int x = wadd(wmul(i, sumu[zzu[z]]), wmul(2 - i, sumv[zzv[z]])) / 2;
      x /= 181 * Q(z);
      int e;
      if (z == 0) {
        x = wsub(x, cbuf2[ring(left)]);
        e = signedSize(x, 14);
      } else {
        e = signedSize(x, 10);
      }
      if (l == 0) {
        adv_pred[i] = e;
        adv_pred[i + 4] = e / 4;
      } else if (magnitude(e) > magnitude(adv_pred[i]) + 1) {
        adv_pred[i] += 128 * l + (e > 0 ? 64 : 0);
        break;
      }
    }
  }

  const int zu = zzu[z0], zv = zzv[z0];
  int x = wmul(2, wadd(sumu[zu], sumv[zv]));
  for (int j = zu + 1; j < 8; ++j) x = wsub(x, sumu[j]);
  for (int j = zv + 1; j < 8; ++j) x = wsub(x, sumv[j]);
  x /= 181 * Q(z0);
  adv_pred[3] = signedSize(x, 10);

  // Left, above, two left, two above within the block.
  const int du[4] = {1, 0, 2, 0}, dv[4] = {0, 1, 0, 2};
  for (int l = 0; l < 4; ++l) {
    const int u = zu - du[l], v = zv - dv[l];
    if (u < 0 || v < 0) {
      lcp[l] = 255;
      continue;
    }
    const int n = zpos[u + 8 * v];
    const int y = wmul(Q(n), cbuf2[ring(c0 + U32(n))]) / Q(z0);
    const U32 a = y < 0 ? 0u - U32(y) : U32(y);
    const int e = ilog(U16(a * 8 + 1)) >> 3;
    lcp[l] = y < 0 ? -e : e;
  }

  if (column == 0) {
    adv_pred[0] = 1;
    adv_pred[1] = adv_pred[2];
  }
  if (row == 0) {
    adv_pred[2] = 1;
    adv_pred[1] = adv_pred[0];
  }
}

void JpegModel::computeContexts(U32 hc) {
  const int blk = mcupos >> 6, zz = mcupos & 63;
  const U32 comp = U32(color[blk]), f = comp == 0, zu = zzu[zz], zv = zzv[zz];
  const U32 coef = U32(zz) + 64 * comp;
  const U32 r1 = U32(rs1);
  const U32 ap[7] = {U32(adv_pred[0]), U32(adv_pred[1]), U32(adv_pred[2]), U32(adv_pred[3]),
                     U32(adv_pred[4]), U32(adv_pred[5]), U32(adv_pred[6])};
  const U32 lc0 = U32(lcp[0]), lc1 = U32(lcp[1]);
  Array<U32>& c = tables->cxt;
  c[0] = hash(1, hc, coef, ap[2]);
  c[1] = hash(2, hc, coef, ap[0]);
  c[2] = hash(3, hc, coef, ap[1]);
  c[3] = hash(4, hc, r1, f, ap[2]);
  c[4] = hash(5, hc, r1, f, ap[0]);
  c[5] = hash(6, hc, r1, f, ap[1]);
  c[6] = hash(7, hc, ap[2], ap[0]);
  c[7] = hash(8, hc, f, cbuf[ring(cpos - U32(width) * U32(mcusize))], ap[3]);
  c[8] = hash(9, hc, f, cbuf[ring(cpos - U32(ls[blk]))], ap[3]);
  c[9] = hash(10, hc, lc0, lc1, ap[1]);
  c[10] = hash(11, hc, lc0, lc1, coef);
  c[11] = hash(12, hc, zu + 8 * f, lc0, U32(lcp[2] / 2));
  c[12] = hash(13, hc, zv + 8 * f, lc1, U32(lcp[3] / 2));
  c[13] = hash(14, hc, U32(mcupos >> 2), U32(zz < 3 ? zz : 3));
  c[14] = hash(15, hc, coef, U32(column >> 1));
  c[15] = hash(16, hc, U32(dc));
  c[16] = hash(17, hc, U32(ssum >> 4), coef);
  c[17] = hash(18, hc, r1, coef);
  c[18] = hash(19, hc, U32(mcupos >> 3), U32(ssum3 >> 3), ap[1]);
  c[19] = hash(20, hc, U32(lcp[0] >> 2), U32(lcp[1] >> 2), ap[5]);
  c[20] = hash(21, hc, ap[1]);
  c[21] = hash(22, hc, r1, f, ap[5]);
  c[22] = hash(23, hc, f, ap[2]);
  c[23] = hash(23, hc, f, ap[0]);
  c[24] = hash(23, hc, f, ap[1]);
  c[25] = hash(24, hc, coef, ap[4]);
  c[26] = hash(25, hc, coef, ap[6]);
  c[27] = hash(26, hc, lc0, lc1, ap[3]);
}

int JpegModel::predict(const Stream& s, bool escape) {
  if (escape) {
    out[added++] = 128;
    return 1;
  }
  if (!tables) tables.reset(new Tables(res));
  Tables& tb = *tables;
  const int y = s.y;

  if (slotsSet)
    for (int k = 0; k < 28; ++k) *tb.cp[k] = State_table[*tb.cp[k]][y];
  tb.m1.update(y);

  if (++hbcount > 2 || huffbits == 0) hbcount = 0;
  const U32 hc = (1u << huffbits) + huffcode;
  const int blk = mcupos >> 6, zz = mcupos & 63;
  const int coef = zz + 64 * color[blk];
  const int cx1 = int(hc & 255) + 256 * (adv_pred[1] & 63), cx2 = int(hc & 255) + 256 * coef;
  tb.a1.prefetch(cx1);
  tb.a2.prefetch(cx2);
  if (hbcount == 0) {
    computeContexts(hc);
    // Ask for every group before searching any: the searches then wait on
    // the table once, not 28 times in a row.
    for (int k = 0; k < 28; ++k) tb.t.prefetch(tb.cxt[k]);
  }

  // Each context's element holds the states of three bits in a tree: byte 2
  // for the first, 3 and 6 for the second, 4-5 and 7-8 for the third.
  tb.m1.add(128);
  const int bit = int(huffcode & 1);
  for (int k = 0; k < 28; ++k) {
    if (hbcount == 0)
      tb.cp[k] = tb.t[tb.cxt[k]] + 1;
    else if (hbcount == 1)
      tb.cp[k] += 1 + 3 * bit;
    else
      tb.cp[k] += 1 + bit;
    tb.m1.add(stretch(tb.sm[size_t(k)].p(y, *tb.cp[k])));
  }
  slotsSet = true;

  tb.m1.set(column == 0, 2);
  tb.m1.set(coef, 256);
  tb.m1.set(int(hc & 511), 512);
  const int pr = tb.m1.p();
  out[added++] = stretch(pr);
  const int p1 = tb.a1.refine(y, pr, cx1);
  const int p2 = tb.a2.refine(y, p1, cx2, 512);
  out[added++] = stretch(p2);
  return 2 + int(hc & 255);
}

}  // namespace vemrik
