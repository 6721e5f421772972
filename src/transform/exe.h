// The x86 address transform of executable segments: relative call and jump
// operands become absolute file offsets, and back.
#pragma once

#include <cstdio>

class Encoder;

// Reads len bytes from in and writes the transformed payload (size, begin,
// bytes) to out; begin is the segment's offset in its file.
void encode_exe(FILE* in, FILE* out, int len, int begin);

// Returns the next plain byte of the current executable segment. frameLen is
// the length of the frame being read: when extracting, a payload header whose
// size differs from it means the archive is damaged, and a message is thrown.
// A negative size, which only a damaged stream holds, gives the last byte
// again and ends the segment.
int decode_exe(Encoder& en, int frameLen);
