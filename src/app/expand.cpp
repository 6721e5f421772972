// Recursive directory walk that lists files in the archive writer.
#include "app/expand.h"

#include <cstdio>
#include <string>

#include "app/platform.h"

namespace vemrik::cli {
namespace {

// Lists one regular file; files that cannot be measured are left out.
void list(ArchiveWriter& writer, const char* path, int base, WalkResult& result) {
  if (!isRegularFile(path)) return;
  std::FILE* f = fopen(path, "rb");
  if (!f) return;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  if (size < 0) return;
  switch (writer.add(path + base, path, size)) {
    case Refusal::none:
      ++result.listed;
      return;
    case Refusal::tooLarge:
      printf("%s: too large (2 GiB or more), skipping...\n", path);
      break;
    case Refusal::badName:
      printf("%s: name holds a TAB, CR, LF or 0x1A byte, which an archive cannot store, skipping...\n", path);
      break;
  }
  ++result.refused;
}

void walk(ArchiveWriter& writer, const char* path, int base, bool followLink, WalkResult& result) {
  if (!isDirectory(path, followLink)) {
    list(writer, path, base, result);
    return;
  }
  for (const std::string& entry : listDirectory(path)) {
    // The root's children are "/etc", not "//etc", whose stored name would be absolute.
    const std::string dir(path);
    const std::string child = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + entry;
    walk(writer, child.c_str(), base, false, result);
  }
}

}  // namespace

WalkResult expand(ArchiveWriter& writer, const char* path, int base) {
  WalkResult result;
  walk(writer, path, base, true, result);
  return result;
}

}  // namespace vemrik::cli
