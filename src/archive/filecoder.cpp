// SPDX-License-Identifier: GPL-3.0-or-later
// Per-file compression with the proof of every block, and the decoding loop
// of extraction, comparison and skipping.
//
// A block's segment stream is made twice from the file's bytes, never
// stored: once for the proof, which decodes it and compares the result with
// the block, and once for the coding (from the cuts the proof's detection
// made), which decodes it again as it codes it and takes the file's checksum
// from what it decoded. So the checksum always tells what extraction will
// give, even of a file that changed while it was read, and memory stays a few
// buffers of 64 KiB whatever the block's size.
#include "archive/filecoder.h"

#include <string>

#include "archive/crc32.h"
#include "core/bytes.h"
#include "core/levels.h"

namespace vemrik {
namespace {

// Progress during compression: what the models have told of the bytes
// before it comes first, as on one thread.
void reportCoded(Compressor& en, Events& events, int n) {
  if (progressDue(n)) {
    en.settle();
    events.progress(n);
  }
}

// The segment stream as the coding reads it: every byte the reader takes is
// coded, with the progress of the stream's bytes.
struct CodedSegments {
  SegmentWriter& segments;
  Compressor& en;
  Events& events;
  int64_t done;  // bytes of the file's earlier blocks
  int k = 0;

  int get() {
    const int b = segments.get();
    if (b >= 0) {
      reportCoded(en, events, int(done + k++));
      en.put(b);
    }
    return b;
  }
};

// The one decoding loop: filesize bytes through reader, each handed to take.
template <class Take>
uint32_t decodeFile(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Take&& take) {
  Crc32 crc;
  for (int i = 0; i < filesize; ++i) {
    reportProgress(events, i);
    const int c = reader.next(en, int(filesize - i));
    crc.add(c);
    take(c);
  }
  return crc.value();
}

}  // namespace

FileCheck compressFile(Compressor& en, MemoryAccount& mem, Events& events, int level, Source& data, long filesize,
                       const Attributes& attributes) {
  FileCheck check = checkOf(attributes);
  Crc32 crc;
  ByteReader segmentInput(data, 0), input(data, 0);
  const int64_t blockSize = levelSizes[size_t(level)].block;
  int64_t done = 0;
  while (filesize > 0) {
    const int count = int(filesize < blockSize ? filesize : blockSize);
    // Each proof starts between segments, whatever an earlier failed proof left.
    bool holds;
    int i = 0, in = 0, decoded = 0;
    SegmentCuts cuts;
    {
      segmentInput.seek(done);
      input.seek(done);
      SegmentWriter segments(mem, segmentInput, cuts, count);
      SegmentReader proof(false);
      for (; i < count; ++i) {
        decoded = proof.next(segments, count - i);
        in = input.get();
        if (in < 0) inputEnded();
        if (in != decoded) break;
      }
      holds = i == count && segments.get() < 0;
    }
    if (holds) {
      // The segmentation's tables while the block is coded are not the
      // run's: its figure has always counted segmentation before coding.
      MemoryAccount scratch;
      segmentInput.seek(done);
      cuts.rewind();
      SegmentWriter segments(scratch, segmentInput, cuts, count);
      CodedSegments coded{segments, en, events, done};
      SegmentReader again(false);
      for (int j = 0; j < count; ++j) crc.add(again.next(coded, count - j));
    } else {
      char text[96];
      snprintf(text, sizeof text, "Transform fails at %ld, input=%d decoded=%d, skipping...\n", long(done + i), in,
               decoded);
      events.note(text);
      // The block goes in as one plain segment.
      U8 header[frameHeaderBytes];
      frameHeader(header, Filetype::DEFAULT, count);
      for (U8 b : header) en.put(b);
      input.seek(done);
      for (int j = 0; j < count; ++j) {
        reportCoded(en, events, int(done + j));
        const int c = input.get();
        if (c < 0) inputEnded();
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
  ByteWriter out(sink);
  const uint32_t crc = decodeFile(en, reader, events, filesize, [&](int c) { out.put(c); });
  out.flush();
  return crc;
}

uint32_t compareData(Decompressor& en, SegmentReader& reader, Events& events, long filesize, Source& existing,
                     Comparison* comparison) {
  Comparer comparer(existing, events);
  const uint32_t crc = decodeFile(en, reader, events, filesize, [&](int c) { comparer.next(c); });
  *comparison = comparer.result();
  return crc;
}

uint32_t skipData(Decompressor& en, SegmentReader& reader, Events& events, long filesize) {
  return decodeFile(en, reader, events, filesize, [](int) {});
}

}  // namespace vemrik
