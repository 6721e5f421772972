// Per-file compression with the proof of every block, and the decoding loops
// of extraction.
#include "archive/filecoder.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "archive/crc32.h"

namespace vemrik {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The proof reads the temporary segment file as the reader's byte source.
struct FileSource {
  std::FILE* f;
  int get() { return getc_unlocked(f); }
};

// Progress during compression: what the models have told of the bytes
// before it comes first, as on one thread.
void reportCoded(Compressor& en, Events& events, int n) {
  if (progressDue(n)) {
    en.settle();
    events.progress(n);
  }
}

[[noreturn]] void fileShrank(const char* filename) {
  throw Error(std::string("\n") + filename + ": the file became shorter while it was being compressed");
}

}  // namespace

FileCheck compressFile(Compressor& en, MemoryAccount& mem, Events& events, int level, const char* filename,
                       long filesize) {
  File in(fopen(filename, "rb"));
  if (!in) throw Error::system(filename, errno);
  FileCheck check;
  struct stat st;
  if (fstat(fileno(in.get()), &st) == 0) {
    check.mode = uint32_t(st.st_mode & 07777);
    check.mtime = int64_t(st.st_mtim.tv_sec);
    check.mtimeNanos = uint32_t(st.st_mtim.tv_nsec);
  }
  Crc32 crc;
  events.starting(filename, filesize);
  const int64_t blockSize = int64_t(1) << (22 + level);
  int64_t done = 0;
  while (filesize > 0) {
    const int count = int(filesize < blockSize ? filesize : blockSize);
    File tmp(tmpfile());
    if (!tmp) throw Error::system("tmpfile", errno);
    const long p = ftell(in.get());
    if (!writeSegments(mem, in.get(), tmp.get(), count)) fileShrank(filename);
    rewind(tmp.get());
    fseek(in.get(), p, SEEK_SET);
    // Each proof starts between segments, whatever an earlier failed proof left.
    SegmentReader proof(false);
    FileSource segments{tmp.get()};
    const Crc32 before = crc;
    int i = 0, input = 0, decoded = 0;
    for (; i < count; ++i) {
      decoded = proof.next(segments, count - i);
      input = getc_unlocked(in.get());
      if (input != decoded) break;
      crc.add(input);
    }
    if (i == count && getc_unlocked(tmp.get()) == EOF) {
      rewind(tmp.get());
      int b;
      for (int k = 0; (b = getc_unlocked(tmp.get())) != EOF; ++k) {
        reportCoded(en, events, int(done + k));
        en.put(b);
      }
    } else {
      char text[96];
      snprintf(text, sizeof text, "Transform fails at %ld, input=%d decoded=%d, skipping...\n", long(done + i), input,
               decoded);
      events.note(text);
      // The block goes in as one plain segment.
      U8 header[frameHeaderBytes];
      frameHeader(header, Filetype::DEFAULT, count);
      for (U8 b : header) en.put(b);
      fseek(in.get(), p, SEEK_SET);
      crc = before;
      for (int j = 0; j < count; ++j) {
        reportCoded(en, events, int(done + j));
        const int c = getc_unlocked(in.get());
        if (c == EOF) fileShrank(filename);
        crc.add(c);
        en.put(c);
      }
    }
    // The next block's segmentation counts in the memory account after
    // this block's models.
    en.settle();
    done += blockSize;
    filesize -= count;
  }
  check.crc = crc.value();
  return check;
}

uint32_t extractData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, std::FILE* out) {
  Crc32 crc;
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    const int c = reader.next(en, int(filesize - i));
    crc.add(c);
    putc_unlocked(c, out);
  }
  return crc.value();
}

uint32_t compareData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, std::FILE* in,
                     Comparison* comparison) {
  Crc32 crc;
  bool found = false;
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    const int fc = found ? -1 : getc_unlocked(in);
    const int ac = reader.next(en, int(filesize - i));
    crc.add(ac);
    if (!found && fc != ac) {
      char text[80];
      snprintf(text, sizeof text, "differ at %d: file=%d archive=%d\n", i, fc, ac);
      events.note(text);
      found = true;
    }
  }
  *comparison = found                        ? Comparison::differ
                : getc_unlocked(in) != EOF ? Comparison::fileIsLonger
                                           : Comparison::identical;
  return crc.value();
}

uint32_t skipData(Decompressor& en, SegmentReader& reader, Events& events, long filesize) {
  Crc32 crc;
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    crc.add(reader.next(en, int(filesize - i)));
  }
  return crc.value();
}

}  // namespace vemrik
