// Segment writer and reader. The writer asks detection where each segment
// ends; the reader keeps the current segment's type and remaining length for
// the whole run, since segments follow each other across blocks and files.
#include "transform/segment.h"

#include "coder/encoder.h"
#include "transform/detect.h"
#include "transform/exe.h"

namespace {

void copyBytes(FILE* in, FILE* out, int n) {
  for (int i = 0; i < n; ++i) putc_unlocked(getc_unlocked(in), out);
}

}  // namespace

void encode_default(FILE* in, FILE* out, int n) { copyBytes(in, out, n); }
void encode_jpeg(FILE* in, FILE* out, int n) { copyBytes(in, out, n); }
int decode_default(Encoder& en) { return en.decompress(); }
int decode_jpeg(Encoder& en) { return en.decompress(); }

bool encode(FILE* in, FILE* out, int n) {
  long start = ftell(in);
  Filetype type = DEFAULT;
  while (n > 0) {
    const int next = detect(in, n, type);
    if (next < 0) return false;
    const long end = ftell(in);
    fseek(in, start, SEEK_SET);
    const int len = int(end - start);
    n -= len;
    if (len > 0) {
      fprintf(out, "%c%c%c%c%c", type, len >> 24 & 255, len >> 16 & 255, len >> 8 & 255, len & 255);
      if (type == JPEG)
        encode_jpeg(in, out, len);
      else if (type == EXE)
        encode_exe(in, out, len, int(start));
      else
        encode_default(in, out, len);
    }
    start = end;
    type = Filetype(next);
  }
  return true;
}

int decode(Encoder& en, int left) {
  static int type = 0, len = 0, frame = 0;
  while (len == 0) {
    type = en.decompress();
    U32 n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | U32(en.decompress());
    len = int(n);
    if (len < 0) len = 1;
    frame = len;
    // Archives never hold such frames; meeting one while extracting means the
    // stream is garbage, and skipping empty frames could go on for ever.
    if (en.getMode() == DECOMPRESS && (len == 0 || len > left))
      quit(len == 0 ? "archive damaged: empty segment" : "archive damaged: segment longer than the file");
  }
  --len;
  if (type == JPEG) return decode_jpeg(en);
  if (type == EXE) return decode_exe(en, frame);
  return decode_default(en);
}
