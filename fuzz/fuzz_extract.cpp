// Arbitrary bytes read as an archive (header, coded stream, trailer): the
// library must report damage as an Error, never crash, hang or read or write
// out of bounds. The target caps what it decodes (a header may promise 2 GiB)
// and keeps the level at 0 or 1, so that every input is quick: the tables of
// the higher levels take long to set up, and the round-trip target covers
// their models.
#include <cstdint>
#include <string>

#include "scratch.h"
#include "vemrik/vemrik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > 8 && bytes.compare(0, 8, "vemrik -") == 0 && bytes[8] != '0' && bytes[8] != '1')
    bytes[8] = char('0' + (bytes[8] & 1));
  fuzz::Scratch& dir = fuzz::scratch();
  const std::string archive = dir / "x.vemrik";
  fuzz::writeWhole(archive, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());

  vemrik::MemoryAccount mem;
  fuzz::Quiet quiet;
  try {
    vemrik::ArchiveReader r(mem, archive.c_str(), quiet);
    int64_t total = 0;
    for (const vemrik::Entry& e : r.entries()) total += e.size;
    if (total > (1 << 16)) return 0;
    std::FILE* sink = std::tmpfile();
    for (const vemrik::Entry& e : r.entries()) {
      if (vemrik::safeStoredName(e.name.c_str()))
        r.extract(sink);
      else
        r.skip();
    }
    std::fclose(sink);
    r.close();
  } catch (const vemrik::Error&) {
  }
  return 0;
}
