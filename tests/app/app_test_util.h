// Helpers shared by the program's tests: directory listings, package files beside their
// companions, and image items.
#pragma once

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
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

// A package file alone, or beside the 4 KiB "._<name>" companion (AppleDouble) that macOS writes
// next to every file it copies to a FAT card, listed before or after the file.
enum class Companion { None, ListedFirst, ListedLast };

// Writes the package file <stem><ext> into dir with `write` (false: failed), and its companion as
// asked. Two names list in the file system's order (tmpfs: newest first; ext4: by hash), so
// numbered stems and both creation orders are tried until the listing comes out as asked. The
// file's name, or "" when none did.
inline std::string PlacePackageFile(const std::string& dir, const std::string& stem,
                                    const char* ext, Companion companion,
                                    const std::function<bool(const std::string&)>& write) {
    if (companion == Companion::None)
        return write(dir + "/" + stem + ext) ? stem + ext : "";
    std::string apple_double(4096, '\0');
    apple_double.replace(0, 8, std::string("\0\x05\x16\x07\0\x02\0\0", 8));
    for (int i = 0; i < 64; ++i) {
        const std::string name = stem + (i > 0 ? std::to_string(i) : "") + ext;
        const std::string dotted = "._" + name;
        for (bool file_first : {true, false}) {
            if (!file_first)
                std::ofstream(dir + "/" + dotted, std::ios::binary) << apple_double;
            if (!write(dir + "/" + name))
                return "";
            if (file_first)
                std::ofstream(dir + "/" + dotted, std::ios::binary) << apple_double;
            std::vector<std::string> pair;
            for (const std::string& listed : Listing(dir))
                if (listed == name || listed == dotted)
                    pair.push_back(listed);
            if (pair.size() == 2 && (pair.back() == dotted) == (companion == Companion::ListedLast))
                return name;
            unlink((dir + "/" + name).c_str());
            unlink((dir + "/" + dotted).c_str());
        }
    }
    return "";
}

// The data of the image's item with this sub type (empty when there is none).
inline std::vector<uint8_t> ItemData(const ota_image::Image& image, const std::string& sub) {
    for (const ota_image::Item& item : image.items)
        if (item.sub_type == sub)
            return item.data;
    return {};
}

}  // namespace app_test
