// Download map and partition table.
#include "installer/dlmap.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// read_map_item opens every item through this handle, so it must already refer to an open image
// before ota_get_partition_info or ota_get_mbr_info is called.
ImageHandle* image_handle = nullptr;
// Non-null only inside read_map_item: close_item closes the item and sets this back to nullptr on
// each path that opened one.
ImageItemHandle* item_handle = nullptr;
// Stays -1 outside ota_write_mbr, whose every return after a successful open closes the descriptor
// and resets this to -1.
int flash_handle = -1;

namespace {

const char kDlmapSubType[] = "1234567890DLINFO";
const char kMbrSubType[] = "1234567890___MBR";
// Byte offsets of the little-endian part_count word: 16 in the download-map item, 24 in the MBR
// item. read_map_item checks the count there, and the decoders read it from the same place.
const size_t kDlmapCountAt = 16;
const size_t kMbrCountAt = 24;

void close_item() {
    img_close_item(image_handle, item_handle);
    item_handle = nullptr;
}

// Reads one map item; refuses a part_count beyond what the buffer holds.
int read_map_item(void* buffer, const char* sub_type, const char* announce, const char* failure,
                  size_t count_at, uint32_t max_parts) {
    // A failed open returns -1 without a message and without touching item_handle's close path.
    item_handle = img_open_item(image_handle, "12345678", sub_type);
    if (item_handle == nullptr) {
        return -1;
    }
    if (announce != nullptr) {
        puts(announce);
    }
    // The buffer must hold OTA_MAP_BUFFER_SIZE bytes. A read of 0 bytes fails before the count is
    // looked at. A stored count above max_parts is refused; for example, 9 with a limit of 8
    // prints the failure and returns -1.
    if (img_read_item(image_handle, item_handle, buffer, OTA_MAP_BUFFER_SIZE) == 0 ||
        img_le32(static_cast<const unsigned char*>(buffer) + count_at) > max_parts) {
        puts(failure);
        close_item();
        return -1;
    }
    close_item();
    return 0;
}

// Copies exactly 16 bytes and adds no terminator, because a name may fill all 16 characters; Text
// adds the terminator when printing.
void copy_text(char (&dst)[16], const unsigned char* src) {
    memcpy(dst, src, sizeof(dst));
}

// A text field as a terminated string of at most 16 characters.
struct Text {
    char s[17];
    explicit Text(const char (&field)[16]) {
        memcpy(s, field, 16);
        s[16] = '\0';
    }
};

}  // namespace

int ota_get_partition_info(void* buffer) {
    return read_map_item(buffer, kDlmapSubType, "try to read item dl map",
                         "error : read dl map failed", kDlmapCountAt, OTA_DLMAP_MAX_PARTS);
}

int ota_get_mbr_info(void* buffer) {
    return read_map_item(buffer, kMbrSubType, nullptr, "error : read mbr failed", kMbrCountAt,
                         OTA_MBR_MAX_PARTS);
}

// Every OTA_DLMAP_MAX_PARTS record is decoded, whatever part_count says. Record i starts at
// OTA_DLMAP_HEADER_SIZE + i * OTA_DLMAP_PART_SIZE, so the buffer must reach the end of the last
// record. Inside a record: name at 0, address and length words at 16 to 28, the file names at 32
// and 48, then the flags at 64 and 68.
void ota_decode_dlmap(const void* buffer, DownloadMap* map) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    memset(map, 0, sizeof(*map));
    map->part_count = img_le32(b + kDlmapCountAt);
    for (size_t i = 0; i < OTA_DLMAP_MAX_PARTS; ++i) {
        const unsigned char* r = b + OTA_DLMAP_HEADER_SIZE + i * OTA_DLMAP_PART_SIZE;
        DownloadPart& p = map->parts[i];
        copy_text(p.name, r);
        p.addrhi = img_le32(r + 16);
        p.addrlo = img_le32(r + 20);
        p.lenhi = img_le32(r + 24);
        p.lenlo = img_le32(r + 28);
        copy_text(p.download_file, r + 32);
        copy_text(p.verify_file, r + 48);
        p.encrypt = img_le32(r + 64);
        p.verify = img_le32(r + 68);
    }
}

// Same layout scheme as the map, with OTA_MBR_* sizes. Here the address and length words come
// first, then classname at 16, name at 32, and the three words at 48, 52 and 56.
void ota_decode_mbr(const void* buffer, PartitionTable* table) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    memset(table, 0, sizeof(*table));
    table->part_count = img_le32(b + kMbrCountAt);
    for (size_t i = 0; i < OTA_MBR_MAX_PARTS; ++i) {
        const unsigned char* r = b + OTA_MBR_HEADER_SIZE + i * OTA_MBR_PART_SIZE;
        PartitionEntry& p = table->parts[i];
        p.addrhi = img_le32(r);
        p.addrlo = img_le32(r + 4);
        p.lenhi = img_le32(r + 8);
        p.lenlo = img_le32(r + 12);
        copy_text(p.classname, r + 16);
        copy_text(p.name, r + 32);
        p.user_type = img_le32(r + 48);
        p.keydata = img_le32(r + 52);
        p.ro = img_le32(r + 56);
    }
}

void __dump_dlmap(const DownloadMap* map) {
    if (map == nullptr) {
        return;
    }
    puts("*************DOWNLOAD MAP DUMP************");
    printf("total download part %ud\n", map->part_count);
    puts("");
    // The count comes from the decoded item, so the loop is bounded by both it and the array size.
    for (unsigned i = 0; i < map->part_count && i < OTA_DLMAP_MAX_PARTS; ++i) {
        const DownloadPart& p = map->parts[i];
        printf("download part[%ud] name          :%s\n", i, Text(p.name).s);
        printf("download part[%ud] download file :%s\n", i, Text(p.download_file).s);
        printf("download part[%ud] verify file   :%s\n", i, Text(p.verify_file).s);
        printf("download part[%ud] lenlo         :0x%x\n", i, p.lenlo);
        printf("download part[%ud] addrlo        :0x%x\n", i, p.addrlo);
        printf("download part[%ud] encrypt       :0x%x\n", i, p.encrypt);
        printf("download part[%ud] verify        :0x%x\n", i, p.verify);
        puts("");
    }
}

void __dump_mbr(const PartitionTable* table) {
    if (table == nullptr) {
        return;
    }
    puts("*************MBR DUMP***************");
    printf("total mbr part %ud\n", table->part_count);
    puts("");
    for (unsigned i = 0; i < table->part_count && i < OTA_MBR_MAX_PARTS; ++i) {
        const PartitionEntry& p = table->parts[i];
        printf("part[%ud] name      :%s\n", i, Text(p.name).s);
        printf("part[%ud] classname :%s\n", i, Text(p.classname).s);
        printf("part[%ud] addrlo    :0x%x\n", i, p.addrlo);
        printf("part[%ud] lenlo     :0x%x\n", i, p.lenlo);
        printf("part[%ud] user_type :0x%x\n", i, p.user_type);
        printf("part[%ud] keydata   :0x%x\n", i, p.keydata);
        printf("part[%ud] ro        :0x%x\n", i, p.ro);
        puts("");
    }
}

int get_mbr_offset_from_cmdline(int* offset) {
    int fd = open(OTA_CMDLINE_PATH, O_RDONLY);
    if (fd < 0) {
        puts("open cmdline file fail");
        return -1;
    }
    // The 513th byte is never read into, so the text stays terminated even after a full 512-byte
    // read.
    char text[512 + 1] = {};
    ssize_t got = read(fd, text, 512);
    if (got < 0) {
        puts("read cmdline file fail");
        close(fd);
        return -1;
    }
    close(fd);
    // The search covers only the bytes read, so an empty file finds no key. A null offset is
    // rejected only after this search.
    const char* key = static_cast<const char*>(memmem(text, static_cast<size_t>(got), "mbr=", 4));
    if (key == nullptr || offset == nullptr) {
        return -1;
    }
    // Bytes after the read stay zero, so the conversion ends within what was read.
    const char* digits = key + 4;
    char* end = nullptr;
    errno = 0;
    // Base 16 takes an optional sign and "0x" and stops at the first non-hex character. For
    // example, "mbr=0x4000 quiet" gives 16384.
    long long value = strtoll(digits, &end, 16);
    if (end == digits) {
        // No hexadecimal digit: counts as no key, never offset 0 over boot0.
        return -1;
    }
    // errno is not examined. An overflowing value saturates in strtoll and is then clamped to the
    // int range here.
    if (value > INT_MAX) {
        value = INT_MAX;
    } else if (value < INT_MIN) {
        value = INT_MIN;
    }
    *offset = static_cast<int>(value);
    return 0;
}

int ota_write_mbr(const void* data, int length) {
    if (data == nullptr || length < 0) {
        printf("error! ota write mbr to flash failed! line=%d,ret_len=%d \n", 147, -1);
        return -1;
    }
    flash_handle = open(OTA_BOOT_DEVICE, O_RDWR);
    if (flash_handle < 0) {
        puts("open flash_handle fail");
        return -1;
    }
    int offset = 0;
    if (get_mbr_offset_from_cmdline(&offset) != 0) {
        offset = OTA_MBR_DEFAULT_OFFSET;
    }
    printf("the mbr size:%d\n", offset);
    // The offset is read as an unsigned 32-bit position before widening. Where off_t is 64 bits,
    // -1 becomes 4294967295.
    off_t pos = static_cast<off_t>(static_cast<uint32_t>(offset));
    if (lseek(flash_handle, pos, SEEK_SET) != pos) {
        close(flash_handle);
        flash_handle = -1;
        return -1;
    }
    // One write only. A short count fails after the data is still synced and the descriptor
    // closed; a length of 0 succeeds.
    ssize_t count = write(flash_handle, data, static_cast<size_t>(length));
    fdatasync(flash_handle);
    close(flash_handle);
    flash_handle = -1;
    if (count == length) {
        return 0;
    }
    printf("error! ota write mbr to flash failed! line=%d,ret_len=%d \n", 147,
           static_cast<int>(count));
    return -1;
}
