// The install sequence: opens a firmware image, reads and prints its download map, writes the
// partitions the flags select, then boot0 and u-boot to the boot device.
#ifndef INSTALLER_INSTALL_H
#define INSTALLER_INSTALL_H

#include <stdint.h>

#include "installer/dlmap.h"

#define OTA_PART_BUFFER_SIZE 33554432u
#define OTA_BOOT_BUFFER_SIZE 2097152u
// boot0 ends where u-boot begins on the boot device.
#define OTA_UBOOT_OFFSET 0x10000
#define OTA_BOOT0_MAX_SIZE OTA_UBOOT_OFFSET

// A pass runs only when its flag is 1.
struct UpdateFlags {
    int update_reserved_flag;  // never read
    int update_kernel_flag;
    int update_rootfs_flag;
    int update_boot_logo_flag;
    int update_env_flag;
    int update_overlay_flag;
    int update_custom_flag;
};

// 0 when the whole sequence went through, -1 at the first failure that reaches it. A fault that
// can be known before the first write (an item missing, of a size its writer or the reader
// refuses, not whole in the file, or larger than its node; a node that does not open) is found
// before anything is written.
int ota_update_firmware(const char* path, UpdateFlags flags);
int ota_open_firmware(const char* path);
// Every selected pass goes through all its parts whatever fails: 0, or -1 when the buffer cannot
// be allocated or any part failed.
int ota_update_normal_part(const DownloadMap* map, UpdateFlags flags);
// type 0 to 5: boot, rootfs, bootlogo, env, overlay, custom.
int ota_write_normal_partition(const DownloadPart* part, void* buffer, unsigned int type);
int ota_update_boot0();
int ota_update_uboot();

#endif
