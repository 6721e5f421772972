// SPDX-License-Identifier: GPL-3.0-or-later
// Header recognition and per-byte contexts of the 24-bit image model.
#include "models/bmp.h"

#include <cstdio>

#include "models/imagebytes.h"

namespace vemrik {

BmpModel::BmpModel(const Resources& r)
    : events(r.events),
      scm{{r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536},
          {r.mem, 65536}, {r.mem, 65536}, {r.mem, 65536}, {r.mem, 131072}},
      cm(r.mem, r.rnd, r.sizes().image, 10, r.kernel) {}

void BmpModel::readHeaders(const Stream& s) {
  const U32 p = U32(s.pos);
  // A file header and an information header ending here. Only the pixel data
  // offset, the information size and the compression are tested: any bit
  // depth is taken as three bytes per pixel.
  if (s.at(p - 54) == 'B' && s.at(p - 53) == 'M' && le32(s, p - 44) == 54 && le32(s, p - 40) == 40 &&
      le32(s, p - 24) == 0) {
    const U32 width = le32(s, p - 36);
    const int height = int(le32(s, p - 32));
    // The width rounded up to 4 pixels, which is the file's padded row only
    // for widths that are multiples of 4.
    w = int(((width + 3) & ~3u) * 3);
    if (w <= 0x2ffff && height <= 65535) {
      eoi = int(p + U32(w) * U32(height));
      char text[40];
      std::snprintf(text, sizeof text, "BMP %dx%d ", w / 3, height);
      events.note(text);
    } else {
      // Rejected, yet active for the next byte with this w.
      eoi = s.pos;
    }
  }

  if (s.c4 == 0x49492a00) tiff = s.pos;
  if (s.pos - tiff == 4) {
    // Only a first directory at offset 8 is awaited.
    if (s.c4 != 0x08000000) tiff = 0;
  } else if (tiff != 0 && s.pos - tiff == 200) {
    readTiffDirectory(s);
  }
}

// The directory at offset 8, read once 200 bytes of the file have been coded:
// entries that are not coded yet, and the last entry, are not looked at.
void BmpModel::readTiffDirectory(const Stream& s) {
  const U32 dir = U32(tiff) + 4;
  const int n = int(le16(s, dir));
  w = 0;
  int width = 0, height = 0, compression = 0, samples = 0;
  for (int i = 0; i < n - 1; ++i) {
    const U32 e = dir + 2 + U32(12 * i);
    if (int(e) >= s.pos - 12) break;
    const U32 type = le16(s, e + 2);
    if ((type == 3 || type == 4) && le32(s, e + 4) == 1) {
      const int value = int(le32(s, e + 8));
      switch (le16(s, e)) {
        case 256: width = value; break;
        case 257: height = value; break;
        case 259: compression = value; break;
        case 277: samples = value; break;
        default: break;
      }
    }
  }
  if (width > 0 && height > 0 && int(U32(width) * U32(height)) > 50 && compression == 1 &&
      (samples == 1 || samples == 3)) {
    eoi = int(U32(tiff) + U32(width) * U32(height) * U32(samples));
    w = int(U32(width) * U32(samples));
  }
  if (eoi > s.pos) {
    char text[48];
    std::snprintf(text, sizeof text, "TIFF %dx%dx%d ", width, height, samples);
    events.note(text);
  } else {
    w = 0;
    tiff = 0;
  }
}

void BmpModel::setContexts(const Stream& s) {
  const U32 w3 = U32(w);
  const int P = s.pos % 3;  // of the stream position, not of the position in the image
  const int b1 = s.buf(1), b2 = s.buf(2), b3 = s.buf(3), b4 = s.buf(4), b6 = s.buf(6);
  const int up = back(s, w3), upLeft = back(s, w3 + 3), upRight = back(s, w3 - 3);
  const int sum = b3 + upRight + up + upLeft;
  const int var = ilog(U16(((b3 * b3 + upRight * upRight + up * up + upLeft * upLeft) - (sum * sum >> 2)) >> 2));

  cm.set(hash(1, U32(b3 >> 4), U32(up >> 4), U32(P)));
  cm.set(hash(2, U32(b3), U32(b1 >> 3), U32(P)));
  cm.set(hash(3, U32(b3), U32(b2 >> 3), U32(P)));
  cm.set(hash(4, U32(up), U32(b1 >> 3), U32(P)));
  cm.set(hash(5, U32(up), U32(b2 >> 3), U32(P)));
  cm.set(hash(6, U32((b3 + up) >> 3), U32(b1 >> 5), U32(b2 >> 5), U32(P)));
  cm.set(hash(7, U32(sum >> 2), U32(var >> 5), U32(P)));
  cm.set(hash(8, U32(b1), U32(b2), U32(P)));
  cm.set(hash(9, U32(b3 + b1 - b4), U32(P)));
  cm.set(hash(10, U32(up + b1 - back(s, w3 + 1)), U32(P)));

  scm[0].set(U32((b3 + up) >> 1));
  scm[1].set(U32(b3 + up - upLeft));
  scm[2].set(U32(b3 + upRight - up));
  scm[3].set(U32(b3 * 2 - b6));
  scm[4].set(U32(up * 2 - back(s, 2 * w3)));
  scm[5].set(U32(upLeft * 2 - back(s, 2 * w3 + 6)));
  scm[6].set(U32(upRight * 2 - back(s, 2 * w3 - 6)));
  scm[7].set(U32(upRight + b1 - back(s, w3 - 2)));
  scm[8].set(U32((sum >> 3) | ((var * 2) & 0x180)));
}

}  // namespace vemrik
