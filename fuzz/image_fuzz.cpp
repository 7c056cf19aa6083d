// Fuzz target: the firmware image reader over an image file (header, item table, item reads).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "installer/image.h"

namespace {

// The sub types the installer looks for.
const char* const kSubTypes[] = {
    "1234567890DLINFO", "1234567890___MBR", "KERNEL_FEX000000",
    "ROOTFS_FEX000000", "1234567890BNOR_0", "BOOTPKG-NOR00000",
};
// Records whose own sub type is looked up, and the buffer a whole item is read into.
const uint32_t kTableItems = 8;
const uint32_t kItemBuffer = 64 * 1024;

void read_at(ImageHandle* image, ImageItemHandle* item, int32_t offset, uint32_t length) {
    std::vector<unsigned char> buffer(length);
    uint32_t got = img_read_item_at(image, item, buffer.data(), length, offset);
    if (got != 0 && got != length)
        abort();
}

void exercise(ImageHandle* image, const char* sub_type) {
    ImageItemHandle* item = img_open_item(image, "12345678", sub_type);
    if (item == nullptr)
        return;
    uint64_t size = img_get_item_original_size(image, item);
    (void)img_get_item_data_offset(image, item);
    (void)img_get_item_start_sector(image, item);

    std::vector<unsigned char> whole(kItemBuffer);
    uint32_t got = img_read_item(image, item, whole.data(), kItemBuffer);
    if (got > kItemBuffer || got % 1024 != 0)
        abort();
    // A buffer one unit short of the rounded size is refused.
    uint32_t rounded = (uint32_t)((size + 1023) & ~1023ull);
    if (size <= kItemBuffer && rounded >= 1024) {
        std::vector<unsigned char> small(rounded - 1024);
        if (img_read_item(image, item, small.data(), rounded - 1024) != 0)
            abort();
    }

    const int32_t last = size > 0 && size <= INT32_MAX ? (int32_t)(size - 1) : 0;
    const int32_t offsets[] = {0, 1, last, -1, 1024, INT32_MAX, INT32_MIN};
    const uint32_t lengths[] = {1, 16, 1024};
    for (int32_t offset : offsets)
        for (uint32_t length : lengths)
            read_at(image, item, offset, length);
    img_close_item(image, item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImageHandle* image = img_open(fuzz_input_path(data, size));
    if (image == nullptr) {
        if (img_file_hd != nullptr)
            abort();  // a refused image leaves no stream open
        return 0;
    }
    (void)img_get_size(image);
    for (const char* sub_type : kSubTypes)
        exercise(image, sub_type);
    // The sub types the table itself names.
    for (uint32_t i = 0; i < image->item_count && i < kTableItems; i++) {
        char sub_type[IMAGE_SUB_TYPE_SIZE];
        memcpy(sub_type, image->item_table + (size_t)i * IMAGE_ITEM_SIZE + IMAGE_ITEM_SUB_TYPE_AT,
               sizeof sub_type);
        if (img_find_item(image, sub_type) > (int)i)
            abort();  // the first record of a sub type is found
        exercise(image, sub_type);
    }
    img_close(image);
    if (img_file_hd != nullptr)
        abort();
    return 0;
}
