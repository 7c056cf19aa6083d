// The font maker's writer and .hex reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/font/font_test_support.h"
#include "tools/mkfont/ufl_writer.h"

namespace {

// The cases show the forms parse_range accepts: a hex pair with or without a U+ prefix on each
// end, and a single 0x value that stands for a range of one code. They also show what it refuses:
// a reversed pair, 10000 (one past the uint16_t codes the glyph maps use), non-hex text, a missing
// first value and the empty string.
TEST(MkfontTest, ParseRange) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t first, last;
    };
    const Case cases[] = {{"0020-007E", true, 0x20, 0x7E},
                          {"U+4E00-U+9FFF", true, 0x4E00, 0x9FFF},
                          {"0x41", true, 0x41, 0x41},
                          {"7e-20", false, 0, 0},
                          {"10000", false, 0, 0},
                          {"zz", false, 0, 0},
                          {"-20", false, 0, 0},
                          {"", false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        mkfont::CodeRange r;
        // ASSERT rather than EXPECT, so that r is only read when the call returned what the case
        // expects; the bounds are checked only for accepted text.
        ASSERT_EQ(c.ok, mkfont::parse_range(c.text, &r));
        if (c.ok) {
            EXPECT_EQ(c.first, r.first);
            EXPECT_EQ(c.last, r.last);
        }
    }
}

// An 8-wide glyph with 16 one-byte rows, which build_ufl accepts at height 16 (the "rows short"
// case below fails with 15).
mkfont::Glyph glyph8() {
    mkfont::Glyph g;
    g.width = 8;
    g.rows.assign(16, 0x81);
    return g;
}

TEST(MkfontTest, SectionsFollowTheCodesPresent) {
    std::map<uint16_t, mkfont::Glyph> glyphs;
    for (uint16_t c : {0x20, 0x21, 0x30, 0x31, 0x100, 0x4E00})
        glyphs[c] = glyph8();
    // With 16 as the second argument, the 14 codes missing between 0x21 and 0x30 are bridged into
    // one section. The jumps to 0x100 and to 0x4E00 each start a new section.
    std::vector<mkfont::Section> s = mkfont::choose_sections(glyphs, 16);
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(0x20, s[0].first);
    EXPECT_EQ(0x31, s[0].last);  // a gap of 14 stays inside
    EXPECT_EQ(4u, s[0].glyphs.size());
    EXPECT_EQ(0x100, s[1].first);
    EXPECT_EQ(0x4E00, s[2].last);

    // Never more than 255 sections: the closest runs are joined.
    glyphs.clear();
    // Codes c * 100 + c % 7 give 300 separate runs when 0 bridges nothing. Neighbouring gaps are
    // 101, except 94 where c % 7 wraps from 6 to 0. That leaves uneven gaps for the joining to
    // choose among, while the glyph total must stay 300.
    for (uint32_t c = 0; c < 300; c++)
        glyphs[(uint16_t)(c * 100 + (c % 7))] = glyph8();
    s = mkfont::choose_sections(glyphs, 0);
    EXPECT_EQ(255u, s.size());
    size_t total = 0;
    for (const mkfont::Section& one : s)
        total += one.glyphs.size();
    EXPECT_EQ(300u, total);
    std::vector<uint8_t> font;
    std::string error;
    EXPECT_TRUE(mkfont::build_ufl(16, s, &font, &error)) << error;
    // Byte 8 of the built font holds the section count; 255 is the most one byte there can hold.
    EXPECT_EQ(255, font[8]);
}

TEST(MkfontTest, BuildRefusesBadGlyphs) {
    struct Case {
        const char* label;
        int width;
        size_t rows;
        uint16_t code;
    };
    // Each case breaks one thing. "too wide" has 128 rows, enough bytes for 64 bits across 16
    // rows, so only the width is at fault. "outside section" puts 'z' in a section that spans 'A'
    // to 'Z'.
    const Case cases[] = {{"too wide", 64, 8 * 16, 'A'},
                          {"zero width", 0, 0, 'A'},
                          {"rows short", 8, 15, 'A'},
                          {"outside section", 8, 16, 'z'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mkfont::Section s;
        s.first = 'A';
        s.last = 'Z';
        mkfont::Glyph g;
        g.width = c.width;
        g.rows.assign(c.rows, 0);
        s.glyphs[c.code] = g;
        std::vector<uint8_t> font;
        std::string error;
        EXPECT_FALSE(mkfont::build_ufl(16, {s}, &font, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(MkfontTest, ReadsHexFiles) {
    fonttest::TempDir dir;
    std::string good = dir.file("good.hex");
    // 32 hex digits give 16 one-byte rows (width 8), and 64 digits give 32 bytes (width 16). The
    // six-digit code 01F600 lies outside both requested ranges, so it is left out without an error
    // and two glyphs remain.
    std::string text = "0041:" + std::string(32, 'F') + "\n4E2D:" + std::string(64, '0') +
                       "\n01F600:" + std::string(64, '1') + "\n";
    ASSERT_TRUE(fonttest::write_file(good, std::vector<uint8_t>(text.begin(), text.end())));
    std::map<uint16_t, mkfont::Glyph> glyphs;
    std::string error;
    ASSERT_TRUE(mkfont::read_unifont_hex(good, {{0x41, 0x41}, {0x4E00, 0x9FFF}}, &glyphs, &error));
    ASSERT_EQ(2u, glyphs.size());
    EXPECT_EQ(8, glyphs[0x41].width);
    EXPECT_EQ(0xFF, glyphs[0x41].rows[15]);
    EXPECT_EQ(16, glyphs[0x4E2D].width);
    EXPECT_EQ(32u, glyphs[0x4E2D].rows.size());

    const char* bad[] = {"0041\n", "0041:ABC\n",
                         "0041:"
                         "GG00000000000000000000000000000000\n"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        std::string t = b;
        ASSERT_TRUE(fonttest::write_file(dir.file("bad.hex"), {t.begin(), t.end()}));
        EXPECT_FALSE(mkfont::read_unifont_hex(dir.file("bad.hex"), {}, &glyphs, &error));
        EXPECT_NE(std::string::npos, error.find("bad.hex:1"));
    }
    // A file that does not exist fails too.
    EXPECT_FALSE(mkfont::read_unifont_hex(dir.file("none.hex"), {}, &glyphs, &error));
}

}  // namespace
