// Test double of the font core's scale search for the engine's unit tests: the nearest whole
// factor (ties: the smaller), and a record of the calls.
#include "tests/font/scale_factor_double.h"

#include "gui/devfont.h"

namespace fonttest {
std::vector<std::pair<int, int>> scale_factor_calls;
}

unsigned short font_GetBestScaleFactor(int height, int expect) {
    fonttest::scale_factor_calls.emplace_back(height, expect);
    if (height <= 0)
        return 1;
    int best = 1;
    for (int n = 2; n * height <= expect + height; n++) {
        int d_best = best * height - expect;
        int d_n = n * height - expect;
        if ((d_n < 0 ? -d_n : d_n) < (d_best < 0 ? -d_best : d_best))
            best = n;
    }
    return (unsigned short)best;
}
