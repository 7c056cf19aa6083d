// ota-mkimage DESCRIPTION OUTPUT: writes a firmware image from a text description.
#include <cstdio>
#include <string>

#include "tools/imagetool/imagetool.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ota-mkimage DESCRIPTION OUTPUT\n");
        return 2;
    }
    ota_image::Image image;
    std::string error;
    if (!ota_image::LoadDescription(argv[1], &image, &error) ||
        !ota_image::WriteImage(image, argv[2], &error)) {
        fprintf(stderr, "ota-mkimage: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint64_t> offsets = ota_image::ItemOffsets(image);
    for (size_t i = 0; i < image.items.size(); ++i) {
        const ota_image::Item& item = image.items[i];
        printf("%-16s %10zu bytes at 0x%08llx\n", item.sub_type.c_str(), item.data.size(),
               static_cast<unsigned long long>(offsets[i]));
    }
    printf("ota-mkimage: wrote %s\n", argv[2]);
    return 0;
}
