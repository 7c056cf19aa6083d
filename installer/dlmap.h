// The image's download map and partition table (MBR), their readers and dumps, the partition-table
// writer, and the installer's module state.
#ifndef INSTALLER_DLMAP_H
#define INSTALLER_DLMAP_H

#include <stdint.h>

#include "installer/image.h"

#define OTA_MAP_BUFFER_SIZE 16384
#define OTA_DLMAP_HEADER_SIZE 32
#define OTA_DLMAP_PART_SIZE 72
#define OTA_MBR_HEADER_SIZE 32
#define OTA_MBR_PART_SIZE 128
// Records the 16384-byte buffer holds.
#define OTA_DLMAP_MAX_PARTS ((OTA_MAP_BUFFER_SIZE - OTA_DLMAP_HEADER_SIZE) / OTA_DLMAP_PART_SIZE)
#define OTA_MBR_MAX_PARTS ((OTA_MAP_BUFFER_SIZE - OTA_MBR_HEADER_SIZE) / OTA_MBR_PART_SIZE)

#define OTA_MBR_DEFAULT_OFFSET 0xfc000
#define OTA_CMDLINE_PATH "/proc/cmdline"
#define OTA_BOOT_DEVICE "/dev/mtdblock0"

// Text fields are 16 bytes, zero-padded, not always terminated.
struct DownloadPart {
    char name[16];
    uint32_t addrhi;
    uint32_t addrlo;
    uint32_t lenhi;
    uint32_t lenlo;
    char download_file[16];
    char verify_file[16];
    uint32_t encrypt;
    uint32_t verify;
};

struct DownloadMap {
    uint32_t part_count;  // as stored; only the first OTA_DLMAP_MAX_PARTS records exist
    DownloadPart parts[OTA_DLMAP_MAX_PARTS];
};

struct PartitionEntry {
    uint32_t addrhi;
    uint32_t addrlo;
    uint32_t lenhi;
    uint32_t lenlo;
    char classname[16];
    char name[16];
    uint32_t user_type;
    uint32_t keydata;
    uint32_t ro;
};

struct PartitionTable {
    uint32_t part_count;  // as stored; only the first OTA_MBR_MAX_PARTS records exist
    PartitionEntry parts[OTA_MBR_MAX_PARTS];
};

// Installer state shared by the readers and writers.
extern ImageHandle* image_handle;
extern ImageItemHandle* item_handle;
extern int flash_handle;

// Read the map / partition-table item into a zero-filled buffer of OTA_MAP_BUFFER_SIZE bytes.
// An item whose part_count claims more records than the buffer holds is refused.
int ota_get_partition_info(void* buffer);
int ota_get_mbr_info(void* buffer);
// Decode a buffer filled by the readers (little-endian, any host).
void ota_decode_dlmap(const void* buffer, DownloadMap* map);
void ota_decode_mbr(const void* buffer, PartitionTable* table);

void __dump_dlmap(const DownloadMap* map);
void __dump_mbr(const PartitionTable* table);

// The hexadecimal "mbr=" value of the kernel command line; -1 (offset untouched) without it.
int get_mbr_offset_from_cmdline(int* offset);
// Writes a partition table to the boot device at the command line's offset (0xfc000 by default).
int ota_write_mbr(const void* data, int length);

#endif
