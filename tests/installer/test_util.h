// Shared helpers of the installer tests: a scratch directory for image files and shortcuts
// for building images with the image tool.
#ifndef TESTS_INSTALLER_TEST_UTIL_H
#define TESTS_INSTALLER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "installer/dlmap.h"
#include "installer/image.h"
#include "tools/imagetool/imagetool.h"

namespace installer_test {

// A directory under $TMPDIR (or /tmp), removed with its files at the end.
class TempDir {
  public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/installer-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf -- '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
                // Left behind; nothing else to do.
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline ota_image::Item MakeItem(const std::string& sub_type, std::vector<uint8_t> data,
                                const std::string& main_type = "12345678") {
    ota_image::Item item;
    item.sub_type = sub_type;
    item.main_type = main_type;
    item.data = std::move(data);
    return item;
}

inline ota_image::Image ImageOf(std::vector<ota_image::Item> items) {
    ota_image::Image image;
    image.items = std::move(items);
    return image;
}

inline ota_image::MapPart Part(const std::string& name, const std::string& download_file) {
    ota_image::MapPart part;
    part.name = name;
    part.download_file = download_file;
    return part;
}

inline ota_image::Item MapItem(const std::vector<ota_image::MapPart>& parts) {
    return MakeItem("1234567890DLINFO", ota_image::DownloadMapBytes(parts));
}

// Writes the image into dir; fails the test on error.
inline std::string WriteImage(const TempDir& dir, const ota_image::Image& image,
                              const std::string& name = "firmware.img") {
    std::string path = dir.file(name);
    std::string error;
    EXPECT_TRUE(ota_image::WriteImage(image, path, &error)) << error;
    return path;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Forgets the installer's open image so the next test starts from nothing.
inline void ResetInstaller() {
    if (image_handle != nullptr) {
        img_close(image_handle);
        image_handle = nullptr;
    }
    item_handle = nullptr;
}

}  // namespace installer_test

#endif
