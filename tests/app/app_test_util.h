// Helpers shared by the program's tests: directory listings and image items.
#pragma once

#include <dirent.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/imagetool/imagetool.h"

namespace app_test {

// Names in dir (without "." and ".."), in the order the listing yields them.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The data of the image's item with this sub type (empty when there is none).
inline std::vector<uint8_t> ItemData(const ota_image::Image& image, const std::string& sub) {
    for (const ota_image::Item& item : image.items)
        if (item.sub_type == sub)
            return item.data;
    return {};
}

}  // namespace app_test
