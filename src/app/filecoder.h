// Per-file compression and extraction through the run's single coder.
#pragma once

class Encoder;

// Codes filesize bytes of filename: block by block, each block's segments are
// decoded back and compared before they are trusted.
void compress(const char* filename, long filesize, Encoder& en);

// Decodes filesize bytes: compares them with an existing file, or writes a new
// one (creating missing directories), or drops them if it cannot be created.
void decompress(const char* filename, long filesize, Encoder& en);

// Decodes and drops one file's data so the following files stay in step.
void skipFile(const char* filename, long filesize, Encoder& en);

void printStatus(int n);

// Creates one directory; true exactly when it was created.
bool makedir(const char* path);
