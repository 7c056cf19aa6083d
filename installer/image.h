// Firmware image reader: the "IMAGEWTY" image with its 1024-byte header, its table of 1024-byte
// item records and the items' data, found by their 16-byte sub-type name.
#ifndef INSTALLER_IMAGE_H
#define INSTALLER_IMAGE_H

#include <stdint.h>
#include <stdio.h>

#define IMAGE_MAGIC "IMAGEWTY"
#define IMAGE_MAGIC_SIZE 8
#define IMAGE_HEADER_SIZE 1024
#define IMAGE_ITEM_SIZE 1024
#define IMAGE_SUB_TYPE_SIZE 16

// Byte positions of the fields the reader interprets.
#define IMAGE_HEADER_IMAGE_SIZE_AT 24
#define IMAGE_HEADER_ITEM_COUNT_AT 60
#define IMAGE_ITEM_SUB_TYPE_AT 16
#define IMAGE_ITEM_ORIGINAL_SIZE_AT 300
#define IMAGE_ITEM_DATA_OFFSET_AT 308

// A table of 4 GiB or more is never allocated.
#define IMAGE_MAX_ITEM_COUNT 4194304u

struct ImageHandle {
    unsigned char header[IMAGE_HEADER_SIZE];  // as read from the file
    unsigned char* item_table;                // item_count x 1024 bytes, owned by the handle
    uint32_t item_count;                      // the header's item_count
};

struct ImageItemHandle {
    int index;  // record in the item table, -1 until found
};

// The stream of the open image; one image is open per process.
extern FILE* img_file_hd;

// Opens the image at path. A second open while an image is open is refused (null).
ImageHandle* img_open(const char* path);
// The header's image_size; -1 for a null handle.
int64_t img_get_size(ImageHandle* handle);
// Looks up the first record whose 16-byte sub type equals sub_type (16 bytes are read from it).
// main_type only appears in the not-found line.
ImageItemHandle* img_open_item(ImageHandle* handle, const char* main_type, const char* sub_type);
// Silent lookup: the index of the first record with this sub type, or -1.
int img_find_item(const ImageHandle* handle, const char* sub_type);
uint64_t img_get_item_original_size(ImageHandle* handle, ImageItemHandle* item);
uint64_t img_get_item_data_offset(ImageHandle* handle, ImageItemHandle* item);
int img_get_item_start_sector(ImageHandle* handle, ImageItemHandle* item);
// Item data starts at the low 32 bits of data_offset, which must lie below 2 GiB.
// Reads the item's size rounded up to a multiple of 1024 into buffer; that count, or 0.
uint32_t img_read_item(ImageHandle* handle, ImageItemHandle* item, void* buffer,
                       uint32_t buffer_size);
// Reads length bytes from offset bytes into the item; length, or 0.
uint32_t img_read_item_at(ImageHandle* handle, ImageItemHandle* item, void* buffer, uint32_t length,
                          int32_t offset);
// Why img_read_item would refuse the item with this buffer size, reading nothing. Only a null
// or unknown handle writes a line (the item operations' own); it counts as IMG_READ_NOT_IN_FILE.
enum ImgReadFault {
    IMG_READ_OK,
    IMG_READ_TOO_BIG,       // original_size of 4 GiB or more
    IMG_READ_BUFFER_SMALL,  // the read length exceeds the buffer
    IMG_READ_OUT_OF_REACH,  // the data starts at 2 GiB or beyond
    IMG_READ_NOT_IN_FILE,   // no read length (size 0), or the data not whole in the file
};
ImgReadFault img_item_read_fault(ImageHandle* handle, ImageItemHandle* item, uint32_t buffer_size);
// The checks of img_read_item with this buffer size, reading nothing: 0 when it would read the
// item whole, or -1 after the line it writes when it refuses (too big, buffer too small, data not
// whole in the file). A stream that is no regular file counts as holding the data.
int img_check_item_read(ImageHandle* handle, ImageItemHandle* item, uint32_t buffer_size);
int img_close_item(ImageHandle* handle, ImageItemHandle* item);
void img_close(ImageHandle* handle);

// Little-endian field access shared by the installer's readers.
uint32_t img_le32(const unsigned char* p);
uint64_t img_le64(const unsigned char* p);

#endif
