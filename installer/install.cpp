// Install sequence.
#include "installer/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>

#include "installer/image.h"
#include "installer/mtd.h"

namespace {

const char kBoot0SubType[] = "1234567890BNOR_0";
const char kUbootSubType[] = "BOOTPKG-NOR00000";

struct Pass {
    int UpdateFlags::*flag;
    const char* flag_name;
    const char* part_name;
    const char* node;
    int erase_flag;
    const char* open_failure;
};

const Pass kPasses[] = {
    {&UpdateFlags::update_kernel_flag, "update_kernel_flag", "boot", "/dev/mtd_name/boot", 0,
     "open boot partition fail"},
    {&UpdateFlags::update_rootfs_flag, "update_rootfs_flag", "rootfs", "/dev/mtd_name/rootfs", 0,
     "open rootfs partition fail"},
    {&UpdateFlags::update_boot_logo_flag, "update_boot_logo_flag", "bootlogo",
     "/dev/mtd_name/bootlogo", 0, "open bootlogo partition fail"},
    {&UpdateFlags::update_env_flag, "update_env_flag", "env", "/dev/mtd_name/env", 0,
     "open env partition fail"},
    {&UpdateFlags::update_overlay_flag, "update_overlay_flag", "overlay",
     "/dev/mtd_name/char_overlay", 1, "open overlay partition fail"},
    {&UpdateFlags::update_custom_flag, "update_custom_flag", "custom", "/dev/mtd_name/char_custom",
     1, "open custon partition fail"},
};
const unsigned kPassCount = sizeof(kPasses) / sizeof(kPasses[0]);

// A 16-byte text field as a terminated string.
struct Text {
    char s[17];
    explicit Text(const char (&field)[16]) {
        memcpy(s, field, 16);
        s[16] = '\0';
    }
};

bool name_is(const char (&field)[16], const char* name) {
    size_t n = strlen(name);
    return strnlen(field, sizeof(field)) == n && memcmp(field, name, n) == 0;
}

void close_item() {
    img_close_item(image_handle, item_handle);
    item_handle = nullptr;
}

void close_flash() {
    fdatasync(flash_handle);
    close(flash_handle);
    flash_handle = -1;
}

// The pass's line for a part that failed.
void print_part_failed(unsigned type, const DownloadPart& part) {
    if (type == 0) {
        printf("error: ota_update_normal_part, download %s part failed\n", Text(part.name).s);
    } else {
        printf("err: ota_update_normal_part, download part %s failed\n", Text(part.name).s);
    }
}

// The size of an item as the boot-stage writers take it: the low 32 bits, as a signed int.
int boot_item_size(ImageItemHandle* item) {
    return static_cast<int>(static_cast<uint32_t>(img_get_item_original_size(image_handle, item)));
}

// A boot stage: its item, its place on the boot device and its lines (exact text).
struct BootStage {
    const char* sub_type;
    off_t offset;  // on the boot device
    int max_size;
    const char* open_failure;
    void (*print_size)(int size);
    void (*print_size_failure)(int size, int buffer_size);
    const char* read_failure;
    void (*print_written)(int count, int size);  // right after the write, or null
    const char* ok;
    void (*print_write_failure)(int count);
    const char* error;  // the run's line when the stage fails

    // Whether the writer takes an item of this size (and so reads it).
    bool takes(int size) const { return size >= 1 && size <= max_size; }
};

const char kPartError[] = "error : download part error";

BootStage boot0_stage() {
    BootStage s = {};
    s.sub_type = kBoot0SubType;
    s.offset = 0;
    s.max_size = OTA_BOOT0_MAX_SIZE;
    s.open_failure = "flasko update error: fail to open boot0 item";
    s.print_size = [](int size) { printf("ota get nor boot0 item_original_size: %d \n", size); };
    s.print_size_failure = [](int size, int buffer_size) {
        printf("flasko update error: fail to get boot0 item size, item size %d, buffer %d\n", size,
               buffer_size);
    };
    s.read_failure = "update error: fail to read data from for boot0";
    s.print_written = nullptr;
    s.ok = "ota_update_boot0 ok";
    s.print_write_failure = [](int count) {
        printf("error! ota write boot0 to flash failed! line=%d,ret_len=%d \n", 563, count);
    };
    s.error = "error : download boot0 error";
    return s;
}

BootStage uboot_stage() {
    BootStage s = {};
    s.sub_type = kUbootSubType;
    s.offset = OTA_UBOOT_OFFSET;
    s.max_size = static_cast<int>(OTA_BOOT_BUFFER_SIZE);
    s.open_failure = "flasko update error: fail to open uboot item";
    s.print_size = [](int size) { printf("ota get nor uboot item_original_size: %d \n", size); };
    s.print_size_failure = [](int size, int buffer_size) {
        printf("flasko update error: fail to get uboot item size image size %d, buffer %d\n", size,
               buffer_size);
    };
    s.read_failure = "update error: fail to read data from for uboot";
    s.print_written = [](int count, int size) {
        printf("line=%d,ret_len=%d,;item_original_size=%ud", 482, count,
               static_cast<unsigned>(size));
    };
    s.ok = "ota_update_uboot ok";
    s.print_write_failure = [](int count) {
        printf("error! ota write uboot to flash failed! line=%d,ret_len=%d \n", 487, count);
    };
    s.error = "error : download uboot error";
    return s;
}

// Whether a step only checks what it would do (reading and writing nothing, printing only the
// lines of a failure) or does it.
enum class Mode { kCheck, kWrite };

// The room check before a write: an erased node by the size MEMGETINFO reports, a plain node
// (a block device or a file standing in for one) by its end. 0 when the item fits; 1 after the
// lines of a refused buffer_to_flash; -1 when the size cannot be learned.
int check_room(int fd, int erase_flag, int64_t offset, uint32_t length) {
    return erase_flag == 1 ? check_flash_range(fd, offset, length)
                           : check_node_range(fd, offset, length);
}

// A boot stage through its writer's steps: its item read into a fresh buffer and written at
// the stage's offset of the boot device. In check mode the steps stop before the first read,
// after the item, its size, its data in the file, the device's open and its room: 0, or -1.
int boot_stage(const BootStage& stage, Mode mode) {
    const bool write_it = mode == Mode::kWrite;
    std::unique_ptr<unsigned char, void (*)(void*)> buffer(nullptr, free);
    if (write_it) {
        buffer.reset(static_cast<unsigned char*>(calloc(1, OTA_BOOT_BUFFER_SIZE)));
        if (buffer == nullptr) {
            puts("error, malloc buffer failed...");
            return -1;
        }
    }
    item_handle = img_open_item(image_handle, "12345678", stage.sub_type);
    if (item_handle == nullptr) {
        puts(stage.open_failure);
        return -1;
    }
    int size = boot_item_size(item_handle);
    if (write_it || !stage.takes(size)) {
        stage.print_size(size);
    }
    if (!stage.takes(size)) {
        stage.print_size_failure(size, static_cast<int>(OTA_BOOT_BUFFER_SIZE));
        close_item();
        return -1;
    }
    if (write_it ? img_read_item(image_handle, item_handle, buffer.get(), OTA_BOOT_BUFFER_SIZE) == 0
                 : img_check_item_read(image_handle, item_handle, OTA_BOOT_BUFFER_SIZE) != 0) {
        puts(stage.read_failure);
        close_item();
        return -1;
    }
    close_item();
    flash_handle = open(OTA_BOOT_DEVICE, O_RDWR);
    if (flash_handle < 0) {
        puts("open flash_handle fail");
        return -1;
    }
    // The device's end must hold the whole stage: a stage cut short at the end is refused.
    int room = check_room(flash_handle, 0, stage.offset, static_cast<uint32_t>(size));
    if (room != 0 || !write_it) {
        close(flash_handle);
        flash_handle = -1;
        if (room > 0) {
            stage.print_write_failure(-1);
        }
        return room == 0 ? 0 : -1;
    }
    if (lseek(flash_handle, stage.offset, SEEK_SET) != stage.offset) {
        close(flash_handle);
        flash_handle = -1;
        return -1;
    }
    ssize_t count = write(flash_handle, buffer.get(), static_cast<size_t>(size));
    if (stage.print_written != nullptr) {
        stage.print_written(static_cast<int>(count), size);
    }
    close_flash();
    if (count == size) {
        puts(stage.ok);
        return 0;
    }
    stage.print_write_failure(static_cast<int>(count));
    return -1;
}

// One part of a pass through its writer's steps (ota_write_normal_partition). In check mode the
// steps stop before the first read: the item, its size, its data in the file, the node's open
// as the writer opens it and its room are checked and only a failure's lines are printed.
int normal_part(const DownloadPart& part, void* buffer, unsigned int type, Mode mode) {
    const bool write_it = mode == Mode::kWrite;
    item_handle = img_open_item(image_handle, "RFSFAT16", part.download_file);
    if (item_handle == nullptr) {
        printf("error: ota open image item failed, file name: %s \n", Text(part.download_file).s);
        return -1;
    }
    uint64_t size = img_get_item_original_size(image_handle, item_handle);
    if (static_cast<int64_t>(size) < 1) {
        printf("error: ota get item partition size failed, file name: %s \n",
               Text(part.download_file).s);
        close_item();
        return -1;
    }
    if (write_it) {
        printf("partdata hi 0x%x\n", static_cast<unsigned>(size >> 32));
        printf("partdata lo 0x%x\n", static_cast<unsigned>(size & 0xffffffffu));
    }
    if (write_it ? img_read_item(image_handle, item_handle, buffer, OTA_PART_BUFFER_SIZE) == 0
                 : img_check_item_read(image_handle, item_handle, OTA_PART_BUFFER_SIZE) != 0) {
        close_item();
        return -1;
    }
    if (type >= kPassCount) {
        puts("error, open flash partition number invalid");
        close_item();
        return -1;
    }
    const Pass& pass = kPasses[type];
    flash_handle = open(pass.node, O_RDWR | O_SYNC);
    if (flash_handle < 0) {
        puts(pass.open_failure);
        close_item();
        return -1;
    }
    int erase_flag = pass.erase_flag;
    uint32_t length = static_cast<uint32_t>(size);
    if (write_it) {
        puts("write partition to flash,waiting......");
        printf("ota write normal partition to flash, line=%d, partdata_by_byte=%lld \n", 270,
               static_cast<long long>(size));
        printf("erase_flag = %d\n", erase_flag);
        puts(erase_flag == 1 ? "start erase this pratition" : "ready to write");
        fflush(stdout);
    }
    // An item the partition cannot hold is refused before the erase or the write, with the lines
    // of a refused buffer_to_flash: the partition keeps its data. An erased node whose size
    // cannot be learned fails as its erase would; a plain one as its write.
    int room = check_room(flash_handle, erase_flag, 0, length);
    bool erase_failed = erase_flag == 1 && room < 0;  // no write is tried, and no write line
    ssize_t count = -1;
    if (room == 0 && write_it && erase_flag == 1) {
        if (erase_mtd_partition(flash_handle) != 0) {
            erase_failed = true;
        } else {
            puts("erase end");
            count = buffer_to_flash(flash_handle, 0, length, buffer);
        }
    } else if (room == 0 && write_it) {
        count = write(flash_handle, buffer, length);
        puts("write done");
        printf("ota write normal partition to flash, line=%d,ret_len=%d,;partdata_by_byte=%lld \n",
               283, static_cast<int>(count), static_cast<long long>(size));
    }
    if (write_it) {
        close_flash();
    } else {
        close(flash_handle);
        flash_handle = -1;
    }
    if (erase_failed || (room == 0 && !write_it)) {
        close_item();
        return erase_failed ? -1 : 0;
    }
    if (static_cast<int64_t>(count) == static_cast<int64_t>(size)) {
        printf("successed in writting a file to flash partition, file name is: %s\n",
               Text(part.name).s);
        close_item();
        return 0;
    }
    printf("error! ota write flash failed. line=%d,ret_len=%d \n", 288, static_cast<int>(count));
    close_item();
    return -1;
}

// The parts the flags select, pass by pass (type 0 first) and in map order within a pass:
// on_pass(type) before each selected pass, on_part(type, part) for each of its parts; a false
// from on_part ends the walk, and the result says whether it went through.
template <typename OnPass, typename OnPart>
bool walk_selected(const DownloadMap& map, UpdateFlags flags, OnPass on_pass, OnPart on_part) {
    for (unsigned type = 0; type < kPassCount; ++type) {
        const Pass& pass = kPasses[type];
        if (flags.*pass.flag != 1) {
            continue;
        }
        on_pass(type);
        for (unsigned i = 0; i < map.part_count && i < OTA_DLMAP_MAX_PARTS; ++i) {
            if (name_is(map.parts[i].name, pass.part_name) && !on_part(type, map.parts[i])) {
                return false;
            }
        }
    }
    return true;
}

// Everything a writer would refuse that can be known before the first write, for every part of
// every selected pass, then boot0 and u-boot. On the first failure its writer's lines (and a
// part's failed-part line) are written and the result is the sequence's error line for it;
// null when every step would go through.
const char* preflight(const DownloadMap& map, UpdateFlags flags) {
    bool parts_pass = walk_selected(
        map, flags, [](unsigned) {},
        [](unsigned type, const DownloadPart& part) {
            if (normal_part(part, nullptr, type, Mode::kCheck) == 0) {
                return true;
            }
            print_part_failed(type, part);
            return false;
        });
    if (!parts_pass) {
        return kPartError;
    }
    for (const BootStage& stage : {boot0_stage(), uboot_stage()}) {
        if (boot_stage(stage, Mode::kCheck) != 0) {
            return stage.error;
        }
    }
    return nullptr;
}

}  // namespace

int ota_open_firmware(const char* path) {
    printf("firmware name %s\n", path ? path : "");
    // One installation per process; a repeated call releases the earlier image first.
    if (image_handle != nullptr) {
        img_close(image_handle);
        image_handle = nullptr;
    }
    image_handle = img_open(path);
    return image_handle == nullptr ? -1 : 0;
}

int ota_update_firmware(const char* path, UpdateFlags flags) {
    if (ota_open_firmware(path) != 0) {
        puts("error, get image file failed!");
        return -1;
    }
    fputs("open firmware success", stdout);

    unsigned char* buffer = static_cast<unsigned char*>(calloc(1, OTA_MAP_BUFFER_SIZE));
    DownloadMap* map = static_cast<DownloadMap*>(calloc(1, sizeof(DownloadMap)));
    if (buffer == nullptr || map == nullptr || ota_get_partition_info(buffer) != 0) {
        if (buffer == nullptr || map == nullptr) {
            puts("error, malloc buffer failed...");
        }
        puts("error : fetch download map error");
        free(buffer);
        free(map);
        return -1;
    }
    ota_decode_dlmap(buffer, map);
    free(buffer);
    fputs("ota_get_partition_info success", stdout);
    __dump_dlmap(map);
    fputs("__dump_dlmap success", stdout);

    // A fault that can be known before the first write writes nothing.
    if (const char* error = preflight(*map, flags)) {
        puts(error);
        free(map);
        return -1;
    }
    int result = ota_update_normal_part(map, flags);
    free(map);
    if (result != 0) {
        puts(kPartError);
        return -1;
    }
    fputs("ota_update_normal_part success", stdout);
    if (ota_update_boot0() != 0) {
        puts(boot0_stage().error);
        return -1;
    }
    if (ota_update_uboot() != 0) {
        puts(uboot_stage().error);
        return -1;
    }
    fputs("OTA_UPDATE_BOOT success", stdout);
    fflush(stdout);
    return 0;
}

int ota_update_normal_part(const DownloadMap* map, UpdateFlags flags) {
    if (map == nullptr) {
        puts("error, NULL pointer...");
        return -1;
    }
    if (map->part_count == 0) {
        puts("ota update normal partition error: no part need to write");
        return 0;
    }
    void* buffer = calloc(1, OTA_PART_BUFFER_SIZE);
    if (buffer == nullptr) {
        puts("error, malloc buffer failed...");
        return -1;
    }
    int result = 0;
    walk_selected(
        *map, flags, [](unsigned type) { puts(kPasses[type].flag_name); },
        [&](unsigned type, const DownloadPart& part) {
            if (normal_part(part, buffer, type, Mode::kWrite) != 0) {
                result = -1;  // the passes go on; the boot stages are not written
                print_part_failed(type, part);
            }
            return true;
        });
    free(buffer);
    return result;
}

int ota_write_normal_partition(const DownloadPart* part, void* buffer, unsigned int type) {
    if (part == nullptr || buffer == nullptr) {
        puts("error, NULL pointer...");
        return -1;
    }
    return normal_part(*part, buffer, type, Mode::kWrite);
}

int ota_update_boot0() {
    return boot_stage(boot0_stage(), Mode::kWrite);
}

int ota_update_uboot() {
    return boot_stage(uboot_stage(), Mode::kWrite);
}
