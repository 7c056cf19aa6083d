// ota-install [--flags R,K,S,L,E,O,C] [--report | --check] [--] IMAGE
// Installs a firmware image with the installer, then (with --report) prints what landed where.
// --check installs nothing: it prints the same table for what the flash holds now and exits 0
// only when every selected item is in place (and erased tails read 0xFF). An item is compared
// only when the installer would take it (its size and place in the image file), so no record
// makes the tool allocate more than the installer's buffers.
// It writes the fixed flash paths under /dev, so it refuses to run unless /dev is a private
// tmpfs (inside ota-sandbox).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "installer/install.h"

namespace {

const char kUsage[] =
    "usage: ota-install [--flags R,K,S,L,E,O,C] [--report | --check] [--] IMAGE\n"
    "       ota-install --help\n";

const char kHelp[] =
    "Installs IMAGE with the installer's install sequence onto the fixed flash paths\n"
    "(/dev/mtd_name/<part>, /dev/mtdblock0). It runs only where /dev is a private tmpfs:\n"
    "inside ota-sandbox, with files bound over those paths.\n"
    "\n"
    "  --flags R,K,S,L,E,O,C  the seven update flags, in this order:\n"
    "                         R reserved (never read), K kernel (part \"boot\"), S rootfs,\n"
    "                         L bootlogo, E env, O overlay, C custom.\n"
    "                         1 writes that part, any other number leaves it alone.\n"
    "                         Each is an int in decimal: digits with an optional leading\n"
    "                         '-', nothing else (no blanks, no '+'). Given once.\n"
    "                         Default 1,1,1,1,1,0,1: the flags the program itself passes\n"
    "                         (they are fixed), so the program never writes overlay.\n"
    "  --report               after the install, print the table below\n"
    "  --check                install nothing: print the table for what the flash holds now\n"
    "  --                     ends the options: IMAGE may start with '-'\n"
    "\n"
    "The table has one row per part of the image's download map and two for boot0 and u-boot\n"
    "on /dev/mtdblock0: the device, the item, its size and offset, \"match: yes\" when the\n"
    "device holds the item's bytes there, and for overlay and custom (erased before they are\n"
    "written) whether the rest of the partition reads 0xFF. A part whose flag is not 1 shows\n"
    "\"not selected\" and is not compared. An item the installer would not take (a part of\n"
    "0 or more than 33554432 bytes, boot0 of more than 65536, u-boot of more than 2097152,\n"
    "data outside the image file) is not compared either: its row says \"refused\" and why.\n"
    "The installer's own lines come before the table.\n"
    "\n"
    "Exit status: 0 when the install succeeded (--check: every selected row matches), 1 when\n"
    "it failed (--check: a row does not match or is refused, or the image does not open),\n"
    "2 for bad use, 3 outside the sandbox.\n";

int BadUse(const std::string& problem) {
    if (!problem.empty()) {
        fprintf(stderr, "ota-install: %s\n", problem.c_str());
    }
    fputs(kUsage, stderr);
    return 2;
}

// One int at *text: decimal digits with an optional '-', in the range of an int. *text is
// moved past it.
bool ParseInt(const char** text, int* value) {
    const char* digits = **text == '-' ? *text + 1 : *text;
    if (*digits < '0' || *digits > '9') {
        return false;  // also blanks and '+', which strtoll would take
    }
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(*text, &end, 10);  // 64 bits wherever it runs
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(n);
    *text = end;
    return true;
}

// Seven comma-separated ints, nothing else; flags is left alone unless all seven are good.
bool ParseFlags(const char* text, UpdateFlags* flags) {
    int f[7];
    for (int i = 0; i < 7; ++i) {
        if (!ParseInt(&text, &f[i]) || (i < 6 && *text++ != ',')) {
            return false;
        }
    }
    if (*text != '\0') {
        return false;
    }
    *flags = {f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
    return true;
}

bool DevIsPrivateTmpfs() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool tmpfs = false;
    while (std::getline(in, line)) {
        // "... <mount point> <options> ... - <fstype> <source> <super options>"
        size_t sp = line.find(' ');
        for (int i = 0; i < 3 && sp != std::string::npos; ++i) {
            sp = line.find(' ', sp + 1);
        }
        if (sp == std::string::npos) {
            continue;
        }
        size_t end = line.find(' ', sp + 1);
        if (line.substr(sp + 1, end - sp - 1) != "/dev") {
            continue;
        }
        size_t dash = line.find(" - ");
        tmpfs = dash != std::string::npos && line.compare(dash + 3, 6, "tmpfs ") == 0;
    }
    return tmpfs;  // the last mount over /dev is the one in effect
}

std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, uint64_t length,
                               uint64_t* file_size) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    *file_size = in ? static_cast<uint64_t>(in.tellg()) : 0;
    std::vector<uint8_t> out;
    if (!in || offset > *file_size) {
        return out;
    }
    uint64_t n = std::min(length, *file_size - offset);
    out.resize(static_cast<size_t>(n));
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
}

// The sizes the installer takes for an item: 1 to max bytes (no high bits; for the boot stages
// the low 32 bits as an int come to the same), and the words for a row that refuses one.
struct SizeRule {
    uint64_t max;
    const char* words;
};

const SizeRule kPartRule = {OTA_PART_BUFFER_SIZE, "a part item holds 1 to 33554432 bytes"};
const SizeRule kBoot0Rule = {OTA_BOOT0_MAX_SIZE, "boot0 holds 1 to 65536 bytes"};
const SizeRule kUbootRule = {OTA_BOOT_BUFFER_SIZE, "u-boot holds 1 to 2097152 bytes"};

// Why the installer would not read the item (its size, or its data not where the reader reads
// it: the size rounded up to 1024 at the low 32 bits of data_offset), or "".
std::string Refusal(ImageItemHandle* item, const SizeRule& rule) {
    uint64_t size = img_get_item_original_size(image_handle, item);
    if (size < 1 || size > rule.max) {
        return rule.words;
    }
    ImgReadFault fault = img_item_read_fault(image_handle, item, static_cast<uint32_t>(rule.max));
    if (fault == IMG_READ_OK) {
        return "";
    }
    uint64_t start = img_get_item_data_offset(image_handle, item) & 0xffffffffu;
    char where[80];
    snprintf(where, sizeof where, "its data at 0x%llx", static_cast<unsigned long long>(start));
    switch (fault) {
        case IMG_READ_OUT_OF_REACH:
            return std::string(where) + " lies beyond what the reader reaches (2 GiB)";
        case IMG_READ_NOT_IN_FILE:
            return std::string(where) + " lies beyond the image file's end";
        default:
            return rule.words;
    }
}

// Compares one device range with an item of the open image and prints a report line; true
// when the bytes match (and an erased tail reads 0xFF). An item the installer would not take
// is not read: its row says why, and it counts as a mismatch.
bool Report(const char* device, const char* sub_type, uint64_t offset, bool erased_tail,
            const SizeRule& rule) {
    char sub[17] = {};
    memcpy(sub, sub_type, strnlen(sub_type, 16));
    ImageItemHandle probe = {img_find_item(image_handle, sub)};
    if (probe.index < 0) {
        printf("%-28s %-16s no such item\n", device, sub);
        return false;
    }
    uint64_t field = img_get_item_original_size(image_handle, &probe);
    std::string refusal = Refusal(&probe, rule);
    if (!refusal.empty()) {
        printf("%-28s %-16s size %llu refused: %s\n", device, sub,
               static_cast<unsigned long long>(field), refusal.c_str());
        return false;
    }
    // At most the installer's buffer (a multiple of 1024), as the reader reads it.
    uint32_t size = static_cast<uint32_t>(field);
    std::vector<uint8_t> item((size + 1023u) & ~1023u);
    uint32_t got =
        img_read_item(image_handle, &probe, item.data(), static_cast<uint32_t>(item.size()));
    if (got == 0) {  // after the reader's line
        printf("%-28s %-16s size %u refused: its data cannot be read from the image file\n", device,
               sub, size);
        return false;
    }
    uint64_t file_size = 0;
    std::vector<uint8_t> flash = ReadRange(device, offset, size, &file_size);
    bool match = flash.size() == size && memcmp(flash.data(), item.data(), size) == 0;
    std::string tail = "-";
    bool tail_ok = true;
    if (erased_tail) {
        std::vector<uint8_t> rest = ReadRange(device, offset + size, file_size, &file_size);
        bool ff = true;
        for (uint8_t b : rest) {
            ff = ff && b == 0xff;
        }
        tail = std::string(ff ? "yes" : "no") + " (" + std::to_string(rest.size()) + " bytes)";
        tail_ok = ff;
    }
    printf("%-28s %-16s %10u bytes at 0x%06llx  match: %-3s  erased tail 0xFF: %s\n", device, sub,
           size, static_cast<unsigned long long>(offset), match ? "yes" : "no", tail.c_str());
    return match && tail_ok;
}

}  // namespace

int main(int argc, char** argv) {
    UpdateFlags flags = {1, 1, 1, 1, 1, 0, 1};
    bool report = false, check = false, flags_given = false, options = true;
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!options || argv[i][0] != '-') {
            if (image != nullptr) {
                return BadUse(std::string("more than one image: ") + argv[i]);
            }
            image = argv[i];
        } else if (strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (strcmp(argv[i], "--help") == 0) {
            printf("%s\n%s", kUsage, kHelp);
            return 0;
        } else if (strcmp(argv[i], "--report") == 0) {
            report = true;
        } else if (strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (strcmp(argv[i], "--flags") == 0) {
            if (flags_given) {
                return BadUse("--flags given twice");
            }
            flags_given = true;
            if (i + 1 >= argc || !ParseFlags(argv[++i], &flags)) {
                return BadUse("--flags needs seven numbers R,K,S,L,E,O,C (see --help)");
            }
        } else {
            return BadUse(std::string("unknown option ") + argv[i]);
        }
    }
    if (image == nullptr) {
        return BadUse("");
    }
    if (report && check) {
        return BadUse("--report and --check exclude each other");
    }
    if (!DevIsPrivateTmpfs()) {
        fprintf(stderr, "ota-install: /dev is not a private tmpfs; run me inside ota-sandbox\n");
        return 3;
    }
    int result = 0;
    if (check) {
        image_handle = img_open(image);
        if (image_handle == nullptr) {
            fprintf(stderr, "ota-install: cannot open %s\n", image);
            return 1;
        }
    } else {
        result = ota_update_firmware(image, flags);
        printf("\nota_update_firmware: %d\n", result);
        if (!report || image_handle == nullptr) {
            return result == 0 ? 0 : 1;
        }
    }
    bool landed = true;
    // The map first: its reader's lines stay out of the table.
    std::vector<uint8_t> buffer(OTA_MAP_BUFFER_SIZE, 0);
    DownloadMap* map = new DownloadMap();
    if (ota_get_partition_info(buffer.data()) == 0) {
        ota_decode_dlmap(buffer.data(), map);
    }
    fflush(stdout);

    printf("\n%-28s %-16s %16s %11s\n", "device", "item", "written", "offset");
    static const struct {
        const char* name;
        const char* device;
        bool erased;
        int UpdateFlags::*flag;
    } kParts[] = {
        {"boot", "/dev/mtd_name/boot", false, &UpdateFlags::update_kernel_flag},
        {"rootfs", "/dev/mtd_name/rootfs", false, &UpdateFlags::update_rootfs_flag},
        {"bootlogo", "/dev/mtd_name/bootlogo", false, &UpdateFlags::update_boot_logo_flag},
        {"env", "/dev/mtd_name/env", false, &UpdateFlags::update_env_flag},
        {"overlay", "/dev/mtd_name/char_overlay", true, &UpdateFlags::update_overlay_flag},
        {"custom", "/dev/mtd_name/char_custom", true, &UpdateFlags::update_custom_flag},
    };
    for (const auto& p : kParts) {
        for (unsigned i = 0; i < map->part_count && i < OTA_DLMAP_MAX_PARTS; ++i) {
            const DownloadPart& part = map->parts[i];
            if (strnlen(part.name, 16) == strlen(p.name) &&
                memcmp(part.name, p.name, strlen(p.name)) == 0) {
                if (flags.*p.flag == 1) {
                    landed = Report(p.device, part.download_file, 0, p.erased, kPartRule) && landed;
                } else {
                    printf("%-28s %.16s not selected\n", p.device, part.download_file);
                }
            }
        }
    }
    delete map;
    landed = Report("/dev/mtdblock0", "1234567890BNOR_0", 0, false, kBoot0Rule) && landed;
    landed =
        Report("/dev/mtdblock0", "BOOTPKG-NOR00000", OTA_UBOOT_OFFSET, false, kUbootRule) && landed;
    if (check)
        return landed ? 0 : 1;
    return result == 0 ? 0 : 1;
}
