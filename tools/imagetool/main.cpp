// ota-mkimage DESCRIPTION OUTPUT: writes a firmware image from a text description.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/imagetool/imagetool.h"

namespace {

const char kUsage[] =
    "usage: ota-mkimage DESCRIPTION OUTPUT\n"
    "       ota-mkimage --help\n";

const char kHelp[] =
    "Writes the firmware image that the text file DESCRIPTION describes to OUTPUT (the\n"
    "description's format: tools/imagetool/README.md), then prints each item's sub type,\n"
    "size and offset in the image. Exit status: 0 written, 1 a bad description or a write\n"
    "error (with a line saying which), 2 for bad use.\n";

}  // namespace

int main(int argc, char** argv) {
    // --help counts only as the sole argument; with two other arguments it is taken as a path like
    // any other.
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    ota_image::Image image;
    std::string error;
    // The shared error string carries the reason from whichever step failed. Short-circuiting
    // means a description that fails to load is never written.
    if (!ota_image::LoadDescription(argv[1], &image, &error) ||
        !ota_image::WriteImage(image, argv[2], &error)) {
        fprintf(stderr, "ota-mkimage: %s\n", error.c_str());
        return 1;
    }
    // ItemOffsets lays out the same Image again, so offsets[i] belongs to items[i]. The size
    // printed is data.size(), not any original_size or stored override.
    std::vector<uint64_t> offsets = ota_image::ItemOffsets(image);
    for (size_t i = 0; i < image.items.size(); ++i) {
        const ota_image::Item& item = image.items[i];
        printf("%-16s %10zu bytes at 0x%08llx\n", item.sub_type.c_str(), item.data.size(),
               static_cast<unsigned long long>(offsets[i]));
    }
    printf("ota-mkimage: wrote %s\n", argv[2]);
    return 0;
}
