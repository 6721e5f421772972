// Segment framing: a block is written as typed segments, each a type byte, a
// 4-byte big-endian length and its payload; the reader undoes the framing one
// plain byte at a time.
#pragma once

#include <cstdio>

#include "transform/filetype.h"

class Encoder;

// Writes the segment stream of the next n bytes of in to out. Returns false if
// in ended before n bytes (the file shrank since it was measured).
bool encode(FILE* in, FILE* out, int n);

// Returns the next plain byte, -1 where the underlying read ended. left is the
// number of plain bytes the caller still expects, this one included: when
// extracting, a frame that is empty or longer than that means the archive is
// damaged, and a message is thrown.
int decode(Encoder& en, int left);

void encode_default(FILE* in, FILE* out, int n);
void encode_jpeg(FILE* in, FILE* out, int n);
int decode_default(Encoder& en);
int decode_jpeg(Encoder& en);
