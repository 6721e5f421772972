// Round trip through the library: the first byte picks the level (0-5) and
// how the rest is cut into files; compressing and extracting in process must
// give every file back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scratch.h"
#include "vemrik/vemrik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int level = data[0] % 6;
  const int files = data[0] / 6 % 4 + 1;
  const unsigned char* rest = data + 1;
  const size_t n = size - 1;
  fuzz::Scratch& dir = fuzz::scratch();

  // Cut the rest at positions taken from its own first bytes.
  std::vector<std::string> contents;
  size_t at = 0;
  for (int i = 0; i < files; ++i) {
    size_t len = i == files - 1 ? n - at : (n - at) * (i < int(n) ? rest[i] : 0) / 255;
    if (len > n - at) len = n - at;
    contents.emplace_back(reinterpret_cast<const char*>(rest + at), len);
    at += len;
  }

  vemrik::MemoryAccount mem;
  fuzz::Quiet quiet;
  const std::string archive = dir / "a.vemrik";
  {
    vemrik::ArchiveWriter w(mem, level, quiet);
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i);
      fuzz::writeWhole(dir / name, reinterpret_cast<const unsigned char*>(contents[size_t(i)].data()),
                       contents[size_t(i)].size());
      if (w.add(name.c_str(), (dir / name).c_str(), int64_t(contents[size_t(i)].size())) != vemrik::Refusal::none)
        std::abort();
    }
    w.create(archive.c_str());
    for (int i = 0; i < files; ++i) w.compressNext();
    w.finish();
    w.close();
  }
  vemrik::MemoryAccount mem2;
  vemrik::ArchiveReader r(mem2, archive.c_str(), quiet);
  r.entries();
  if (!r.hasChecksums()) std::abort();
  size_t i = 0;
  for (const vemrik::Entry& e : r.entries()) {
    std::FILE* out = std::tmpfile();
    r.extract(out);
    if (fuzz::readWhole(out) != contents[i] || e.size != int64_t(contents[i].size())) std::abort();
    std::fclose(out);
    ++i;
  }
  r.close();
  return 0;
}
