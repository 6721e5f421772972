// SPDX-License-Identifier: GPL-3.0-or-later
// Per-file compression with the proof of every block, and the decoding loops
// of extraction.
#include "archive/filecoder.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "archive/crc32.h"
#include "core/bytes.h"
#include "core/levels.h"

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


// The segment writer and the proof read their input as a stream that can
// seek, which a Source gives through a stream of its own: reads at the
// stream's position, seeks within the source.
// An error of the source is kept and thrown once stdio has returned, never
// through its frames.
struct SourceStream {
  Source& source;
  int64_t at = 0;
  std::exception_ptr failure;

  // The input ended early: the source's own error, or a file that shrank.
  [[noreturn]] void ended() const {
    if (failure) std::rethrow_exception(failure);
    throw Error(ErrorKind::io, "the file became shorter while it was being compressed");
  }
};

ssize_t readSource(void* cookie, char* p, size_t n) {
  SourceStream& s = *static_cast<SourceStream*>(cookie);
  try {
    const size_t got = s.source.readAt(s.at, p, n);
    s.at += int64_t(got);
    return ssize_t(got);
  } catch (...) {
    s.failure = std::current_exception();
    return -1;
  }
}

int seekSource(void* cookie, off64_t* offset, int whence) {
  SourceStream& s = *static_cast<SourceStream*>(cookie);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.at : s.source.size();
  if (base + *offset < 0) return -1;
  s.at = base + *offset;
  *offset = s.at;
  return 0;
}

// Opens a source as a read-only stream.
File openSource(SourceStream& stream) {
  cookie_io_functions_t io;
  std::memset(&io, 0, sizeof io);
  io.read = readSource;
  io.seek = seekSource;
  File f(fopencookie(&stream, "rb", io));
  if (!f) throw Error(ErrorKind::memory, "Out of memory");
  return f;
}

}  // namespace

FileCheck compressFile(Compressor& en, MemoryAccount& mem, Events& events, int level, Source& data, long filesize,
                       const Attributes& attributes) {
  SourceStream stream{data, 0, nullptr};
  File in = openSource(stream);
  FileCheck check = checkOf(attributes);
  Crc32 crc;
  const int64_t blockSize = levelSizes[size_t(level)].block;
  int64_t done = 0;
  while (filesize > 0) {
    const int count = int(filesize < blockSize ? filesize : blockSize);
    File tmp(tmpfile());
    if (!tmp) throw Error::system("tmpfile", errno);
    const long p = ftell(in.get());
    if (!writeSegments(mem, in.get(), tmp.get(), count) || stream.failure) stream.ended();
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
    if (stream.failure) stream.ended();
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
        if (c == EOF) stream.ended();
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

uint32_t extractData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Sink& sink) {
  Crc32 crc;
  ByteWriter out(sink);
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    const int c = reader.next(en, int(filesize - i));
    crc.add(c);
    out.put(c);
  }
  out.flush();
  return crc.value();
}

uint32_t compareData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Source& existing,
                     Comparison* comparison) {
  Crc32 crc;
  Comparer comparer(existing, events);
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    const int ac = reader.next(en, int(filesize - i));
    crc.add(ac);
    comparer.next(ac);
  }
  *comparison = comparer.result();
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
