// ota-fb2png's conversion: pixel order, pitch and offset, and frames too short.
#include <gtest/gtest.h>

#include <png.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/fb2png/fb2png.h"

namespace {

// Creates an empty file with a unique name under /tmp through mkstemp and returns its path; the
// descriptor is closed at once, so the file is later written or replaced by name only.
std::string TempPath(const char* stem) {
    std::string p = std::string("/tmp/") + stem + "-XXXXXX";
    std::vector<char> buf(p.begin(), p.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0) {
        close(fd);
    }
    return buf.data();
}

// The ASSERTs here end only this helper, not the calling test, which then fails at its own checks.
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
}

// Reads an RGB PNG back: width, height and 3 bytes a pixel.
bool ReadPng(const std::string& path, int* w, int* h, std::vector<unsigned char>* rgb) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        return false;
    }
    // Setting the format after the header is read makes libpng convert whatever the file stores
    // into 3-byte RGB, and PNG_IMAGE_SIZE then sizes the buffer for that format.
    img.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 gives rows of exactly width times 3 bytes, so rgb has no padding.
    if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) {
        return false;
    }
    *w = (int)img.width;
    *h = (int)img.height;
    return true;
}

// Stores px little-endian, so 0xFF102030 becomes the bytes 30 20 10 FF; the expected PNG bytes 10
// 20 30 show the converter reading each word as 0xAARRGGBB.
void PutArgb(std::vector<unsigned char>* b, size_t at, uint32_t px) {
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = (unsigned char)(px >> (8 * i));
    }
}

TEST(Fb2Png, ConvertsArgbRowsWithPitchAndOffset) {
    // 2 x 2 pixels, rows of 12 bytes, 16 bytes before the first row.
    std::vector<unsigned char> frame(16 + 12 * 2, 0xEE);
    // Row 0 starts at the offset, byte 16, and row 1 one pitch later at 28; bytes 0..15, 24..27
    // and 36..39 keep the 0xEE filler, which would reach the PNG if offset or pitch were not
    // applied.
    PutArgb(&frame, 16, 0xFF102030u);
    PutArgb(&frame, 20, 0x00405060u);  // alpha dropped
    PutArgb(&frame, 28, 0xFFFFFFFFu);
    PutArgb(&frame, 32, 0xFF000000u);
    std::string in = TempPath("fb2png-in");
    std::string out = TempPath("fb2png-out");
    WriteFile(in, frame);
    Fb2PngFrame geo;
    geo.width = 2;
    geo.height = 2;
    geo.pitch = 12;
    geo.offset = 16;
    std::string err;
    ASSERT_EQ(0, fb2png_convert(in, geo, out, &err)) << err;
    int w = 0;
    int h = 0;
    std::vector<unsigned char> rgb;
    ASSERT_TRUE(ReadPng(out, &w, &h, &rgb));
    EXPECT_EQ(2, w);
    EXPECT_EQ(2, h);
    std::vector<unsigned char> want = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                       0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(want, rgb);
    unlink(in.c_str());
    unlink(out.c_str());
}

TEST(Fb2Png, RefusesFramesThatDoNotFit) {
    std::string in = TempPath("fb2png-in");
    std::string out = TempPath("fb2png-out");
    // The input is 63 bytes, one short of 4 x 4 pixels at 4 bytes. The cases are that 4 x 4 frame,
    // zero width, negative height, a pitch of 8 below the 16 bytes a 4-pixel row needs, and an
    // offset far past the file's end.
    WriteFile(in, std::vector<unsigned char>(4 * 4 * 4 - 1, 0));
    struct {
        int w, h;
        long pitch, offset;
    } cases[] = {{4, 4, 0, 0}, {0, 4, 0, 0}, {4, -1, 0, 0}, {4, 4, 8, 0}, {1, 1, 0, 0x7FFFFFF0L}};
    for (auto& c : cases) {
        Fb2PngFrame geo;
        geo.width = c.w;
        geo.height = c.h;
        geo.pitch = c.pitch;
        geo.offset = c.offset;
        std::string err;
        EXPECT_EQ(-1, fb2png_convert(in, geo, out, &err)) << c.w << "x" << c.h;
        EXPECT_FALSE(err.empty());
    }
    Fb2PngFrame geo;
    geo.width = 1;
    geo.height = 1;
    std::string err;
    // A missing input also fails, and the message names the path.
    EXPECT_EQ(-1, fb2png_convert("/nonexistent/frame", geo, out, &err));
    EXPECT_NE(std::string::npos, err.find("/nonexistent/frame"));
    unlink(in.c_str());
    unlink(out.c_str());
}

}  // namespace
