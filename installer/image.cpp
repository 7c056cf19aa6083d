// Firmware image reader.
#include "installer/image.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

FILE* img_file_hd = nullptr;

// Assembles the four bytes lowest first, so the result is the same on any host; for example the
// bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t img_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes from p and the high word from p + 4, each decoded little-endian by img_le32.
uint64_t img_le64(const unsigned char* p) {
    return static_cast<uint64_t>(img_le32(p)) | static_cast<uint64_t>(img_le32(p + 4)) << 32;
}

namespace {

// Item data is positioned at the low 32 bits of data_offset taken as a signed 32-bit file
// position: data must start below 2 GiB.
const uint32_t kMaxDataStart = 0x80000000u;

// Resetting the pointer to null lets a later img_open succeed, and makes a second call do nothing.
void close_stream() {
    if (img_file_hd != nullptr) {
        fclose(img_file_hd);
        img_file_hd = nullptr;
    }
}

// The record of a valid item handle, or null (message written).
const unsigned char* item_record(const ImageHandle* handle, const ImageItemHandle* item) {
    if (item == nullptr) {
        puts("velto flasko error : item is NULL");
        return nullptr;
    }
    if (handle == nullptr || handle->item_table == nullptr) {
        puts("velto flasko error : hImage is NULL");
        return nullptr;
    }
    // A negative index, such as the -1 an unfound lookup leaves, or one at or past item_count is
    // refused with the same line as a null item.
    if (item->index < 0 || static_cast<uint32_t>(item->index) >= handle->item_count) {
        puts("velto flasko error : item is NULL");
        return nullptr;
    }
    // Records are packed 1024 bytes apart, so record i starts at i × 1024 in the table.
    return handle->item_table + static_cast<size_t>(item->index) * IMAGE_ITEM_SIZE;
}

// Where the record's data starts (the high 32 bits of data_offset do not count); false at
// 2 GiB and beyond.
bool data_start(const unsigned char* record, uint32_t* start) {
    *start = img_le32(record + IMAGE_ITEM_DATA_OFFSET_AT);
    // The low word of data_offset must be below 0x80000000; for example, a data start of
    // 0x80000000 itself is refused.
    return *start < kMaxDataStart;
}

const char kReadFailed[] = "velto flasko error : read item data failed";

// The read length of an item of size bytes: whole units of 1024.
uint32_t read_length(uint64_t size) {
    // Only the low 32 bits are rounded up to whole 1024-byte units. A size of 1500 gives 2048, and
    // 0 gives 0. Sizes above 0xFFFFFC00 wrap to 0, which plan_read then refuses as having no read
    // length.
    return (static_cast<uint32_t>(size) + 1023u) & ~1023u;
}

// Reads length bytes at pos from the image stream with one request; false on any shortfall.
bool read_at(uint64_t pos, void* buffer, uint32_t length) {
    // A zero-length request is treated as a failure, so a read of nothing never counts as success.
    if (img_file_hd == nullptr || length == 0) {
        return false;
    }
    if (fseeko(img_file_hd, static_cast<off_t>(pos), SEEK_SET) != 0) {
        return false;
    }
    // The stream is unbuffered, so this single fread is the whole request, and any short count
    // fails.
    return fread(buffer, 1, length, img_file_hd) == length;
}

}  // namespace

ImageHandle* img_open(const char* path) {
    // Only one image may be open, because img_file_hd is shared process-wide.
    if (img_file_hd != nullptr || path == nullptr) {
        puts("velto flasko error: unable to open firmware file");
        return nullptr;
    }
    img_file_hd = fopen(path, "rb");
    if (img_file_hd == nullptr) {
        puts("velto flasko error: unable to open firmware file");
        return nullptr;
    }
    // Item data goes straight from the file into the caller's buffers.
    setvbuf(img_file_hd, nullptr, _IONBF, 0);

    // calloc leaves item_table null, so the shared failure path below can free it whether or not
    // the table was ever allocated.
    ImageHandle* handle = static_cast<ImageHandle*>(calloc(1, sizeof(ImageHandle)));
    if (handle == nullptr) {
        puts("velto flasko error: fail to malloc memory for img head");
        close_stream();
        return nullptr;
    }
    const char* failure = nullptr;
    if (fread(handle->header, 1, IMAGE_HEADER_SIZE, img_file_hd) != IMAGE_HEADER_SIZE) {
        failure = "velto flasko error: read iamge head fail";
    } else if (memcmp(handle->header, IMAGE_MAGIC, IMAGE_MAGIC_SIZE) != 0) {
        failure = "velto flasko error: iamge magic is bad";
    } else {
        handle->item_count = img_le32(handle->header + IMAGE_HEADER_ITEM_COUNT_AT);
        // The product is taken in 64 bits so it cannot wrap. The limit checked next, 4194304
        // records of 1024 bytes, would be exactly 4 GiB.
        uint64_t table_size = static_cast<uint64_t>(handle->item_count) * IMAGE_ITEM_SIZE;
        struct stat st;
        // Only a regular file has a size to compare against; for a pipe or device, the table read
        // itself decides.
        bool regular = fstat(fileno(img_file_hd), &st) == 0 && S_ISREG(st.st_mode);
        if (handle->item_count >= IMAGE_MAX_ITEM_COUNT) {
            failure = "velto flasko error: fail to malloc memory for item table";
        } else if (handle->item_count == 0 || (regular && static_cast<uint64_t>(st.st_size) <
                                                              IMAGE_HEADER_SIZE + table_size)) {
            // A table the file cannot hold is not allocated at all.
            failure = "velto flasko error: read iamge item table fail";
        } else {
            handle->item_table = static_cast<unsigned char*>(malloc(table_size));
            if (handle->item_table == nullptr) {
                failure = "velto flasko error: fail to malloc memory for item table";
            } else if (fread(handle->item_table, 1, table_size, img_file_hd) != table_size) {
                failure = "velto flasko error: read iamge item table fail";
            }
        }
    }
    // Every failure after the stream opened comes here once: the line is printed, the handle is
    // released and the stream is closed.
    if (failure != nullptr) {
        puts(failure);
        free(handle->item_table);
        free(handle);
        close_stream();
        return nullptr;
    }
    return handle;
}

int64_t img_get_size(ImageHandle* handle) {
    if (handle == nullptr) {
        puts("velto flasko error : hImage is NULL");
        return -1;
    }
    // The 64-bit header field is returned as it is stored, so only a null handle gives -1.
    return static_cast<int64_t>(img_le64(handle->header + IMAGE_HEADER_IMAGE_SIZE_AT));
}

int img_find_item(const ImageHandle* handle, const char* sub_type) {
    if (handle == nullptr || handle->item_table == nullptr || sub_type == nullptr) {
        return -1;
    }
    // Scans linearly and returns the first record whose 16 sub-type bytes match exactly. sub_type
    // must point at 16 readable bytes, even when the name is shorter.
    for (uint32_t i = 0; i < handle->item_count; ++i) {
        const unsigned char* record = handle->item_table + static_cast<size_t>(i) * IMAGE_ITEM_SIZE;
        if (memcmp(record + IMAGE_ITEM_SUB_TYPE_AT, sub_type, IMAGE_SUB_TYPE_SIZE) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ImageItemHandle* img_open_item(ImageHandle* handle, const char* main_type, const char* sub_type) {
    if (handle == nullptr || sub_type == nullptr) {
        return nullptr;
    }
    // The handle is allocated before the lookup and freed again when no record matches.
    ImageItemHandle* item = static_cast<ImageItemHandle*>(malloc(sizeof(ImageItemHandle)));
    if (item == nullptr) {
        puts("velto flasko error : cannot malloc memory for item");
        return nullptr;
    }
    item->index = img_find_item(handle, sub_type);
    if (item->index >= 0) {
        return item;
    }
    // The sub type need not be terminated: print at most its 16 bytes.
    char sub[IMAGE_SUB_TYPE_SIZE + 1] = {};
    memcpy(sub, sub_type, IMAGE_SUB_TYPE_SIZE);
    printf("velto flasko error : cannot find item %s %s\n", main_type ? main_type : "", sub);
    free(item);
    return nullptr;
}

uint64_t img_get_item_original_size(ImageHandle* handle, ImageItemHandle* item) {
    const unsigned char* record = item_record(handle, item);
    // An invalid handle and an empty item both give 0, so this value cannot tell the two apart.
    return record ? img_le64(record + IMAGE_ITEM_ORIGINAL_SIZE_AT) : 0;
}

uint64_t img_get_item_data_offset(ImageHandle* handle, ImageItemHandle* item) {
    const unsigned char* record = item_record(handle, item);
    return record ? img_le64(record + IMAGE_ITEM_DATA_OFFSET_AT) : 0;
}

int img_get_item_start_sector(ImageHandle* handle, ImageItemHandle* item) {
    const unsigned char* record = item_record(handle, item);
    if (record == nullptr) {
        return 0;
    }
    // Uses the full 64-bit data_offset, unlike the readers, which use only its low word. For
    // example, an offset of 0x100000 gives sector 2048.
    return static_cast<int>(img_le64(record + IMAGE_ITEM_DATA_OFFSET_AT) / 512);
}

namespace {

// What img_read_item would read of the record (its data start and read length), or why it
// refuses. A stream that is no regular file has no known length and counts as holding the data.
ImgReadFault plan_read(const unsigned char* record, uint32_t buffer_size, uint32_t* start,
                       uint32_t* length) {
    uint64_t size = img_le64(record + IMAGE_ITEM_ORIGINAL_SIZE_AT);
    // The checks run in a fixed order, and the first failure names the fault. For example, a size
    // of 5000 with a 4096-byte buffer gives a length of 5120 and returns IMG_READ_BUFFER_SMALL
    // before the data start is examined.
    if ((size >> 32) != 0) {
        return IMG_READ_TOO_BIG;
    }
    *length = read_length(size);
    if (*length > buffer_size) {
        return IMG_READ_BUFFER_SMALL;
    }
    if (!data_start(record, start)) {
        return IMG_READ_OUT_OF_REACH;
    }
    struct stat st;
    if (*length == 0 || img_file_hd == nullptr || fstat(fileno(img_file_hd), &st) != 0 ||
        (S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(*start) + *length > static_cast<uint64_t>(st.st_size))) {
        return IMG_READ_NOT_IN_FILE;
    }
    return IMG_READ_OK;
}

// The line img_read_item writes for a refusal.
const char* fault_line(ImgReadFault fault) {
    switch (fault) {
        case IMG_READ_OK:
            return nullptr;
        case IMG_READ_TOO_BIG:
            return "velto flasko error : the item too big";
        case IMG_READ_BUFFER_SMALL:
            return "velto flasko error : buffer is smaller than data size";
        case IMG_READ_OUT_OF_REACH:
        // Both faults share the generic read-failed line.
        case IMG_READ_NOT_IN_FILE:
            break;
    }
    return kReadFailed;
}

}  // namespace

uint32_t img_read_item(ImageHandle* handle, ImageItemHandle* item, void* buffer,
                       uint32_t buffer_size) {
    const unsigned char* record = item_record(handle, item);
    if (record == nullptr) {
        return 0;
    }
    uint32_t start = 0;
    uint32_t length = 0;
    // The read uses exactly the start and length that plan_read approved, so the checks and the
    // read cannot disagree.
    const char* failure = fault_line(plan_read(record, buffer_size, &start, &length));
    if (failure == nullptr && (buffer == nullptr || !read_at(start, buffer, length))) {
        failure = kReadFailed;
    }
    if (failure != nullptr) {
        puts(failure);
        return 0;
    }
    // Returns the rounded length, not original_size, so the buffer must hold the rounding-up as
    // well.
    return length;
}

ImgReadFault img_item_read_fault(ImageHandle* handle, ImageItemHandle* item, uint32_t buffer_size) {
    const unsigned char* record = item_record(handle, item);
    if (record == nullptr) {
        // item_record has already printed its line; the invalid handle is reported as
        // IMG_READ_NOT_IN_FILE.
        return IMG_READ_NOT_IN_FILE;
    }
    uint32_t start = 0;
    uint32_t length = 0;
    return plan_read(record, buffer_size, &start, &length);
}

int img_check_item_read(ImageHandle* handle, ImageItemHandle* item, uint32_t buffer_size) {
    // Checking here first means an invalid handle gets -1 rather than the generic read-failed line
    // that its IMG_READ_NOT_IN_FILE fault would print.
    if (item_record(handle, item) == nullptr) {
        return -1;
    }
    if (const char* failure = fault_line(img_item_read_fault(handle, item, buffer_size))) {
        puts(failure);
        return -1;
    }
    return 0;
}

uint32_t img_read_item_at(ImageHandle* handle, ImageItemHandle* item, void* buffer, uint32_t length,
                          int32_t offset) {
    const unsigned char* record = item_record(handle, item);
    if (record == nullptr) {
        return 0;
    }
    // Only the 4 GiB size limit is checked; the requested range is not compared with the item's
    // size.
    if ((img_le64(record + IMAGE_ITEM_ORIGINAL_SIZE_AT) >> 32) != 0) {
        puts("velto flasko error : the item too big");
        return 0;
    }
    // Both are 32-bit numbers: their sum cannot overflow 64 bits.
    uint32_t start = 0;
    bool placed = data_start(record, &start);
    // The offset may be negative. For example, start 1024 with offset -2048 gives -1024, which is
    // refused below.
    int64_t pos = static_cast<int64_t>(start) + offset;
    if (buffer == nullptr || !placed || pos < 0 ||
        !read_at(static_cast<uint64_t>(pos), buffer, length)) {
        puts(kReadFailed);
        return 0;
    }
    return length;
}

// The image handle is not needed; only the item allocation is released.
int img_close_item(ImageHandle* /*handle*/, ImageItemHandle* item) {
    if (item == nullptr) {
        puts("velto flasko error : item is null when close it");
        return -1;
    }
    free(item);
    return 0;
}

void img_close(ImageHandle* handle) {
    if (handle == nullptr) {
        puts("velto flasko error : imghead is null when close it");
        return;
    }
    free(handle->item_table);
    // The handle is zeroed before it is freed, so its contents do not remain in freed memory.
    memset(handle, 0, sizeof(*handle));
    free(handle);
    // Closing the shared stream is what allows a later img_open to succeed.
    close_stream();
}
