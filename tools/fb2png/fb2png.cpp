/*
 * Turns a raw frame of 32-bit little-endian pixels into an 8-bit RGB PNG. fb2png_convert first
 * checks the geometry and that the file holds every row it needs. It then reads the frame one row
 * at a time at offset + pitch × y, takes each pixel's R, G and B bytes in that order, drops the
 * fourth byte and hands the row to libpng. File closes its stream on each early return, while the
 * output is closed by hand at the end so that its error can be reported.
 */
#include "tools/fb2png/fb2png.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

namespace {

// Closes its stream when it goes out of scope, so each early return releases whichever files are
// open.
struct File {
    FILE* f = nullptr;
    ~File() {
        if (f != nullptr) {
            fclose(f);
        }
    }
};

}  // namespace

int fb2png_convert(const std::string& frame_path, const Fb2PngFrame& frame,
                   const std::string& png_path, std::string* err) {
    if (frame.width <= 0 || frame.height <= 0 || frame.width > 16384 || frame.height > 16384 ||
        frame.offset < 0 || frame.pitch < 0) {
        *err = "bad geometry";
        return -1;
    }
    // A pitch of 0 means the rows are packed: a width of 1280 gives 5120 bytes a row.
    long pitch = frame.pitch != 0 ? frame.pitch : (long)frame.width * 4;
    if (pitch < (long)frame.width * 4) {
        *err = "pitch is smaller than width x 4";
        return -1;
    }
    File in;
    in.f = fopen(frame_path.c_str(), "rb");
    if (in.f == nullptr) {
        *err = frame_path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    // The last row needs only width × 4 bytes, not a full pitch: offset 0, pitch 5200, width 1280
    // and height 720 need 5200 × 719 + 5120 bytes.
    long long need = (long long)frame.offset + (long long)pitch * (frame.height - 1) +
                     (long long)frame.width * 4;
    if (fstat(fileno(in.f), &st) != 0 || (long long)st.st_size < need) {
        *err = frame_path + ": shorter than the frame (" + std::to_string(need) + " bytes)";
        return -1;
    }
    File out;
    out.f = fopen(png_path.c_str(), "wb");
    if (out.f == nullptr) {
        *err = png_path + ": " + strerror(errno);
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *err = "out of memory";
        return -1;
    }
    std::vector<unsigned char> src((size_t)frame.width * 4);
    std::vector<png_byte> row((size_t)frame.width * 3);
    // libpng reports write errors by a longjmp back to here, where its structs are freed and -1 is
    // returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *err = png_path + ": cannot write the PNG";
        return -1;
    }
    png_init_io(png, out.f);
    png_set_IHDR(png, info, (png_uint_32)frame.width, (png_uint_32)frame.height, 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < frame.height; ++y) {
        if (fseek(in.f, frame.offset + pitch * y, SEEK_SET) != 0 ||
            fread(src.data(), 1, src.size(), in.f) != src.size()) {
            png_destroy_write_struct(&png, &info);
            *err = frame_path + ": read error";
            return -1;
        }
        for (int x = 0; x < frame.width; ++x) {
            // Little-endian 0xAARRGGBB: bytes B, G, R, A.
            row[(size_t)x * 3 + 0] = src[(size_t)x * 4 + 2];
            row[(size_t)x * 3 + 1] = src[(size_t)x * 4 + 1];
            row[(size_t)x * 3 + 2] = src[(size_t)x * 4 + 0];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // The output is closed here rather than by File so that a failed flush is reported. out.f is
    // cleared on both paths so that the destructor does not close it a second time.
    if (fclose(out.f) != 0) {
        out.f = nullptr;
        *err = png_path + ": " + strerror(errno);
        return -1;
    }
    out.f = nullptr;
    return 0;
}
