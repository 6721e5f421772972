// CRC-32 (the reflected polynomial 0xEDB88320, as in zip and PNG) over the
// plain bytes of each file and over the header text, for the archive's
// trailer. A table built at compile time: one lookup per byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemrik {

namespace detail {
struct CrcTable {
  uint32_t t[256] = {};
  constexpr CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
inline constexpr CrcTable crcTable{};
}  // namespace detail

// A running CRC-32: start from Crc32{}, add bytes, read value().
class Crc32 {
  uint32_t c = 0xffffffffu;

 public:
  void add(int byte) { c = detail::crcTable.t[(c ^ uint32_t(byte)) & 255] ^ (c >> 8); }
  void add(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) add(b[i]);
  }
  uint32_t value() const { return c ^ 0xffffffffu; }
};

}  // namespace vemrik
