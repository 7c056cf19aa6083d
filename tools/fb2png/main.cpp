// ota-fb2png: a frame of 32-bit ARGB pixels to a PNG, to look at what the screen shows.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/fb2png/fb2png.h"

namespace {

// Prints the usage and returns exit status 2, which main passes on for any bad argument.
int Usage() {
    fprintf(stderr,
            "usage: ota-fb2png [--pitch BYTES] [--offset BYTES] WIDTH HEIGHT FRAME OUT.png\n"
            "  FRAME: a frame-buffer file or a screen saved by GAL_SaveScreen (raw ARGB rows)\n");
    return 2;
}

// Accepts a whole non-negative number in decimal, in hex with 0x or in octal with a leading 0
// (strtol base 0); trailing text, overflow or a minus value fail.
bool ParseLong(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || v < 0) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Fb2PngFrame frame;
    int i = 1;
    // Options come in pairs before the four positional words, e.g. --pitch 5120 --offset 0 1280
    // 720 fb.raw out.png; an unknown option or a bad value ends with the usage.
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        long* target = strcmp(argv[i], "--pitch") == 0    ? &frame.pitch
                       : strcmp(argv[i], "--offset") == 0 ? &frame.offset
                                                          : nullptr;
        if (target == nullptr || !ParseLong(argv[i + 1], target)) {
            return Usage();
        }
    }
    long w = 0;
    long h = 0;
    // Width and height are capped here so that the int casts below keep them; zero passes here and
    // is then rejected by fb2png_convert as bad geometry.
    if (argc - i != 4 || !ParseLong(argv[i], &w) || !ParseLong(argv[i + 1], &h) || w > 16384 ||
        h > 16384) {
        return Usage();
    }
    frame.width = (int)w;
    frame.height = (int)h;
    std::string err;
    if (fb2png_convert(argv[i + 2], frame, argv[i + 3], &err) != 0) {
        fprintf(stderr, "ota-fb2png: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
