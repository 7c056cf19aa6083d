// Reader of a 7z archive's header for the font unpacker: the signature header, the header it
// points at (packed or plain) and the folders' coders. The unpacker reads it before libarchive
// is given the archive, so an archive with coders outside the accepted list, or with counts and
// sizes that do not fit the file, never reaches libarchive. Internal to guiport/font.
#ifndef GUIPORT_FONT_SEVENZ_HEADER_H
#define GUIPORT_FONT_SEVENZ_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Bytes of the signature header at the start of every 7z archive.
#define SEVENZ_SIGNATURE_SIZE 32
// Room a packed header may unpack to beyond the archive's size: at most SEVENZ_HEADER_SLACK +
// the archive's size.
#define SEVENZ_HEADER_SLACK (64 * 1024)

// Largest LZMA or LZMA2 dictionary accepted: libarchive allocates a coder's whole dictionary
// when it starts decoding. 64 MiB is the largest of 7-Zip's and libarchive's presets.
#define SEVENZ_DICT_LIMIT (64u * 1024 * 1024)

// What the header tells of the archive's first entry.
struct SevenzFacts {
    // The first entry has data (it is neither a directory nor an empty file).
    bool first_has_data = false;
    // Its unpacked size.
    uint64_t first_size = 0;
    // The folder that holds its data uses accepted coders only.
    bool first_supported = true;
    // The largest dictionary of that folder's LZMA and LZMA2 coders.
    uint64_t first_dict_size = 0;
    // Its name in UTF-16, without the terminating zero.
    std::vector<uint16_t> first_name;
};

// Reads and checks the header of the 7z archive open on fd, file_size bytes long. Returns SZ_OK
// with *facts filled, or the code of the failure: SZ_ERROR_NO_ARCHIVE (no signature),
// SZ_ERROR_UNSUPPORTED (another format version, a packed header that is encrypted or uses another
// coder, features the unpacker does not read, more than 1024 folders or pack streams),
// SZ_ERROR_ARCHIVE (a malformed header: bad CRC, truncated, a count or size that does not fit the
// file, a packed header larger than SEVENZ_HEADER_SLACK + file_size), SZ_ERROR_MEM (no memory, or a
// packed header whose dictionary exceeds SEVENZ_DICT_LIMIT), SZ_ERROR_READ. Every count and size is
// checked against the bytes that can hold it before it is used.
int sevenz_read_header(int fd, uint64_t file_size, SevenzFacts* facts);

#endif
