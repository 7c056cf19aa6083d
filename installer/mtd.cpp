// MTD access helpers.
#include "installer/mtd.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Entry i holds erase region i as of the last dump_mtd_info call; only the first min(region count,
// MTD_MAX_REGIONS) entries are filled, and later entries keep whatever an earlier call left.
struct region_info_user mtd_regions[MTD_MAX_REGIONS];

namespace {

// Every helper below starts with this MEMGETINFO call, so a descriptor that is not an MTD device
// fails here with the perror line before anything else is printed or done.
bool get_info(int fd, mtd_info_user* info) {
    if (ioctl(fd, MEMGETINFO, info) != 0) {
        perror("MEMGETINFO");
        return false;
    }
    return true;
}

// Shared by refuse_range and buffer_to_flash's prepare call, so check_flash_range prints exactly
// the refusal line a real write would print.
const char kWriteOver[] = "erro: download file size + offset over partition size !!";

void print_partition_size(int64_t size) {
    printf("the partiton size: %d\n byte", static_cast<int>(size));  // exact text
}

// The sum is taken in 64 bits so a large length cannot wrap. A range may end exactly at size: with
// size 0x100000 and offset 0xF0000, length 0x10000 passes but 0x10001 is refused.
bool beyond_end(int64_t size, int64_t offset, uint32_t length) {
    return offset + static_cast<int64_t>(length) > size;
}

bool beyond_partition(const mtd_info_user& info, int64_t offset, uint32_t length) {
    return beyond_end(static_cast<int64_t>(info.size), offset, length);
}

// The refusal lines of buffer_to_flash: 1.
int refuse_range(int64_t size) {
    print_partition_size(size);
    puts(kWriteOver);
    return 1;
}

// Range check and seek shared by the write and the read.
bool prepare(int fd, int64_t offset, uint32_t length, const char* over) {
    mtd_info_user info = {};
    if (!get_info(fd, &info)) {
        return false;
    }
    // The size line is printed on every call that gets the geometry, even when the range then
    // passes.
    print_partition_size(info.size);
    if (beyond_partition(info, offset, length)) {
        puts(over);
        return false;
    }
    // The negative offset is rejected only after the range check, so a negative offset whose range
    // fits still prints the size line and then fails here as an lseek error with EINVAL.
    if (offset < 0) {
        errno = EINVAL;  // lseek would answer -1, which must not pass as offset -1
    }
    // lseek returns the new position; it must equal offset exactly for the following read or write
    // to start at the checked address.
    if (offset < 0 || lseek(fd, static_cast<off_t>(offset), SEEK_SET) != offset) {
        perror("lseek()");
        return false;
    }
    return true;
}

const char* type_name(unsigned type) {
    switch (type) {
        case 0:
            return "MTD_ABSENT";
        case 1:
            return "MTD_RAM";
        case 2:
            return "MTD_ROM";
        case 3:
            return "MTD_NORFLASH";
        case 4:
            return "MTD_NANDFLASH";
        case 6:
            return "MTD_DATAFLASH";
        case 7:
            return "MTD_UBIVOLUME";
        case 8:
            return "MTD_MLCNANDFLASH";
        default:
            return "(unknown type - new MTD API maybe?)";
    }
}

// Whole-value matches come first, so flags of exactly 0x400 print MTD_CAP_NANDFLASH rather than
// MTD_WRITEABLE. Otherwise each known bit is named and joined with " | ", e.g. 0x2400 gives
// "MTD_WRITEABLE | MTD_POWERUP_LOCK". Flags with no known bit print nothing.
void print_flags(uint32_t flags) {
    switch (flags) {
        case 0:
            fputs("MTD_CAP_ROM", stdout);
            return;
        case 0x1c00:
            fputs("MTD_CAP_RAM", stdout);
            return;
        case 0xc00:
            fputs("MTD_CAP_NORFLASH", stdout);
            return;
        case 0x400:
            fputs("MTD_CAP_NANDFLASH", stdout);
            return;
        default:
            break;
    }
    static const struct {
        uint32_t bit;
        const char* name;
    } bits[] = {{0x400, "MTD_WRITEABLE"},
                {0x800, "MTD_BIT_WRITEABLE"},
                {0x1000, "MTD_NO_ERASE"},
                {0x2000, "MTD_POWERUP_LOCK"}};
    bool first = true;
    for (const auto& b : bits) {
        if (flags & b.bit) {
            if (!first) {
                fputs(" | ", stdout);
            }
            fputs(b.name, stdout);
            first = false;
        }
    }
}

}  // namespace

int erase_mtd_partition(int fd) {
    mtd_info_user info = {};
    if (!get_info(fd, &info)) {
        return -1;
    }
    printf("erase size: %d \n", static_cast<int>(info.size));
    erase_info_user erase = {};
    erase.start = 0;
    // The whole device is erased in one request, from 0 through info.size, so the address in the
    // report below is always 0.
    erase.length = info.size;
    if (ioctl(fd, MEMERASE, &erase) != 0) {
        perror("MEMERASE");
        return -1;
    }
    // stdout is flushed first so the earlier stdout lines appear before this stderr line when both
    // go to the same place.
    fflush(stdout);
    fprintf(stderr, "Erased %d bytes from address 0x%.8x in flash\n", static_cast<int>(info.size),
            0u);
    return 0;
}

int check_flash_range(int fd, int64_t offset, uint32_t length) {
    mtd_info_user info = {};
    if (!get_info(fd, &info)) {
        return -1;
    }
    return beyond_partition(info, offset, length) ? refuse_range(info.size) : 0;
}

int check_node_range(int fd, int64_t offset, uint32_t length) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    // The end is looked up only when the current position is known, because that position is
    // needed to restore it afterwards.
    off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
    // Seeking back keeps the caller's position, so a later read or write starts where it would
    // have started without this check.
    if (end < 0 || lseek(fd, here, SEEK_SET) != here) {
        perror("lseek()");
        return -1;
    }
    return beyond_end(static_cast<int64_t>(end), offset, length) ? refuse_range(end) : 0;
}

ssize_t buffer_to_flash(int fd, int64_t offset, uint32_t length, const void* buffer) {
    if (!prepare(fd, offset, length, kWriteOver)) {
        return -1;
    }
    // A single write request is made; a short count is returned as it is, with no retry.
    ssize_t count = write(fd, buffer, length);
    if (count < 0) {
        fflush(stdout);
        fprintf(stderr, "%s: write, size %#x\n", "buffer_to_flash", length);
        perror("write()");
        return -1;
    }
    printf("Copied %d bytes from buffer to address 0x%.8x in flash\n", static_cast<int>(length),
           static_cast<unsigned>(offset));
    return count;
}

ssize_t flash_to_buffer(int fd, int64_t offset, uint32_t length, void* buffer) {
    if (!prepare(fd, offset, length, "erro: reading size + offset over partition size !!")) {
        return -1;
    }
    // A single read request, as in buffer_to_flash; a short count is passed back to the caller.
    ssize_t count = read(fd, buffer, length);
    if (count < 0) {
        fflush(stdout);
        fprintf(stderr, "%s: read, size %#x, \n", "flash_to_buffer", length);
        perror("read()");
        return -1;
    }
    printf("Copied %zu bytes from address 0x%.8x in flash to buffer\n", static_cast<size_t>(length),
           static_cast<unsigned>(offset));
    return count;
}

int dump_mtd_info(int fd) {
    mtd_info_user info = {};
    if (!get_info(fd, &info)) {
        return -1;
    }
    int regions = 0;
    if (ioctl(fd, MEMGETREGIONCOUNT, &regions) != 0) {
        perror("MEMGETREGIONCOUNT");
        return -1;
    }
    // Only the regions the table holds are fetched and shown.
    int fetched = regions < 0 ? 0 : (regions > MTD_MAX_REGIONS ? MTD_MAX_REGIONS : regions);
    for (int i = 0; i < fetched; ++i) {
        // MEMGETREGIONINFO uses regionindex to choose which region to describe, so it must be set
        // before each call.
        mtd_regions[i].regionindex = static_cast<uint32_t>(i);
        if (ioctl(fd, MEMGETREGIONINFO, &mtd_regions[i]) != 0) {
            perror("MEMGETREGIONCOUNT");
            return -1;
        }
    }
    printf("mtd.type = %s", type_name(info.type));
    fputs("\nmtd.flags = ", stdout);
    print_flags(info.flags);
    fputs("\nmtd.size = ", stdout);
    print_size_with_unit(info.size);
    fputs("\nmtd.erasesize = ", stdout);
    print_size_with_unit(info.erasesize);
    fputs("\nmtd.writesize = ", stdout);
    print_size_with_unit(info.writesize);
    fputs("\nmtd.oobsize = ", stdout);
    print_size_with_unit(info.oobsize);
    printf("\nregions = %d\n\n", regions);
    for (int j = 0; j < fetched; ++j) {
        const region_info_user& r = mtd_regions[j];
        printf("region[%d].offset = 0x%.8x\nregion[%d].erasesize = ", j, r.offset, j);
        print_size_with_unit(r.erasesize);
        printf("\nregion[%d].numblocks = %d\nregion[%d].regionindex = %d\n", j,
               static_cast<int>(r.numblocks), j, static_cast<int>(r.regionindex));
    }
    return 0;
}

// Prints the raw value, then the largest unit reached by whole divisions by 1024: 1048576 gives
// "1048576 (1M)", 1536 gives "1536 (1K)", and 512 gives only "512 ".
void print_size_with_unit(uint32_t size) {
    static const char units[] = {'K', 'M', 'G', 'T'};
    printf("%u ", size);
    uint32_t value = size;
    int taken = -1;
    // The taken + 1 bound stops the loop at the last unit in the table.
    while (value >= 1024 && taken + 1 < static_cast<int>(sizeof(units))) {
        value /= 1024;
        ++taken;
    }
    if (taken >= 0) {
        printf("(%u%c)", value, units[taken]);
    }
}
