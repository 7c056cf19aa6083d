// 7z font unpacker: extracts the first entry of a 7z archive into a caller's buffer.
// Built on libarchive; its outcomes are reported with the result codes below (see README.md).
#ifndef GUIPORT_FONT_UN7Z_H
#define GUIPORT_FONT_UN7Z_H

#include <stddef.h>
#include <stdint.h>

// Result codes of an unpack.
#define SZ_OK 0
#define SZ_ERROR_DATA 1
#define SZ_ERROR_MEM 2
#define SZ_ERROR_CRC 3
#define SZ_ERROR_UNSUPPORTED 4
#define SZ_ERROR_INPUT_EOF 6
#define SZ_ERROR_OUTPUT_EOF 7
#define SZ_ERROR_READ 8
#define SZ_ERROR_FAIL 11
#define SZ_ERROR_ARCHIVE 16
#define SZ_ERROR_NO_ARCHIVE 17

// UTF-8 lead-byte bases, indexed by the number of continuation bytes less one.
extern const unsigned char kUtf8Limits[5];

// Converts src_len UTF-16 code units to UTF-8. With dest null only the length is computed.
// *dest_len gets the bytes produced (on failure, those of the units before the failing one).
// No terminator is written. Returns true when the whole source was converted.
bool Utf16_To_Utf8(unsigned char* dest, size_t* dest_len, const uint16_t* src, size_t src_len);

// Prints "\nERROR: <text>\n" on standard output.
void PrintError(const char* text);

// Unpacks the first entry of the 7z archive at archive_path into dest. On entry *size_word holds
// dest's capacity, on return (once the archive's entries were read) the bytes written. A first
// entry that is a directory is skipped. Returns 0 on success, 1 on any failure; dest is left
// untouched on every failure.
int extract_first_7z_entry(const char* archive_path, unsigned char* dest, int* size_word);

#endif
