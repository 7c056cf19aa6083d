// Helpers over an open descriptor of an MTD character device (one flash partition). They neither
// open nor close the descriptor.
#ifndef INSTALLER_MTD_H
#define INSTALLER_MTD_H

#include <stdint.h>
#include <sys/types.h>
#include <mtd/mtd-user.h>

#define MTD_MAX_REGIONS 1024

// Filled by dump_mtd_info.
extern struct region_info_user mtd_regions[MTD_MAX_REGIONS];

// Erases the whole partition with one request: 0, or -1.
int erase_mtd_partition(int fd);
// Writes length bytes at offset with one request after checking the range against the partition
// size: the count the write reported, or -1.
ssize_t buffer_to_flash(int fd, int64_t offset, uint32_t length, const void* buffer);
// The same for reading.
ssize_t flash_to_buffer(int fd, int64_t offset, uint32_t length, void* buffer);
// The range check of buffer_to_flash alone, writing nothing: 0 without a line when the range
// fits; 1 after the lines buffer_to_flash writes when it refuses the range; -1 after MEMGETINFO's.
int check_flash_range(int fd, int64_t offset, uint32_t length);
// The same check against the end of any node that can seek to it (a block device, an MTD
// character device or a file standing in for one), leaving the position where it was: 0, 1, or
// -1 after perror("lseek()") when the end cannot be found.
int check_node_range(int fd, int64_t offset, uint32_t length);
// Prints the device's geometry and erase regions: 0, or -1.
int dump_mtd_info(int fd);
// "%u " and, from 1024 up, "(%u%c)" with K, M, G or T.
void print_size_with_unit(uint32_t size);

#endif
