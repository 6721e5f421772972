// Recursive directory walk that feeds the archive header.
#include "app/expand.h"

#include <string>

#include "app/header.h"
#include "app/platform.h"

namespace {

int walk(String& header, String& names, const char* path, int base, bool followLink) {
  if (!isDirectory(path, followLink)) return putsize(header, names, path, base);
  int count = 0;
  for (const std::string& entry : listDirectory(path)) {
    const std::string child = std::string(path) + "/" + entry;
    count += walk(header, names, child.c_str(), base, false);
  }
  return count;
}

}  // namespace

int expand(String& header, String& names, const char* path, int base) {
  return walk(header, names, path, base, true);
}
