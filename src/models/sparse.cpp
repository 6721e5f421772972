// SPDX-License-Identifier: GPL-3.0-or-later
// The character classes of the sparse model's class sequence.
#include "models/sparse.h"

namespace vemrik {


int charClass(int c) {
  if ((c & 1) == 0) return 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 1;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e))
    return 2;
  if (c == 0x09 || c == 0x0b || c == 0x0d) return 3;
  return 4;
}

}  // namespace vemrik
