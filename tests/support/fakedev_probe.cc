// Tiny program for the preload tests: issues the requests named on its command line and prints
// one line per request with its result.
//   info PATH | erase PATH START LENGTH | fill PATH OFFSET LENGTH BYTE | pan PATH X Y W H
//   frames PATH BYTE1 BYTE2: maps the frame buffer, paints the screen BYTE1 and pans it, then
//   paints the top half BYTE2 and pans that half
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <linux/fb.h>
#include <mtd/mtd-user.h>

#include <string>
#include <vector>

namespace {

unsigned long Number(const char* text) {
    // Base 0 accepts "0x" hex and leading-zero octal. Text that is not a number yields 0 with no
    // error.
    return strtoul(text, nullptr, 0);
}

void Result(const char* what, long r) {
    // Must run directly after the call, so that errno still belongs to that call when it is
    // failing. A failure prints as "NAME -> -1 <strerror>".
    if (r < 0)
        printf("%s -> -1 %s\n", what, strerror(errno));
    else
        printf("%s -> %ld\n", what, r);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc;) {
        std::string op = argv[i];
        int need = op == "info"     ? 1
                   : op == "erase"  ? 3
                   : op == "fill"   ? 4
                   : op == "pan"    ? 5
                   : op == "frames" ? 3
                                    : -1;
        // i + need >= argc means the arguments run out before the request does. Usage errors exit
        // with 2, and open or mmap failures exit with 1.
        if (need < 0 || i + need >= argc) {
            fprintf(stderr, "fakedev_probe: bad request at \"%s\"\n", argv[i]);
            return 2;
        }
        // Each request opens its path afresh and closes it at the end, so no file position or
        // mapping carries over to the next request.
        int fd = open(argv[i + 1], O_RDWR);
        if (fd < 0) {
            fprintf(stderr, "fakedev_probe: %s: %s\n", argv[i + 1], strerror(errno));
            return 1;
        }
        if (op == "info") {
            mtd_info_user info{};
            long r = ioctl(fd, MEMGETINFO, &info);
            Result("MEMGETINFO", r);
            if (r == 0)
                printf("size=%u erasesize=%u type=%u flags=0x%x\n", info.size, info.erasesize,
                       info.type, info.flags);
        } else if (op == "erase") {
            // START and LENGTH are cut to 32 bits, as erase_info_user holds them.
            erase_info_user e{static_cast<uint32_t>(Number(argv[i + 2])),
                              static_cast<uint32_t>(Number(argv[i + 3]))};
            Result("MEMERASE", ioctl(fd, MEMERASE, &e));
        } else if (op == "fill") {
            // Builds LENGTH copies of BYTE and writes them at OFFSET with a single pwrite.
            std::vector<unsigned char> data(Number(argv[i + 3]),
                                            static_cast<unsigned char>(Number(argv[i + 4])));
            Result("pwrite",
                   pwrite(fd, data.data(), data.size(), static_cast<off_t>(Number(argv[i + 2]))));
        } else if (op == "frames") {
            fb_fix_screeninfo fix{};
            fb_var_screeninfo v{};
            Result("FBIOGET_FSCREENINFO", ioctl(fd, FBIOGET_FSCREENINFO, &fix));
            Result("FBIOGET_VSCREENINFO", ioctl(fd, FBIOGET_VSCREENINFO, &v));
            // The results of the two info requests are printed but not checked. If
            // FBIOGET_FSCREENINFO failed, smem_len stays 0 and the mapping fails, which exits with
            // 1.
            void* mem = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mem == MAP_FAILED) {
                fprintf(stderr, "fakedev_probe: mmap %s: %s\n", argv[i + 1], strerror(errno));
                return 1;
            }
            // The first round paints and pans the whole screen, and the second paints and pans its
            // top half. With yres 272, the second round clears line_length times 136 bytes from
            // the start.
            const uint32_t heights[2] = {v.yres, v.yres / 2};
            for (int k = 0; k < 2; ++k) {
                memset(mem, static_cast<int>(Number(argv[i + 2 + k])),
                       static_cast<size_t>(fix.line_length) * heights[k]);
                // reserved[0..3] carry the x, y, w and h of the panned region. The fake's log
                // reports them as "x= y= w= h=".
                v.reserved[0] = v.reserved[1] = 0;
                v.reserved[2] = v.xres;
                v.reserved[3] = heights[k];
                v.yoffset = 0;
                Result("FBIOPAN_DISPLAY", ioctl(fd, FBIOPAN_DISPLAY, &v));
            }
            munmap(mem, fix.smem_len);
        } else {
            // The pan request starts from the current mode, so only the region words and yoffset
            // differ from it.
            fb_var_screeninfo v{};
            Result("FBIOGET_VSCREENINFO", ioctl(fd, FBIOGET_VSCREENINFO, &v));
            for (int k = 0; k < 4; ++k)
                v.reserved[k] = static_cast<uint32_t>(Number(argv[i + 2 + k]));
            v.yoffset = 0;
            Result("FBIOPAN_DISPLAY", ioctl(fd, FBIOPAN_DISPLAY, &v));
        }
        close(fd);
        i += need + 1;
    }
    return 0;
}
