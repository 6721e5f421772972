// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes read as an archive (header, coded stream, trailer, and
// the versions an archive that grows by updates keeps): the
// library must report damage as an Error, never crash, hang or read or write
// out of bounds. The target caps what it decodes (a header may promise 2 GiB)
// and keeps the level at 0 or 1, so that every input is quick: the tables of
// the higher levels take long to set up, and the round-trip target covers
// their models.
#include <cstdint>
#include <string>

#include "vemrik/vemrik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Single streams and block archives alike, and the parts that the
  // versions of a block archive keep within it.
  for (size_t at = bytes.find("vemrik "); at != std::string::npos && at + 8 < bytes.size();
       at = bytes.find("vemrik ", at + 1))
    if ((bytes[at + 7] == '-' || bytes[at + 7] == '+') && bytes[at + 8] != '0' && bytes[at + 8] != '1')
      bytes[at + 8] = char('0' + (bytes[at + 8] & 1));
  vemrik::MemoryAccount mem;
  vemrik::Events quiet;
  vemrik::BufferSource archive(bytes);
  try {
    vemrik::ArchiveReader r(mem, archive, quiet);
    int64_t total = 0;
    for (const vemrik::Entry& e : r.entries()) total += e.size;
    if (total > (1 << 16)) return 0;
    std::string sink;
    vemrik::StringSink out(sink);
    for (int i = 0; i < r.files(); ++i) {
      // What a listing asks of each entry: a hard link's file must be one.
      vemrik::Owner owner;
      r.owner(i, &owner);
      const int first = r.hardLinkTo(i);
      if (r.kindOf(i) == vemrik::EntryKind::hardLink && (first < 0 || first >= i)) __builtin_trap();
      r.linkTarget(i);
    }
    for (const vemrik::Entry& e : r.entries()) {
      if (vemrik::safeStoredName(e.name.c_str()))
        r.extract(out);
      else
        r.skip();
    }
    r.close();
    if (r.versions().size() > 1) {
      vemrik::ArchiveReader every(mem, archive, quiet);
      every.checkEveryVersion();
    }
  } catch (const vemrik::Error&) {
  }
  return 0;
}
