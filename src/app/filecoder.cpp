// Per-file loop. Compression proves every block's segment stream by decoding
// it from a temporary file before coding it; extraction never overwrites an
// existing file, only compares with it.
#include "app/filecoder.h"

#include <cstdio>

#include "app/header.h"
#include "app/platform.h"
#include "coder/encoder.h"
#include "transform/segment.h"

namespace {

// Thrown messages raised while decoding a file's data are reported with the
// file's name; the run then stops, since nothing decoded later can be right.
template <class F>
void decodingFile(const char* filename, F body) {
  // Catches only thrown C strings. A null message ends the run without printing anything, and
  // exceptions of other types pass through.
  try {
    body();
  } catch (const char* message) {
    if (message) printf("\n%s: %s\n", filename, message);
    quit();
  }
}

[[noreturn]] void writeFailed(const char* filename) {
  printf("\n");
  systemError(filename);
  quit();
}

}  // namespace

void printStatus(int n) {
  // Prints at multiples of 4096 only. The twelve backspaces put the cursor back where the number
  // began, so the next count or the final result overwrites it; results such as "done" are padded
  // to twelve columns to cover the old digits.
  if (n > 0 && !(n & 4095)) {
    printf("%12d\b\b\b\b\b\b\b\b\b\b\b\b", n);
    fflush(stdout);
  }
}

bool makedir(const char* path) { return makeDirectory(path); }

void compress(const char* filename, long filesize, Encoder& en) {
  FILE* in = fopen(filename, "rb");
  if (!in) {
    systemError(filename);
    quit();
  }
  FILE* archive = en.archiveFile();
  const long start = ftell(archive);
  printf("%s %ld -> ", filename, filesize);
  // Level 0 gives blocks of 4 MiB and level 5 gives 128 MiB. The last block of a file is whatever
  // remains.
  const int64_t blockSize = int64_t(1) << (22 + level);
  int64_t done = 0;
  while (filesize > 0) {
    const int count = int(filesize < blockSize ? filesize : blockSize);
    FILE* tmp = tmpfile();
    if (!tmp) {
      systemError("tmpfile");
      quit();
    }
    // The block's start is kept because the input is read again from here: once to check the
    // decoded bytes, and once more if the block has to be stored plainly.
    const long p = ftell(in);
    if (!encode(in, tmp, count)) {
      printf("\n%s: the file became shorter while it was being compressed\n", filename);
      quit();
    }
    rewind(tmp);
    en.setVerifyInput(tmp);
    fseek(in, p, SEEK_SET);
    int i = 0, input = 0, decoded = 0;
    for (; i < count; ++i) {
      decoded = decode(en, count - i);
      input = getc_unlocked(in);
      if (input != decoded) break;
    }
    // Matching bytes are not enough: the temporary file must also be used up. Leftover bytes would
    // be coded with the block and then be read as the start of the next one.
    if (i == count && getc_unlocked(tmp) == EOF) {
      rewind(tmp);
      int b;
      for (int k = 0; (b = getc_unlocked(tmp)) != EOF; ++k) {
        printStatus(int(done + k));
        en.compress(b);
      }
    } else {
      // The fallback drops the transformed stream and codes a single segment instead: a 0 byte,
      // the count with its high byte first, then the block's own bytes.
      printf("Transform fails at %ld, input=%d decoded=%d, skipping...\n", long(done + i), input, decoded);
      en.compress(0);
      en.compress(count >> 24);
      en.compress(count >> 16);
      en.compress(count >> 8);
      en.compress(count);
      fseek(in, p, SEEK_SET);
      for (int j = 0; j < count; ++j) {
        printStatus(int(done + j));
        const int c = getc_unlocked(in);
        // The count has already been coded by now, so a short read cannot be corrected and the run
        // has to stop.
        if (c == EOF) {
          printf("\n%s: the file became shorter while it was being compressed\n", filename);
          quit();
        }
        en.compress(c);
      }
    }
    fclose(tmp);
    // This is only the base for progress counts. Adding a full block after a shorter last one does
    // no harm, since the loop then ends.
    done += blockSize;
    filesize -= count;
  }
  fclose(in);
  if (ferror(archive)) writeFailed("archive");
  printf("%-12ld\n", ftell(archive) - start);
}

void skipFile(const char* filename, long filesize, Encoder& en) {
  printf("Skipping %s %ld -> ", filename, filesize);
  decodingFile(filename, [&] {
    for (int i = 0; i < filesize; ++i) {
      printStatus(i);
      decode(en, int(filesize - i));
    }
  });
  puts("not extracted");
  exitStatus = 1;
}

void decompress(const char* filename, long filesize, Encoder& en) {
  if (FILE* f = fopen(filename, "rb")) {
    printf("Comparing %s %ld -> ", filename, filesize);
    bool found = false;
    decodingFile(filename, [&] {
      for (int i = 0; i < filesize; ++i) {
        printStatus(i);
        // Reading the file stops at the first difference, but decoding continues to keep later
        // files in step. A file that is too short gives -1 here, which no archive byte equals, so
        // it is reported as a difference.
        const int fc = found ? -1 : getc_unlocked(f);
        const int ac = decode(en, int(filesize - i));
        if (!found && fc != ac) {
          printf("differ at %d: file=%d archive=%d\n", i, fc, ac);
          found = true;
        }
      }
    });
    if (found) {
      // Reached without a difference, the loop has consumed exactly filesize bytes, so one more
      // readable byte means a longer file.
      exitStatus = 1;
    } else if (getc_unlocked(f) != EOF) {
      puts("file is longer");
      exitStatus = 1;
    } else {
      puts("identical   ");
    }
    fclose(f);
    return;
  }

  FILE* out = createExclusive(filename);
  if (!out) {
    // Create every missing directory on the way, then try once more.
    String name(filename);
    char* s = name.data();
    for (char* q = s; *q; ++q) {
      if (*q != '/' && *q != '\\') continue;
      const char sep = *q;
      *q = 0;
      // For "a/b/c.txt" this tries "a" and then "a/b". A false result is ignored, since the
      // directory may exist already; the second attempt at creating the file decides.
      if (makedir(s)) printf("Created directory %s\n", s);
      *q = sep;
    }
    out = createExclusive(filename);
    if (!out) {
      systemError(filename);
      skipFile(filename, filesize, en);
      return;
    }
  }
  printf("Extracting %s %ld -> ", filename, filesize);
  decodingFile(filename, [&] {
    for (int i = 0; i < filesize; ++i) {
      printStatus(i);
      putc_unlocked(decode(en, int(filesize - i)), out);
    }
  });
  if (ferror(out) | fclose(out)) writeFailed(filename);
  puts("done        ");
}
