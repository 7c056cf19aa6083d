// The scale search of the font core, on its own so that a test can put a double in its place.
#include "gui/devfont.h"

unsigned short font_GetBestScaleFactor(int height, int expect) {
    if (height <= 0 || expect <= height) {
        return 1;
    }
    long lower = expect / height;  // n x height <= expect < (n + 1) x height
    if (lower > 0xFFFF) {
        return 0xFFFF;
    }
    long below = expect - lower * height;
    long above = (lower + 1) * height - expect;
    long n = above < below ? lower + 1 : lower;
    return (unsigned short)(n < 1 ? 1 : (n > 0xFFFF ? 0xFFFF : n));
}
