// The (height, expect) pairs the engine passed to font_GetBestScaleFactor in the unit tests.
#ifndef TESTS_FONT_SCALE_FACTOR_DOUBLE_H
#define TESTS_FONT_SCALE_FACTOR_DOUBLE_H

#include <utility>
#include <vector>

namespace fonttest {
extern std::vector<std::pair<int, int>> scale_factor_calls;
}

#endif
