// Helpers of the fuzz targets.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

// Writes the bytes to the process's scratch file (a memfd; a file under TMPDIR where memfd is
// unavailable) and returns a path that opens it afresh. The same path on every call: each call
// replaces the file's content. Aborts when the file cannot be written.
const char* fuzz_input_path(const uint8_t* data, size_t size);

// Reads every byte of buf, so that the sanitizers see an out-of-bounds range at once.
void fuzz_touch(const void* buf, size_t size);

#endif
