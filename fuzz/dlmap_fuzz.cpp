// Fuzz target: the download map and the partition table, decoded from raw item bytes and read
// through the image reader from the input as an image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installer/dlmap.h"

namespace {

DownloadMap map;
PartitionTable table;

void decode_and_dump(const std::vector<unsigned char>& buffer) {
    ota_decode_dlmap(buffer.data(), &map);
    __dump_dlmap(&map);
    ota_decode_mbr(buffer.data(), &table);
    __dump_mbr(&table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as the bytes of a map item.
    std::vector<unsigned char> buffer(OTA_MAP_BUFFER_SIZE, 0);
    memcpy(buffer.data(), data, size < buffer.size() ? size : buffer.size());
    decode_and_dump(buffer);

    // The input as an image holding the map and the table.
    image_handle = img_open(fuzz_input_path(data, size));
    if (image_handle == nullptr)
        return 0;
    std::fill(buffer.begin(), buffer.end(), 0);
    if (ota_get_partition_info(buffer.data()) == 0) {
        ota_decode_dlmap(buffer.data(), &map);
        if (map.part_count > OTA_DLMAP_MAX_PARTS)
            abort();
        __dump_dlmap(&map);
    }
    if (item_handle != nullptr)
        abort();
    std::fill(buffer.begin(), buffer.end(), 0);
    if (ota_get_mbr_info(buffer.data()) == 0) {
        ota_decode_mbr(buffer.data(), &table);
        if (table.part_count > OTA_MBR_MAX_PARTS)
            abort();
        __dump_mbr(&table);
    }
    if (item_handle != nullptr)
        abort();
    img_close(image_handle);
    image_handle = nullptr;
    return 0;
}
