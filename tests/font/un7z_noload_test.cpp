// The 7z font unpacker built against a shared object that does not exist: every unpack fails
// with one line, before anything is read, and the caller's buffer and size word stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guiport/font/un7z.h"
#include "tests/font/font_test_support.h"

namespace {

TEST(Un7zWithoutLibarchive, FailsWithOneLine) {
    fonttest::TempDir dir;
    const std::string path = dir.path() + "/font.7z";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("7z", f);
    fclose(f);
    for (int round = 0; round < 2; ++round) {
        std::vector<unsigned char> dest(64, 0xA5);
        int size_word = 64;
        fonttest::CapturedOutput cap;
        EXPECT_EQ(extract_first_7z_entry(path.c_str(), dest.data(), &size_word), 1);
        EXPECT_EQ(cap.out(), "\nERROR: can not load libota-missing.so.0\n");
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(size_word, 64);
        EXPECT_EQ(dest, std::vector<unsigned char>(64, 0xA5));
    }
}

}  // namespace
