// SPDX-License-Identifier: GPL-3.0-or-later
// One version's entries and bytes, gathered from the parts, and the test of
// every version in one pass over the parts.
#include "archive/version_reader.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "archive/crc32.h"
#include "core/account.h"

namespace vemrik {

// A part's reader tells its notes, not its progress: progress is of the
// version's bytes.
class VersionReader::Quiet : public Events {
  Events& outer;

 public:
  explicit Quiet(Events& e) : outer(e) {}
  void note(const char* text) override { outer.note(text); }
};

namespace {

// Lets a reader's extract() write straight into a callback. It holds only a reference to the
// function, so the function must outlive the sink; readSegment's own parameter does.
class CallSink : public Sink {
  const std::function<void(const char*, size_t)>& take;

 public:
  explicit CallSink(const std::function<void(const char*, size_t)>& t) : take(t) {}
  void write(const void* p, size_t n) override { take(static_cast<const char*>(p), n); }
};

[[noreturn]] void damaged(const std::string& what) { throw Error(ErrorKind::damaged, what); }

// What the segments kept for entries to come may take together.
constexpr int64_t cacheLimit = int64_t(256) << 20;

}  // namespace

// The order counts here. The records give the first part's end, that part's reader gives the base
// entries and sizes, and only then can settle() number the segments and check the records against
// them. Digests go last, since settle() adds up the fragments' lengths.
VersionReader::VersionReader(MemoryAccount& m, Events& ev, Source& in, const ArchiveEnd& end, const ReaderOptions& o,
                             bool forUpdate)
    : mem(m), events(ev), archive(in), options(o), quiet(new Quiet(ev)) {
  if (end.versioned)
    readVersions(archive, end.end, set, options.name);
  else
    set.baseEnd = end.end;
  set.interrupted = end.interrupted;
  set.damagedAfter = end.damagedAfter;
  // Only the first part is known before settle(); the cursors of the other parts are added after
  // it and stay empty until partAt opens them.
  cursors.resize(1);
  Cursor& base = cursors[0];
  open(base, 0, set.baseEnd);
  const std::vector<Entry>& files = base.reader->entries();
  for (size_t i = 0; i < files.size(); ++i) {
    const int k = int(i);
    VersionEntry e;
    e.name = files[i].name;
    e.kind = base.reader->kindOf(k);
    e.attributes = files[i].attributes;
    e.size = files[i].size;
    e.crc = base.reader->checksum(k);
    if (base.reader->owner(k, &e.ownerValue)) e.owner = 0;
    if (e.kind == EntryKind::symbolicLink) e.target = base.reader->linkTarget(k);
    if (e.kind == EntryKind::hardLink) e.target = files[size_t(base.reader->hardLinkTo(k))].name;
    // Each file of the first part is a segment of its own, numbered by its place in the archive:
    // file 5 of 300 bytes gets the one extent {5, 0, 300}. An empty file has no extent but still
    // uses up its number.
    if (e.kind == EntryKind::file && e.size > 0) e.extents.push_back({uint32_t(i), 0, e.size});
    set.baseEntries.push_back(std::move(e));
    set.baseSizes.push_back(files[i].size);
  }
  // applyRecord merges by name and needs a sorted list. The extents keep the archive's numbering,
  // so sorting the entries does not touch baseSizes, which stays in archive order.
  std::stable_sort(set.baseEntries.begin(), set.baseEntries.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.name < b.name; });
  set.settle(options.name);
  cursors.resize(set.parts.size());
  // A reader needs no digests; an update takes them first.
  if (!forUpdate) set.forgetDigests();
  if (set.damagedAfter) events.note((damagedAfterText() + "\n").c_str());
}

std::string VersionReader::damagedAfterText() const {
  char text[96];
  snprintf(text, sizeof text, ": archive damaged after version %d: a later version does not check", set.lastNumber());
  return options.name + text;
}

// Lets the old reader go before the window and account it was built on are replaced. It does not
// set next; partAt does so once the new reader has been checked.
void VersionReader::open(Cursor& c, int64_t begin, int64_t end) {
  c.reader.reset();
  c.window.reset(new WindowSource(archive, begin, end));
  c.account.reset(new MemoryAccount);
  detail::AccountKeeper::countIn(*c.account, mem);
  c.reader.reset(new ArchiveReader(*c.account, *c.window, *quiet, options));
}

VersionReader::~VersionReader() {
  while (!cache.empty()) drop(cache.begin());
}

// Counts the segment's full size before a byte of it is there. The segment must not be in the
// cache yet, or it would be counted twice and let go once. The reference stays good while other
// segments come and go, as a map's nodes do not move.
std::string& VersionReader::keep(uint32_t segment) {
  const int64_t size = set.segments[segment].size;
  cached += size;
  detail::AccountKeeper::add(mem, size);
  std::string& kept = cache[segment];
  kept.reserve(size_t(size));
  return kept;
}

// Takes off the segment's size as keep() added it, not the string's length, which is shorter where
// decoding stopped halfway. The size is fetched first because erase ends the iterator.
void VersionReader::drop(std::map<uint32_t, std::string>::iterator it) {
  const int64_t size = set.segments[it->first].size;
  cached -= size;
  detail::AccountKeeper::add(mem, -size);
  cache.erase(it);
}

// Returns the part's reader placed so that its next extract gives segment index of that part. A
// reader only goes forward: with next at 3, index 5 passes segments 3 and 4, while index 2 opens
// the part anew and passes 0 and 1. The caller moves next past the segment it then takes.
ArchiveReader& VersionReader::partAt(int part, int index) {
  Cursor& c = cursors[size_t(part)];
  if (!c.reader || c.next > index) {
    const Part& p = set.parts[size_t(part)];
    // A part that opens but does not match its record must not stay in the cursor, or the next
    // call would take it as checked. Extents are places within segments, so a wrong count or size
    // would yield other bytes.
    try {
      open(c, p.begin, p.end);
      const std::vector<Entry>& files = c.reader->entries();
      if (int(files.size()) != p.segments) damaged(options.name + ": archive damaged: a part does not hold its data");
      for (int i = 0; i < p.segments; ++i)
        if (files[size_t(i)].size != set.segments[size_t(p.firstSegment + i)].size)
          damaged(options.name + ": archive damaged: a part does not hold its data");
    } catch (...) {
      c.reader.reset();
      throw;
    }
    c.next = 0;
  }
  const Part& p = set.parts[size_t(part)];
  while (c.next < index) {
    // Taken by the reader whether it decodes or not.
    const uint32_t passed = uint32_t(p.firstSegment + c.next++);
    const int64_t size = set.segments[passed].size;
    // Kept only if an entry still to come takes it, it is not kept already and it fits: with 200
    // MiB cached, a segment of 60 MiB would pass the 256 MiB limit and is skipped, to be decoded
    // again when asked for.
    const bool wanted = !uses.empty() && uses[passed] > 0 && !cache.count(passed) && cached + size <= cacheLimit;
    try {
      if (!wanted) {
        c.reader->skip();
        continue;
      }
      StringSink sink(keep(passed));
      c.reader->extract(sink);
    } catch (const Error& e) {
      // What a passed segment's damage costs is told to the entry that
      // takes it, which reads it again.
      if (e.kind() != ErrorKind::damaged && e.kind() != ErrorKind::truncated) throw;
      // Half a segment left in the cache would later be handed out as a whole one.
      if (wanted) drop(cache.find(passed));
    }
  }
  return *c.reader;
}

// Gets a segment from the cache or from its part's reader, and counts off one use. A segment that
// goes through the cache reaches take in one piece and only once it has decoded whole; otherwise
// take gets the reader's pieces as they come and may have had some before an error is thrown.
void VersionReader::readSegment(uint32_t segment, const std::function<void(const char*, size_t)>& take) {
  const auto it = cache.find(segment);
  // Looked at before the count goes down: 2 uses means another entry follows this one, so the
  // segment is kept; at 1 this is the last and nothing needs keeping.
  const bool again = !uses.empty() && uses[segment] > 1;
  if (!uses.empty() && uses[segment] > 0) --uses[segment];
  if (it != cache.end()) {
    take(it->second.data(), it->second.size());
    if (uses[segment] == 0) drop(it);
    return;
  }
  const Segment& s = set.segments[segment];
  ArchiveReader& r = partAt(s.part, s.index);
  // Moved on before extract, because the reader is past the segment even where decoding throws.
  // Otherwise the cursor would lag behind its reader and later segments would be mixed up.
  ++cursors[size_t(s.part)].next;
  if (again && cached + s.size <= cacheLimit) {
    std::string& kept = keep(segment);
    StringSink sink(kept);
    try {
      r.extract(sink);
    } catch (...) {
      drop(cache.find(segment));
      throw;
    }
    take(kept.data(), kept.size());
    return;
  }
  CallSink sink(take);
  r.extract(sink);
}

namespace {

// The segment that holds most of a file's bytes.
uint32_t mainSegment(const VersionEntry& e) {
  // Needs at least one extent. The first extent's segment wins a tie, since another must hold
  // strictly more: 100 bytes each in segments 7 and 2, with 7 named first, gives 7.
  std::map<uint32_t, int64_t> bytes;
  for (const Extent& x : e.extents) bytes[x.segment] += x.length;
  uint32_t best = e.extents.front().segment;
  for (const auto& [segment, n] : bytes)
    if (n > bytes[best]) best = segment;
  return best;
}

// Where in the reading order an entry comes: directories, links and empty
// files first, files by the first data they take, hard links last.
struct Place {
  int group;
  uint32_t segment;
  int64_t at;
};

// Segments are numbered part by part, so the lowest segment and place is what a forward pass meets
// first: extents at (5, 0), (2, 40) and (2, 10) give {1, 2, 10}.
Place placeOf(const VersionEntry& e) {
  if (e.kind == EntryKind::hardLink) return {2, 0, 0};
  if (e.extents.empty()) return {0, 0, 0};
  Place first{1, e.extents.front().segment, e.extents.front().at};
  for (const Extent& x : e.extents)
    if (x.segment < first.segment || (x.segment == first.segment && x.at < first.at)) first = {1, x.segment, x.at};
  return first;
}

}  // namespace

void VersionReader::take(int number) {
  if (number == 0) number = set.lastNumber();
  // Number is still 0 here only if the last number is 0 too: an empty archive without updates,
  // whose empty list may be taken.
  if (number < 0 || number > set.lastNumber() || (number == 0 && !set.records.empty())) {
    char text[96];
    snprintf(text, sizeof text, "no version %d: the archive has versions 1 to %d", number, set.lastNumber());
    throw Error(ErrorKind::usage, options.name + ": " + text);
  }
  list = set.list(number);
  std::vector<Place> places;
  for (const VersionEntry& e : list) places.push_back(placeOf(e));
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes, since places runs parallel to the list as it stands. Uses and links are worked
  // out after the move, because an entry's number is its place in reading order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Place& x = places[a];
    const Place& y = places[b];
    if (x.group != y.group) return x.group < y.group;
    if (x.segment != y.segment) return x.segment < y.segment;
    return x.at < y.at;
  });
  std::vector<VersionEntry> sorted;
  sorted.reserve(list.size());
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list.swap(sorted);
  // How many entries take each segment.
  uses.assign(set.segments.size(), 0);
  for (const VersionEntry& e : list) {
    std::vector<uint32_t> taken;
    for (const Extent& x : e.extents) taken.push_back(x.segment);
    // An entry counts once per segment however many extents it has there, as read() makes one pass
    // over each segment it takes.
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    for (uint32_t t : taken) ++uses[t];
  }
  while (!cache.empty()) drop(cache.begin());
  std::unordered_map<std::string, int> files;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].kind == EntryKind::file) files.emplace(list[i].name, int(i));
  links.assign(list.size(), -1);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind != EntryKind::hardLink) continue;
    // Links are resolved by name among this version's plain files only, so a target that is a
    // directory or another link counts as damage.
    const auto first = files.find(list[i].target);
    if (first == files.end()) damaged(options.name + ": version record damaged: a hard link links to no file");
    links[i] = first->second;
  }
}

// Example: extents of 100 bytes at (0, 0), 10 at (3, 20) and 50 at (0, 100). Segment 0 is the main
// one and in order, so the 10 bytes are gathered first, then one pass over segment 0 gives 100
// bytes, the 10 held and the last 50. The checksum is known only at the end, when take has had all
// the bytes.
uint32_t VersionReader::read(int entry, const std::function<void(const char*, size_t)>& take) {
  const VersionEntry& e = list[size_t(entry)];
  Crc32 crc;
  const auto give = [&](const char* p, size_t n) {
    crc.add(p, n);
    take(p, n);
    done += int64_t(n);
  };
  if (!e.extents.empty()) try {
    const uint32_t main = mainSegment(e);
    // The main segment's extents in one pass where they lie in order.
    bool inOrder = true;
    int64_t last = 0;
    for (const Extent& x : e.extents) {
      if (x.segment != main) continue;
      // Extents that overlap count as out of order too, as one forward pass cannot give the same
      // bytes twice; ones that just touch are fine. Out of order, the main segment's extents are
      // held in memory like the others.
      if (x.at < last) inOrder = false;
      last = x.at + x.length;
    }
    // The other extents first, each part's in the order they lie in it.
    std::vector<std::string> held(e.extents.size());
    std::vector<size_t> others;
    for (size_t i = 0; i < e.extents.size(); ++i)
      if (!inOrder || e.extents[i].segment != main) others.push_back(i);
    std::stable_sort(others.begin(), others.end(), [&](size_t a, size_t b) {
      const Extent& x = e.extents[a];
      const Extent& y = e.extents[b];
      return x.segment != y.segment ? x.segment < y.segment : x.at < y.at;
    });
    for (size_t k = 0; k < others.size();) {
      // One pass over a segment for all of its extents.
      const uint32_t segment = e.extents[others[k]].segment;
      size_t until = k;
      while (until < others.size() && e.extents[others[until]].segment == segment) ++until;
      int64_t at = 0;
      readSegment(segment, [&](const char* p, size_t n) {
        for (size_t j = k; j < until; ++j) {
          const Extent& x = e.extents[others[j]];
          // The overlap of this piece and the extent, in places of the segment: a piece 100..200
          // and an extent 150..250 give 150..200, read from p + 50, and the next piece gives the
          // rest.
          const int64_t from = std::max(at, x.at), to = std::min(at + int64_t(n), x.at + x.length);
          if (from < to) held[others[j]].append(p + (from - at), size_t(to - from));
        }
        at += int64_t(n);
      });
      k = until;
    }
    size_t next = 0;  // the extent to give next
    const auto giveHeld = [&] {
      while (next < e.extents.size() && (!inOrder || e.extents[next].segment != main)) {
        give(held[next].data(), held[next].size());
        std::string().swap(held[next]);
        ++next;
      }
    };
    giveHeld();
    if (inOrder) {
      int64_t at = 0;
      readSegment(main, [&](const char* p, size_t n) {
        int64_t pos = at;
        const int64_t end = at + int64_t(n);
        // One piece can finish several extents or only part of one. With a piece 0..100 and
        // extents 0..30 and 50..120, it gives 0..30, then 50..100, and breaks without moving next,
        // so that the following piece goes on at 100.
        while (next < e.extents.size() && pos < end) {
          const Extent& x = e.extents[next];
          const int64_t from = std::max(pos, x.at), to = std::min(end, x.at + x.length);
          if (from < to) give(p + (from - at), size_t(to - from));
          if (to < x.at + x.length) break;
          pos = to;
          ++next;
          giveHeld();
        }
        at = end;
      });
    }
    giveHeld();
    // Catches a main segment that gave fewer bytes than its extents name. A held extent that came
    // out short is left to the checksum.
    if (next != e.extents.size()) damaged(options.name + ": archive damaged: its data ends early");
  } catch (const Error& failure) {
    // A part's reader knows the data by its segment, the version by name.
    if (failure.kind() != ErrorKind::damaged && failure.kind() != ErrorKind::truncated) throw;
    throw Error(failure.kind(), e.name + ": " + failure.what());
  }
  events.progress(done);
  if (crc.value() != e.crc) damaged(e.name + ": archive damaged at this file: its checksum does not match");
  return crc.value();
}

// Versions share most segments, so no file is gathered here. The running CRC of each segment is
// noted wherever an extent begins or ends, and each file's CRC is put together from those values
// without a second decoding.
void VersionReader::checkEvery() {
  if (set.damagedAfter) damaged(damagedAfterText());
  // Every segment once, in order: none is kept.
  uses.clear();
  // Every extent of every version, by segment: the places its CRC needs.
  std::vector<std::vector<int64_t>> cuts(set.segments.size());
  for (int v = 1; v <= set.lastNumber(); ++v)
    for (const VersionEntry& e : set.list(v))
      for (const Extent& x : e.extents) {
        cuts[x.segment].push_back(x.at);
        cuts[x.segment].push_back(x.at + x.length);
      }
  std::vector<std::vector<uint32_t>> crcAt(set.segments.size());
  for (size_t s = 0; s < set.segments.size(); ++s) {
    std::vector<int64_t>& c = cuts[s];
    // Sorted for the single forward pass below, and without duplicates so that lower_bound later
    // finds exactly the one slot of a place.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    crcAt[s].assign(c.size(), 0);
  }
  // One pass over every part: the CRC of each segment's bytes up to each
  // place.
  for (size_t s = 0; s < set.segments.size(); ++s) {
    const std::vector<int64_t>& c = cuts[s];
    Crc32 crc;
    int64_t at = 0;
    size_t k = 0;
    while (k < c.size() && c[k] == 0) crcAt[s][k++] = 0;
    readSegment(uint32_t(s), [&](const char* p, size_t n) {
      int64_t pos = at;
      const int64_t end = at + int64_t(n);
      // A place at the very end of a piece is noted in that piece. With places 40 and 100 and a
      // piece 0..100, the CRC is taken after 40 bytes and again after 60 more.
      while (k < c.size() && c[k] <= end) {
        crc.add(p + (pos - at), size_t(c[k] - pos));
        pos = c[k];
        crcAt[s][k++] = crc.value();
      }
      crc.add(p + (pos - at), size_t(end - pos));
      at = end;
      done += int64_t(n);
      events.progress(done);
    });
  }
  // Each file's CRC from its extents'.
  for (int v = 1; v <= set.lastNumber(); ++v)
    for (const VersionEntry& e : set.list(v)) {
      uint32_t crc = 0;
      for (const Extent& x : e.extents) {
        const std::vector<int64_t>& c = cuts[x.segment];
        const size_t a = size_t(std::lower_bound(c.begin(), c.end(), x.at) - c.begin());
        const size_t b = size_t(std::lower_bound(c.begin(), c.end(), x.at + x.length) - c.begin());
        // Combining the CRC before the extent with 0 carries it over length bytes; XOR with the
        // CRC up to the extent's end then leaves the CRC of the extent alone. For an extent
        // 40..100 that is crc(0..100) with crc(0..40), carried over 60 bytes, taken out.
        const uint32_t before = crcAt[x.segment][a], upTo = crcAt[x.segment][b];
        crc = crc32Combine(crc, upTo ^ crc32Combine(before, 0, uint64_t(x.length)), uint64_t(x.length));
      }
      if (crc != e.crc) {
        char text[48];
        snprintf(text, sizeof text, ": archive damaged in version %d: ", v);
        damaged(options.name + text + e.name + ": its checksum does not match");
      }
    }
}

}  // namespace vemrik
